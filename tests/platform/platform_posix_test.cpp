#include "platform.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A scratch directory for one test, removed with everything in it.
class Scratch {
public:
    Scratch()
    {
        char name[] = "/tmp/bboxpdf-platform.XXXXXX";
        path_ = mkdtemp(name);
    }
    ~Scratch()
    {
        std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << path_;
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Sets an environment variable for the length of a scope.
class Setting {
public:
    Setting(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Setting()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    std::string old_;
};

// Makes the run's private directory and closes the temporary file in it;
// returns the directory, or "" when it could not be made.
std::string make_private_dir()
{
    char *path = nullptr;
    FILE *stream = platform_create_temp(&path);
    if (!stream)
        return "";
    fclose(stream);
    std::string file = path;
    return file.substr(0, file.size() - strlen("/picture.ps"));
}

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
    std::string out = scratch / "words";
    std::string script = "printf '%s|' \"$@\" > '" + out + "'";
    const char *const argv[] = {"sh", "-c", script.c_str(), "sh", "a b", "$(touch x)", ">", "-", "", nullptr};
    ASSERT_EQ(platform_system(argv), 0);
    FILE *f = fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buffer[256] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buffer, n), "a b|$(touch x)|>|-||");
}

TEST(PlatformSystem, LooksOnlyAlongAbsolutePathEntries)
{
    Scratch scratch;
    std::string marker = scratch / "ran";
    std::string planted = scratch / "bboxpdf-planted";
    ASSERT_TRUE(write_file(planted, "#!/bin/sh\n/usr/bin/touch '" + marker + "'\n", 0755));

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
        EXPECT_EQ(platform_system(argv), 0);
    }
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(exists(marker));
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

std::string read_file(const std::string &path)
{
    std::string back;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    int c;
    while ((c = fgetc(f)) != EOF)
        back += static_cast<char>(c);
    fclose(f);
    return back;
}

void run_interrupted(const std::string &tmpdir, const std::string &script, bool quiet = false);

// Standard error, sent to a file for the length of a scope.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string &path)
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void collect(void *context, const char *bytes, size_t length)
{
    static_cast<std::string *>(context)->append(bytes, length);
}

