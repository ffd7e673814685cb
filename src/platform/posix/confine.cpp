// The converter's confinement. A figure that gets past Ghostscript's SAFER
// must still find nothing of the user's to read or write, no network and
// no other process to reach: pstoedit, its shell and Ghostscript run with
// no new privileges, under a Landlock domain that allows only what a
// conversion needs, and under a seccomp filter; bboxpdf itself keeps its
// rights, since it must put the PDF in place.
//
// How: no-new-privs, Landlock domains and seccomp filters belong to the
// thread that takes them and pass to every process it starts. A thread
// that lives about 0.2 ms (bench/confine_bench.cpp) confines itself and
// calls posix_spawn, and the main thread waits for it, then waits for and
// reaps the converter as before. A fork-and-exec path would have to redo by hand, between fork
// and exec, everything posix_spawn does (the process group, the signal
// mask and defaults, /dev/null, the pipe, the directory), and report an
// exec failure through a pipe of its own; keeping posix_spawn keeps all of
// that exactly as it was, and the spawning thread runs no code in the
// child. The thread starts with every signal blocked, so that the
// handlers run on the main thread, whose mask and wait are unchanged; its
// children get the main thread's mask from posix_spawn. Children of a
// thread that has ended belong to the process, and the main thread's
// waitid sees them.
//
// Each layer is probed first. A kernel that does not offer a layer (no
// Landlock, an older Landlock ABI, no seccomp filter) gets the others, in
// silence; a layer the kernel offers that then fails to apply fails the
// start, so the converter never runs with less than it could have had.
#include "posix.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The test suite's stand-in converters keep their records beside the
// test, where the domain would stop them: with this set, the run is that
// of a kernel without Landlock (the other layers still apply).
const char LANDLOCK_ABSENT_SETTING[] = "BBOXPDF_TEST_LANDLOCK_ABSENT";

long landlock_abi()
{
    const char *absent = getenv(LANDLOCK_ABSENT_SETTING);
    if (absent && *absent)
        return 0;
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

// The ruleset for the converter's domain, and the kernel's ABI in *abi:
// -1 when the kernel offers no Landlock, -2 when one it offers cannot be
// made.
int make_ruleset(long *abi_out, const char *program)
{
    long abi = landlock_abi();
    *abi_out = abi;
    if (abi <= 0)
        return -1;
    RulesetAttr attr = {};
    attr.handled_access_fs = handled_fs(abi);
    // Handled with no rule: every TCP bind and connect is denied.
    if (abi >= 4)
        attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
    if (abi >= 6)
        attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
    // An older kernel takes the shorter record it knows.
    size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                                    : offsetof(RulesetAttr, handled_access_net);
    int ruleset = static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0)
        return -2;
    if (!add_rules(ruleset, attr.handled_access_fs, program)) {
        close(ruleset);
        return -2;
    }
    return ruleset;
}

// --- seccomp -----------------------------------------------------------------
// Landlock cannot stop a connect to a named unix socket (the ssh agent's,
// the session bus) nor the kernel's riskier interfaces, so a filter makes
// socket fail with EACCES, and the calls that reach other processes'
// memory, the kernel's keys, BPF, perf, userfaultfd, the mount table and
// namespaces fail with EPERM; io_uring too, whose requests make sockets
// and connect without those calls. A new namespace by clone is refused as
// unshare is, and clone3, whose flags a filter cannot see, says ENOSYS, so
// that the C library falls back to clone.
//
// A hand-written filter rather than libseccomp: measured on this machine
// (Linux 7.3, x86_64), linking libseccomp.so.2 adds about 75 µs to every
// start of the program, a failed run's too, and building and loading the
// same rules through it took 385 µs (median of 21) against 190 µs for a
// chain of tests loaded from an array, and this tree loads in about
// 100 µs. The filter is some ninety instructions made from a table, and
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

// What the filter does with a call it names; any other is allowed.
// SELF_ARG0: allowed when the first argument, a pid, is 0 (the caller
// itself: the C library's setrlimit, say), else EPERM; the filter cannot
// know the caller's own pid. SELF_WHO: allowed when the second argument
// is 0 and the first is not the value given (the "every process of a
// user" kind), else EPERM. NULL_PATH: allowed when the second argument,
// a path, is null, so that the call acts on the descriptor it is given,
// else EPERM.
enum Verdict {
    REFUSE_EACCES,
    REFUSE_EPERM,
    REFUSE_ENOSYS,
    CLONE_FLAGS,
    SOCKETCALL_CALL,
    SELF_ARG0,
    SELF_WHO,
    NULL_PATH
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

// The longest verdict, NULL_PATH's, and each rule's share of the tree:
// its test, a branch test and a long jump, with the leaves' closing
// returns and the architecture checks. Classic BPF runs at most 4096
// instructions; the tree's branches jump with 32-bit offsets, and only
// the short jumps of a leaf and of a verdict have 8 bits.
constexpr size_t VERDICT_MAX = 6;
constexpr size_t FILTER_MAX = (VERDICT_MAX + 4) * RULE_COUNT + 8;
static_assert(FILTER_MAX <= BPF_MAXINSNS, "the filter must fit the kernel's limit");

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
    case SELF_ARG0:
        return 4;
    case SOCKETCALL_CALL:
    case SELF_WHO:
        return 6;
    case NULL_PATH:
        return 6;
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
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(CONFINE_CLONE_FLAGS_ARG)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, NEW_NAMESPACES, 0, 1));
        put(f, eperm);
        put(f, allow);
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
    put(f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, CONFINE_X32_BIT, 0, 1));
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

// --- The spawning thread -----------------------------------------------------

struct Confinement {
    const char *program;
    pid_t (*start)(void *);
    void *context;
    pid_t pid;
};

// Probes, confines this thread, and starts the converter: all here, so
// that the thread's calls are the whole story of its confinement.
void *confine_and_start(void *argument)
{
    Confinement &c = *static_cast<Confinement *>(argument);
    c.pid = -1;
    long abi;
    int ruleset = make_ruleset(&abi, c.program);
    if (ruleset == -2)
        return nullptr;
    uint32_t flags = abi >= 7 ? RESTRICT_SELF_LOG_NEW_EXEC_ON : 0;
    // No new privileges: needed by both layers without privilege, and kept
    // by the converter in any case: a set-user-ID program it runs gains
    // nothing.
    bool ok = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
              (ruleset < 0 || syscall(__NR_landlock_restrict_self, ruleset, flags) == 0);
    if (ruleset >= 0)
        close(ruleset);
#ifdef CONFINE_AUDIT_ARCH
    if (ok && seccomp_offered()) {
        Filter filter;
        build_filter(filter);
        ok = load_filter(filter);
    }
#endif
    if (ok)
        c.pid = c.start(c.context);
    return nullptr;
}

} // namespace

pid_t spawn_confined(const char *program, pid_t (*start)(void *), void *context)
{
    Confinement c = {program, start, context, -1};
    sigset_t all, held;
    sigfillset(&all);
    pthread_t thread;
    bool joined = false;
    if (pthread_sigmask(SIG_SETMASK, &all, &held) == 0) {
        bool started = pthread_create(&thread, nullptr, confine_and_start, &c) == 0;
        // Should the mask not come back, the wait still sets its own, and
        // the caller restores the mask it had when the converter ends.
        (void)pthread_sigmask(SIG_SETMASK, &held, nullptr);
        joined = started && pthread_join(thread, nullptr) == 0;
    }
    return joined ? c.pid : -1;
}
