// What the converter's confinement costs a run. The converter's first
// process is started by spawn_confined (the Landlock ruleset and its rules,
// the filter, a clone into a user and a PID namespace of its own, the ids
// mapped, a session, PR_SET_PDEATHSIG, the resource limits, every
// capability dropped, no-new-privs, the domain, the filter, the exec) and
// reaped, against posix_spawn of the same program, reaped; both start a
// program that does nothing (/bin/true), so that the difference is what
// every run pays for the confinement, its namespaces' end included.
//
// The rest weighs a mount namespace of our own, the layer not built
// (docs/security.md): a clone into a user, a PID and a mount namespace
// whose child mounts a tmpfs as its new root, binds into it, read-only,
// each directory the converter may read and the run's private directory,
// pivots into it and exits, against the clone into a user and a PID
// namespace alone, and against a clone into none.
//
//   confine_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// PATH's entries each add a Landlock rule, and the installation found from
// the program started (the Ghostscript along PATH, fontconfig's
// configuration, the user's fonts) adds its own: run it with the PATH and
// HOME the program will see.
// Under `strace -f -e inject=landlock_create_ruleset:error=ENOSYS` it runs
// without Landlock (the tracer's own cost aside).
#include "posix.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char *const TRUE_ARGV[] = {"/bin/true", nullptr};

bool reaped_cleanly(pid_t pid)
{
    int status;
    pid_t got;
    do
        got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ConfinedStart(benchmark::State &state)
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    bool own_pids = false;
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        ConverterStart start = {TRUE_ARGV[0], TRUE_ARGV, environ, fds[1], fds[0], nullptr, &mask};
        pid_t pid = spawn_confined(start, &own_pids);
        close(fds[1]);
        close(fds[0]);
        if (pid <= 0 || !reaped_cleanly(pid)) {
            state.SkipWithError("a layer the kernel offers could not be applied");
            break;
        }
    }
    state.SetLabel(own_pids ? "own PID namespace" : "no namespace");
}
BENCHMARK(BM_ConfinedStart)->UseRealTime();

void BM_PlainSpawn(benchmark::State &state)
{
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, TRUE_ARGV[0], nullptr, nullptr, const_cast<char *const *>(TRUE_ARGV), environ) != 0 ||
            !reaped_cleanly(pid)) {
            state.SkipWithError("no spawn");
            break;
        }
    }
}
BENCHMARK(BM_PlainSpawn)->UseRealTime();

// The walk of fontconfig's configuration and the user's font directories
// alone, part of every confined start: each path it finds counted, no
// rule made, so that the reading is weighed apart from the kernel's rules.
bool count_path(void *context, const char *, int, InstallAccess, bool)
{
    ++*static_cast<int *>(context);
    return true;
}

void BM_FontWalk(benchmark::State &state)
{
    int paths = 0;
    for (auto _ : state) {
        paths = 0;
        if (!visit_fonts(count_path, &paths)) {
            state.SkipWithError("the walk failed");
            break;
        }
        benchmark::DoNotOptimize(paths);
    }
    state.SetLabel(std::to_string(paths) + " paths");
}
BENCHMARK(BM_FontWalk)->UseRealTime();

// --- The mount namespace weighed ---------------------------------------------

bool write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// Made before the clone, so that the child only makes system calls.
struct MountPlan {
    char uid_map[32], gid_map[32];
    std::string root;  // an empty directory, the tmpfs's mount point
    std::string sources[16], targets[16];
    int count = 0;
};

MountPlan *mount_plan = nullptr;

bool map_ids_by_hand(const MountPlan &p)
{
    return write_text("/proc/self/uid_map", p.uid_map) && write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/gid_map", p.gid_map);
}

// The minimal root: a tmpfs, a read-only bind of each directory, then
// pivot_root into it and the old root detached.
int build_root(const MountPlan &p)
{
    if (!map_ids_by_hand(p))
        return 10;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 11;
    const char *root = p.root.c_str();
    if (mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0)
        return 12;
    for (int i = 0; i < p.count; i++) {
        const char *target = p.targets[i].c_str();
        struct stat st;
        if (stat(p.sources[i].c_str(), &st) != 0)
            continue;
        // The mount point, as a directory or a file, and its parents.
        std::string path = target;
        for (size_t slash = path.find('/', p.root.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        if (S_ISDIR(st.st_mode))
            mkdir(target, 0755);
        else
            close(open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (mount(p.sources[i].c_str(), target, nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return 13;
        if (mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
            return 14;
    }
    if (chdir(root) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
        chdir("/") != 0)
        return 15;
    if (mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 &&
        mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return 16;
    return 0;
}

pid_t clone_as_fork(unsigned long flags)
{
    return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, 0UL, 0UL, 0UL, 0UL));
}

void run_clones(benchmark::State &state, unsigned long flags, int (*child)(const MountPlan &))
{
    for (auto _ : state) {
        pid_t pid = clone_as_fork(flags);
        if (pid == 0)
            _exit(child ? child(*mount_plan) : 0);
        if (pid < 0 || !reaped_cleanly(pid)) {
            state.SkipWithError("the namespaces cannot be made here");
            break;
        }
    }
}

int ids_only(const MountPlan &p)
{
    return map_ids_by_hand(p) ? 0 : 10;
}

void BM_CloneIntoNone(benchmark::State &state)
{
    run_clones(state, 0, nullptr);
}
BENCHMARK(BM_CloneIntoNone)->UseRealTime();

void BM_CloneIntoUserAndPid(benchmark::State &state)
{
    run_clones(state, CLONE_NEWUSER | CLONE_NEWPID, ids_only);
}
BENCHMARK(BM_CloneIntoUserAndPid)->UseRealTime();

void BM_CloneIntoUserPidAndMountWithRoot(benchmark::State &state)
{
    run_clones(state, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS, build_root);
}
BENCHMARK(BM_CloneIntoUserPidAndMountWithRoot)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The directories of the converter's Landlock rules, and a private
    // directory of its own.
    MountPlan plan;
    snprintf(plan.uid_map, sizeof plan.uid_map, "%u %u 1", geteuid(), geteuid());
    snprintf(plan.gid_map, sizeof plan.gid_map, "%u %u 1", getegid(), getegid());
    const char *tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    char work[4096];
    snprintf(work, sizeof work, "%s/confine_bench.XXXXXX", tmp);
    if (!mkdtemp(work)) {
        perror("confine_bench: mkdtemp");
        return 1;
    }
    plan.root = std::string(work) + "/root";
    std::string private_dir = std::string(work) + "/private";
    if (mkdir(plan.root.c_str(), 0755) != 0 || mkdir(private_dir.c_str(), 0700) != 0) {
        perror("confine_bench: mkdir");
        return 1;
    }
    const char *sources[] = {"/usr", "/lib", "/lib32", "/lib64", "/bin", "/sbin", "/etc", "/var/lib/ghostscript",
                             "/var/cache/fontconfig", "/dev/null", "/dev/urandom", private_dir.c_str()};
    for (const char *source : sources) {
        plan.sources[plan.count] = source;
        plan.targets[plan.count] = plan.root + (source == private_dir.c_str() ? "/private" : source);
        plan.count++;
    }
    mount_plan = &plan;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(private_dir.c_str());
    rmdir(plan.root.c_str());
    rmdir(work);
    return 0;
}
