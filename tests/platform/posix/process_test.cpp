// The converter's process: how a program ends, its words, the PATH lookup, its
// standard streams, its directory and environment; removing a file.
#include "helpers.h"

#include <memory>

#include <sys/resource.h>

namespace {

// Once a child says "ready", it is sent the signal in context from
// outside: the converter's first process is the first of a PID namespace
// of its own, which no signal of its own reaches, and which dies only of
// SIGKILL, a fault, or the stop signal sent from outside. It is this
// process's one child.
void signal_from_outside(void *context, const char *bytes, size_t length)
{
    int sig = *static_cast<int *>(context);
    if (sig == 0 || length < 5 || strncmp(bytes, "ready", 5) != 0)
        return;
    for (long child : children_of(getpid()))
        kill(static_cast<pid_t>(child), sig);
}

TEST(PlatformSystem, ReportsHowAProgramEnded)
{
    const char say_ready[] = "echo ready; while :; do :; done";
    struct {
        const char *name;
        std::vector<const char *> argv;
        int sig;  // sent from outside once it says it is ready
        int expected;
    } cases[] = {
        {"success", {"true"}, 0, 0},
        {"failure", {"false"}, 0, 1},
        {"exit code", {"sh", "-c", "exit 7"}, 0, 7},
        {"killed by a fault", {"sh", "-c", "exec /usr/bin/python3 -c 'import ctypes; ctypes.string_at(0)'"}, 0, 128 + SIGSEGV},
        {"killed by a signal", {"sh", "-c", say_ready}, SIGKILL, 128 + SIGKILL},
        // Stopped, it would keep the run waiting for ever: it is ended.
        {"stopped", {"sh", "-c", say_ready}, SIGSTOP, 128 + SIGSTOP},
        {"missing program", {"bboxpdf-no-such-program"}, 0, -1},
    };
    for (auto &c : cases) {
        c.argv.push_back(nullptr);
        EXPECT_EQ(platform_system(c.argv.data(), signal_from_outside, &c.sig), c.expected) << c.name;
    }
}

TEST(PlatformSystem, PassesEachArgumentAsOneWord)
{
    Scratch scratch;
    // Its line ends, so that none is left open before a later message.
    const char *const argv[] = {"sh", "-c", "printf '%s|' \"$@\"; echo", "sh", "a b", "$(touch x)", ">", "-", "", nullptr};
    std::string seen;
    {
        CapturedStderr captured(scratch / "err");
        ASSERT_EQ(platform_system(argv, collect, &seen), 0);
    }
    EXPECT_EQ(seen, "a b|$(touch x)|>|-||\n");
}

TEST(PlatformSystem, LooksOnlyAlongAbsolutePathEntries)
{
    Scratch scratch;
    std::string planted = scratch / "bboxpdf-planted";
    ASSERT_TRUE(write_file(planted, "#!/bin/sh\necho ran\n", 0755));
    std::string seen;

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    const char *const argv[] = {"bboxpdf-planted", nullptr};
    for (const char *path : {".", "", ":", "bin:.", "./"}) {
        Setting setting("PATH", path);
        EXPECT_EQ(platform_system(argv), -1) << "PATH=" << path;
    }
    {
        Setting setting("PATH", (":relative:" + scratch.path()).c_str());
        CapturedStderr captured(scratch / "err");
        EXPECT_EQ(platform_system(argv, collect, &seen), 0);
    }
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(seen, "ran\n");
}

TEST(PlatformSystem, NotExecutableOrDirectoryIsNotAProgram)
{
    Scratch scratch;
    ASSERT_TRUE(write_file(scratch / "bboxpdf-plain", "#!/bin/sh\nexit 0\n", 0644));
    ASSERT_EQ(mkdir((scratch / "bboxpdf-dir").c_str(), 0755), 0);
    Setting setting("PATH", scratch.path().c_str());
    for (const char *name : {"bboxpdf-plain", "bboxpdf-dir"}) {
        const char *const argv[] = {name, nullptr};
        EXPECT_EQ(platform_system(argv), -1) << name;
    }
}

TEST(PlatformSystem, ChildReadsNothingAndItsOutputGoesToStandardError)
{
    Scratch scratch;
    std::string err = scratch / "err";
    // Both streams, in the order written, and more than a pipe holds.
    std::string script = "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || echo not-null; cat; "
                         "echo out; echo err >&2; head -c 200000 /dev/urandom | tr -c x x; echo; echo end";
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    std::string seen;
    {
        CapturedStderr captured(err);
        EXPECT_EQ(platform_system(argv, collect, &seen), 0);
    }
    std::string expected = "out\nerr\n" + std::string(200000, 'x') + "\nend\n";
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(read_file(err), expected);
}

void write_to_closed_pipe_then_run_child()
{
    platform_start();
    int fds[2];
    if (pipe(fds) != 0)
        _exit(90);
    close(fds[0]);
    bool write_failed = write(fds[1], "x", 1) < 0 && errno == EPIPE;
    // Killed by SIGPIPE, a process the converter started: SIGPIPE is at
    // its default there.
    const char *const argv[] = {"sh", "-c", "sh -c 'kill -PIPE $$'; exit $?", nullptr};
    _exit(write_failed && platform_system(argv) == 128 + SIGPIPE ? 0 : 1);
}

TEST(PlatformSystem, ClosedPipeIsAWriteErrorHereButKillsTheChild)
{
    // In a child process of the test, since platform_start sets handlers.
    EXPECT_EXIT(write_to_closed_pipe_then_run_child(), testing::ExitedWithCode(0), "");
}

// Where the kernel has no close_range (before Linux 5.9), or a container's
// filter refuses the calls it does not know, the descriptors this process
// was given still stay out of the converter, however high: each one below
// the limit it could open them under. Without Landlock, so that the child
// may look at its own descriptors in /proc.
void run_child_without_close_range(int error, int high)
{
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
    if (!without_landlock(SYS_close_range, error))
        _exit(90);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(91);
    limit.rlim_cur = static_cast<rlim_t>(high) + 1;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || dup2(STDERR_FILENO, 7) != 7 || dup2(STDERR_FILENO, high) != high)
        _exit(92);
    std::string script = "for fd in 7 " + std::to_string(high) + "; do [ ! -e /proc/self/fd/$fd ] || echo open $fd; done";
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    std::string seen;
    int status = platform_system(argv, collect, &seen);
    _exit(status != 0 ? 93 : seen.empty() ? 0 : 94);
}

