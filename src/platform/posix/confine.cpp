// The converter's confinement. A figure that gets past Ghostscript's SAFER
// must still find nothing of the user's to read or write, no network and
// no other process to reach: pstoedit, its shell and Ghostscript run with
// no new privileges, under a Landlock domain that allows only what a
// conversion needs, and under a seccomp filter; bboxpdf itself keeps its
// rights, since it must put the PDF in place.
//
// How: the converter's first process is made by clone, in a user and a
// PID namespace of its own where the kernel gives them, and applies every
// layer to itself before its exec (spawn_confined, at the end, says why);
// what it applies is made here (the ruleset, the filter), so that the child
// only makes system calls, the ruleset's rules by a thread while the child
// sets itself up. Landlock domains and seccomp filters pass to every
// process it starts.
//
// Each layer is probed first. A kernel that does not offer a layer (no
// Landlock, an older Landlock ABI, no seccomp filter) gets the others, in
// silence; a layer the kernel offers that then fails to apply fails the
// start, so the converter never runs with less than it could have had.
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// --- Landlock, from the kernel's stable ABI --------------------------------
// Declared here: Debian bookworm's headers (Linux 6.1) stop at ABI 2. The
// system call numbers are the same on every architecture.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;  // ABI 4
    uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

constexpr uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

// ABI 1 (Linux 5.13)
constexpr uint64_t FS_EXECUTE = 1ULL << 0;
constexpr uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr uint64_t FS_READ_FILE = 1ULL << 2;
constexpr uint64_t FS_READ_DIR = 1ULL << 3;
constexpr uint64_t FS_ABI_1 = (1ULL << 13) - 1;  // up to MAKE_SYM
// ABI 2 (5.19): REFER, a file's move or link to another directory.
constexpr uint64_t FS_REFER = 1ULL << 13;
// ABI 3 (6.2): TRUNCATE.
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;
// ABI 5 (6.10): IOCTL_DEV, ioctl on a device.
constexpr uint64_t FS_IOCTL_DEV = 1ULL << 15;
// ABI 9: RESOLVE_UNIX, a connect or sendto to a named unix socket
// (handled with no rule: none is reached, on top of the filter's refusal
// of socket).
constexpr uint64_t FS_RESOLVE_UNIX = 1ULL << 16;
// Within the private directory: regular files and directories, read,
// written, made, moved and removed; nothing run from it, and none of the
// other kinds (device nodes, FIFOs, sockets, symbolic links), which could
// reach beyond it.
constexpr uint64_t FS_PRIVATE = FS_WRITE_FILE | FS_READ_FILE | FS_READ_DIR | (1ULL << 4) /* REMOVE_DIR */ |
                                (1ULL << 5) /* REMOVE_FILE */ | (1ULL << 7) /* MAKE_DIR */ |
                                (1ULL << 8) /* MAKE_REG */ | FS_REFER | FS_TRUNCATE;
// ABI 4 (6.7): TCP bind and connect.
constexpr uint64_t NET_BIND_TCP = 1ULL << 0;
constexpr uint64_t NET_CONNECT_TCP = 1ULL << 1;
// ABI 6 (6.12): abstract unix sockets and signals, scoped to the domain.
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;
// ABI 7 (6.15): denials are logged through the audit subsystem, by default
// only those of the program that made the domain; this asks for those of
// the programs it then runs, the converter's, which are the ones that tell
// of a hostile figure (a good conversion is denied nothing).
constexpr uint32_t RESTRICT_SELF_LOG_NEW_EXEC_ON = 1U << 1;
// ABI 8 adds a flag that applies a domain to every thread of the
// process, which this thread alone does not want; ABI 10 and 11 add
// network rights beyond TCP, which the filter's refusal of every socket
// already covers. A right not handled here is left to the kernel's
// default, allowed, and to the seccomp filter below.

// The rights a rule on a file (not a directory) may carry.
constexpr uint64_t FS_FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
constexpr uint64_t FS_READ = FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t FS_READ_EXECUTE = FS_READ | FS_EXECUTE;

uint64_t handled_fs(long abi)
{
    uint64_t rights = FS_ABI_1;
    if (abi >= 2)
        rights |= FS_REFER;
    if (abi >= 3)
        rights |= FS_TRUNCATE;
    if (abi >= 5)
        rights |= FS_IOCTL_DEV;
    if (abi >= 9)
        rights |= FS_RESOLVE_UNIX;
    return rights;
}

long landlock_abi()
{
    // ENOSYS (not built), EOPNOTSUPP (not enabled at boot), or a
    // container's filter refusing the call: the kernel does not offer it.
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : abi;
}

