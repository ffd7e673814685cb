// The output: settled before any work, written into a temporary file beside
// it that is renamed over it, or written through where no rename can serve.
// What a run leaves of it when it ends early is undone by the clean-up.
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

// How the PDF reaches the output.
enum Mode {
    MODE_NONE,         // not settled, or given up
    MODE_REPLACE,      // into a temporary file beside it, renamed over it
    MODE_THROUGH,      // into the file itself; a regular file is emptied first
    MODE_CREATE_LATE,  // into a new file, made only when the PDF is ready
    MODE_DESCRIPTOR,   // into a descriptor the program holds, at its offset
};

struct Output {
    Mode mode;
    // The file the output path names, once links are followed, and its
    // name there; its directory, open while a file is to be made in it.
    char target[PATH_MAX];
    const char *name;
    int dir_fd;
    int fd;            // where the PDF is written
    mode_t file_mode;  // the replacing file's, given to it at the commit
    // The temporary file that replaces it, its whole path kept for messages.
    char temp_name[sizeof TEMP_PREFIX + TEMP_RANDOM];
    char temp[PATH_MAX + sizeof TEMP_PREFIX + TEMP_RANDOM];
    bool temp_exists;
    bool temp_left;    // it could not be removed
};

Output out = {MODE_NONE, {}, nullptr, -1, -1, 0, {}, {}, false, false};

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

// Opens the directory of out.target and sets out.name and the
// temporary file's path prefix. Only search permission is needed: a
// directory the user may write but not list still takes the new file.
bool open_output_dir()
{
    char *slash = strrchr(out.target, '/');
    out.name = slash ? slash + 1 : out.target;
    if (!*out.name)
        return false;
    size_t dir_length = static_cast<size_t>(out.name - out.target);
    memcpy(out.temp, out.target, dir_length);
    out.temp[dir_length] = '\0';
    char dir[PATH_MAX];
    if (!slash) {
        dir[0] = '.', dir[1] = '\0';
    } else {
        // "/name" lies in "/".
        size_t length = slash == out.target ? 1 : dir_length - 1;
        memcpy(dir, out.target, length);
        dir[length] = '\0';
    }
#ifdef O_PATH
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    do
        out.dir_fd = open(dir, flags);
    while (try_again(out.dir_fd));
    return out.dir_fd >= 0;
}

// An append-only directory takes new names but lets none go: neither the
// rename over the output nor the removal of a temporary file can work.
bool append_only_dir()
{
    int fd = openat(out.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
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
    return me != 0 && file.st_uid != me && fstat(out.dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) &&
           dir.st_uid != me;
}

// Makes a new temporary file in the output's directory under a random name.
// Returns its descriptor, or -1 with errno set.
int make_temp()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    memcpy(out.temp_name, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    out.temp_name[sizeof out.temp_name - 1] = '\0';
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[TEMP_RANDOM];
        if (getentropy(random, sizeof random) != 0)
            return -1;
        for (size_t i = 0; i < TEMP_RANDOM; i++)
            out.temp_name[sizeof TEMP_PREFIX - 1 + i] = letters[random[i] % (sizeof letters - 1)];
        int fd = openat(out.dir_fd, out.temp_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            size_t dir_length = strlen(out.temp);
            memcpy(out.temp + dir_length, out.temp_name, sizeof out.temp_name);
            out.temp_exists = true;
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
    if (out.dir_fd >= 0)
        close(out.dir_fd);
    out.dir_fd = -1;
}

// How the output is to be written, from what the path names: READY with
// the mode, or why it cannot be; *descriptor is the one it names, or -1.
// The output's directory is left open for the modes that need it.
OutputCheck choose_mode(const char *path, int input_fd, Mode *mode, int *descriptor, struct stat *st,
                        bool *exists)
{
    struct stat input, named;
    bool named_exists = stat(path, &named) == 0;
    // Whatever kind of file it is: a FIFO read and written by the run itself
    // would never end, since the run holds its writing end.
    if (named_exists && fstat(input_fd, &input) == 0 && same_file(named, input))
        return OUTPUT_IS_INPUT;
    if (!*path || !follow_links(path, out.target, sizeof out.target, descriptor))
        return OUTPUT_UNWRITABLE;
    *mode = MODE_DESCRIPTOR;
    if (*descriptor >= 0)
        return OUTPUT_READY;

    *mode = MODE_THROUGH;
    *exists = lstat(out.target, st) == 0;
    if (*exists && S_ISDIR(st->st_mode))
        return OUTPUT_UNWRITABLE;
    // A link of /proc other than a descriptor of ours names an open file
    // rather than a path: it leads elsewhere than its text says.
    if (named_exists && (!*exists || !same_file(*st, named)))
        return OUTPUT_READY;
    if (!open_output_dir())
        return OUTPUT_UNWRITABLE;
    // A device, a FIFO, a file with other names.
    if (*exists && !(S_ISREG(st->st_mode) && st->st_nlink == 1))
        return OUTPUT_READY;
    // As the shell's > would refuse it.
    if (*exists && faccessat(out.dir_fd, out.name, W_OK, AT_EACCESS) != 0)
        return OUTPUT_UNWRITABLE;
    // A new name the directory cannot hold would be found out only at the
    // rename, after the work.
    long name_max = *exists ? -1 : fpathconf(out.dir_fd, _PC_NAME_MAX);
    if (name_max > 0 && strlen(out.name) > static_cast<size_t>(name_max))
        return OUTPUT_UNWRITABLE;
    if (append_only_dir()) {
        if (!*exists)
            *mode = MODE_CREATE_LATE;
        return OUTPUT_READY;
    }
    if (*exists && rename_refused(*st))
        return OUTPUT_READY;
    // A file that only this name reaches is replaced whole, by rename, so
    // that it is never seen half written and survives a failed run.
    *mode = MODE_REPLACE;
    return OUTPUT_READY;
}

// The descriptor that the path names, if it may be written and is not the
// input.
OutputCheck use_descriptor(int descriptor, int input_fd)
{
    struct stat st, input;
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(descriptor, &st) != 0)
        return OUTPUT_UNWRITABLE;
    if (fstat(input_fd, &input) == 0 && same_file(st, input))
        return OUTPUT_IS_INPUT;
    out.mode = MODE_DESCRIPTOR;
    out.fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    return out.fd >= 0 ? OUTPUT_READY : OUTPUT_UNWRITABLE;
}

// The file written through, as a program writing there would: opened now,
// emptied only when the PDF is ready.
OutputCheck write_through(const char *path)
{
    // Only a new file made late needs the directory.
    close_output_dir();
    out.mode = MODE_THROUGH;
    do
        out.fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    while (try_again(out.fd));
    return out.fd >= 0 ? OUTPUT_READY : OUTPUT_UNWRITABLE;
}

// The temporary file that is to replace the output, with the old file's
// owner and group; where a directory takes no new file, or the user may not
// give the file away, the file is written through instead.
OutputCheck make_replacement(const char *path, const struct stat &st, bool exists)
{
    int fd = make_temp();
    if (fd < 0) {
        // A writable file in a directory that takes no new file; any other
        // reason (a full disk, too many files open) is a fault to report.
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS) && !interrupted_signal)
            return write_through(path);
        return OUTPUT_UNWRITABLE;
    }
    out.fd = fd;
    if (exists) {
        out.file_mode = st.st_mode & 07777;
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
        out.file_mode = 0666 & ~mask;
    }
    out.mode = MODE_REPLACE;
    return OUTPUT_READY;
}

