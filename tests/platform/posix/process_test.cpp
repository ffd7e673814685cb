// The converter's process: how a program ends, its words, the PATH lookup, its
// standard streams, its directory and environment; removing a file.
#include "helpers.h"

namespace {

TEST(PlatformSystem, ReportsHowAProgramEnded)
{
    struct {
        const char *name;
        std::vector<const char *> argv;
        int expected;
    } cases[] = {
        {"success", {"true"}, 0},
        {"failure", {"false"}, 1},
        {"exit code", {"sh", "-c", "exit 7"}, 7},
        {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {"terminated", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        // Stopped, it would keep the run waiting for ever: it is ended.
        {"stopped", {"sh", "-c", "kill -STOP $$"}, 128 + SIGSTOP},
        {"stopped by the terminal", {"sh", "-c", "kill -TTIN $$"}, 128 + SIGTTIN},
        {"missing program", {"bboxpdf-no-such-program"}, -1},
    };
    for (auto &c : cases) {
        c.argv.push_back(nullptr);
        EXPECT_EQ(platform_system(c.argv.data()), c.expected) << c.name;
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
    std::string script = "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || echo not-null; cat; "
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
    const char *const argv[] = {"sh", "-c", "kill -PIPE $$", nullptr};
    _exit(write_failed && platform_system(argv) == 128 + SIGPIPE ? 0 : 1);
}

TEST(PlatformSystem, ClosedPipeIsAWriteErrorHereButKillsTheChild)
{
    // In a child process of the test, since platform_start sets handlers.
    EXPECT_EXIT(write_to_closed_pipe_then_run_child(), testing::ExitedWithCode(0), "");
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

TEST(PlatformSystem, ChildGetsTheEnvironmentWithoutGsOptions)
{
    Scratch scratch;
    const char *const argv[] = {"sh", "-c", "env", nullptr};
    std::string seen;
    Setting options("GS_OPTIONS", "-dNOSAFER");
    Setting lib("GS_LIB", "/fonts/lib");
    Setting fontpath("GS_FONTPATH", "/fonts");
    Setting longer("GS_OPTIONS_X", "kept");
    Setting shorter("GS_OPTION", "kept too");
    {
        CapturedStderr captured(scratch / "err");
        ASSERT_EQ(platform_system(argv, collect, &seen), 0);
    }
    std::string env = "\n" + seen;
    EXPECT_EQ(env.find("\nGS_OPTIONS="), std::string::npos);
    for (const char *entry : {"\nGS_LIB=/fonts/lib\n", "\nGS_FONTPATH=/fonts\n", "\nGS_OPTIONS_X=kept\n",
                              "\nGS_OPTION=kept too\n"})
        EXPECT_NE(env.find(entry), std::string::npos) << entry;
    EXPECT_STREQ(getenv("GS_OPTIONS"), "-dNOSAFER");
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