// Adds a rule for the file or directory at path, unless it does not exist
// or cannot be reached. False on any other failure.
// A rule for the file or directory open at fd. Tried as a directory
// first, which most are: a file's rule may not carry a directory's rights
// (EINVAL), and takes those a file has.
bool add_rule(int ruleset, uint64_t handled, int fd, uint64_t rights)
{
    PathBeneathAttr rule;
    rule.allowed_access = rights & handled;
    rule.parent_fd = fd;
    if (rule.allowed_access == 0 || syscall(__NR_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0)
        return true;
    if (errno != EINVAL || (rule.allowed_access & ~FS_FILE_RIGHTS) == 0)
        return false;
    rule.allowed_access &= FS_FILE_RIGHTS;
    return rule.allowed_access == 0 || syscall(__NR_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0;
}

// Adds a rule for the file or directory at path, unless it does not exist
// or cannot be reached. False on any other failure.
bool allow(int ruleset, uint64_t handled, const char *path, uint64_t rights)
{
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP || errno == ENAMETOOLONG;
    bool ok = add_rule(ruleset, handled, fd, rights);
    close(fd);
    return ok;
}

// allow() for dir joined with name; an unusable dir gives no rule.
bool allow_in(int ruleset, uint64_t handled, const char *dir, const char *name, uint64_t rights)
{
    if (!dir || dir[0] != '/')
        return true;
    char *path = join(dir, name);
    if (!path)
        return false;
    bool ok = allow(ruleset, handled, path, rights);
    free(path);
    return ok;
}

// allow() for each absolute entry of a colon-separated list.
bool allow_list(int ruleset, uint64_t handled, const char *list, uint64_t rights)
{
    while (char *entry = next_absolute_entry(&list)) {
        bool ok = allow(ruleset, handled, entry, rights);
        free(entry);
        if (!ok)
            return false;
    }
    // A list not at its end ran out of memory.
    return list == nullptr;
}

// The system's directories, read-only; a rule beneath one of them adds
// nothing.
const char *const SYSTEM_DIRS[] = {"/usr", "/lib", "/lib32", "/lib64", "/bin", "/sbin", "/etc",
                                   "/var/lib/ghostscript", "/var/cache/fontconfig"};

struct Rules {
    int ruleset;
    uint64_t handled;
    // What was allowed already, so that each path costs one rule.
    const char *seen[256];
    size_t seen_count;
};

bool beneath_dir(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

} // namespace

bool beneath_system_dirs(const char *path)
{
    for (const char *dir : SYSTEM_DIRS)
        if (beneath_dir(path, dir))
            return true;
    return false;
}

namespace {

// A path the installation needs (install.cpp): a file as itself, a
// directory with all beneath it. A real path beneath a system directory
// is allowed already; one that is not real may be a link out of it.
bool allow_install_path(void *context, const char *path, int fd, InstallAccess access, bool resolved)
{
    Rules &r = *static_cast<Rules *>(context);
    uint64_t rights = access == INSTALL_RUN ? FS_READ_EXECUTE : FS_READ;
    if (resolved && beneath_system_dirs(path))
        return true;
    for (size_t i = 0; i < r.seen_count; i++)
        if (strcmp(r.seen[i], path) == 0)
            return true;
    if (r.seen_count < sizeof r.seen / sizeof r.seen[0]) {
        char *copy = strdup(path);
        if (!copy)
            return false;
        r.seen[r.seen_count++] = copy;
    }
    // A file of an internal file system (a pipe named as a configuration
    // file, say) takes no rule, and is not the converter's to read.
    bool ok = fd < 0 ? allow(r.ruleset, r.handled, path, rights) : add_rule(r.ruleset, r.handled, fd, rights);
    return ok || errno == EBADFD;
}

void forget(Rules &r)
{
    for (size_t i = 0; i < r.seen_count; i++)
        free(const_cast<char *>(r.seen[i]));
    r.seen_count = 0;
}

// What the converter may touch: the system's programs, libraries,
// configuration, Ghostscript's resources and the fonts, read-only; what
// its installation needs beyond them (install.cpp); the run's private
// directory, its input and output; /dev/null and /dev/urandom. Nothing
// else: not the home directory, not the figure's own directory, not /tmp,
// /run or /proc.
bool add_other_rules(int ruleset, uint64_t handled, const char *program)
{
    for (const char *dir : SYSTEM_DIRS)
        if (!allow(ruleset, handled, dir, FS_READ_EXECUTE))
            return false;
    // pstoedit looks for its settings along PATH (the program itself was
    // found there).
    if (!allow_list(ruleset, handled, getenv("PATH"), FS_READ_EXECUTE))
        return false;
    // The user's own fonts and fontconfig's cache of them, which
    // fontconfig reads, read-only.
    const char *home = getenv("HOME");
    const char *data = getenv("XDG_DATA_HOME");
    const char *cache = getenv("XDG_CACHE_HOME");
    bool data_set = data && data[0] == '/', cache_set = cache && cache[0] == '/';
    if (!allow_in(ruleset, handled, home, ".fonts", FS_READ) ||
        !allow_in(ruleset, handled, data_set ? data : home, data_set ? "fonts" : ".local/share/fonts", FS_READ) ||
        !allow_in(ruleset, handled, cache_set ? cache : home, cache_set ? "fontconfig" : ".cache/fontconfig",
                  FS_READ))
        return false;
    if (!allow(ruleset, handled, "/dev/null", FS_READ_FILE | FS_WRITE_FILE | FS_IOCTL_DEV) ||
        !allow(ruleset, handled, "/dev/urandom", FS_READ_FILE))
        return false;
    // The Ghostscript that pstoedit's shell will run must be the one
    // allowed: one refused would send the shell on down PATH to another.
    // When the setting that names it cannot be read as the shell reads
    // it, the converter does not start.
    Rules rules;
    rules.ruleset = ruleset;
    rules.handled = handled;
    rules.seen_count = 0;
    bool gs_known = true;
    bool ok = visit_install(program, allow_install_path, &rules, &gs_known) && gs_known;
    forget(rules);
    if (!ok)
        return false;
    // Without its private directory the converter could not work: the
    // directory must be there to be allowed.
    const char *dir = private_dir_path();
    if (!dir)
        return true;
    int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    PathBeneathAttr rule;
    rule.allowed_access = handled & FS_PRIVATE;
    rule.parent_fd = fd;
    ok = syscall(__NR_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0;
    close(fd);
    return ok;
}

bool add_rules(int ruleset, uint64_t handled, const char *program)
{
    Rules fonts;
    fonts.ruleset = ruleset;
    fonts.handled = handled;
    fonts.seen_count = 0;
    bool ok = add_other_rules(ruleset, handled, program) && visit_fonts(allow_install_path, &fonts);
    forget(fonts);
    return ok;
}

// The ruleset for the converter's domain, with no rule yet, and the
// kernel's ABI in *abi: -1 when the kernel offers no Landlock, -2 when one
// it offers cannot be made.
int make_ruleset(long *abi_out, uint64_t *handled)
{
    long abi = landlock_abi();
    *abi_out = abi;
    if (abi <= 0)
        return -1;
    RulesetAttr attr = {};
    attr.handled_access_fs = handled_fs(abi);
    *handled = attr.handled_access_fs;
    // Handled with no rule: every TCP bind and connect is denied.
    if (abi >= 4)
        attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
    if (abi >= 6)
        attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
    // An older kernel takes the shorter record it knows.
    size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                                    : offsetof(RulesetAttr, handled_access_net);
    int ruleset = static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, size, 0));
    return ruleset < 0 ? -2 : ruleset;
}

// The rules are added by a thread of this process while the converter's
// first process sets itself up, and it waits for them only to restrict
// itself: the two are the start's largest parts (the walk of fontconfig's
// configuration is mostly the kernel's opens and reads), and one after the
// other they would double its time. The ruleset is one kernel object that
// both hold, so a rule added here is in the domain the child makes of it
// later. The thread is not the child's parent (PR_SET_PDEATHSIG follows
// the thread that clones), shares none of the child's thread-local
// storage (the child runs on the cloning thread's, errno included, and
// that thread waits for the exec), holds every signal, and is joined
// before the start returns. What it tells the child, one byte through a
// pipe, is whether every rule was added.
enum RulesVerdict : char { RULES_ADDED = 'y', RULES_FAILED = 'n' };

struct RuleWork {
    int ruleset;
    uint64_t handled;
    const char *program;
    int done;  // the pipe's write end
};

void *add_rules_meanwhile(void *argument)
{
    const RuleWork &w = *static_cast<const RuleWork *>(argument);
    char verdict = add_rules(w.ruleset, w.handled, w.program) ? RULES_ADDED : RULES_FAILED;
    // One byte into an empty pipe: it fits, and the child reads it.
    ssize_t written;
    do
        written = write(w.done, &verdict, 1);
    while (written < 0 && errno == EINTR);
    return nullptr;
}

// --- seccomp -----------------------------------------------------------------
// Landlock cannot stop a connect to a named unix socket (the ssh agent's,
// the session bus) nor the kernel's riskier interfaces, so a filter makes
// socket fail with EACCES, and the calls that reach other processes'
// memory, the kernel's keys, BPF, perf, userfaultfd, the mount table and
// namespaces fail with EPERM; io_uring too, whose requests make sockets
// and connect without those calls. A new namespace by clone is refused as
// unshare is, and so is one whose child's end would stop its parent; and
// clone3, whose flags a filter cannot see, says ENOSYS, so that the C
// library falls back to clone.
//
// A hand-written filter rather than libseccomp: measured on this machine
// (Linux 7.3, x86_64), linking libseccomp.so.2 adds about 75 µs to every
// start of the program, a failed run's too, and building and loading the
// same rules through it took 385 µs (median of 21) against 190 µs for a
// chain of tests loaded from an array, and this tree loads in about
// 100 µs. The filter is some 250 instructions made from a table, and
// its one subtle part, the architecture check, is below. The system call
// numbers are the build's own (sys/syscall.h); an architecture this table
// does not name gets no filter.
#if defined(__x86_64__) && !defined(__ILP32__)
#define CONFINE_AUDIT_ARCH AUDIT_ARCH_X86_64
// x32 calls come with this architecture and bit 30 set.
#define CONFINE_X32_BIT 0x40000000U
#elif defined(__i386__)
#define CONFINE_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && defined(__AARCH64EL__)
#define CONFINE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEL__)
#define CONFINE_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CONFINE_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define CONFINE_AUDIT_ARCH AUDIT_ARCH_S390X
#define CONFINE_CLONE_FLAGS_ARG 1
#elif defined(__riscv) && __riscv_xlen == 64
#define CONFINE_AUDIT_ARCH AUDIT_ARCH_RISCV64
#endif
#ifndef CONFINE_CLONE_FLAGS_ARG
#define CONFINE_CLONE_FLAGS_ARG 0
#endif

#ifdef CONFINE_AUDIT_ARCH
// Calls newer than the C library's headers; from 424 on, every
// architecture the filter is built for numbers its calls alike.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif
#ifndef SYS_process_madvise
#define SYS_process_madvise 440
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

// What the filter does with a call it names; any other is allowed.
// SELF_ARG0: allowed when the first argument, a pid, is 0 (the caller
// itself: the C library's setrlimit, say), else EPERM; the filter cannot
// know the caller's own pid. SELF_WHO: allowed when the second argument
// is 0 and the first is not the value given (the "every process of a
// user" kind), else EPERM. NULL_PATH: allowed when the second argument,
// a path, is null, so that the call acts on the descriptor it is given,
// else EPERM. STOP_SIGNAL: EPERM when the argument numbered by the value,
// a signal, is one that stops (SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU), else
// allowed.
enum Verdict {
    REFUSE_EACCES,
    REFUSE_EPERM,
    REFUSE_ENOSYS,
    CLONE_FLAGS,
    SOCKETCALL_CALL,
    SELF_ARG0,
    SELF_WHO,
    NULL_PATH,
    STOP_SIGNAL
};

struct Rule {
    int nr;
    Verdict verdict;
    uint32_t value;
};

// Beyond the sockets, the other processes and the kernel's riskier
// interfaces: whatever would change something outside the private
// directory that Landlock does not see. Landlock rules opening a file,
// not its attributes, so every change of mode, owner, times or extended
// attributes by path is refused; the same changes through a descriptor
// stay (Ghostscript may set the mode of a file it made), since the
// converter can only open for writing what lies in its own directory,
// and read what it may read (docs/security.md says what that leaves to a
// converter run as root). Then the calls that make what Landlock cannot
// see either: device nodes and FIFOs (mknod), watches on the file system
// (fanotify, inotify), System V and POSIX IPC objects, which other
// programs share by key or name, a connected socket pair (with which a
// datagram reaches a named socket by sendto), and file handles, which
// open a file by number rather than by path. Then those that reach other
// processes (limits, priorities, scheduling, pidfds, kcmp,
// process_madvise), and those only root may make, which the converter
// never needs whoever runs it.
const Rule RULES[] = {
    {SYS_socket, REFUSE_EACCES, 0},
#ifdef SYS_socketcall
    {SYS_socketcall, SOCKETCALL_CALL, 0},
#endif
#ifdef SYS_socketpair
    {SYS_socketpair, REFUSE_EPERM, 0},
#endif
    {SYS_ptrace, REFUSE_EPERM, 0}, {SYS_process_vm_readv, REFUSE_EPERM, 0},
    {SYS_process_vm_writev, REFUSE_EPERM, 0}, {SYS_keyctl, REFUSE_EPERM, 0}, {SYS_add_key, REFUSE_EPERM, 0},
    {SYS_request_key, REFUSE_EPERM, 0}, {SYS_bpf, REFUSE_EPERM, 0}, {SYS_perf_event_open, REFUSE_EPERM, 0},
    {SYS_userfaultfd, REFUSE_EPERM, 0}, {SYS_mount, REFUSE_EPERM, 0},
#ifdef SYS_umount
    {SYS_umount, REFUSE_EPERM, 0},
#endif
    {SYS_umount2, REFUSE_EPERM, 0}, {SYS_pivot_root, REFUSE_EPERM, 0},
#ifdef SYS_fsopen
    {SYS_fsopen, REFUSE_EPERM, 0}, {SYS_fsconfig, REFUSE_EPERM, 0}, {SYS_fsmount, REFUSE_EPERM, 0},
    {SYS_fspick, REFUSE_EPERM, 0}, {SYS_move_mount, REFUSE_EPERM, 0}, {SYS_open_tree, REFUSE_EPERM, 0},
#endif
#ifdef SYS_mount_setattr
    {SYS_mount_setattr, REFUSE_EPERM, 0},
#endif
    {SYS_unshare, REFUSE_EPERM, 0}, {SYS_setns, REFUSE_EPERM, 0},
#ifdef SYS_io_uring_setup
    {SYS_io_uring_setup, REFUSE_EPERM, 0}, {SYS_io_uring_enter, REFUSE_EPERM, 0},
    {SYS_io_uring_register, REFUSE_EPERM, 0},
#endif
    {SYS_clone, CLONE_FLAGS, 0},
#ifdef SYS_clone3
    {SYS_clone3, REFUSE_ENOSYS, 0},
#endif
    // Attributes by path.
#ifdef SYS_chmod
    {SYS_chmod, REFUSE_EPERM, 0},
#endif
    {SYS_fchmodat, REFUSE_EPERM, 0}, {SYS_fchmodat2, REFUSE_EPERM, 0},
#ifdef SYS_chown
    {SYS_chown, REFUSE_EPERM, 0},
#endif
#ifdef SYS_lchown
    {SYS_lchown, REFUSE_EPERM, 0},
#endif
#ifdef SYS_chown32
    {SYS_chown32, REFUSE_EPERM, 0},
#endif
#ifdef SYS_lchown32
    {SYS_lchown32, REFUSE_EPERM, 0},
#endif
    {SYS_fchownat, REFUSE_EPERM, 0}, {SYS_setxattr, REFUSE_EPERM, 0}, {SYS_lsetxattr, REFUSE_EPERM, 0},
    {SYS_removexattr, REFUSE_EPERM, 0}, {SYS_lremovexattr, REFUSE_EPERM, 0}, {SYS_setxattrat, REFUSE_EPERM, 0},
    {SYS_removexattrat, REFUSE_EPERM, 0},
#ifdef SYS_utime
    {SYS_utime, REFUSE_EPERM, 0},
#endif
#ifdef SYS_utimes
    {SYS_utimes, REFUSE_EPERM, 0},
#endif
#ifdef SYS_futimesat
    {SYS_futimesat, REFUSE_EPERM, 0},
#endif
#ifdef SYS_utimensat
    {SYS_utimensat, NULL_PATH, 0},
#endif
#ifdef SYS_utimensat_time64
    {SYS_utimensat_time64, NULL_PATH, 0},
#endif
    // What Landlock does not see.
#ifdef SYS_mknod
    {SYS_mknod, REFUSE_EPERM, 0},
#endif
    {SYS_mknodat, REFUSE_EPERM, 0}, {SYS_fanotify_init, REFUSE_EPERM, 0},
#ifdef SYS_inotify_init
    {SYS_inotify_init, REFUSE_EPERM, 0},
#endif
    {SYS_inotify_init1, REFUSE_EPERM, 0},
#ifdef SYS_ipc
    {SYS_ipc, REFUSE_EPERM, 0},
#endif
#ifdef SYS_shmget
    {SYS_shmget, REFUSE_EPERM, 0}, {SYS_shmat, REFUSE_EPERM, 0}, {SYS_shmctl, REFUSE_EPERM, 0},
    {SYS_shmdt, REFUSE_EPERM, 0}, {SYS_msgget, REFUSE_EPERM, 0}, {SYS_msgsnd, REFUSE_EPERM, 0},
    {SYS_msgrcv, REFUSE_EPERM, 0}, {SYS_msgctl, REFUSE_EPERM, 0}, {SYS_semget, REFUSE_EPERM, 0},
    {SYS_semctl, REFUSE_EPERM, 0},
#endif
#ifdef SYS_semop
    {SYS_semop, REFUSE_EPERM, 0},
#endif
#ifdef SYS_semtimedop
    {SYS_semtimedop, REFUSE_EPERM, 0},
#endif
#ifdef SYS_semtimedop_time64
    {SYS_semtimedop_time64, REFUSE_EPERM, 0},
#endif
    {SYS_mq_open, REFUSE_EPERM, 0}, {SYS_mq_unlink, REFUSE_EPERM, 0},
    {SYS_name_to_handle_at, REFUSE_EPERM, 0}, {SYS_open_by_handle_at, REFUSE_EPERM, 0},
    // Other processes.
    {SYS_prlimit64, SELF_ARG0, 0}, {SYS_setpriority, SELF_WHO, PRIO_USER},
    {SYS_ioprio_set, SELF_WHO, 3 /* IOPRIO_WHO_USER */}, {SYS_sched_setparam, SELF_ARG0, 0},
    {SYS_sched_setscheduler, SELF_ARG0, 0}, {SYS_sched_setaffinity, SELF_ARG0, 0},
    {SYS_sched_setattr, SELF_ARG0, 0}, {SYS_pidfd_open, REFUSE_EPERM, 0}, {SYS_pidfd_getfd, REFUSE_EPERM, 0},
    {SYS_kcmp, REFUSE_EPERM, 0}, {SYS_process_madvise, REFUSE_EPERM, 0},
    // Stopping a process. One stopped below pstoedit holds its parent's
    // wait, and with it pstoedit's and bboxpdf's, for ever: a stopped
    // process spends no time, so not even a limit on CPU time would end
    // it. The kernel discards SIGTSTP, SIGTTIN and SIGTTOU for a process
    // of an orphaned group, but one that moves into a group of its own
    // within the session is not in one. So no converter process may send
    // a stop, to itself or to another, by any of the calls that send a
    // signal; any other signal goes as before, and bboxpdf's own passing
    // on of Ctrl-Z to the converter's group is not filtered. Refused as
    // it is sent rather than watched for: only a process's parent learns
    // that it stopped, and bboxpdf is the parent of pstoedit alone. (What
    // the kernel sends on a process's behalf, a timer's signal say, the
    // filter cannot see all of: docs/security.md.) The signal's argument:
    {SYS_kill, STOP_SIGNAL, 1}, {SYS_tkill, STOP_SIGNAL, 1}, {SYS_tgkill, STOP_SIGNAL, 2},
    {SYS_rt_sigqueueinfo, STOP_SIGNAL, 1}, {SYS_rt_tgsigqueueinfo, STOP_SIGNAL, 2},
    {SYS_pidfd_send_signal, STOP_SIGNAL, 1},
    // Root's.
    {SYS_reboot, REFUSE_EPERM, 0}, {SYS_syslog, REFUSE_EPERM, 0}, {SYS_sethostname, REFUSE_EPERM, 0},
    {SYS_setdomainname, REFUSE_EPERM, 0}, {SYS_init_module, REFUSE_EPERM, 0},
    {SYS_finit_module, REFUSE_EPERM, 0}, {SYS_delete_module, REFUSE_EPERM, 0},
#ifdef SYS_kexec_load
    {SYS_kexec_load, REFUSE_EPERM, 0},
#endif
#ifdef SYS_kexec_file_load
    {SYS_kexec_file_load, REFUSE_EPERM, 0},
#endif
    {SYS_swapon, REFUSE_EPERM, 0}, {SYS_swapoff, REFUSE_EPERM, 0}, {SYS_acct, REFUSE_EPERM, 0},
#ifdef SYS_settimeofday
    {SYS_settimeofday, REFUSE_EPERM, 0},
#endif
#ifdef SYS_clock_settime
    {SYS_clock_settime, REFUSE_EPERM, 0},
#endif
#ifdef SYS_clock_settime64
    {SYS_clock_settime64, REFUSE_EPERM, 0},
#endif
#ifdef SYS_clock_adjtime
    {SYS_clock_adjtime, REFUSE_EPERM, 0},
#endif
#ifdef SYS_clock_adjtime64
    {SYS_clock_adjtime64, REFUSE_EPERM, 0},
#endif
#ifdef SYS_adjtimex
    {SYS_adjtimex, REFUSE_EPERM, 0},
#endif
#ifdef SYS_iopl
    {SYS_iopl, REFUSE_EPERM, 0},
#endif
#ifdef SYS_ioperm
    {SYS_ioperm, REFUSE_EPERM, 0},
#endif
};
constexpr size_t RULE_COUNT = sizeof RULES / sizeof RULES[0];

// The longest verdict, CLONE_FLAGS', and each rule's share of the tree:
// its test, a branch test and a long jump, with the leaves' closing
// returns and the architecture checks. Classic BPF runs at most 4096
// instructions; the tree's branches jump with 32-bit offsets, and only
// the short jumps of a leaf and of a verdict have 8 bits.
constexpr size_t VERDICT_MAX = 7;
constexpr size_t FILTER_MAX = (VERDICT_MAX + 4) * RULE_COUNT + 8;
static_assert(FILTER_MAX <= BPF_MAXINSNS, "the filter must fit the kernel's limit");

// The four stops are one range of numbers on every architecture the
// filter is built for (the generic numbering, 19 to 22).
static_assert(SIGTSTP == SIGSTOP + 1 && SIGTTIN == SIGSTOP + 2 && SIGTTOU == SIGSTOP + 3,
              "the stopping signals must be consecutive");

constexpr uint32_t NEW_NAMESPACES = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// The low 32 bits of argument n, where all the bits tested lie, and the
// high ones, for a pointer.
constexpr uint32_t arg_low(int n)
{
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * n) +
           (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
}

constexpr uint32_t arg_high(int n)
{
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * n) +
           (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 0 : 4);
}

struct Filter {
    sock_filter code[FILTER_MAX];
    unsigned short length;
};

void put(Filter &f, sock_filter instruction)
{
    f.code[f.length++] = instruction;
}

unsigned char verdict_length(Verdict verdict)
{
    switch (verdict) {
    case CLONE_FLAGS:
        return 7;
    case SELF_ARG0:
        return 4;
    case SOCKETCALL_CALL:
    case SELF_WHO:
        return 6;
    case NULL_PATH:
        return 6;
    case STOP_SIGNAL:
        return 5;
    default:
        return 1;
    }
}

void put_verdict(Filter &f, const Rule &rule)
{
    const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_filter eperm = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    const sock_filter eacces = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES);
    switch (rule.verdict) {
    case REFUSE_EACCES:
        put(f, eacces);
        break;
    case REFUSE_EPERM:
        put(f, eperm);
        break;
    case REFUSE_ENOSYS:
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
        break;
    case CLONE_FLAGS:
        // A new namespace, or a stop as the signal the child's end sends
        // its parent (the flags' low byte).
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(CONFINE_CLONE_FLAGS_ARG)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, NEW_NAMESPACES, 4, 0));
        put(f, BPF_STMT(BPF_ALU | BPF_AND | BPF_K, CSIGNAL));
        put(f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SIGSTOP, 0, 1));
        put(f, BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SIGTTOU, 0, 1));
        put(f, allow);
        put(f, eperm);
        break;
    case SOCKETCALL_CALL:
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_SOCKET, 0, 1));
        put(f, eacces);
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_SOCKETPAIR, 0, 1));
        put(f, eperm);
        put(f, allow);
        break;
    case SELF_ARG0:
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
        put(f, allow);
        put(f, eperm);
        break;
    case SELF_WHO:
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(1)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3));
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.value, 1, 0));
        put(f, allow);
        put(f, eperm);
        break;
    case NULL_PATH:
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(1)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3));
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_high(1)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
        put(f, allow);
        put(f, eperm);
        break;
    case STOP_SIGNAL:
        // The kernel reads an int: only the low half counts.
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(static_cast<int>(rule.value))));
        put(f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SIGSTOP, 0, 1));
        put(f, BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SIGTTOU, 0, 1));
        put(f, allow);
        put(f, eperm);
        break;
    }
}

