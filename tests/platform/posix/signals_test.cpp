// Signals: an interruption ends the child's group and this process by the
// signal, whatever standard error does; job control stops and continues the
// group with this process.
#include "helpers.h"

#include "bboxpdf.h"

#include <sstream>

namespace {

pid_t signal_when(int sig, bool (*condition)(pid_t parent, pid_t killer));

// The file whose appearance sets off the signal of run_interrupted.
std::string awaited;

bool awaited_exists(pid_t, pid_t)
{
    return exists(awaited);
}

// Runs a child, and SIGTERM comes from outside once the file the child
// names appears (the child cannot reach this process: its PID namespace
// holds no other), as a death test's body.
void run_interrupted(const std::string &tmpdir, const std::string &script, const std::string &after,
                     bool quiet = false)
{
    // The child's flood of output is not for the death test's matcher.
    if (quiet && dup2(open("/dev/null", O_WRONLY), STDERR_FILENO) < 0)
        _exit(92);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!without_landlock())
        _exit(93);
    platform_start();
    if (make_private_dir().empty())
        _exit(90);
    awaited = after;
    signal_when(SIGTERM, awaited_exists);
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    platform_system(argv);
    if (!platform_interrupted())
        _exit(91);
    die_interrupted(platform_interrupted());
}

TEST(PlatformInterrupt, AChildThatWritesWithoutEndIsStillInterrupted)
{
    Scratch scratch;
    // The signal comes once more than a pipe holds has been passed on, and
    // the flood goes on.
    std::string flooding = scratch / "flooding";
    std::string script = "yes | { head -n 100000; : > '" + flooding + "'; exec cat; }";
    EXPECT_EXIT(run_interrupted(scratch.path(), script, flooding, true), testing::KilledBySignal(SIGTERM), "");
}

// A line of /proc/PID/status, the text after its name, or "".
std::string status_field(long pid, const std::string &name)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    at = text.find_first_not_of(" \t", at + name.size() + 2);
    return text.substr(at, text.find('\n', at) - at);
}

// A process's state letter ('?' when it is gone), its flags and its time
// in its own code, from /proc/PID/stat.
struct ProcessStat {
    char state = '?';
    unsigned long flags = 0;
    unsigned long utime = 0;
};

ProcessStat process_stat(long pid)
{
    ProcessStat st;
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return st;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    fields >> st.state;
    for (int i = 0; i < 5; i++)
        fields >> skip;
    fields >> st.flags;
    for (int i = 0; i < 4; i++)
        fields >> skip;
    fields >> st.utime;
    return st;
}

char process_state(long pid)
{
    return process_stat(pid).state;
}

// Whether a process stays: it runs (not gone, not a zombie) and is not on
// its way out. One with SIGKILL pending, one exiting (PF_EXITING), or one
// that runs without having run any code of its own since first seen, as
// between taking SIGKILL and exiting, is waited for, without a limit: it
// goes without anything more happening.
bool stays(long pid)
{
    unsigned long first = process_stat(pid).utime;
    for (;;) {
        ProcessStat st = process_stat(pid);
        if (st.state == '?' || st.state == 'Z' || st.state == 'X')
            return false;
        bool killed = false;
        for (const char *name : {"SigPnd", "ShdPnd"}) {
            std::string mask = status_field(pid, name);
            killed = killed || (!mask.empty() && (std::stoull(mask, nullptr, 16) >> (SIGKILL - 1) & 1));
        }
        bool exiting = st.flags & 0x4;
        if (!killed && !exiting && (st.state != 'R' || st.utime != first))
            return true;
        usleep(1000);
    }
}

