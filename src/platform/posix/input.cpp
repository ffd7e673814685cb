// The input: opened, read, and spooled to a file when it cannot be read twice.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Opens the input and gives sized, sequential and positioned reads on its descriptor.
// platform_spool copies input to a file whose name is already removed, then swaps that descriptor
// into the caller's variable, so later reads and seeks work on the copy. Failures are reported
// only through return values.
int platform_open_input(const char *path)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (try_again(fd));
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool platform_regular_size(int fd, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

long platform_read(int fd, void *buffer, size_t n)
{
    // A short read is returned as it is, so a caller needing everything must loop until 0, the end
    // of input.
    for (;;) {
        ssize_t got = read(fd, buffer, n);
        if (got >= 0)
            return static_cast<long>(got);
        if (!try_again(got))
            return -1;
    }
}

bool platform_seek(int fd, uint64_t offset)
{
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool platform_descriptor_path(int fd, char *path, size_t size)
{
    // Opening /proc/self/fd/N opens the file itself, as a link of /proc
    // leads to an open file rather than to a name. Without /proc mounted,
    // there is no such path: the file there is not this one.
    int n = snprintf(path, size, "/proc/self/fd/%d", fd);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return false;
    struct stat named, held;
    return stat(path, &named) == 0 && fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

bool platform_close(int fd)
{
    return close(fd) == 0;
}

Spool platform_spool(int *fd, uint64_t *size)
{
    char *path = join(private_dir_path(), "input");
    if (!path)
        return SPOOL_WRITE_ERROR;
    int spool = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Unlinked while open, the file needs no later removal: its space is freed once its last
    // descriptor closes.
    bool unlinked = spool >= 0 && unlink(path) == 0;
    free(path);
    if (!unlinked) {
        if (spool >= 0)
            close(spool);
        return SPOOL_WRITE_ERROR;
    }
    static char buffer[65536];
    uint64_t total = 0;
    for (;;) {
        long got = platform_read(*fd, buffer, sizeof buffer);
        if (got < 0) {
            close(spool);
            return SPOOL_READ_ERROR;
        }
        if (got == 0)
            break;
        if (!write_all(spool, buffer, static_cast<size_t>(got))) {
            close(spool);
            return SPOOL_WRITE_ERROR;
        }
        total += static_cast<uint64_t>(got);
    }
    // Swapped only after a full copy: the earlier error returns leave *fd open and *size
    // untouched.
    close(*fd);
    *fd = spool;
    *size = total;
    // Writing left the offset at total, where a read would return 0 at once.
    return lseek(spool, 0, SEEK_SET) == 0 ? SPOOL_OK : SPOOL_READ_ERROR;
}