// The rules as spans of consecutive call numbers with the same plain
// refusal (the System V IPC calls, say, or root's, lie side by side),
// each rule whose arguments are tested a span of its own.
struct Span {
    uint32_t low, high;
    Rule rule;
};

unsigned span_length(const Span &span)
{
    return (span.low == span.high ? 1U : 2U) + verdict_length(span.rule.verdict);
}

// The spans, sorted, as a binary search on the call's number in the
// accumulator; the length of the code, which is put only when f is given.
// The kernel runs a new filter for every call number as it loads it, to
// find the calls it may then let through without running it, and
// compiles it, so the load's time grows with the code's length and each
// call's path: a chain of thirty tests took some 200 µs to load here, a
// tree half of that, and merging the spans a third less again. The calls
// run later, all but those whose arguments are tested answered by that
// bitmap, do not pay for the filter at all. A branch whose lower half is
// too long for an 8-bit jump goes to its upper half by an unconditional
// jump, whose offset has 32 bits.
unsigned put_tree(Filter *f, const Span *spans, size_t count)
{
    if (count <= 2) {
        unsigned length = 1;
        for (size_t i = 0; i < count; i++) {
            const Span &span = spans[i];
            unsigned char verdict = verdict_length(span.rule.verdict);
            length += span_length(span);
            if (!f)
                continue;
            if (span.low == span.high) {
                put(*f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, span.low, 0, verdict));
            } else {
                put(*f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, span.low, 0, static_cast<unsigned char>(verdict + 1)));
                put(*f, BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, span.high, verdict, 0));
            }
            put_verdict(*f, span.rule);
        }
        if (f)
            put(*f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        return length;
    }
    size_t half = count / 2;
    unsigned lower = put_tree(nullptr, spans, half);
    bool far = lower > 255;
    if (f) {
        if (far) {
            put(*f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, spans[half].low, 0, 1));
            put(*f, BPF_STMT(BPF_JMP | BPF_JA, lower));
        } else {
            put(*f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, spans[half].low, static_cast<unsigned char>(lower), 0));
        }
        put_tree(f, spans, half);
        put_tree(f, spans + half, count - half);
    }
    return 1 + (far ? 1 : 0) + lower + put_tree(nullptr, spans + half, count - half);
}

