#include "platform.h"

#include <gtest/gtest.h>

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

// Runs a child that interrupts this process, as a death test's body.
void run_interrupted(const std::string &tmpdir, const std::string &script)
{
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

TEST(PlatformFiles, CopyWritesWhereAProgramWould)
{
    Scratch scratch;
    std::string from = scratch / "from.pdf";
    std::string text(70000, 'c');
    ASSERT_TRUE(write_file(from, text));
    std::string existing = scratch / "existing.pdf";
    ASSERT_TRUE(write_file(existing, std::string(100000, 'o')));
    char buffer[4096];
    for (const std::string &to : {scratch / "new.pdf", existing}) {
        ASSERT_TRUE(platform_copy_file(from.c_str(), to.c_str(), buffer, sizeof buffer)) << to;
        std::string back;
        FILE *f = fopen(to.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = fgetc(f)) != EOF)
            back += static_cast<char>(c);
        fclose(f);
        EXPECT_EQ(back, text) << to;
    }
    EXPECT_FALSE(platform_copy_file(from.c_str(), (scratch / "no/such/dir.pdf").c_str(), buffer, sizeof buffer));
    EXPECT_FALSE(platform_copy_file((scratch / "missing").c_str(), (scratch / "x.pdf").c_str(), buffer, sizeof buffer));
    EXPECT_FALSE(exists(scratch / "x.pdf"));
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

} // namespace
