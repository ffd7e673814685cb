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
// Later ABIs bring rights this file does not know; a right not handled
// here is left to the kernel's default, allowed, and to the seccomp filter
// below.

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
bool allow(int ruleset, uint64_t handled, const char *path, uint64_t rights)
{
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP || errno == ENAMETOOLONG;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        PathBeneathAttr rule;
        rule.allowed_access = rights & handled & (S_ISDIR(st.st_mode) ? ~0ULL : FS_FILE_RIGHTS);
        rule.parent_fd = fd;
        ok = rule.allowed_access == 0 || syscall(__NR_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0;
    }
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

// What the converter may touch: the system's programs, libraries,
// configuration, Ghostscript's resources and the fonts, read-only; the
// run's private directory, its input and output, wholly; /dev/null and
// /dev/urandom. Nothing else: not the home directory, not the figure's
// own directory, not /tmp, /run or /proc.
bool add_rules(int ruleset, uint64_t handled)
{
    static const char *const system_dirs[] = {"/usr", "/lib", "/lib32", "/lib64", "/bin", "/sbin", "/etc",
                                              "/var/lib/ghostscript", "/var/cache/fontconfig"};
    for (const char *dir : system_dirs)
        if (!allow(ruleset, handled, dir, FS_READ_EXECUTE))
            return false;
    // pstoedit finds Ghostscript along PATH (the program itself was found
    // there), and Ghostscript its resources and fonts along these.
    if (!allow_list(ruleset, handled, getenv("PATH"), FS_READ_EXECUTE) ||
        !allow_list(ruleset, handled, getenv("GS_LIB"), FS_READ_EXECUTE) ||
        !allow_list(ruleset, handled, getenv("GS_FONTPATH"), FS_READ_EXECUTE))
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
    // Without its private directory the converter could not work: the
    // directory must be there to be allowed.
    const char *dir = private_dir_path();
    if (!dir)
        return true;
    int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    PathBeneathAttr rule;
    rule.allowed_access = handled;
    rule.parent_fd = fd;
    bool ok = syscall(__NR_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0;
    close(fd);
    return ok;
}

// The ruleset for the converter's domain, and the kernel's ABI in *abi:
// -1 when the kernel offers no Landlock, -2 when one it offers cannot be
// made.
int make_ruleset(long *abi_out)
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
    if (!add_rules(ruleset, attr.handled_access_fs)) {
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
// What the filter does with a call it names; any other is allowed.
enum Verdict { REFUSE_EACCES, REFUSE_EPERM, REFUSE_ENOSYS, CLONE_FLAGS, SOCKETCALL_CALL };

struct Rule {
    int nr;
    Verdict verdict;
};

const Rule RULES[] = {
    {SYS_socket, REFUSE_EACCES},
#ifdef SYS_socketcall
    {SYS_socketcall, SOCKETCALL_CALL},
#endif
    {SYS_ptrace, REFUSE_EPERM}, {SYS_process_vm_readv, REFUSE_EPERM}, {SYS_process_vm_writev, REFUSE_EPERM},
    {SYS_keyctl, REFUSE_EPERM}, {SYS_add_key, REFUSE_EPERM}, {SYS_request_key, REFUSE_EPERM},
    {SYS_bpf, REFUSE_EPERM}, {SYS_perf_event_open, REFUSE_EPERM}, {SYS_userfaultfd, REFUSE_EPERM},
    {SYS_mount, REFUSE_EPERM},
#ifdef SYS_umount
    {SYS_umount, REFUSE_EPERM},
#endif
    {SYS_umount2, REFUSE_EPERM}, {SYS_pivot_root, REFUSE_EPERM},
#ifdef SYS_fsopen
    {SYS_fsopen, REFUSE_EPERM}, {SYS_fsconfig, REFUSE_EPERM}, {SYS_fsmount, REFUSE_EPERM},
    {SYS_fspick, REFUSE_EPERM}, {SYS_move_mount, REFUSE_EPERM}, {SYS_open_tree, REFUSE_EPERM},
#endif
#ifdef SYS_mount_setattr
    {SYS_mount_setattr, REFUSE_EPERM},
#endif
    {SYS_unshare, REFUSE_EPERM}, {SYS_setns, REFUSE_EPERM},
#ifdef SYS_io_uring_setup
    {SYS_io_uring_setup, REFUSE_EPERM}, {SYS_io_uring_enter, REFUSE_EPERM}, {SYS_io_uring_register, REFUSE_EPERM},
#endif
    {SYS_clone, CLONE_FLAGS},
#ifdef SYS_clone3
    {SYS_clone3, REFUSE_ENOSYS},
#endif
};
constexpr size_t RULE_COUNT = sizeof RULES / sizeof RULES[0];
// A call's test, its verdict (at most 4), a share of the tree's tests and
// of the leaves' closing return, and the architecture checks; classic
// BPF's conditional jumps reach 255 instructions ahead at most.
constexpr size_t FILTER_MAX = 7 * RULE_COUNT + 8;
static_assert(FILTER_MAX <= 256, "every jump of the filter must fit in 8 bits");

constexpr uint32_t NEW_NAMESPACES = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// The low 32 bits of argument n, where all the bits tested lie.
constexpr uint32_t arg_low(int n)
{
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * n) +
           (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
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
    return verdict == CLONE_FLAGS || verdict == SOCKETCALL_CALL ? 4 : 1;
}

void put_verdict(Filter &f, Verdict verdict)
{
    switch (verdict) {
    case REFUSE_EACCES:
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
        break;
    case REFUSE_EPERM:
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        break;
    case REFUSE_ENOSYS:
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
        break;
    case CLONE_FLAGS:
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(CONFINE_CLONE_FLAGS_ARG)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, NEW_NAMESPACES, 0, 1));
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        break;
    case SOCKETCALL_CALL:
        put(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)));
        put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_SOCKET, 0, 1));
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        break;
    }
}

// The rules, sorted by number, as a binary search on the call's number in
// the accumulator. The kernel runs a new filter for every call number as
// it loads it, to find the calls it may then let through without running
// it, so the load's time grows with each call's path: a chain of thirty
// tests took some 200 µs to load here, this tree half of that. The
// calls run later, all but clone (and socketcall) answered by that
// bitmap, do not pay for the filter at all.
void put_tree(Filter &f, const Rule *rules, size_t count)
{
    if (count <= 2) {
        for (size_t i = 0; i < count; i++) {
            put(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(rules[i].nr), 0,
                            verdict_length(rules[i].verdict)));
            put_verdict(f, rules[i].verdict);
        }
        put(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        return;
    }
    size_t half = count / 2;
    size_t test = f.length;
    put(f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(rules[half].nr), 0, 0));
    put_tree(f, rules, half);
    f.code[test].jt = static_cast<unsigned char>(f.length - test - 1);
    put_tree(f, rules + half, count - half);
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
    put_tree(f, sorted, RULE_COUNT);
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
    int ruleset = make_ruleset(&abi);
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

pid_t spawn_confined(pid_t (*start)(void *), void *context)
{
    Confinement c = {start, context, -1};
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