bool plain(Verdict verdict)
{
    return verdict == REFUSE_EACCES || verdict == REFUSE_EPERM || verdict == REFUSE_ENOSYS;
}

void build_filter(Filter &f)
{
    Rule sorted[RULE_COUNT];
    for (size_t i = 0; i < RULE_COUNT; i++) {
        size_t j = i;
        for (; j > 0 && static_cast<uint32_t>(sorted[j - 1].nr) > static_cast<uint32_t>(RULES[i].nr); j--)
            sorted[j] = sorted[j - 1];
        sorted[j] = RULES[i];
    }
    Span spans[RULE_COUNT];
    size_t count = 0;
    for (const Rule &rule : sorted) {
        uint32_t nr = static_cast<uint32_t>(rule.nr);
        if (count > 0 && spans[count - 1].high == nr)
            continue; // the same call twice (one name of two)
        if (count > 0 && plain(rule.verdict) && spans[count - 1].rule.verdict == rule.verdict &&
            spans[count - 1].high + 1 == nr)
            spans[count - 1].high = nr;
        else
            spans[count++] = {nr, nr, rule};
    }
    f.length = 0;
    // A call made for another architecture (a 32-bit one on a 64-bit
    // kernel, say) has other numbers: it ends the process.
    put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CONFINE_AUDIT_ARCH, 1, 0));
    put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
