// The output: settled before any work, written into a temporary file beside
// it that is renamed over it, or written through where no rename can serve.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char TEMP_PREFIX[] = ".bboxpdf.";
const size_t TEMP_RANDOM = 6;

// The file the output path names, once links are followed, its directory,
// open, and its name there; the temporary file made in that directory that
// replaces it (its whole path kept for messages); or the file itself, open
// to be written through.
char output_target[PATH_MAX];
const char *output_name = nullptr;  // in output_target, after the last '/'
int output_dir_fd = -1;
char output_temp_name[sizeof TEMP_PREFIX + TEMP_RANDOM];
char output_temp[PATH_MAX + sizeof output_temp_name];
bool output_temp_exists = false;
bool output_temp_left = false;  // it could not be removed
bool output_replaced = false;   // by renaming the temporary file over it
bool output_truncate = false;   // a regular file written through
bool output_create = false;     // a new file, made only when the PDF is ready
mode_t output_mode = 0;
int output_fd = -1;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor that a path such as /dev/fd/N or /proc/self/fd/N names, or
// -1. Such a path (/dev/stdout and /dev/stderr lead to one) names a file the
// program already holds open, at its own offset, wherever and whatever it
// is; opened anew it would be a file at offset 0, or nothing at all for a
// socket.
int named_descriptor(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash || slash == path || !slash[1] || (slash[1] == '0' && slash[2]))
        return -1;
    int n = 0;
    for (const char *p = slash + 1; *p; p++) {
        if (*p < '0' || *p > '9' || n > (INT_MAX - 9) / 10)
            return -1;
        n = n * 10 + (*p - '0');
    }
    size_t dir_length = static_cast<size_t>(slash - path);
    static const char *const spelled[] = {"/dev/fd", "/proc/self/fd", "/proc/thread-self/fd"};
    for (const char *dir : spelled)
        if (strlen(dir) == dir_length && memcmp(path, dir, dir_length) == 0)
            return n;
    // The same directory spelled otherwise (/dev/./fd, /proc/PID/fd, a link
    // to it) resolves to this process's own.
    char dir[PATH_MAX], real[PATH_MAX], own[64], thread[96];
    if (dir_length >= sizeof dir)
        return -1;
    memcpy(dir, path, dir_length);
    dir[dir_length] = '\0';
    if (!realpath(dir, real))
        return -1;
    snprintf(own, sizeof own, "/proc/%ld/fd", static_cast<long>(getpid()));
    snprintf(thread, sizeof thread, "/proc/%ld/task/%ld/fd", static_cast<long>(getpid()),
             static_cast<long>(gettid()));
    return strcmp(real, own) == 0 || strcmp(real, thread) == 0 ? n : -1;
}

// The file a path names once symbolic links are followed, as open() would
// follow them, even where the last one dangles; *descriptor is the
// descriptor it names on the way, or -1. False for a loop or a name too
// long to build.
bool follow_links(const char *path, char *target, size_t size, int *descriptor)
{
    size_t length = strlen(path);
    if (length >= size)
        return false;
    memcpy(target, path, length + 1);
    for (int hops = 0; hops < 40; hops++) {
        *descriptor = named_descriptor(target);
        if (*descriptor >= 0)
            return true;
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

// Opens the directory of output_target and sets output_name and the
// temporary file's path prefix. Only search permission is needed: a
// directory the user may write but not list still takes the new file.
bool open_output_dir()
{
    char *slash = strrchr(output_target, '/');
    output_name = slash ? slash + 1 : output_target;
    if (!*output_name)
        return false;
    size_t dir_length = static_cast<size_t>(output_name - output_target);
    memcpy(output_temp, output_target, dir_length);
    output_temp[dir_length] = '\0';
    char dir[PATH_MAX];
    if (!slash) {
        dir[0] = '.', dir[1] = '\0';
    } else {
        // "/name" lies in "/".
        size_t length = slash == output_target ? 1 : dir_length - 1;
        memcpy(dir, output_target, length);
        dir[length] = '\0';
    }
#ifdef O_PATH
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    do
        output_dir_fd = open(dir, flags);
    while (output_dir_fd < 0 && errno == EINTR && !interrupted_signal);
    return output_dir_fd >= 0;
}

// An append-only directory takes new names but lets none go: neither the
// rename over the output nor the removal of a temporary file can work.
bool append_only_dir()
{
    int fd = openat(output_dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool append = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    close(fd);
    return append;
}

// In a sticky directory only the owner of the file or of the directory (or
// root) may rename over the file.
bool rename_refused(const struct stat &file)
{
    struct stat dir;
    uid_t me = geteuid();
    return me != 0 && file.st_uid != me && fstat(output_dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) &&
           dir.st_uid != me;
}

// Makes a new temporary file in the output's directory under a random name.
// Returns its descriptor, or -1 with errno set.
int make_temp()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    memcpy(output_temp_name, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    output_temp_name[sizeof output_temp_name - 1] = '\0';
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[TEMP_RANDOM];
        if (getentropy(random, sizeof random) != 0)
            return -1;
        for (size_t i = 0; i < TEMP_RANDOM; i++)
            output_temp_name[sizeof TEMP_PREFIX - 1 + i] = letters[random[i] % (sizeof letters - 1)];
        int fd = openat(output_dir_fd, output_temp_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            strcat(output_temp, output_temp_name);
            output_temp_exists = true;
            return fd;
        }
        if (errno == EINTR && interrupted_signal)
            return -1;
        if (errno != EEXIST && errno != EINTR)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

void close_output_dir()
{
    if (output_dir_fd >= 0)
        close(output_dir_fd);
    output_dir_fd = -1;
}

// The file written through, as a program writing there would: opened now,
// emptied only when the PDF is ready.
OutputCheck write_through(const char *path)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR && !interrupted_signal);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        close_output_dir();
        return OUTPUT_UNWRITABLE;
    }
    output_fd = fd;
    output_truncate = S_ISREG(st.st_mode);
    // Only a new file made late needs the directory.
    close_output_dir();
    return OUTPUT_READY;
}

} // namespace

