// The output: settled before any work, written into a temporary file beside
// it that is renamed over it, or written through where no rename can serve.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The file the output path names, once links are followed, and the
// temporary file beside it that replaces it; or the file itself, open to be
// written through.
char output_target[PATH_MAX];
char output_temp[PATH_MAX + 32];
bool output_temp_exists = false;
bool output_replaced = false;   // by renaming output_temp over it
bool output_truncate = false;   // a regular file written through
mode_t output_mode = 0;
int output_fd = -1;

// The file a path names once symbolic links are followed, as open() would
// follow them, even where the last one dangles. False for a loop or a name
// too long to build.
bool follow_links(const char *path, char *target, size_t size)
{
    size_t length = strlen(path);
    if (length >= size)
        return false;
    memcpy(target, path, length + 1);
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        char link[PATH_MAX];
        ssize_t n = readlink(target, link, sizeof link - 1);
        if (n < 0)
            return false;
        link[n] = '\0';
        // A relative link is relative to the directory the link is in.
        const char *slash = strrchr(target, '/');
        size_t dir_length = link[0] == '/' || !slash ? 0 : static_cast<size_t>(slash - target) + 1;
        if (dir_length + static_cast<size_t>(n) >= size)
            return false;
        memcpy(target + dir_length, link, static_cast<size_t>(n) + 1);
    }
    return false;
}

} // namespace

OutputCheck platform_prepare_output(const char *path, int input_fd)
{
    output_fd = -1;
    output_temp_exists = output_replaced = output_truncate = false;
    struct stat input, named, st;
    bool named_exists = stat(path, &named) == 0;
    if (named_exists && fstat(input_fd, &input) == 0 && S_ISREG(input.st_mode) &&
        named.st_dev == input.st_dev && named.st_ino == input.st_ino)
        return OUTPUT_IS_INPUT;
    if (!*path || !follow_links(path, output_target, sizeof output_target))
        return OUTPUT_UNWRITABLE;
    bool exists = lstat(output_target, &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return OUTPUT_UNWRITABLE;
    // A link such as /dev/stdout, by way of /proc, names an open file
    // rather than a path: it leads elsewhere than its text says.
    bool magic = named_exists && (!exists || st.st_dev != named.st_dev || st.st_ino != named.st_ino);

    // A file that only this name reaches is replaced whole, by rename, so
    // that it is never seen half written and survives a failed run.
    if (!magic && (!exists || (S_ISREG(st.st_mode) && st.st_nlink == 1))) {
        const char *slash = strrchr(output_target, '/');
        size_t dir_length = slash ? static_cast<size_t>(slash - output_target) + 1 : 0;
        memcpy(output_temp, output_target, dir_length);
        memcpy(output_temp + dir_length, ".bboxpdf.XXXXXX", sizeof ".bboxpdf.XXXXXX");
        int fd = mkostemp(output_temp, O_CLOEXEC);
        if (fd >= 0) {
            if (exists) {
                output_mode = st.st_mode & 07777;
            } else {
                mode_t mask = umask(0);
                umask(mask);
                output_mode = 0666 & ~mask;
            }
            output_fd = fd;
            output_temp_exists = true;
            output_replaced = true;
            return OUTPUT_READY;
        }
        if (!exists)
            return OUTPUT_UNWRITABLE;
    }

    // A device, a FIFO, a file with other names, or one in a directory that
    // takes no new file: written through, as a program writing there would.
    int fd;
    do
        fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR && !interrupted_signal);
    if (fd < 0)
        return OUTPUT_UNWRITABLE;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return OUTPUT_UNWRITABLE;
    }
    output_fd = fd;
    output_truncate = S_ISREG(st.st_mode);
    return OUTPUT_READY;
}

bool platform_write_output(const char *from, char *buffer, size_t size)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0 && output_fd >= 0;
    if (ok && output_truncate)
        ok = ftruncate(output_fd, 0) == 0;
    while (ok && !interrupted_signal) {
        long got = platform_read(in, buffer, size);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = write_all(output_fd, buffer, static_cast<size_t>(got));
    }
    if (in >= 0)
        close(in);
    if (!output_replaced) {
        if (output_fd >= 0 && close(output_fd) != 0)
            ok = false;
        output_fd = -1;
    }
    ok = ok && !interrupted_signal;
    if (!ok)
        platform_abandon_output();
    return ok;
}

bool platform_commit_output()
{
    if (!output_replaced)
        return !interrupted_signal;
    bool ok = output_fd >= 0 && fchmod(output_fd, output_mode) == 0 && fsync(output_fd) == 0;
    if (output_fd >= 0 && close(output_fd) != 0)
        ok = false;
    output_fd = -1;

    // The decision and the rename are made with the interrupting signals
    // held: an interruption either comes first and the output stays as it
    // was, or comes after the PDF is in place.
    sigset_t blocked = interrupting_set(), old_mask;
    if (sigprocmask(SIG_BLOCK, &blocked, &old_mask) != 0) {
        ok = false;
    } else {
        ok = ok && !interrupted_signal && rename(output_temp, output_target) == 0;
        if (ok)
            output_temp_exists = false;
        // Nothing of the run is left to interrupt after this: a mask that
        // cannot be restored only holds the signals until the exit.
        (void)sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
    if (!ok)
        platform_abandon_output();
    return ok;
}

void platform_abandon_output()
{
    if (output_fd >= 0)
        close(output_fd);
    output_fd = -1;
    if (output_temp_exists)
        unlink(output_temp);
    output_temp_exists = false;
}