#ifdef CONFINE_X32_BIT
    // But number -1, the call a tracer skips (strace's fault injection, a
    // debugger's), which the kernel checks again and answers with nothing
    // run.
    put(f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, CONFINE_X32_BIT, 0, 3));
    put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFFU, 0, 1));
    put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    put_tree(&f, spans, count);
}

bool seccomp_offered()
{
    // Since Linux 4.14, with the action the architecture check takes.
    uint32_t action = SECCOMP_RET_KILL_PROCESS;
    return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

bool load_filter(const Filter &f)
{
    sock_fprog program = {f.length, const_cast<sock_filter *>(f.code)};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}
#endif

// --- The converter's first process -------------------------------------------
// What follows runs between clone and exec, a process of one thread on
// this one's memory (or a copy of it), beside the thread that adds the
// rules: system calls only, no allocation, nothing that locks.

// A failure of the child before exec, told through the report pipe: in
// setting up the namespaces (the parent then tries again with fewer), or
// anywhere else (the start fails).
enum Failure : int { FAILED_NAMESPACE = 1, FAILED_OTHER = 2 };

[[noreturn]] void fail_child(int report, Failure failure)
{
    ssize_t ignored = write(report, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

// Writes a short text to a file of /proc/self; false on any failure.
bool write_proc(const char *path, const char *text)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    size_t length = strlen(text);
    ssize_t wrote;
    do
        wrote = write(fd, text, length);
    while (wrote < 0 && errno == EINTR);
    close(fd);
    return wrote == static_cast<ssize_t>(length);
}

// "id id 1": the one id mapped to itself.
void identity_map(char *out, unsigned id)
{
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id);
    char *p = out;
    for (int copy = 0; copy < 2; copy++) {
        for (size_t i = n; i > 0; i--)
            *p++ = digits[i - 1];
        *p++ = ' ';
    }
    *p++ = '1';
    *p = '\0';
}

// In a new user namespace, the user and group are themselves: the same
// files are theirs, and group membership grants what it granted (the
// supplementary groups stay, though they cannot be changed).
bool map_ids(unsigned uid, unsigned gid)
{
    char map[32];
    identity_map(map, uid);
    if (!write_proc("/proc/self/uid_map", map) || !write_proc("/proc/self/setgroups", "deny"))
        return false;
    identity_map(map, gid);
    return write_proc("/proc/self/gid_map", map);
}

// Bounds far above what a real figure needs, so that a converter run away
// cannot fill the disk, the memory or the descriptor table. The largest
// document measured (an 87-page manual page, docs/security.md) peaked at
// 32 MiB resident and wrote 5.4 MB; gs and pstoedit hold a dozen
// descriptors. A limit already lower stays. RLIMIT_DATA rather than
// RLIMIT_AS, which would count Ghostscript's mapped fonts and every
// reservation of the C library's heaps. RLIMIT_NPROC counts all the
// processes of the user; only in a user namespace of its own does the
// count start at the converter's (the kernel counts per namespace and
// user), so only there is it set. The kernel holds no process of uid 0
// to it (root's is not bounded, docs/security.md says so).
// (A 32-bit rlim_t, where the address space is smaller anyway, gets 3 GiB.)
constexpr rlim_t FOUR_GIB = sizeof(rlim_t) >= 8 ? static_cast<rlim_t>(4) << 30 : static_cast<rlim_t>(3) << 30;
constexpr rlim_t CONVERTER_FILE_SIZE = FOUR_GIB;
constexpr rlim_t CONVERTER_DATA = FOUR_GIB;
constexpr rlim_t CONVERTER_FILES = 1024;
constexpr rlim_t CONVERTER_PROCESSES = 256;

bool lower_limit(int resource, rlim_t most)
{
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0)
        return false;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= most && limit.rlim_cur <= most)
        return true;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > most)
        limit.rlim_max = most;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max)
        limit.rlim_cur = limit.rlim_max;
    return setrlimit(resource, &limit) == 0;
}