TEST(PlatformSystem, NoDescriptorOfOursReachesTheChildWithoutCloseRange)
{
    const int high = 2000;
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(high))
        GTEST_SKIP() << "the hard limit on descriptors is too low for a descriptor " << high;
    for (int error : {ENOSYS, EPERM})
        EXPECT_EXIT(run_child_without_close_range(error, high), testing::ExitedWithCode(0), "") << strerror(error);
}

TEST(PlatformRemoveFile, RemovesExactlyTheFileNamed)
{
    Scratch scratch;
    std::string target = scratch / "picture.ps";
    std::string neighbour = scratch / "other.ps";
    ASSERT_TRUE(write_file(target, "x"));
    ASSERT_TRUE(write_file(neighbour, "y"));
    EXPECT_TRUE(platform_remove_file(target.c_str()));
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(exists(neighbour));
    // Gone already counts as removed; a directory cannot be removed this way.
    EXPECT_TRUE(platform_remove_file(target.c_str()));
    std::string dir = scratch / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    EXPECT_FALSE(platform_remove_file(dir.c_str()));
    EXPECT_TRUE(exists(dir));
}

TEST(PlatformSystem, ChildRunsInThePrivateDirectoryAndKeepsItsFilesThere)
{
    Scratch scratch;
    Setting setting("TMPDIR", scratch.path().c_str());
    std::string dir = make_private_dir();
    ASSERT_NE(dir, "");
    std::string check = "[ \"$(pwd -P)\" = \"$(cd '" + dir + "' && pwd -P)\" ] && [ \"$TMPDIR\" = . ] && "
                        "[ \"$TEMP\" = . ] && [ \"$TMP\" = . ]";
    const char *const argv[] = {"sh", "-c", check.c_str(), nullptr};
    EXPECT_EQ(platform_system(argv), 0);
    // The child's settings are its own: this process's are as they were.
    EXPECT_STREQ(getenv("TMPDIR"), scratch.path().c_str());
    EXPECT_TRUE(platform_remove_private_dir());
}

// Only what the converter reads passes; a caller's secrets do not, nor
// GS_OPTIONS, nor a name that merely starts like a passed one.
TEST(PlatformSystem, ChildGetsOnlyTheEnvironmentItNeeds)
{
    Scratch scratch;
    struct {
        const char *name, *value;
        bool passed;
    } cases[] = {
        {"DATABASE_PASSWORD", "hunter2", false},
        {"SSH_AUTH_SOCK", "/tmp/agent", false},
        {"XDG_RUNTIME_DIR", "/run/user/0", false},
        {"LD_PRELOAD", "/tmp/hook.so", false},
        {"GS_OPTIONS", "-dNOSAFER", false},
        {"GS_DEVICE", "x11", false},
        {"GS_OPTIONS_X", "dropped", false},
        {"PATHS", "dropped", false},
        {"XDG_HOME", "dropped", false},
        {"LC_", "dropped", false},
        {"GS_LIB", "/fonts/lib", true},
        {"GS_FONTPATH", "/fonts", true},
        {"GS", "/opt/gs/bin/gs", true},
        {"HOME", "/home/someone", true},
        {"LANG", "de_DE.UTF-8", true},
        {"LC_ALL", "C.UTF-8", true},
        {"LC_PAPER", "en_US.UTF-8", true},
        {"TZ", "Europe/Berlin", true},
        {"SOURCE_DATE_EPOCH", "1700000000", true},
        {"PAPERSIZE", "a4", true},
        {"FONTCONFIG_FILE", "/etc/fonts/other.conf", true},
        {"FC_LANG", "ja", true},
        {"XDG_DATA_HOME", "/home/someone/.local/share", true},
        {"XDG_CONFIG_DIRS", "/etc/xdg", true},
        {"LD_LIBRARY_PATH", "/opt/gs/lib", true},
        {"CIDFSUBSTFONT", "DroidSansFallback.ttf", true},
    };
    std::vector<std::unique_ptr<Setting>> settings;
    for (auto &c : cases)
        settings.emplace_back(new Setting(c.name, c.value));
    const char *const argv[] = {"sh", "-c", "env", nullptr};
    std::string seen;
    {
        CapturedStderr captured(scratch / "err");
        ASSERT_EQ(platform_system(argv, collect, &seen), 0);
    }
    std::string env = "\n" + seen;
    for (auto &c : cases) {
        std::string entry = "\n" + std::string(c.name) + "=" + c.value + "\n";
        EXPECT_EQ(env.find(entry) != std::string::npos, c.passed) << c.name;
    }
    EXPECT_EQ(env.find("\nGS_OPTIONS="), std::string::npos);
    EXPECT_STREQ(getenv("GS_OPTIONS"), "-dNOSAFER");
    EXPECT_STREQ(getenv("DATABASE_PASSWORD"), "hunter2");
}