TEST(PlatformInterrupt, EndsTheChildGroupCleansUpAndDiesBySignal)
{
    Scratch scratch;
    std::string pid_file = scratch / "grandchild";
    // The child starts a grandchild, as pstoedit starts Ghostscript, which
    // notes its pid as this process sees it, then we are interrupted; both
    // must be gone afterwards.
    std::string script = "(read -r pid rest < /proc/self/stat; echo $pid > '" + pid_file + ".new'; exec sleep 30) & "
                         "while [ ! -e '" + pid_file + ".new' ]; do :; done; mv '" + pid_file + ".new' '" +
                         pid_file + "'; wait";
    EXPECT_EXIT(run_interrupted(scratch.path(), script, pid_file), testing::KilledBySignal(SIGTERM),
                "^interrupted\n$");

    FILE *f = fopen(pid_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    long pid = 0;
    ASSERT_EQ(fscanf(f, "%ld", &pid), 1);
    fclose(f);
    EXPECT_FALSE(stays(pid)) << "grandchild " << pid << " still runs";
    // Only the grandchild's pid file is left in the scratch directory.
    std::string command = "test \"$(ls -A '" + scratch.path() + "')\" = grandchild";
    EXPECT_EQ(system(command.c_str()), 0);
}

// Whether pid waits in the kernel in poll, as the run does for a standard
// error that takes nothing (it lets signals through there).
bool in_poll(long pid)
{
    return read_file("/proc/" + std::to_string(pid) + "/wchan").find("poll") != std::string::npos;
}

// Sends a signal to this process, from a process of its own outside the
// child's group, once this process (its pid, and the killer's own) meets
// the condition; the killer ends if this process does first.
pid_t signal_when(int sig, bool (*condition)(pid_t parent, pid_t killer))
{
    pid_t parent = getpid();
    pid_t killer = fork();
    if (killer == 0) {
        while (!condition(parent, getpid())) {
            char state = process_state(parent);
            if (state == '?' || state == 'Z')
                _exit(0);
            usleep(1000);
        }
        kill(parent, sig);
        _exit(0);
    }
    return killer;
}

// Held on standard error while the child still writes: the run waits in
// poll and the child in its write to the full pipe from it.
bool held_while_child_writes(pid_t parent, pid_t killer)
{
    if (!in_poll(parent))
        return false;
    for (long child : children_of(parent))
        if (child != killer && read_file("/proc/" + std::to_string(child) + "/wchan").find("pipe_write") !=
                                   std::string::npos)
            return true;
    return false;
}

// Whether every child of pid but one is a zombie or gone.
bool children_ended(long pid, long but)
{
    for (long child : children_of(pid))
        if (child != but && process_state(child) != 'Z')
            return false;
    return true;
}

// Held on standard error after the child ended: the run waits in poll and
// no child of it is left running.
bool held_after_child_ended(pid_t parent, pid_t killer)
{
    return in_poll(parent) && children_ended(parent, killer);
}

// The moment the child has started, as the program loads its PDF library
// then: slow, until the child has ended, so that all its output is still
// to be passed on.
void slow_start(void *context)
{
    pid_t killer = *static_cast<pid_t *>(context);
    while (!children_ended(getpid(), killer))
        usleep(1000);
}

// Standard error becomes a pipe already full, whose reader never reads,
// then the child writes; SIGTERM comes once the run is held there. As a
// death test's body.
void interrupted_with_stalled_stderr(const std::string &tmpdir, const std::string &script, bool slow)
{
    int fds[2];
    if (pipe(fds) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0)
        _exit(90);
    static const char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {
    }
    if (fcntl(fds[1], F_SETFL, 0) != 0 || dup2(fds[1], STDERR_FILENO) < 0)
        _exit(90);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!without_landlock())
        _exit(93);
    platform_start();
    if (make_private_dir().empty())
        _exit(90);
    static pid_t killer;
    killer = signal_when(SIGTERM, slow ? held_after_child_ended : held_while_child_writes);
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    platform_system(argv, nullptr, &killer, slow ? slow_start : nullptr);
    if (!platform_interrupted())
        _exit(91);
    die_interrupted(platform_interrupted());
}