bool limit_resources(bool own_user_namespace)
{
    return lower_limit(RLIMIT_CORE, 0) && lower_limit(RLIMIT_FSIZE, CONVERTER_FILE_SIZE) &&
           lower_limit(RLIMIT_DATA, CONVERTER_DATA) && lower_limit(RLIMIT_NOFILE, CONVERTER_FILES) &&
           (!own_user_namespace || lower_limit(RLIMIT_NPROC, CONVERTER_PROCESSES));
}

// Root is no one special. Where this process may change them (it holds
// CAP_SETPCAP: root, or anyone in a user namespace of its own), the
// securebits are locked so that uid 0 gains no capability at exec nor
// keeps any across a change of uid, and the bounding set is emptied; then
// the ambient, inheritable, permitted and effective sets. A process
// without CAP_SETPCAP has nothing for these to take: under no-new-privs
// an exec grants no capability whatever the bounding set holds.
bool drop_capabilities()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    if (data[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) {
        unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                             SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                             SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
        if (prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0)
            return false;
        // Every capability the kernel knows; the first it does not know
        // says EINVAL.
        for (unsigned long cap = 0; cap < 64; cap++)
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
                if (errno == EINVAL && cap > CAP_SETPCAP)
                    break;
                return false;
            }
    }
    // EINVAL: a kernel before ambient capabilities (4.3), which has none.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    memset(data, 0, sizeof data);
    return syscall(SYS_capset, &header, data) == 0;
}