TEST(PlatformSystem, ChildReadsNothingAndItsOutputGoesToStandardError)
{
    Scratch scratch;
    std::string err = scratch / "err";
    // Both streams, in the order written, and more than a pipe holds.
    std::string script = "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || echo not-null; cat; "
                         "echo out; echo err >&2; head -c 200000 /dev/zero | tr '\\0' x; echo; echo end";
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

TEST(PlatformInterrupt, AChildThatWritesWithoutEndIsStillInterrupted)
{
    Scratch scratch;
    std::string script = "(sleep 0.3; kill -TERM $PPID) & exec yes";
    EXPECT_EXIT(run_interrupted(scratch.path(), script, true), testing::KilledBySignal(SIGTERM), "");
}

TEST(PlatformDelete, RemovesExactlyTheFileNamedInDosForm)
{
    Scratch scratch;
    std::string target = scratch / "picture.ps";
    std::string neighbour = scratch / "other.ps";
    ASSERT_TRUE(write_file(target, "x"));
    ASSERT_TRUE(write_file(neighbour, "y"));
    std::string dos = target;
    for (char &c : dos)
        if (c == '/')
            c = '\\';
    const char *const del[] = {"del", dos.c_str(), nullptr};
    EXPECT_EQ(platform_system(del), 0);
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(exists(neighbour));
    // Gone already counts as removed; a directory cannot be removed this way.
    EXPECT_EQ(platform_system(del), 0);
    std::string dir = scratch / "dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const char *const del_dir[] = {"del", dir.c_str(), nullptr};
    EXPECT_NE(platform_system(del_dir), 0);
    EXPECT_TRUE(exists(dir));
}

TEST(PlatformTemp, PrivateDirectoryInTheFirstUsableSetting)
{
    Scratch scratch;
    std::string first = scratch / "first", second = scratch / "second", file = scratch / "file";
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(file, ""));
    std::string backslashed = scratch / "back\\slash";
    ASSERT_EQ(mkdir(backslashed.c_str(), 0755), 0);
    std::string missing = scratch / "missing", first_slash = first + "/";
    struct {
        const char *tmpdir, *temp, *tmp;
        std::string expected_dir;
    } cases[] = {
        {first.c_str(), second.c_str(), nullptr, first},
        {nullptr, first.c_str(), second.c_str(), first},
        {"", nullptr, second.c_str(), second},
        {file.c_str(), missing.c_str(), second.c_str(), second},
        {backslashed.c_str(), second.c_str(), nullptr, second},
        {first_slash.c_str(), nullptr, nullptr, first},
        {file.c_str(), nullptr, nullptr, "/tmp"},
    };
    for (auto &c : cases) {
        Setting a("TMPDIR", c.tmpdir), b("TEMP", c.temp), d("TMP", c.tmp);
        char *path = nullptr;
        FILE *stream = platform_create_temp(&path);
        ASSERT_NE(stream, nullptr) << c.expected_dir;
        std::string p = path;
        std::string prefix = c.expected_dir + "/bboxpdf.";
        EXPECT_EQ(p.compare(0, prefix.size(), prefix), 0) << p;
        EXPECT_EQ(p.substr(p.size() - 11), "/picture.ps") << p;
        EXPECT_EQ(p.find("//"), std::string::npos) << p;

        struct stat file_st, dir_st;
        ASSERT_EQ(stat(p.c_str(), &file_st), 0);
        ASSERT_EQ(stat(p.substr(0, p.size() - 11).c_str(), &dir_st), 0);
        EXPECT_EQ(file_st.st_mode & 07777, 0600u);
        EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
        EXPECT_EQ(fclose(stream), 0);
        EXPECT_TRUE(platform_remove_private_dir());
        EXPECT_FALSE(exists(p.substr(0, p.size() - 11)));
    }
}

TEST(PlatformTemp, DirectoryThatRefusesEntriesGivesThePathForTheMessage)
{
    // Even root cannot make a directory in /proc.
    Setting a("TMPDIR", "/proc"), b("TEMP", nullptr), c("TMP", nullptr);
    char *path = nullptr;
    EXPECT_EQ(platform_create_temp(&path), nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/proc/bboxpdf.XXXXXX/picture.ps");
    EXPECT_TRUE(platform_remove_private_dir());
}

TEST(PlatformTemp, RemovalTakesEverythingButFollowsNoLink)
{
    Scratch scratch;
    std::string outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(outside + "/keep", "k"));
    Setting setting("TMPDIR", scratch.path().c_str());
    std::string dir = make_private_dir();
    ASSERT_NE(dir, "");
    // What a converter might leave: scratch files, a directory of them, and
    // links to elsewhere.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir + "/sub/deep", "d"));
    ASSERT_TRUE(write_file(dir + "/pstoedit.tmp", "t"));
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (dir + "/sub/filelink").c_str()), 0);
    // Directories left without permissions for their owner.
    ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir + "/locked/file", "l"));
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0500), 0);
    ASSERT_EQ(mkdir((dir + "/closed").c_str(), 0000), 0);
    EXPECT_TRUE(platform_remove_private_dir());
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + "/keep"));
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
    EXPECT_TRUE(platform_remove_private_dir());
}

TEST(PlatformSystem, ChildGetsTheHeapTunablesUnderTheUsersOwn)
{
    Scratch scratch;
    std::string seen = scratch / "tunables";
    std::string script = "printf '%s' \"${GLIBC_TUNABLES-unset}\" > '" + seen + "'";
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
        EXPECT_EQ(platform_system(argv), 0);
        EXPECT_EQ(read_file(seen), c.expected) << (c.users ? c.users : "(unset)");
    }
}

