// The private directory: where it goes, what is opened in it, and its
// removal.
#include "helpers.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

namespace {

// While armed, the next change of mode by a name swaps the directory at
// that name for a link to swap_target just before the change: a converter
// still running at the clean-up could do so at that moment.
const char *swap_target = nullptr;

} // namespace

extern "C" int fchmodat(int dirfd, const char *name, mode_t mode, int flags) noexcept
{
    using Fchmodat = int (*)(int, const char *, mode_t, int);
    static Fchmodat real = reinterpret_cast<Fchmodat>(dlsym(RTLD_NEXT, "fchmodat"));
    if (swap_target) {
        const char *target = swap_target;
        swap_target = nullptr;
        if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 || symlinkat(target, dirfd, name) != 0)
            abort();
    }
    return real(dirfd, name, mode, flags);
}

namespace {

// The rows pin the order TMPDIR, TEMP, TMP: a setting is passed over when it is null, empty, a
// plain file, a missing path or a path with a backslash, and /tmp is left when none will do. Each
// turn also removes the directory it made, as the next row may expect another place.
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
        // The 11 is the length of "/picture.ps"; cutting that many characters off the end below
        // leaves the private directory itself.
        EXPECT_EQ(p.substr(p.size() - 11), "/picture.ps") << p;
        // For the row with first_slash: "first/" joined as it stands would give "first//bboxpdf.".
        EXPECT_EQ(p.find("//"), std::string::npos) << p;

        struct stat file_st, dir_st;
        ASSERT_EQ(stat(p.c_str(), &file_st), 0);
        ASSERT_EQ(stat(p.substr(0, p.size() - 11).c_str(), &dir_st), 0);
        // The mask drops the file type bits, so the comparison is exact: owner only, with no
        // set-id or sticky bit.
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
    // Null beforehand, so that the check below proves the failed call still set a path.
    char *path = nullptr;
    EXPECT_EQ(platform_create_temp(&path), nullptr);
    ASSERT_NE(path, nullptr);
    // The X's stay unreplaced because no directory was made, and the path shows that /tmp was not
    // tried instead.
    EXPECT_STREQ(path, "/proc/bboxpdf.XXXXXX/picture.ps");
    // Having nothing to remove counts as success.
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
    // A removal that went through this link would empty the outside directory and delete "keep".
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (dir + "/sub/filelink").c_str()), 0);
    // Directories left without permissions for their owner.
    ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir + "/locked/file", "l"));
    // Only after the file is written: without write permission, an ordinary user can neither add
    // nor delete entries here.
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0500), 0);
    // With mode 0000 an ordinary user cannot even list it to learn that it is empty.
    ASSERT_EQ(mkdir((dir + "/closed").c_str(), 0000), 0);
    EXPECT_TRUE(platform_remove_private_dir());
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + "/keep"));
}

// A closed directory swapped for a link to a file of the user's as the
// clean-up opens it up: the file keeps its mode, and the link goes.
void clean_up_swapped_directory(const Scratch &scratch, bool *ok)
{
    *ok = false;
    std::string secret = scratch / "secret";
    ASSERT_TRUE(write_file(secret, "s", 0600));
    Setting setting("TMPDIR", scratch.path().c_str());
    std::string dir = make_private_dir();
    ASSERT_NE(dir, "");
    ASSERT_EQ(mkdir((dir + "/closed").c_str(), 0000), 0);
    swap_target = secret.c_str();
    bool removed = platform_remove_private_dir();
    swap_target = nullptr;
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(exists(dir));
    *ok = !testing::Test::HasFailure();
}