struct Plan {
    const ConverterStart *start;
    int ruleset;  // -1: no Landlock
    int rules_added;  // what the child waits on before it restricts itself
    uint32_t restrict_flags;
#ifdef CONFINE_AUDIT_ARCH
    Filter filter;
#endif
    pid_t parent;
    unsigned uid, gid;
    int descriptors;  // the bound on this process's descriptors
};

// The converter's first process, from clone to exec.
[[noreturn]] void start_child(const Plan &plan, int report, bool own_users, bool own_pids)
{
    const ConverterStart &s = *plan.start;
    // No new privileges: needed by both layers without privilege, and kept
    // by the converter in any case: a set-user-ID program it runs gains
    // nothing. First, so that nothing below runs without it.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail_child(report, FAILED_OTHER);
    // The id maps of /proc/self are the process's own to write only while
    // it is dumpable (else root owns them), and bboxpdf, whose memory this
    // child shares until its exec, is not while the converter runs: it is
    // for the writes, while bboxpdf waits for the exec and nothing of the
    // converter runs yet, and not again before the exec.
    int dumpable = own_users ? prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : 1;
    if (dumpable < 0 || (dumpable == 0 && prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0))
        fail_child(report, FAILED_OTHER);
    bool mapped = !own_users || map_ids(plan.uid, plan.gid);
    if (dumpable == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        fail_child(report, FAILED_OTHER);
    if (!mapped)
        fail_child(report, FAILED_NAMESPACE);
    // A session of its own: no controlling terminal to read, to be stopped
    // by, or to type into (TIOCSTI), and a process group for the stops of
    // job control that bboxpdf passes on (the group's id is this pid).
    if (setsid() < 0)
        fail_child(report, FAILED_OTHER);
    // Gone with bboxpdf, even by SIGKILL; bboxpdf may have died already.
    // In a PID namespace of its own this process is its first, and its end
    // ends every process in it; getppid() says 0 there, but the pipe to
    // bboxpdf has no reader once bboxpdf is gone.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        fail_child(report, FAILED_OTHER);
    close(s.output_reader);
    if (own_pids) {
        struct pollfd out = {s.output, POLLOUT, 0};
        if (poll(&out, 1, 0) < 0 || (out.revents & POLLERR))
            _exit(127);
    } else if (getppid() != plan.parent) {
        _exit(127);
    }
    if (!limit_resources(own_users))
        fail_child(report, FAILED_OTHER);
    // Standard input is /dev/null: a figure that drops Ghostscript to its
    // prompt must not read what the user's script feeds this program.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(s.output, STDOUT_FILENO) < 0 ||
        dup2(s.output, STDERR_FILENO) < 0 || (s.dir && chdir(s.dir) != 0))
        fail_child(report, FAILED_OTHER);
    if (!drop_capabilities())
        fail_child(report, FAILED_OTHER);
    // The filter leaves the calls that follow alone: the read of the
    // pipe, the domain, the closes and the exec.
#ifdef CONFINE_AUDIT_ARCH
    if (seccomp_offered() && !load_filter(plan.filter))
        fail_child(report, FAILED_OTHER);
#endif
    // The signals this program catches, and the two it ignores so that
    // writes fail instead, are the converter's at their defaults; those
    // ignored as this program came stay ignored. Then the mask it had.
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        bool caught = (old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
        if (caught || sig == SIGPIPE || sig == SIGXFSZ) {
            struct sigaction by_default;
            memset(&by_default, 0, sizeof by_default);
            by_default.sa_handler = SIG_DFL;
            if (sigemptyset(&by_default.sa_mask) != 0 || sigaction(sig, &by_default, nullptr) != 0)
                fail_child(report, FAILED_OTHER);
        }
    }
    // Everything before this overlaps the adding of the rules.
    if (plan.ruleset >= 0) {
        char verdict = 0;
        ssize_t got;
        do
            got = read(plan.rules_added, &verdict, 1);
        while (got < 0 && errno == EINTR);
        if (got != 1 || verdict != RULES_ADDED ||
            syscall(__NR_landlock_restrict_self, plan.ruleset, plan.restrict_flags) != 0)
            fail_child(report, FAILED_OTHER);
    }
    // A descriptor this program was given open (a shell's 3>file) would
    // pass the converter's confinement: none reaches it. The report pipe
    // closes at exec.
    bool closed = false;
#ifdef SYS_close_range
    closed = syscall(SYS_close_range, 3U, static_cast<unsigned>(report) - 1, 0U) == 0 &&
             syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0U, 0U) == 0;
#endif
    // Linux before 5.9, or a container's filter that refuses the calls it
    // does not know (with ENOSYS or EPERM): one by one, up to the limit
    // this process had before its own was set, under which they were
    // opened.
    if (!closed)
        for (int fd = 3; fd < plan.descriptors; fd++)
            if (fd != report)
                close(fd);
    if (sigprocmask(SIG_SETMASK, s.mask, nullptr) != 0)
        fail_child(report, FAILED_OTHER);
    execve(s.program, const_cast<char *const *>(s.argv), s.env);
    fail_child(report, FAILED_OTHER);
}

