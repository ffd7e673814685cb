// The run's private directory, the temporary file in it, and their removal.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char INPUT_FILE[] = "picture.ps";

// The run's private directory and the temporary file in it, in static
// storage so that the path stays valid for the whole run. A directory that
// stat() accepts is shorter than PATH_MAX, so both always fit.
char dir_path[PATH_MAX + 32];
char temp_path[PATH_MAX + 64];
const char *private_dir = nullptr;  // dir_path, while the directory exists
bool private_dir_left = false;      // it could not be removed
// The directory itself, opened once it is made: whatever the converter
// does to the path (a directory renamed away, a link put in its place),
// what the run takes from it comes from this directory.
int private_dir_fd = -1;

// The first of TMPDIR, TEMP and TMP that names a directory. A value with a
// backslash is passed over, so that the temporary path reads the same in
// the DOS form that a DOS build removes it by.
const char *temp_base()
{
    static const char *const names[] = {"TMPDIR", "TEMP", "TMP"};
    for (const char *name : names) {
        const char *value = getenv(name);
        struct stat st;
        if (value && *value && !strchr(value, '\\') && stat(value, &st) == 0 && S_ISDIR(st.st_mode))
            return value;
    }
    return "/tmp";
}

bool remove_tree_at(int parent, const char *name);

// Empties the directory open as fd; closes fd.
bool empty_dir(int fd)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0)
                ok = false;
            break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (!remove_tree_at(dirfd(dir), entry->d_name))
            ok = false;
    }
    if (closedir(dir) != 0)
        ok = false;
    return ok;
}