TEST(PlatformTemp, RemovalChangesNoModeThroughALink)
{
    {
        Scratch scratch;
        bool ok;
        clean_up_swapped_directory(scratch, &ok);
    }
    // As a user whom permissions stop, a closed directory cannot even be
    // opened before its mode is changed.
    if (geteuid() != 0)
        return;
    Scratch scratch;
    ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
    EXPECT_EXIT(
        {
            bool ok = false;
            if (setgid(65534) == 0 && setuid(65534) == 0)
                clean_up_swapped_directory(scratch, &ok);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PlatformTemp, OpensOnlyARegularFileWithOneNameInThePrivateDirectory)
{
    Scratch scratch;
    std::string outside = scratch / "outside.pdf";
    ASSERT_TRUE(write_file(outside, "outside"));
    Setting setting("TMPDIR", scratch.path().c_str());
    std::string dir = make_private_dir();
    ASSERT_NE(dir, "");
    ASSERT_TRUE(write_file(dir + "/plain", "plain"));
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("plain", (dir + "/near-link").c_str()), 0);
    ASSERT_EQ(link(outside.c_str(), (dir + "/hard").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0700), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string sock_path = dir + "/socket";
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    bool device = mknod((dir + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

    int fd = platform_open_private_file("plain");
    ASSERT_GE(fd, 0);
    char bytes[16] = {};
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 5);
    EXPECT_STREQ(bytes, "plain");
    close(fd);
    for (const char *name : {"link", "near-link", "hard", "fifo", "dir", "socket", "missing", "device"}) {
        if (strcmp(name, "device") == 0 && !device)
            continue;
        fd = platform_open_private_file(name);
        EXPECT_EQ(fd, -1) << name;
        if (fd >= 0)
            close(fd);
    }
    close(sock);

    // The directory's path, renamed away and replaced by another, does not
    // matter: the file is the one the private directory holds.
    std::string moved = scratch / "moved";
    ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir + "/plain", "other"));
    fd = platform_open_private_file("plain");
    ASSERT_GE(fd, 0);
    memset(bytes, 0, sizeof bytes);
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 5);
    EXPECT_STREQ(bytes, "plain");
    close(fd);
    ASSERT_EQ(unlink((dir + "/plain").c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
    EXPECT_TRUE(platform_remove_private_dir());
    EXPECT_EQ(read_file(outside), "outside");
}

// Where the file system offers leases, a PDF that another descriptor
// holds open for writing is not taken, and once it is taken, no one may
// open it for writing until it is let go.
TEST(PlatformTemp, OpensThePdfOnlyWhileNoOneMayWriteIt)
{
    Scratch scratch;
    Setting setting("TMPDIR", scratch.path().c_str());
    std::string dir = make_private_dir();
    ASSERT_NE(dir, "");
    std::string pdf = dir + "/picture.pdf";
    ASSERT_TRUE(write_file(pdf, "pdf"));
    int probe = open(pdf.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    bool leases = fcntl(probe, F_SETLEASE, F_RDLCK) == 0 && fcntl(probe, F_SETLEASE, F_UNLCK) == 0;
    close(probe);
    if (!leases) {
        EXPECT_TRUE(platform_remove_private_dir());
        GTEST_SKIP() << "the file system under " << scratch.path() << " offers no leases";
    }
    int writer = open(pdf.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(platform_open_private_file("picture.pdf"), -1);
    close(writer);
    int fd = platform_open_private_file("picture.pdf");
    ASSERT_GE(fd, 0);
    errno = 0;
    int late = open(pdf.c_str(), O_WRONLY | O_NONBLOCK);
    int error = errno;
    EXPECT_EQ(late, -1);
    EXPECT_EQ(error, EWOULDBLOCK);
    if (late >= 0)
        close(late);
    char bytes[8] = {};
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 3);
    EXPECT_STREQ(bytes, "pdf");
    close(fd);
    late = open(pdf.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(late, 0);
    if (late >= 0)
        close(late);
    EXPECT_TRUE(platform_remove_private_dir());
}

// The private directory's path taken by another directory (one of the
// user's, moved there in its place): the clean-up empties the run's own
// directory, wherever it went, and leaves the other alone, naming the
// private directory as left over. Removed meanwhile, it is gone.
TEST(PlatformTemp, RemovalEmptiesTheRunsOwnDirectoryWhateverItsPathHolds)
{
    Scratch scratch;
    Setting setting("TMPDIR", scratch.path().c_str());
    std::string dir = make_private_dir();
    ASSERT_NE(dir, "");
    ASSERT_TRUE(write_file(dir + "/scratch", "s"));
    std::string moved = scratch / "moved";
    ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir + "/users-file", "keep"));
    EXPECT_FALSE(platform_remove_private_dir());
    EXPECT_EQ(read_file(dir + "/users-file"), "keep");
    EXPECT_FALSE(exists(moved + "/scratch"));
    ASSERT_NE(platform_private_dir_leftover(), nullptr);
    EXPECT_EQ(std::string(platform_private_dir_leftover()), dir);
    // Put back, it goes.
    ASSERT_EQ(unlink((dir + "/users-file").c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
    EXPECT_TRUE(platform_remove_private_dir());
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(platform_private_dir_leftover(), nullptr);

    // Left closed by the converter, and then removed by it.
    dir = make_private_dir();
    ASSERT_NE(dir, "");
    ASSERT_EQ(chmod(dir.c_str(), 0), 0);
    EXPECT_TRUE(platform_remove_private_dir());
    EXPECT_FALSE(exists(dir));
    dir = make_private_dir();
    ASSERT_NE(dir, "");
    ASSERT_EQ(unlink((dir + "/picture.ps").c_str()), 0);
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    EXPECT_TRUE(platform_remove_private_dir());
}

// The path given for a descriptor opens that very file, not what its name
// holds by then.
TEST(PlatformTemp, DescriptorPathOpensTheFileItself)
{
    Scratch scratch;
    std::string name = scratch / "picture.pdf";
    ASSERT_TRUE(write_file(name, "first"));
    int fd = open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_TRUE(write_file(name, "second"));
    char path[64];
    ASSERT_TRUE(platform_descriptor_path(fd, path, sizeof path));
    EXPECT_EQ(read_file(path), "first");
    char tiny[8];
    EXPECT_FALSE(platform_descriptor_path(fd, tiny, sizeof tiny));
    close(fd);
}

} // namespace
