// Signals: an interruption ends the child's group and this process by the
// signal, whatever standard error does; job control stops and continues the
// group with this process.
#include "helpers.h"

#include "bboxpdf.h"

namespace {

// Runs a child that interrupts this process, as a death test's body.
void run_interrupted(const std::string &tmpdir, const std::string &script, bool quiet = false)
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
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    platform_system(argv);
    if (!platform_interrupted())
        _exit(91);
    die_interrupted(platform_interrupted());
}

TEST(PlatformInterrupt, AChildThatWritesWithoutEndIsStillInterrupted)
{
    Scratch scratch;
    std::string script = "(sleep 0.3; kill -TERM $PPID) & exec yes";
    EXPECT_EXIT(run_interrupted(scratch.path(), script, true), testing::KilledBySignal(SIGTERM), "");
}

TEST(PlatformInterrupt, EndsTheChildGroupCleansUpAndDiesBySignal)
{
    Scratch scratch;
    std::string pid_file = scratch / "grandchild";
    // The child starts a grandchild, as pstoedit starts Ghostscript, then
    // interrupts us; both must be gone afterwards.
    std::string script = "sleep 30 & echo $! > '" + pid_file + "'; kill -TERM $PPID; wait";
    EXPECT_EXIT(run_interrupted(scratch.path(), script), testing::KilledBySignal(SIGTERM), "^interrupted\n$");

    FILE *f = fopen(pid_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    long pid = 0;
    ASSERT_EQ(fscanf(f, "%ld", &pid), 1);
    fclose(f);
    // Gone, or a zombie that nothing has reaped yet.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
        FILE *stat_file = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        char state = 'Z';
        if (stat_file) {
            if (fscanf(stat_file, "%*d (%*[^)]) %c", &state) != 1)
                state = '?';
            fclose(stat_file);
        }
        gone = state == 'Z' || state == 'X';
        if (!gone)
            usleep(20000);
    }
    EXPECT_TRUE(gone) << "grandchild " << pid << " still runs";
    // Only the grandchild's pid file is left in the scratch directory.
    std::string command = "test \"$(ls -A '" + scratch.path() + "')\" = grandchild";
    EXPECT_EQ(system(command.c_str()), 0);
}

// Waits up to 10 s for a file to appear.
void wait_for_file(const std::string &path)
{
    for (int i = 0; i < 1000 && !exists(path); i++)
        usleep(10000);
}

// Sends a signal to this process, from a process of its own outside the
// child's group: after a delay, counted from when a file appears if one
// is named.
pid_t signal_later(int sig, useconds_t delay, const std::string &after = "")
{
    pid_t parent = getpid();
    pid_t killer = fork();
    if (killer == 0) {
        if (!after.empty())
            wait_for_file(after);
        usleep(delay);
        kill(parent, sig);
        _exit(0);
    }
    return killer;
}

// The moment the child has started, as the program loads its PDF library
// then: slow, until the child (which marks its end with a file) has ended,
// so that all its output is still to be passed on.
void slow_start(void *context)
{
    wait_for_file(*static_cast<std::string *>(context));
    usleep(200000);
}

// Standard error becomes a pipe already full, whose reader never reads,
// then the child writes; SIGTERM comes. As a death test's body, bounded by
// an alarm, so that a run that waits on the reader fails the test.
void interrupted_with_stalled_stderr(const std::string &tmpdir, const std::string &script, bool slow)
{
    alarm(20);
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
    std::string ended = tmpdir + "/ended";
    signal_later(SIGTERM, slow ? 500000 : 800000, slow ? ended : "");
    std::string command = script + " '" + ended + "'";
    const char *const argv[] = {"sh", "-c", command.c_str(), nullptr};
    platform_system(argv, nullptr, &ended, slow ? slow_start : nullptr);
    if (!platform_interrupted())
        _exit(91);
    die_interrupted(platform_interrupted());
}

TEST(PlatformInterrupt, AStalledStandardErrorDoesNotHoldIt)
{
    struct {
        const char *name;
        const char *script;  // the file that marks its end is added
        bool slow;
    } cases[] = {
        {"while the child writes without end", "yes; :", false},
        // Less than the pipe from the child holds: all of it is still to be
        // passed on once the child has ended.
        {"after the child ended", "head -c 60000 /dev/zero; : >", true},
    };
    for (auto &c : cases) {
        Scratch scratch;
        EXPECT_EXIT(interrupted_with_stalled_stderr(scratch.path(), c.script, c.slow),
                    testing::KilledBySignal(SIGTERM), "")
            << c.name;
    }
}

// The state letter of a process in /proc, or '?'.
char process_state(long pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    char state = '?';
    if (f) {
        if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
            state = '?';
        fclose(f);
    }
    return state;
}

// Waits up to 20 s until each process is stopped.
bool all_stopped(const std::vector<long> &pids)
{
    for (int i = 0; i < 1000; i++) {
        bool stopped = true;
        for (long pid : pids)
            stopped = stopped && process_state(pid) == 'T';
        if (stopped)
            return true;
        usleep(20000);
    }
    return false;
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
    std::string script = "(while [ ! -e '" + go + "' ]; do :; done) & echo $$ $! > '" + pid_file +
                         ".new' && mv '" + pid_file + ".new' '" + pid_file + "'; wait; exit 7";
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