// A variable set twice in our environment (as execve allows) reaches the
// converter once, as getenv finds it here, where its confinement is made:
// the shell that starts Ghostscript takes the last of two, which for
// GS_LIB would be the entry left relative, not the one made absolute.
TEST(PlatformSystem, ChildGetsEachVariableOnceAsFoundHere)
{
    Scratch scratch;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char gs_lib[] = "GS_LIB=first", gs_lib_again[] = "GS_LIB=second", lang[] = "LANG=C",
         lang_again[] = "LANG=de_DE.UTF-8";
    std::vector<char *> doubled;
    for (char **entry = environ; *entry; entry++)
        if (strncmp(*entry, "GS_LIB=", 7) != 0 && strncmp(*entry, "LANG=", 5) != 0)
            doubled.push_back(*entry);
    for (char *entry : {gs_lib, lang, gs_lib_again, lang_again})
        doubled.push_back(entry);
    doubled.push_back(nullptr);
    char **saved = environ;
    environ = doubled.data();
    const char *const argv[] = {"sh", "-c", "env | grep -E '^(GS_LIB|LANG)='", nullptr};
    std::string seen;
    int status;
    {
        CapturedStderr captured(scratch / "err");
        status = platform_system(argv, collect, &seen);
    }
    environ = saved;
    EXPECT_EQ(status, 0);
    std::string lines = "\n" + seen;
    EXPECT_NE(lines.find("\nGS_LIB=" + std::string(cwd) + "/first\n"), std::string::npos) << seen;
    EXPECT_NE(lines.find("\nLANG=C\n"), std::string::npos) << seen;
    EXPECT_EQ(lines.find("second"), std::string::npos) << seen;
    EXPECT_EQ(lines.find("de_DE"), std::string::npos) << seen;
}

TEST(PlatformSystem, ChildGetsTheHeapTunablesUnderTheUsersOwn)
{
    Scratch scratch;
    std::string script = "printf '%s\\n' \"${GLIBC_TUNABLES-unset}\"";
    const std::string trim = "glibc.malloc.trim_threshold=536870912", pad = "glibc.malloc.top_pad=16777216";
    const std::string ours = trim + ":" + pad;
    struct {
        const char *users;
        std::string expected;
    } cases[] = {
        {nullptr, ours},
        {"", ours},
        {"glibc.cpu.hwcaps=-AVX2", ours + ":glibc.cpu.hwcaps=-AVX2"},
        // A tunable of ours that the user sets is theirs alone.
        {"glibc.malloc.top_pad=0", trim + ":glibc.malloc.top_pad=0"},
        {"glibc.malloc.arena_max=1:glibc.malloc.trim_threshold=0", pad + ":glibc.malloc.arena_max=1:glibc.malloc.trim_threshold=0"},
        {"glibc.malloc.top_pad=1:glibc.malloc.trim_threshold=2", "glibc.malloc.top_pad=1:glibc.malloc.trim_threshold=2"},
        // Only the whole name counts: neither a longer name nor a value.
        {"glibc.malloc.top_padding=1", ours + ":glibc.malloc.top_padding=1"},
        {"glibc.x=glibc.malloc.top_pad", ours + ":glibc.x=glibc.malloc.top_pad"},
    };
    for (auto &c : cases) {
        Setting setting("GLIBC_TUNABLES", c.users);
        const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
        std::string seen;
        {
            CapturedStderr captured(scratch / "err");
            EXPECT_EQ(platform_system(argv, collect, &seen), 0);
        }
        EXPECT_EQ(seen, c.expected + "\n") << (c.users ? c.users : "(unset)");
    }
}

} // namespace