// Gives a directory whose owner lacks read, write or search permission
// (the converter may leave one so) those permissions back, through a
// descriptor, never by a name that might meanwhile be a link: the mode of
// the link's target, a file of the user's, must not change. Returns the
// directory open for reading, or -1.
int open_to_empty(int parent, const char *name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do
        fd = openat(parent, name, flags);
    while (try_again(fd));
    if (fd < 0 && errno == EACCES) {
        // Not readable, so not open: glibc changes the mode of what the
        // name holds through an O_PATH descriptor and refuses a link.
        struct stat st;
        if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (fchmodat(parent, name, (st.st_mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        do
            fd = openat(parent, name, flags);
        while (try_again(fd));
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || ((st.st_mode & S_IRWXU) != S_IRWXU && fchmod(fd, (st.st_mode | S_IRWXU) & 07777) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes a name and, for a directory, all below it, never following a
// link. A directory the converter left without permissions for its owner
// is the run's own and gets them back first. A name that changes kind
// meanwhile (a directory swapped for a link) is tried again.
bool remove_tree_at(int parent, const char *name)
{
    for (int tries = 0; tries < 3; tries++) {
        if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
            return true;
        if (errno != EISDIR && errno != EPERM)
            return false;
        int fd = open_to_empty(parent, name);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR || errno == EOPNOTSUPP || errno == ENOENT)
                continue;
            return false;
        }
        if (!empty_dir(fd))
            return false;
        if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        if (errno != ENOTDIR)
            return false;
    }
    return false;
}

// Empties the private directory through the descriptor held since it was
// made, and removes its name only while the name still leads to it: a
// directory put at its path in its place (without Landlock the converter
// could move one of the user's there) is not the run's to empty.
bool remove_held_dir()
{
    struct stat held, named;
    if (fstat(private_dir_fd, &held) != 0)
        return false;
    if ((held.st_mode & S_IRWXU) != S_IRWXU && fchmod(private_dir_fd, (held.st_mode | S_IRWXU) & 07777) != 0)
        return false;
    int fd = fcntl(private_dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The copy shares the held descriptor's offset in the directory.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return false;
    }
    if (!empty_dir(fd))
        return false;
    if (fstatat(AT_FDCWD, private_dir, &named, AT_SYMLINK_NOFOLLOW) != 0)
        // Gone from its path: removed (no name left) or moved elsewhere.
        return errno == ENOENT && fstat(private_dir_fd, &held) == 0 && held.st_nlink == 0;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return false;
    return unlinkat(AT_FDCWD, private_dir, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

void remove_private_dir()
{
    platform_remove_private_dir();
}

} // namespace

char *join(const char *dir, const char *name)
{
    size_t dir_length = strlen(dir);
    size_t name_length = strlen(name);
    bool slash = dir_length > 0 && dir[dir_length - 1] == '/';
    char *path = static_cast<char *>(malloc(dir_length + name_length + 2));
    if (!path)
        return nullptr;
    memcpy(path, dir, dir_length);
    size_t at = dir_length;
    if (!slash)
        path[at++] = '/';
    memcpy(path + at, name, name_length + 1);
    return path;
}

char *next_absolute_entry(const char **list)
{
    while (*list && **list) {
        const char *entry = *list;
        size_t length = strcspn(entry, ":");
        *list = entry[length] == ':' ? entry + length + 1 : entry + length;
        if (length > 0 && entry[0] == '/')
            return strndup(entry, length);
    }
    *list = nullptr;
    return nullptr;
}

const char *private_dir_path()
{
    return private_dir;
}

FILE *platform_create_temp(char **path)
{
    const char *base = temp_base();
    size_t length = strlen(base);
    const char *separator = length > 0 && base[length - 1] == '/' ? "" : "/";
    *path = temp_path;
    int n = snprintf(dir_path, sizeof dir_path, "%s%sbboxpdf.XXXXXX", base, separator);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir_path)
        return nullptr;
    // Until the directory is made, the path shows the name's pattern.
    snprintf(temp_path, sizeof temp_path, "%s/%s", dir_path, INPUT_FILE);
    // Every file of the run in it must have a path the system takes: found
    // out only once the converter had run, it would pass for its failure.
    if (static_cast<size_t>(n) + 1 + PRIVATE_NAME_MAX >= PATH_MAX)
        return nullptr;
    if (!mkdtemp(dir_path))
        return nullptr;
    memcpy(temp_path, dir_path, strlen(dir_path));
    private_dir = dir_path;
    private_dir_left = false;
    on_clean_up(remove_private_dir);
    private_dir_fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (private_dir_fd < 0)
        return nullptr;
    int fd = openat(private_dir_fd, INPUT_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream) {
        close(fd);
        return nullptr;
    }
    static char buffer[65536];
    setvbuf(stream, buffer, _IOFBF, sizeof buffer);
    return stream;
}

bool platform_remove_private_dir()
{
    if (!private_dir)
        return true;
    bool ok = private_dir_fd >= 0 ? remove_held_dir() : remove_tree_at(AT_FDCWD, private_dir);
    if (ok) {
        private_dir = nullptr;
        if (private_dir_fd >= 0)
            close(private_dir_fd);
        private_dir_fd = -1;
    }
    private_dir_left = !ok;
    return ok;
}

const char *platform_private_dir_leftover()
{
    return private_dir_left ? dir_path : nullptr;
}

bool platform_remove_file(const char *path)
{
    return unlink(path) == 0 || errno == ENOENT;
}


namespace {

// Whether the file open as fd is held so that no one may change it while
// fd is open: a process of the converter's that outlived it (or one it
// handed a descriptor) could otherwise write another PDF into it between
// the check and the copy. A read lease is refused while any process has
// the file open for writing, and while it is held, an open for writing
// waits until fd is closed (at most the kernel's lease-break-time). Its
// notice of such an open comes as SIGURG, ignored. Where leases are not
// offered (a file system without them, leases turned off), the file is
// taken without: true.
bool hold_unwritten(int fd)
{
    if (fcntl(fd, F_SETSIG, SIGURG) != 0)
        return true;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return true;
    return errno != EAGAIN && errno != EBUSY;
}

} // namespace

int platform_open_private_file(const char *name)
{
    if (private_dir_fd < 0)
        return -1;
    // Looked at first, so that a device found there is not even opened;
    // then opened without blocking (a FIFO would wait for ever for a
    // writer) and looked at again, since the name may have changed in
    // between.
    struct stat st;
    if (fstatat(private_dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return -1;
    int fd;
    do
        fd = openat(private_dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (try_again(fd));
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !hold_unwritten(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}
