// The private directory: where it goes, and its removal.
#include "helpers.h"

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

} // namespace