// The child runs on a stack of its own in this process's memory, as
// posix_spawn's does, while this process waits for its exec (CLONE_VFORK):
// no copy of the page tables, which fork semantics would cost at every
// run. It only makes system calls and writes its own stack; its handlers
// are its own (no CLONE_SIGHAND), and every signal is held until the
// handlers it could run are back at their defaults.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer takes a stack it did not make for an overflow, and its
// interceptors would run in the child on this process's memory: a build
// with it clones as fork does, the child on a copy of this stack.
pid_t clone_process(const Plan &plan, int report, int flags)
{
    unsigned long all = static_cast<unsigned long>(flags) | SIGCHLD;
#if defined(__s390__)
    pid_t pid = static_cast<pid_t>(syscall(SYS_clone, 0UL, all));
#else
    pid_t pid = static_cast<pid_t>(syscall(SYS_clone, all, 0UL, 0UL, 0UL, 0UL));
#endif
    if (pid == 0)
        start_child(plan, report, (flags & CLONE_NEWUSER) != 0, (flags & CLONE_NEWPID) != 0);
    return pid;
}
#else
struct ChildWords {
    const Plan *plan;
    int report;
    bool own_users, own_pids;
};

int child_main(void *argument)
{
    const ChildWords &w = *static_cast<const ChildWords *>(argument);
    start_child(*w.plan, w.report, w.own_users, w.own_pids);
}

alignas(64) unsigned char child_stack[64 * 1024];

pid_t clone_process(const Plan &plan, int report, int flags)
{
    ChildWords words = {&plan, report, (flags & CLONE_NEWUSER) != 0, (flags & CLONE_NEWPID) != 0};
    // Stacks grow down on every architecture this builds for but hppa.
    return clone(child_main, child_stack + sizeof child_stack, flags | CLONE_VM | CLONE_VFORK | SIGCHLD, &words);
}
#endif

} // namespace

// Why namespaces, and why the converter's first process sets itself up.
// The converter must not outlive the run in any process, in whatever
// session or group it put itself, also when bboxpdf is killed by SIGKILL.
// A PID namespace of its own gives that by construction: pstoedit is its
// first process, and when that ends, by its own end, by our SIGKILL or by
// PR_SET_PDEATHSIG as bboxpdf dies, the kernel kills every process in it
// and reaps them before its end is reported to us. A subreaper alone would
// leave bboxpdf to find and kill every descendant, racing with their forks,
// and nothing would end Ghostscript when bboxpdf itself is killed. Without
// privilege a PID namespace needs a user namespace, which also scopes
// RLIMIT_NPROC to the converter (root's uid 0 stays exempt from it); root
// gets one too (its uid mapped to itself), and both then drop every
// capability the namespace gives.
//
// PR_SET_PDEATHSIG, the new session, the resource limits and the
// capabilities are the child's own to set, between clone and exec; so its
// Landlock domain and seccomp filter are too, prepared here beforehand and
// applied there by plain system calls, and bboxpdf keeps its rights. (A
// spawning thread that confines itself could not do this: PR_SET_PDEATHSIG
// fires when the thread that made the child ends, and a thread cannot
// enter a user namespace.) Where the kernel or a container refuses the
// namespaces, the converter runs in none, and bboxpdf, a subreaper, ends
// the descendants it finds (process.cpp).
pid_t spawn_confined(const ConverterStart &start, bool *own_pids)
{
    *own_pids = false;
    Plan plan;
    plan.start = &start;
    long abi;
    uint64_t handled = 0;
    plan.ruleset = make_ruleset(&abi, &handled);
    if (plan.ruleset == -2)
        return -1;
    plan.rules_added = -1;
    plan.restrict_flags = abi >= 7 ? RESTRICT_SELF_LOG_NEW_EXEC_ON : 0;
#ifdef CONFINE_AUDIT_ARCH
    // Built here, probed and loaded by the child.
    build_filter(plan.filter);
#endif
    plan.parent = getpid();
    plan.uid = static_cast<unsigned>(geteuid());
    plan.gid = static_cast<unsigned>(getegid());
    struct rlimit files;
    plan.descriptors = static_cast<int>(CONVERTER_FILES);
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > CONVERTER_FILES)
        plan.descriptors = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > INT_MAX
                               ? INT_MAX
                               : static_cast<int>(files.rlim_cur);

    // Every signal is held from the clone to the exec, so that no handler
    // of this program runs in the child, and in the thread that adds the
    // rules, which takes this mask.
    sigset_t all, held;
    sigfillset(&all);
    int added[2] = {-1, -1};
    if (sigprocmask(SIG_SETMASK, &all, &held) != 0 || (plan.ruleset >= 0 && pipe2(added, O_CLOEXEC) != 0)) {
        (void)sigprocmask(SIG_SETMASK, &held, nullptr);
        if (plan.ruleset >= 0)
            close(plan.ruleset);
        return -1;
    }
    RuleWork work = {plan.ruleset, handled, start.program, added[1]};
    pthread_t adder;
    bool adding = false;
    if (plan.ruleset >= 0) {
        plan.rules_added = added[0];
        // A thread that cannot be made (no memory, the user's limit on
        // processes): the rules are added first, as the child would have
        // waited for them anyway. A sanitizer's build, whose child is a
        // copy of this process, makes none: a copy taken while another
        // thread holds one of the sanitizer's locks would wait on it.
#if defined(__SANITIZE_ADDRESS__)
        adding = false;
#else
        adding = pthread_create(&adder, nullptr, add_rules_meanwhile, &work) == 0;
#endif
        if (!adding)
            add_rules_meanwhile(&work);
    }
    static const int tries[] = {CLONE_NEWUSER | CLONE_NEWPID, CLONE_NEWPID, 0};
    pid_t pid = -1;
    for (int flags : tries) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            break;
        pid_t child = clone_process(plan, report[1], flags);
        close(report[1]);
        if (child < 0) {
            close(report[0]);
            // Namespaces refused (no privilege, none configured, a
            // container's filter, too many): the next try asks for fewer.
            if (flags != 0 && (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS ||
                               errno == EACCES || errno == ENOSYS))
                continue;
            break;
        }
        Failure failure;
        ssize_t got;
        do
            got = read(report[0], &failure, sizeof failure);
        while (got < 0 && errno == EINTR);
        close(report[0]);
        if (got == 0) {
            pid = child;
            *own_pids = (flags & CLONE_NEWPID) != 0;
            break;
        }
        int status;
        (void)kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (got != sizeof failure || failure != FAILED_NAMESPACE)
            break;
    }
    // A child that started waited for the rules; any other may not have.
    if (adding)
        (void)pthread_join(adder, nullptr);
    (void)sigprocmask(SIG_SETMASK, &held, nullptr);
    if (plan.ruleset >= 0) {
        close(added[0]);
        close(added[1]);
        close(plan.ruleset);
    }
    return pid;
}