bool regular_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

OutputCheck platform_prepare_output(const char *path, int input_fd)
{
    out.mode = MODE_NONE;
    out.fd = out.dir_fd = -1;
    out.temp_exists = out.temp_left = false;
    out.temp[0] = '\0';
    on_clean_up(platform_abandon_output);

    Mode mode = MODE_NONE;
    int descriptor = -1;
    struct stat st;
    bool exists = false;
    OutputCheck check = choose_mode(path, input_fd, &mode, &descriptor, &st, &exists);
    if (check == OUTPUT_READY) {
        switch (mode) {
        case MODE_DESCRIPTOR:
            check = use_descriptor(descriptor, input_fd);
            break;
        case MODE_THROUGH:
            check = write_through(path);
            break;
        case MODE_REPLACE:
            check = make_replacement(path, st, exists);
            break;
        case MODE_CREATE_LATE:
            out.mode = MODE_CREATE_LATE;
            break;
        case MODE_NONE:
            check = OUTPUT_UNWRITABLE;
            break;
        }
    }
    if (check != OUTPUT_READY)
        platform_abandon_output();
    return check;
}

bool platform_write_output(int from, char *buffer, size_t size)
{
    // The PDF as it was checked: the descriptor it was read by, from its
    // start, never its name again, which may lead elsewhere by now.
    bool ok = from >= 0 && lseek(from, 0, SEEK_SET) == 0;
    if (ok && out.mode == MODE_CREATE_LATE) {
        // Made only now, so that a failed run leaves no file behind in a
        // directory that would keep it.
        do
            out.fd = openat(out.dir_fd, out.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                            0666);
        while (try_again(out.fd));
        close_output_dir();
    }
    ok = ok && out.fd >= 0;
    if (ok && out.mode == MODE_THROUGH && regular_file(out.fd))
        ok = ftruncate(out.fd, 0) == 0;
    while (ok && !interrupted_signal) {
        long got = platform_read(from, buffer, size);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = write_all(out.fd, buffer, static_cast<size_t>(got));
    }
    if (out.mode != MODE_REPLACE) {
        if (out.fd >= 0 && close(out.fd) != 0)
            ok = false;
        out.fd = -1;
    }
    ok = ok && !interrupted_signal;
    if (!ok)
        platform_abandon_output();
    return ok;
}

bool platform_commit_output()
{
    if (out.mode != MODE_REPLACE)
        return !interrupted_signal;
    bool ok = out.fd >= 0 && fchmod(out.fd, out.file_mode) == 0 && fsync(out.fd) == 0;
    if (out.fd >= 0 && close(out.fd) != 0)
        ok = false;
    out.fd = -1;

    // The decision and the rename are made with the interrupting signals
    // held: an interruption either comes first and the output stays as it
    // was, or comes after the PDF is in place.
    sigset_t blocked = interrupting_set(), old_mask;
    if (sigprocmask(SIG_BLOCK, &blocked, &old_mask) != 0) {
        ok = false;
    } else {
        ok = ok && !interrupted_signal && renameat(out.dir_fd, out.temp_name, out.dir_fd, out.name) == 0;
        if (ok)
            out.temp_exists = false;
        // Nothing of the run is left to interrupt after this: a mask that
        // cannot be restored only holds the signals until the exit.
        (void)sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
    platform_abandon_output();
    return ok;
}

void platform_abandon_output()
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    if (out.temp_exists && unlinkat(out.dir_fd, out.temp_name, 0) != 0 && errno != ENOENT)
        out.temp_left = true;
    out.temp_exists = false;
    close_output_dir();
    out.mode = MODE_NONE;
}

const char *platform_output_leftover()
{
    return out.temp_left ? out.temp : nullptr;
}