OutputCheck platform_prepare_output(const char *path, int input_fd)
{
    output_fd = -1;
    output_dir_fd = -1;
    output_temp_exists = output_temp_left = output_replaced = output_truncate = output_create = false;
    output_temp[0] = '\0';
    struct stat input, named, st;
    bool named_exists = stat(path, &named) == 0;
    // Whatever kind of file it is: a FIFO read and written by the run itself
    // would never end, since the run holds its writing end.
    if (named_exists && fstat(input_fd, &input) == 0 && same_file(named, input))
        return OUTPUT_IS_INPUT;
    int descriptor = -1;
    if (!*path || !follow_links(path, output_target, sizeof output_target, &descriptor))
        return OUTPUT_UNWRITABLE;

    if (descriptor >= 0) {
        int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(descriptor, &st) != 0)
            return OUTPUT_UNWRITABLE;
        if (fstat(input_fd, &input) == 0 && same_file(st, input))
            return OUTPUT_IS_INPUT;
        output_fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        return output_fd >= 0 ? OUTPUT_READY : OUTPUT_UNWRITABLE;
    }

    bool exists = lstat(output_target, &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return OUTPUT_UNWRITABLE;
    // A link of /proc other than a descriptor of ours names an open file
    // rather than a path: it leads elsewhere than its text says.
    if (named_exists && (!exists || !same_file(st, named)))
        return write_through(path);
    if (!open_output_dir())
        return (close_output_dir(), OUTPUT_UNWRITABLE);
    // A device, a FIFO, a file with other names.
    if (exists && !(S_ISREG(st.st_mode) && st.st_nlink == 1))
        return write_through(path);
    // As the shell's > would refuse it.
    if (exists && faccessat(output_dir_fd, output_name, W_OK, AT_EACCESS) != 0)
        return (close_output_dir(), OUTPUT_UNWRITABLE);
    // A new name the directory cannot hold would be found out only at the
    // rename, after the work.
    long name_max = exists ? -1 : fpathconf(output_dir_fd, _PC_NAME_MAX);
    if (name_max > 0 && strlen(output_name) > static_cast<size_t>(name_max))
        return (close_output_dir(), OUTPUT_UNWRITABLE);
    if (append_only_dir()) {
        if (exists)
            return write_through(path);
        output_create = true;
        return OUTPUT_READY;
    }
    if (exists && rename_refused(st))
        return write_through(path);

    // A file that only this name reaches is replaced whole, by rename, so
    // that it is never seen half written and survives a failed run.
    int fd = make_temp();
    if (fd < 0) {
        // A writable file in a directory that takes no new file; any other
        // reason (a full disk, too many files open) is a fault to report.
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS) && !interrupted_signal)
            return write_through(path);
        close_output_dir();
        return OUTPUT_UNWRITABLE;
    }
    output_fd = fd;
    if (exists) {
        output_mode = st.st_mode & 07777;
        // The old file's owner and group, where the user may give them; else
        // the file is not the user's to take over, and is written through.
        if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0) {
            bool refused = errno == EPERM;
            platform_abandon_output();
            return refused ? write_through(path) : OUTPUT_UNWRITABLE;
        }
    } else {
        mode_t mask = umask(0);
        umask(mask);
        output_mode = 0666 & ~mask;
    }
    output_replaced = true;
    return OUTPUT_READY;
}

bool platform_write_output(const char *from, char *buffer, size_t size)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    if (ok && output_create) {
        // Made only now, so that a failed run leaves no file behind in a
        // directory that would keep it.
        do
            output_fd = openat(output_dir_fd, output_name,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        while (output_fd < 0 && errno == EINTR && !interrupted_signal);
        close_output_dir();
    }
    ok = ok && output_fd >= 0;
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
        ok = ok && !interrupted_signal &&
             renameat(output_dir_fd, output_temp_name, output_dir_fd, output_name) == 0;
        if (ok)
            output_temp_exists = false;
        // Nothing of the run is left to interrupt after this: a mask that
        // cannot be restored only holds the signals until the exit.
        (void)sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
    platform_abandon_output();
    return ok;
}

void platform_abandon_output()
{
    if (output_fd >= 0)
        close(output_fd);
    output_fd = -1;
    if (output_temp_exists && unlinkat(output_dir_fd, output_temp_name, 0) != 0 && errno != ENOENT)
        output_temp_left = true;
    output_temp_exists = false;
    close_output_dir();
}

const char *platform_output_leftover()
{
    return output_temp_left ? output_temp : nullptr;
}