// Runs a child that interrupts this process, as a death test's body.
void run_interrupted(const std::string &tmpdir, const std::string &script, bool quiet)
{
    // The child's flood of output is not for the death test's matcher.
    if (quiet && dup2(open("/dev/null", O_WRONLY), STDERR_FILENO) < 0)
        _exit(92);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    platform_start();
    if (make_private_dir().empty())
        _exit(90);
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    platform_system(argv);
    if (!platform_interrupted())
        _exit(91);
    platform_die_interrupted(platform_interrupted());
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

TEST(PlatformFiles, OpenInputRefusesDirectories)
{
    Scratch scratch;
    std::string file = scratch / "a.eps";
    ASSERT_TRUE(write_file(file, "12345"));
    int fd = platform_open_input(file.c_str());
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    EXPECT_TRUE(platform_regular_size(fd, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(platform_close(fd));

    EXPECT_EQ(platform_open_input(scratch.path().c_str()), -1);
    EXPECT_EQ(platform_open_input((scratch / "missing").c_str()), -1);
}

// Names in a directory that start with the output's temporary prefix.
int stray_temporaries(const std::string &dir)
{
    std::string command = "test -z \"$(find '" + dir + "' -name '.bboxpdf.*')\"";
    return system(command.c_str());
}

struct stat stat_of(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    stat(path.c_str(), &st);
    return st;
}

TEST(PlatformOutput, ReplacesByRenameOrWritesThrough)
{
    Scratch scratch;
    std::string pdf = scratch / "picture.pdf";
    std::string text(70000, 'c');
    ASSERT_TRUE(write_file(pdf, text));
    std::string input = scratch / "in.eps";
    ASSERT_TRUE(write_file(input, "%!PS\n"));
    int input_fd = platform_open_input(input.c_str());
    ASSERT_GE(input_fd, 0);
    mode_t mask = umask(022);

    std::string out = scratch / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(out + "/old.pdf", std::string(100000, 'o'), 0640));
    ASSERT_TRUE(write_file(out + "/target.pdf", "old target"));
    ASSERT_EQ(symlink("target.pdf", (out + "/link.pdf").c_str()), 0);
    ASSERT_EQ(symlink("link.pdf", (out + "/link2.pdf").c_str()), 0);
    ASSERT_EQ(symlink("made-by-link.pdf", (out + "/dangling.pdf").c_str()), 0);
    ASSERT_TRUE(write_file(out + "/linked.pdf", "two names"));
    ASSERT_EQ(link((out + "/linked.pdf").c_str(), (out + "/other-name.pdf").c_str()), 0);
    // A path open() takes, but too long for the temporary file's name to
    // be put after its directory's.
    ASSERT_TRUE(write_file(out + "/long.pdf", "old long"));
    std::string long_path = out + "/";
    while (long_path.size() + strlen("long.pdf") < PATH_MAX - 8)
        long_path += "./";
    long_path += "long.pdf";

    struct {
        std::string path;     // given as the output
        std::string written;  // where the PDF must be afterwards
        bool renamed;         // a new file took the old one's place
        mode_t mode;
    } cases[] = {
        {out + "/new.pdf", out + "/new.pdf", true, 0644},
        {out + "/old.pdf", out + "/old.pdf", true, 0640},
        {out + "/link2.pdf", out + "/target.pdf", true, 0644},
        {out + "/dangling.pdf", out + "/made-by-link.pdf", true, 0644},
        {out + "/linked.pdf", out + "/other-name.pdf", false, 0644},
        {long_path, out + "/long.pdf", true, 0644},
        {"/dev/null", "", false, 0},
    };
    char buffer[4096];
    for (auto &c : cases) {
        struct stat before = stat_of(c.written);
        ASSERT_EQ(platform_prepare_output(c.path.c_str(), input_fd), OUTPUT_READY) << c.path;
        ASSERT_TRUE(platform_write_output(pdf.c_str(), buffer, sizeof buffer)) << c.path;
        ASSERT_TRUE(platform_commit_output()) << c.path;
        if (c.written.empty())
            continue;
        EXPECT_EQ(read_file(c.written), text) << c.path;
        struct stat after = stat_of(c.written);
        EXPECT_EQ(after.st_mode & 07777, c.mode) << c.path;
        if (before.st_ino != 0) {
            EXPECT_EQ(after.st_ino != before.st_ino, c.renamed) << c.path;
        }
    }
    struct stat link_st;
    ASSERT_EQ(lstat((out + "/link2.pdf").c_str(), &link_st), 0);
    EXPECT_TRUE(S_ISLNK(link_st.st_mode));
    EXPECT_EQ(stray_temporaries(out), 0);
    umask(mask);
    platform_close(input_fd);
}

TEST(PlatformOutput, RefusesTheInputAndWhatCannotBeWritten)
{
    Scratch scratch;
    std::string input = scratch / "in.eps";
    ASSERT_TRUE(write_file(input, "%!PS\n"));
    ASSERT_EQ(symlink("in.eps", (scratch / "link.eps").c_str()), 0);
    ASSERT_EQ(link(input.c_str(), (scratch / "hard.eps").c_str()), 0);
    ASSERT_EQ(mkdir((scratch / "dir").c_str(), 0755), 0);
    int input_fd = platform_open_input(input.c_str());
    ASSERT_GE(input_fd, 0);
    struct {
        std::string path;
        OutputCheck expected;
    } cases[] = {
        {input, OUTPUT_IS_INPUT},
        {scratch / "link.eps", OUTPUT_IS_INPUT},
        {scratch / "hard.eps", OUTPUT_IS_INPUT},
        {scratch / "dir", OUTPUT_UNWRITABLE},
        {scratch / "dir/", OUTPUT_UNWRITABLE},
        {scratch / "missing/out.pdf", OUTPUT_UNWRITABLE},
        {"", OUTPUT_UNWRITABLE},
    };
    for (auto &c : cases)
        EXPECT_EQ(platform_prepare_output(c.path.c_str(), input_fd), c.expected) << c.path;
    EXPECT_EQ(read_file(input), "%!PS\n");
    EXPECT_EQ(stray_temporaries(scratch.path()), 0);
    platform_close(input_fd);

    // Any kind of file counts: a run that read a pipe and held its writing
    // end itself would wait for ever for the input's end. Another pipe
    // takes the PDF.
    int fds[2], other[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(other), 0);
    std::string self = "/proc/self/fd/" + std::to_string(fds[1]);
    EXPECT_EQ(platform_prepare_output(self.c_str(), fds[0]), OUTPUT_IS_INPUT);
    std::string elsewhere = "/proc/self/fd/" + std::to_string(other[1]);
    EXPECT_EQ(platform_prepare_output(elsewhere.c_str(), fds[0]), OUTPUT_READY);
    platform_abandon_output();
    for (int fd : {fds[0], fds[1], other[0], other[1]})
        close(fd);
}

// A path naming a descriptor the program holds takes the PDF through that
// descriptor, at its offset, as cat > /dev/stdout would: what the file held
// before stays, and so does the file. A descriptor open only for reading
// cannot take it.
TEST(PlatformOutput, DescriptorPathsWriteThroughTheHeldDescriptor)
{
    Scratch scratch;
    std::string pdf = scratch / "picture.pdf";
    ASSERT_TRUE(write_file(pdf, "PDF"));
    std::string input = scratch / "in.eps";
    ASSERT_TRUE(write_file(input, "%!PS\n"));
    int input_fd = platform_open_input(input.c_str());
    ASSERT_GE(input_fd, 0);
    std::string log = scratch / "log";
    char buffer[64];
    for (const char *dir : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", "/dev/./fd/"}) {
        ASSERT_TRUE(write_file(log, "kept;"));
        int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ino_t inode = stat_of(log).st_ino;
        std::string path = dir + std::to_string(fd);
        ASSERT_EQ(platform_prepare_output(path.c_str(), input_fd), OUTPUT_READY) << path;
        EXPECT_TRUE(platform_write_output(pdf.c_str(), buffer, sizeof buffer)) << path;
        EXPECT_TRUE(platform_commit_output()) << path;
        EXPECT_EQ(read_file(log), "kept;PDF") << path;
        EXPECT_EQ(stat_of(log).st_ino, inode) << path;
        EXPECT_EQ(stray_temporaries(scratch.path()), 0) << path;
        close(fd);
    }
    int reading = open(log.c_str(), O_RDONLY);
    ASSERT_GE(reading, 0);
    std::string path = "/dev/fd/" + std::to_string(reading);
    EXPECT_EQ(platform_prepare_output(path.c_str(), input_fd), OUTPUT_UNWRITABLE);
    EXPECT_EQ(read_file(log), "kept;PDF");
    close(reading);
    platform_close(input_fd);
}

TEST(PlatformOutput, AbandonedOrFailedLeavesTheOldFile)
{
    Scratch scratch;
    std::string input = scratch / "in.eps";
    ASSERT_TRUE(write_file(input, "%!PS\n"));
    std::string old = scratch / "old.pdf";
    ASSERT_TRUE(write_file(old, "old bytes"));
    int input_fd = platform_open_input(input.c_str());
    ASSERT_GE(input_fd, 0);
    char buffer[64];

    ASSERT_EQ(platform_prepare_output(old.c_str(), input_fd), OUTPUT_READY);
    EXPECT_NE(stray_temporaries(scratch.path()), 0) << "no temporary file beside the output";
    platform_abandon_output();
    EXPECT_EQ(read_file(old), "old bytes");
    EXPECT_EQ(stray_temporaries(scratch.path()), 0);

    // The PDF to copy is gone: nothing replaces the old file.
    ASSERT_EQ(platform_prepare_output(old.c_str(), input_fd), OUTPUT_READY);
    EXPECT_FALSE(platform_write_output((scratch / "missing.pdf").c_str(), buffer, sizeof buffer));
    EXPECT_EQ(read_file(old), "old bytes");
    EXPECT_EQ(stray_temporaries(scratch.path()), 0);
    platform_close(input_fd);
}

TEST(PlatformFiles, SpoolMakesAPipeReadableTwice)
{
    Scratch scratch;
    Setting setting("TMPDIR", scratch.path().c_str());
    ASSERT_NE(make_private_dir(), "");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string text(100000, 'p');
    text += "end";
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        bool ok = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    int fd = fds[0];
    uint64_t size = 0;
    ASSERT_EQ(platform_spool(&fd, &size), SPOOL_OK);
    EXPECT_EQ(size, text.size());
    std::string back(text.size(), '\0');
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_TRUE(platform_seek(fd, 0));
        size_t done = 0;
        long got;
        while ((got = platform_read(fd, &back[done], back.size() - done)) > 0)
            done += static_cast<size_t>(got);
        EXPECT_EQ(done, text.size());
        EXPECT_EQ(back, text);
    }
    platform_close(fd);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(platform_remove_private_dir());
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

// The watcher's first call, as the program loads its PDF library then:
// slow, until the child (which marks its end with a file) has ended, so
// that all its output is still to be passed on.
void slow_start(void *context, const char *bytes, size_t)
{
    if (!bytes) {
        wait_for_file(*static_cast<std::string *>(context));
        usleep(200000);
    }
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
    platform_start();
    if (make_private_dir().empty())
        _exit(90);
    std::string ended = tmpdir + "/ended";
    signal_later(SIGTERM, slow ? 500000 : 800000, slow ? ended : "");
    std::string command = script + " '" + ended + "'";
    const char *const argv[] = {"sh", "-c", command.c_str(), nullptr};
    platform_system(argv, slow ? slow_start : nullptr, &ended);
    if (!platform_interrupted())
        _exit(91);
    platform_die_interrupted(platform_interrupted());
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
