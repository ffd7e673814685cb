// The input: what opens, and a spool for what cannot be read twice.
#include "helpers.h"

namespace {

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

TEST(PlatformFiles, SpoolMakesAPipeReadableTwice)
{
    Scratch scratch;
    Setting setting("TMPDIR", scratch.path().c_str());
    ASSERT_NE(make_private_dir(), "");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string text(100000, 'p');
    text += "end";
    // The text is 100003 bytes, more than the 65536 a Linux pipe holds by default, so a write from
    // this process would block with nobody reading. A child writes instead, and _exit keeps it
    // from running the rest of the test.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        bool ok = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(ok ? 0 : 1);
    }
    // As long as this process held a writing end too, the spool would wait for an end of input
    // that could not come.
    close(fds[1]);
    int fd = fds[0];
    uint64_t size = 0;
    ASSERT_EQ(platform_spool(&fd, &size), SPOOL_OK);
    EXPECT_EQ(size, text.size());
    std::string back(text.size(), '\0');
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_TRUE(platform_seek(fd, 0));
        size_t done = 0;
        // In the second pass back still holds the first pass's bytes, so it is the count in done
        // that shows they were read again.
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
