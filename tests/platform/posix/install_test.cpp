// Finding the converter's installation: the Ghostscript pstoedit's shell
// would run, the prefix beside its bin/, what fontconfig's configuration
// names, the fonts linked into the user's font directories, and relative
// lists made absolute. (tests/faults/installs.sh converts with each kind of
// install; these pin down the readings of settings it cannot vary.)
#include "helpers.h"

#include "posix.h"

#include <map>

namespace {

using Visited = std::map<std::string, InstallAccess>;

// The visitor given to visit_install and visit_fonts, with the Visited map to fill as its context.
// A path reported twice keeps the access of its last report, and the unnamed arguments are not
// looked at.
bool record(void *context, const char *path, int, InstallAccess access, bool)
{
    (*static_cast<Visited *>(context))[path] = access;
    return true;
}

// The mode takes effect because the file is new: open() applies it at creation, less the umask,
// and would leave an existing file's mode alone.
bool executable(const std::string &path)
{
    return write_file(path, "#!/bin/sh\n", 0755);
}

// Each case sets GS, HOME and PATH together and looks for the one gs that must be reported with
// INSTALL_RUN. With GS unset, a registry file wins over a gs found along PATH.
TEST(PlatformInstall, TheGhostscriptTheShellWouldRun)
{
    Scratch s;
    // Parents stand before their children in the list, since mkdir makes one level at a time.
    for (const char *dir : {"a", "a/bin", "b", "b/bin", "nox", "nox/bin", "home", "reghome", "regpath"})
        ASSERT_EQ(mkdir((s / dir).c_str(), 0755), 0);
    ASSERT_TRUE(executable(s / "a/bin/gs"));
    ASSERT_TRUE(executable(s / "b/bin/gs"));
    // Without an execute bit this gs is one the search along PATH has to pass over, although its
    // directory comes first.
    ASSERT_TRUE(write_file(s / "nox/bin/gs", "not runnable\n", 0644));
    ASSERT_TRUE(executable(s / "home/gs"));
    // The two registry files differ in form: a colon and CRLF line ends after an unrelated entry
    // here, a space and a plain newline in the other. A carriage return kept with the value would
    // give a path ending in "gs\r", which the expected path would not match.
    ASSERT_TRUE(write_file(s / "reghome/.pstoedit.reg", "common/other:x\r\ncommon/gstocall:" + s / "b/bin/gs" + "\r\n"));
    ASSERT_TRUE(write_file(s / "regpath/.pstoedit.reg", "common/gstocall " + s / "b/bin/gs" + "\n"));
    std::string path = s / "nox/bin" + ":relative:" + s / "a/bin" + ":" + s / "b/bin";
    // The slash operator binds tighter than +, so the path is joined first. With S for the scratch
    // directory the value is 'S/b'"/bin/"gs -q, which a shell reads as the word S/b/bin/gs and an
    // argument -q.
    std::string quoted = "'" + s / "b" + "'\"/bin/\"gs -q", b_gs = s / "b/bin/gs";
    // A null gs means that the variable is unset. The cases keep bare pointers into b_gs and
    // quoted, so those strings have to outlive the table.
    struct {
        const char *what;
        const char *gs;
        std::string home, path, expected; // "": none can be told
        std::string not_run;               // one the shell would not run
    } cases[] = {
        {"along PATH, past one that cannot run", nullptr, s / "home", path, s / "a/bin/gs", s / "b/bin/gs"},
        {"GS, a path", b_gs.c_str(), s / "home", path, s / "b/bin/gs", s / "a/bin/gs"},
        {"GS, quoted, with words after", quoted.c_str(), s / "home", path, s / "b/bin/gs", s / "a/bin/gs"},
        {"GS, from the home directory", "~/gs", s / "home", path, s / "home/gs", s / "a/bin/gs"},
        {"GS, a name along PATH", "gs", s / "home", s / "b/bin:" + s / "a/bin", s / "b/bin/gs", s / "a/bin/gs"},
        {"the registry in HOME, CRLF", nullptr, s / "reghome", path, s / "b/bin/gs", s / "a/bin/gs"},
        {"the registry along PATH", nullptr, s / "home", s / "regpath:" + s / "a/bin", s / "b/bin/gs",
         s / "a/bin/gs"},
        {"GS, expanded by the shell", "$HOME/gs", s / "home", path, "", ""},
        {"GS, a command substitution", "`which gs`", s / "home", path, "", ""},
    };
    for (auto &c : cases) {
        // The three settings are undone at the end of each round, so no case sees the variables of
        // the one before.
        Setting gs("GS", c.gs), home("HOME", c.home.c_str()), p("PATH", c.path.c_str());
        Visited visited;
        bool known = true;
        ASSERT_TRUE(visit_install(nullptr, record, &visited, &known)) << c.what;
        // For $HOME/gs and `which gs` the answer depends on the shell's own expansion, so the test
        // asks just that known be cleared and does not look at what was visited.
        if (c.expected.empty()) {
            EXPECT_FALSE(known) << c.what;
            continue;
        }
        EXPECT_TRUE(known) << c.what;
        // The count comes first because indexing the map would insert a missing path, which later
        // lookups in the same map would then find.
        EXPECT_TRUE(visited.count(c.expected) && visited[c.expected] == INSTALL_RUN) << c.what;
        // The other gs is runnable too, so a search that reported every gs it met would fail here.
        EXPECT_FALSE(visited.count(c.not_run)) << c.what;
        // The home directory is never allowed whole, even when it holds gs.
        EXPECT_FALSE(visited.count(c.home)) << c.what;
    }
    // The registry's file is read by pstoedit at every run.
    Setting gs("GS", nullptr), home("HOME", (s / "reghome").c_str()), p("PATH", path.c_str());
    Visited visited;
    bool known = true;
    ASSERT_TRUE(visit_install(nullptr, record, &visited, &known));
    EXPECT_TRUE(visited.count(s / "reghome/.pstoedit.reg"));
}

// A gs in a bin directory brings in that directory and the prefix above it, but not when the
// prefix is HOME. So opt/bin/gs gives opt, home/.local/bin/gs gives home/.local, and home/bin/gs
// stops at home/bin.
TEST(PlatformInstall, ThePrefixBesideBinButNeverTheHomeDirectory)
{
    Scratch s;
    for (const char *dir : {"opt", "opt/bin", "home", "home/bin", "home/.local", "home/.local/bin"})
        ASSERT_EQ(mkdir((s / dir).c_str(), 0755), 0);
    ASSERT_TRUE(executable(s / "opt/bin/gs"));
    ASSERT_TRUE(executable(s / "home/bin/gs"));
    ASSERT_TRUE(executable(s / "home/.local/bin/gs"));
    // Called through this link, gs counts by where the file really is: opt is reported, and the
    // link's own directory home/bin is not.
    ASSERT_EQ(symlink((s / "opt/bin/gs").c_str(), (s / "home/bin/link").c_str()), 0);
    Setting home("HOME", (s / "home").c_str()), path("PATH", "/usr/bin:/bin");
    struct {
        std::string gs;
        std::vector<std::string> allowed, refused;
    } cases[] = {
        {s / "opt/bin/gs", {s / "opt/bin/gs", s / "opt/bin", s / "opt"}, {}},
        {s / "home/bin/link", {s / "opt/bin/gs", s / "opt"}, {s / "home/bin"}},
        {s / "home/bin/gs", {s / "home/bin/gs", s / "home/bin"}, {s / "home"}},
        {s / "home/.local/bin/gs", {s / "home/.local"}, {s / "home"}},
    };
    for (auto &c : cases) {
        Setting gs("GS", c.gs.c_str());
        Visited visited;
        bool known = true;
        ASSERT_TRUE(visit_install(nullptr, record, &visited, &known)) << c.gs;
        for (auto &a : c.allowed)
            EXPECT_TRUE(visited.count(a) && visited[a] == INSTALL_RUN) << c.gs << ": " << a;
        for (auto &r : c.refused)
            EXPECT_FALSE(visited.count(r)) << c.gs << ": " << r;
    }
}

TEST(PlatformInstall, WhatFontconfigsConfigurationNames)
{
    Scratch s;
    for (const char *dir : {"fc", "fc/conf.d", "data", "cache", "home"})
        ASSERT_EQ(mkdir((s / dir).c_str(), 0755), 0);
    // Each dir line tries one reading: the entity &amp; becomes &, so the path is /opt/a&b; the
    // xdg prefix stands for XDG_DATA_HOME and for the entries of XDG_DATA_DIRS; relative means
    // beside this file, giving fc/beside; and ~ is HOME. For cachedir the xdg prefix means
    // XDG_CACHE_HOME instead. The commented dir must not count.
    ASSERT_TRUE(write_file(s / "fc/fonts.conf",
                           "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                           "  <!-- <dir>/commented</dir> -->\n"
                           "  <dir>/opt/a&amp;b</dir>\n"
                           "  <dir prefix=\"xdg\">xfonts</dir>\n"
                           "  <dir prefix=\"relative\">beside</dir>\n"
                           "  <dir>from-the-working-directory</dir>\n"
                           "  <dir>~/own</dir>\n"
                           "  <cachedir prefix=\"xdg\">fontconfig</cachedir>\n"
                           "  <include ignore_missing=\"yes\">" +
                               s / "fc/conf.d" +
                               "</include>\n"
                               "</fontconfig>\n"));
    // Of an included directory, the files read are those whose names start with a digit and end in
    // .conf. Here 10-a.conf qualifies, a.conf lacks the digit and 20-b.conf.off has the wrong
    // ending.
    ASSERT_TRUE(write_file(s / "fc/conf.d/10-a.conf", "<fontconfig><dir>/from-a</dir></fontconfig>"));
    ASSERT_TRUE(write_file(s / "fc/conf.d/a.conf", "<fontconfig><dir>/not-a-digit</dir></fontconfig>"));
    ASSERT_TRUE(write_file(s / "fc/conf.d/20-b.conf.off", "<fontconfig><dir>/not-conf</dir></fontconfig>"));
    // A link of the directory's to a file elsewhere, whose rule the
    // directory's does not give.
    ASSERT_TRUE(write_file(s / "elsewhere.conf", "<fontconfig><remap-dir as-path=\"/x\">/from-link</remap-dir></fontconfig>"));
    // The link's name qualifies, so its target is read and /from-link is found, and the link is
    // reported by its own path besides the directory.
    ASSERT_EQ(symlink((s / "elsewhere.conf").c_str(), (s / "fc/conf.d/30-link.conf").c_str()), 0);
    // All five variables are pinned, so that the expected paths do not depend on the environment
    // the tests are started from.
    Setting file("FONTCONFIG_FILE", (s / "fc/fonts.conf").c_str()), data("XDG_DATA_HOME", (s / "data").c_str()),
        cache("XDG_CACHE_HOME", (s / "cache").c_str()), home("HOME", (s / "home").c_str()),
        data_dirs("XDG_DATA_DIRS", "/usr/share");
    Visited visited;
    ASSERT_TRUE(visit_fonts(record, &visited));
    for (const std::string &expected :
         {std::string("/opt/a&b"), s / "data/xfonts", std::string("/usr/share/xfonts"), s / "fc/beside",
          s / "home/own", s / "cache/fontconfig", std::string("/from-a"), std::string("/from-link"),
          s / "fc/fonts.conf", s / "fc/conf.d", s / "fc/conf.d/30-link.conf"})
        EXPECT_TRUE(visited.count(expected) && visited[expected] == INSTALL_READ) << expected;
    // These must not appear as written. The last one has no prefix attribute, so it is not taken
    // as relative to the configuration file either.
    for (const char *never : {"/commented", "/not-a-digit", "/not-conf", "from-the-working-directory"})
        EXPECT_FALSE(visited.count(never)) << never;
    // A file of the included directory is covered by its rule.
    EXPECT_FALSE(visited.count(s / "fc/conf.d/10-a.conf"));
}

TEST(PlatformInstall, FontsLinkedIntoTheUserFonts)
{
    Scratch s;
    for (const char *dir : {"home", "home/.fonts", "store", "store/dir", "other"})
        ASSERT_EQ(mkdir((s / dir).c_str(), 0755), 0);
    ASSERT_TRUE(write_file(s / "store/a.ttf", "font"));
    ASSERT_TRUE(write_file(s / "other/b.ttf", "font"));
    ASSERT_TRUE(write_file(s / "fc.conf", "<fontconfig></fontconfig>"));
    // The three links try three depths: a single font file, a whole directory, and a link found
    // inside that linked directory. The last leads to other/b.ttf, which is reached only by
    // looking through store/dir as well.
    ASSERT_EQ(symlink((s / "store/a.ttf").c_str(), (s / "home/.fonts/a.ttf").c_str()), 0);
    ASSERT_EQ(symlink((s / "store/dir").c_str(), (s / "home/.fonts/dir").c_str()), 0);
    ASSERT_EQ(symlink((s / "other/b.ttf").c_str(), (s / "store/dir/b.ttf").c_str()), 0);
    // With XDG_DATA_HOME unset and a configuration that names no directories, the links under HOME
    // are what leads to the store.
    Setting home("HOME", (s / "home").c_str()), data("XDG_DATA_HOME", nullptr),
        file("FONTCONFIG_FILE", (s / "fc.conf").c_str());
    Visited visited;
    ASSERT_TRUE(visit_fonts(record, &visited));
    for (const std::string &expected : {s / "store/a.ttf", s / "store/dir", s / "other/b.ttf"})
        EXPECT_TRUE(visited.count(expected)) << expected;
    // A link opens up its target and not the directory around it, so a neighbour of a.ttf in the
    // store stays unreported.
    EXPECT_FALSE(visited.count(s / "store"));
    EXPECT_FALSE(visited.count(s / "other"));
}

// In a working directory /w, "/abs:rel::./x" becomes "/abs:/w/rel::/w/./x": absolute entries stay,
// an empty entry stays empty, and "./" is kept rather than tidied away.
TEST(PlatformInstall, RelativeEntriesMadeAbsolute)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string here = cwd;
    struct {
        const char *list;
        std::string expected;
    } cases[] = {
        {"fonts", here + "/fonts"},
        {"/abs:rel::./x", "/abs:" + here + "/rel::" + here + "/./x"},
        {"", ""},
    };
    for (auto &c : cases) {
        char *absolute = absolute_list(c.list);
        ASSERT_NE(absolute, nullptr) << c.list;
        EXPECT_EQ(absolute, c.expected) << c.list;
        // The list comes back in memory the caller owns and releases with free().
        free(absolute);
    }
    // Null in gives null out, which keeps an unset variable apart from an empty one, whose result
    // is "".
    EXPECT_EQ(absolute_list(nullptr), nullptr);
}

} // namespace
