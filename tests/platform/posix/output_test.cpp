// The output: replaced by rename or written through, refused, abandoned.
#include "helpers.h"

namespace {

// Names in a directory that start with the output's temporary prefix.
int stray_temporaries(const std::string &dir)
{
    // The result is 0 when nothing is found and otherwise a status from system(), not a count. The
    // search goes into subdirectories, and dir stands between single quotes, so its name must not
    // contain one.
    std::string command = "test -z \"$(find '" + dir + "' -name '.bboxpdf.*')\"";
    return system(command.c_str());
}

// Follows symbolic links. When there is no such file the zeros stay, and callers take an st_ino of
// 0 to mean that nothing was there.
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
    // Larger than the copy buffer on purpose: 70000 bytes are 17 rounds of 4096 and a last one of
    // 368.
    std::string text(70000, 'c');
    ASSERT_TRUE(write_file(pdf, text));
    std::string input = scratch / "in.eps";
    ASSERT_TRUE(write_file(input, "%!PS\n"));
    int input_fd = platform_open_input(input.c_str());
    ASSERT_GE(input_fd, 0);
    // The expected modes depend on the umask, so it is fixed here: a new file's 0644 is 0666 less
    // 022.
    mode_t mask = umask(022);

    std::string out = scratch / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // The old file is longer than the new text, so a tail left over from it would show, and its
    // 0640 has to carry over to the file that replaces it.
    ASSERT_TRUE(write_file(out + "/old.pdf", std::string(100000, 'o'), 0640));
    ASSERT_TRUE(write_file(out + "/target.pdf", "old target"));
    ASSERT_EQ(symlink("target.pdf", (out + "/link.pdf").c_str()), 0);
    // Two links in a row: link2.pdf leads to link.pdf and that to target.pdf, where the PDF must
    // arrive.
    ASSERT_EQ(symlink("link.pdf", (out + "/link2.pdf").c_str()), 0);
    ASSERT_EQ(symlink("made-by-link.pdf", (out + "/dangling.pdf").c_str()), 0);
    ASSERT_TRUE(write_file(out + "/linked.pdf", "two names"));
    // A rename would part the two names, leaving the old bytes under other-name.pdf. That is why
    // this case expects the same inode and reads the result through the second name.
    ASSERT_EQ(link((out + "/linked.pdf").c_str(), (out + "/other-name.pdf").c_str()), 0);
    // A path open() takes, but too long for the temporary file's name to
    // be put after its directory's.
    ASSERT_TRUE(write_file(out + "/long.pdf", "old long"));
    std::string long_path = out + "/";
    // Every "./" adds two bytes without changing the file named. With a PATH_MAX of 4096 the loop
    // stops once the whole path reaches 4088 or 4089 bytes, which still leaves room for the
    // terminating null.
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
        // Taken before the output is prepared, for the inode comparison below. For /dev/null the
        // written path is empty, so this is all zeros and the checks on contents are skipped.
        struct stat before = stat_of(c.written);
        ASSERT_EQ(platform_prepare_output(c.path.c_str(), input_fd), OUTPUT_READY) << c.path;
        int from = open(pdf.c_str(), O_RDONLY);
        ASSERT_GE(from, 0);
        ASSERT_TRUE(platform_write_output(from, buffer, sizeof buffer)) << c.path;
        close(from);
        ASSERT_TRUE(platform_commit_output()) << c.path;
        if (c.written.empty())
            continue;
        EXPECT_EQ(read_file(c.written), text) << c.path;
        struct stat after = stat_of(c.written);
        EXPECT_EQ(after.st_mode & 07777, c.mode) << c.path;
        // new.pdf and made-by-link.pdf did not exist before, so they have no earlier inode to
        // compare. For the others, a changed inode means a rename and an unchanged one means
        // writing in place.
        if (before.st_ino != 0) {
            EXPECT_EQ(after.st_ino != before.st_ino, c.renamed) << c.path;
        }
    }
    // lstat looks at the link itself, which must have survived: the rename replaces the file at
    // the end of the chain, not the name that was given.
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
    // The symbolic and the hard link have names unlike the input's, so comparing paths would miss
    // them; the file behind the name has to be compared.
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
    // Nothing was written or abandoned after the refusals, so a refusal by itself must leave the
    // input whole and no temporary file behind.
    EXPECT_EQ(read_file(input), "%!PS\n");
    EXPECT_EQ(stray_temporaries(scratch.path()), 0);
    platform_close(input_fd);

    // Any kind of file counts: a run that read a pipe and held its writing
    // end itself would wait for ever for the input's end. Another pipe
    // takes the PDF.
    int fds[2], other[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(other), 0);
    // The path names the writing end while the input is the reading end: two descriptors, but one
    // pipe.
    std::string self = "/proc/self/fd/" + std::to_string(fds[1]);
    EXPECT_EQ(platform_prepare_output(self.c_str(), fds[0]), OUTPUT_IS_INPUT);
    std::string elsewhere = "/proc/self/fd/" + std::to_string(other[1]);
    EXPECT_EQ(platform_prepare_output(elsewhere.c_str(), fds[0]), OUTPUT_READY);
    // This output was accepted, so it has to be given up before the test ends, unlike the refused
    // ones.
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
    // Four spellings of the same place, the last with a "./" inside that a plain comparison of
    // prefixes would not recognise.
    for (const char *dir : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", "/dev/./fd/"}) {
        ASSERT_TRUE(write_file(log, "kept;"));
        int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ino_t inode = stat_of(log).st_ino;
        std::string path = dir + std::to_string(fd);
        ASSERT_EQ(platform_prepare_output(path.c_str(), input_fd), OUTPUT_READY) << path;
        // Read from its start, wherever the descriptor stands.
        int from = open(pdf.c_str(), O_RDONLY);
        ASSERT_GE(from, 0);
        // From offset 2 a plain read would give "F" alone, so finding "kept;PDF" in the log proves
        // that the copy went back to the start.
        ASSERT_EQ(lseek(from, 2, SEEK_SET), 2);
        EXPECT_TRUE(platform_write_output(from, buffer, sizeof buffer)) << path;
        close(from);
        EXPECT_TRUE(platform_commit_output()) << path;
        EXPECT_EQ(read_file(log), "kept;PDF") << path;
        // The same inode shows that the bytes went into the open file and that no new file was
        // renamed over it.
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
    // The temporary file is there as soon as the output is prepared, before a byte is written.
    // This also proves that the search can find one, which gives the zero results elsewhere their
    // meaning.
    EXPECT_NE(stray_temporaries(scratch.path()), 0) << "no temporary file beside the output";
    platform_abandon_output();
    EXPECT_EQ(read_file(old), "old bytes");
    EXPECT_EQ(stray_temporaries(scratch.path()), 0);

    // The PDF to copy could not be read: nothing replaces the old file.
    ASSERT_EQ(platform_prepare_output(old.c_str(), input_fd), OUTPUT_READY);
    // A failed write clears up after itself: platform_abandon_output is not called here, yet the
    // temporary file must be gone and the next prepare must succeed.
    EXPECT_FALSE(platform_write_output(-1, buffer, sizeof buffer));
    EXPECT_EQ(read_file(old), "old bytes");
    EXPECT_EQ(stray_temporaries(scratch.path()), 0);
    // A directory opens for reading, but read() on it fails with EISDIR. Unlike -1 this is a valid
    // descriptor, so it tries a failure of the reading itself.
    int directory = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(platform_prepare_output(old.c_str(), input_fd), OUTPUT_READY);
    EXPECT_FALSE(platform_write_output(directory, buffer, sizeof buffer));
    close(directory);
    EXPECT_EQ(read_file(old), "old bytes");
    EXPECT_EQ(stray_temporaries(scratch.path()), 0);
    platform_close(input_fd);
}

} // namespace