TEST(PlatformInterrupt, AStalledStandardErrorDoesNotHoldIt)
{
    struct {
        const char *name;
        const char *script;
        bool slow;
    } cases[] = {
        {"while the child writes without end", "exec yes", false},
        // Less than the pipe from the child holds: all of it is still to be
        // passed on once the child has ended.
        {"after the child ended", "head -c 60000 /dev/zero", true},
    };
    for (auto &c : cases) {
        Scratch scratch;
        EXPECT_EXIT(interrupted_with_stalled_stderr(scratch.path(), c.script, c.slow),
                    testing::KilledBySignal(SIGTERM), "")
            << c.name;
    }
}

// Waits for a file to appear.
void wait_for_file(const std::string &path)
{
    while (!exists(path))
        usleep(10000);
}

// Waits until each process is stopped; false once one has ended first.
bool all_stopped(const std::vector<long> &pids)
{
    for (;;) {
        bool stopped = true;
        for (long pid : pids) {
            char state = process_state(pid);
            if (state == '?' || state == 'Z' || state == 'X')
                return false;
            stopped = stopped && state == 'T';
        }
        if (stopped)
            return true;
        usleep(1000);
    }
}

// SIGTSTP, as the terminal sends it to this process's group, while a child
// and its grandchild run; then SIGCONT. A helper process watches: this
// process and the child's whole group must stop, and stay so until
// continued. Exits 0 when they did and the child then ended as usual.
void stopped_and_continued(const std::string &tmpdir, const std::string &pid_file)
{
    // A group of its own whose parent is in another group, as a job is:
    // the kernel stops no group that no shell could continue.
    if (setpgid(0, 0) != 0)
        _exit(90);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!without_landlock())
        _exit(93);
    platform_start();
    if (make_private_dir().empty())
        _exit(90);
    pid_t self = getpid();
    std::string go = pid_file + ".go";
    pid_t watcher = fork();
    if (watcher == 0) {
        wait_for_file(pid_file);
        std::vector<long> pids;
        FILE *f = fopen(pid_file.c_str(), "r");
        long pid;
        while (f && fscanf(f, "%ld", &pid) == 1)
            pids.push_back(pid);
        if (f)
            fclose(f);
        kill(self, SIGTSTP);
        pids.push_back(self);
        bool stopped = pids.size() == 3 && all_stopped(pids);
        usleep(300000);
        std::string states;
        for (long stopped_pid : pids) {
            char state = process_state(stopped_pid);
            stopped = stopped && state == 'T';
            states += " " + std::to_string(stopped_pid) + ":" + state;
        }
        kill(self, SIGCONT);
        // Lets the grandchild end, and the child with it.
        bool told = write_file(go, "");
        if (!stopped)
            fprintf(stderr, "child, grandchild, this process:%s\n", states.c_str());
        _exit(stopped && told ? 0 : 1);
    }
    // The grandchild runs until told to end, since a child that ended before
    // that would not be stopped; with the shell's builtins only, since a
    // shell stopped while it starts a command (by vfork) waits in the kernel
    // (state D) until the command starts.
    // Each notes its pid as this process sees it (the child's own PID
    // namespace numbers them otherwise).
    std::string grandchild = pid_file + ".grandchild";
    std::string script = "(read -r pid rest < /proc/self/stat; echo $pid > '" + grandchild +
                         "'; while [ ! -e '" + go + "' ]; do :; done) & read -r pid rest < /proc/self/stat; "
                         "while [ ! -s '" + grandchild + "' ]; do :; done; read -r other < '" + grandchild +
                         "'; echo $pid $other > '" + pid_file + ".new' && mv '" + pid_file + ".new' '" + pid_file +
                         "'; wait; exit 7";
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    int result = platform_system(argv);
    int status = 0;
    if (waitpid(watcher, &status, 0) != watcher)
        _exit(92);
    if (result != 7)
        fprintf(stderr, "the child's status: %d\n", result);
    _exit(result == 7 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}

TEST(PlatformSystem, AChildGroupStopsAndGoesOnWithThisProcess)
{
    Scratch scratch;
    EXPECT_EXIT(stopped_and_continued(scratch.path(), scratch / "pids"), testing::ExitedWithCode(0), "");
}

} // namespace
