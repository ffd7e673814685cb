// The platform layer on POSIX systems.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

volatile sig_atomic_t interrupted_signal = 0;

const int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interrupting_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : interrupting_signals)
        sigaddset(&set, sig);
    return set;
}

// The run's private directory and the temporary file in it, in static
// storage so that the path stays valid for the whole run. A directory that
// stat() accepts is shorter than PATH_MAX, so both always fit.
char dir_path[PATH_MAX + 32];
char temp_path[PATH_MAX + 64];
const char *private_dir = nullptr;  // dir_path, while the directory exists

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

void on_interrupt(int sig)
{
    interrupted_signal = sig;
}

// Only there to end sigsuspend when a child ends.
void on_child(int)
{
}

bool set_handler(int sig, void (*handler)(int), int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    if (sigemptyset(&action.sa_mask) != 0)
        return false;
    return sigaction(sig, &action, nullptr) == 0;
}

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

// The first of TMPDIR, TEMP and TMP that names a directory. A value with a
// backslash is passed over: backslashes in the temporary path stand for
// separators when the file is removed.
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

// Removes a name and, for a directory, all below it, never following a link.
// A directory the converter left without write or search permission for
// its owner is the run's own and gets them back first.
bool remove_tree_at(int parent, const char *name)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if ((st.st_mode & S_IRWXU) != S_IRWXU &&
        fchmodat(parent, name, (st.st_mode | S_IRWXU) & 07777, 0) != 0)
        return false;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!empty_dir(fd))
        return false;
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Finds a program along the absolute entries of PATH, never in the working
// directory, so that a program planted there is not run.
char *find_program(const char *name)
{
    const char *path = getenv("PATH");
    if (!path)
        path = "/usr/bin:/bin";
    while (*path) {
        const char *end = strchr(path, ':');
        size_t length = end ? static_cast<size_t>(end - path) : strlen(path);
        if (length > 0 && path[0] == '/') {
            char *dir = strndup(path, length);
            if (!dir)
                return nullptr;
            char *candidate = join(dir, name);
            free(dir);
            if (!candidate)
                return nullptr;
            struct stat st;
            if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0)
                return candidate;
            free(candidate);
        }
        path += length;
        if (*path == ':')
            path++;
    }
    return nullptr;
}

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

// The command interpreter's del: removes the one file named in DOS form.
int delete_file(const char *dos_path)
{
    char *path = strdup(dos_path);
    if (!path)
        return 1;
    for (char *p = path; *p; p++)
        if (*p == '\\')
            *p = '/';
    int status = unlink(path) == 0 || errno == ENOENT ? 0 : 1;
    free(path);
    return status;
}

// Ends the group of a child that has not been reaped yet (so that its
// process group id cannot have been reused) and reaps the child.
void end_group_and_reap(pid_t pid)
{
    kill(-pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool write_all(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (put < 0 && errno == EINTR && !interrupted_signal)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// Passes on what the child wrote and lets the watcher see it: one read, so
// that a child that writes without end cannot keep the run from seeing an
// interruption, or all there is, once the child has ended. False once the
// pipe is at its end, or nothing more can come from it.
bool pass_on(int fd, bool all, OutputWatcher watcher, void *context)
{
    static char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0)
            return errno == EAGAIN || errno == EINTR;
        if (got == 0)
            return false;
        // Standard error may be closed or a full disk: the child's output
        // is still read, so that the child never blocks on it.
        write_all(STDERR_FILENO, buffer, static_cast<size_t>(got));
        if (watcher)
            watcher(context, buffer, static_cast<size_t>(got));
        if (!all)
            return true;
    }
}

pid_t spawn(const char *program, const char *const argv[], int output, const sigset_t *mask)
{
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGPIPE);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    pid_t pid = -1;
    // Standard input is /dev/null: a figure that drops Ghostscript to its
    // prompt must not read what the user's script feeds this program. With
    // output going to the pipe too, the child's group, in the background
    // of a terminal, has no reason to touch the terminal at all.
    bool actions_ok =
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO) == 0 &&
        (!private_dir || posix_spawn_file_actions_addchdir_np(&actions, private_dir) == 0);
    posix_spawnattr_t attr;
    if (actions_ok && posix_spawnattr_init(&attr) == 0) {
        // A process group of its own, so that an interruption can end the
        // converter together with the Ghostscript it runs.
        short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (posix_spawnattr_setflags(&attr, flags) != 0 || posix_spawnattr_setpgroup(&attr, 0) != 0 ||
            posix_spawnattr_setsigmask(&attr, mask) != 0 ||
            posix_spawnattr_setsigdefault(&attr, &defaults) != 0 ||
            posix_spawn(&pid, program, &actions, &attr, const_cast<char *const *>(argv), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child, passing on its output as it comes. Returns its exit
// status, 128 plus the signal that killed or stopped it, or -1.
int wait_for(pid_t pid, int output, const sigset_t *wait_mask, OutputWatcher watcher, void *context)
{
    int result = -1;
    for (;;) {
        if (interrupted_signal) {
            end_group_and_reap(pid);
            break;
        }
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR) {
            end_group_and_reap(pid);
            break;
        }
        if (info.si_pid == pid) {
            if (info.si_code == CLD_EXITED)
                result = info.si_status;
            else
                result = 128 + info.si_status;
            // Whatever the child left running in its group goes with it;
            // a stopped child is ended, so that the run never waits on it.
            end_group_and_reap(pid);
            break;
        }
        if (output >= 0) {
            struct pollfd watched = {output, POLLIN, 0};
            int ready = ppoll(&watched, 1, nullptr, wait_mask);
            if ((ready > 0 && !pass_on(output, false, watcher, context)) || (ready < 0 && errno != EINTR)) {
                close(output);
                output = -1;
            }
        } else {
            sigsuspend(wait_mask);
        }
    }
    // What the group wrote before it ended.
    if (output >= 0) {
        pass_on(output, true, watcher, context);
        close(output);
    }
    return result;
}

int run_program(const char *const argv[], OutputWatcher watcher, void *context)
{
    char *program = find_program(argv[0]);
    if (!program)
        return -1;
    // The program runs in the private directory and keeps its scratch files
    // there, by a relative name: what it does with their names then
    // depends on no byte of the user's temporary directory.
    if (private_dir && (setenv("TMPDIR", ".", 1) != 0 || setenv("TEMP", ".", 1) != 0 ||
                        setenv("TMP", ".", 1) != 0)) {
        free(program);
        return -1;
    }

    // Without a handler, a child's end or stop would not wake the wait.
    if (!set_handler(SIGCHLD, on_child, SA_RESTART)) {
        free(program);
        return -1;
    }
    // Held back until the wait, so that none slips in between the test of
    // the flags and the wait.
    sigset_t blocked = interrupting_set(), old_mask;
    sigaddset(&blocked, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked, &old_mask) != 0) {
        free(program);
        return -1;
    }

    int result = -1;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
        pid_t pid = -1;
        if (fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK) == 0)
            pid = spawn(program, argv, pipe_fds[1], &old_mask);
        close(pipe_fds[1]);
        if (pid > 0) {
            sigset_t wait_mask = old_mask;
            for (int sig : interrupting_signals)
                sigdelset(&wait_mask, sig);
            sigdelset(&wait_mask, SIGCHLD);
            if (watcher)
                watcher(context, nullptr, 0);
            result = wait_for(pid, pipe_fds[0], &wait_mask, watcher, context);
        } else {
            close(pipe_fds[0]);
        }
    }
    free(program);
    if (sigprocmask(SIG_SETMASK, &old_mask, nullptr) != 0 && result == 0)
        result = -1;
    return result;
}

} // namespace

void platform_start()
{
    for (int sig : interrupting_signals) {
        // A signal ignored on entry, as for a job started with nohup, stays so.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        set_handler(sig, on_interrupt, 0);
    }
    // Past a file-size limit, or into a pipe whose reader has gone, a write
    // is to fail, not to kill the program: the run then cleans up.
    set_handler(SIGXFSZ, SIG_IGN, 0);
    set_handler(SIGPIPE, SIG_IGN, 0);
}

int platform_interrupted()
{
    return interrupted_signal;
}

void platform_die_interrupted(int sig)
{
    platform_abandon_output();
    platform_remove_private_dir();
    static const char message[] = "interrupted\n";
    ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

int platform_open_input(const char *path)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR && !interrupted_signal);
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
    for (;;) {
        ssize_t got = read(fd, buffer, n);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR || interrupted_signal)
            return -1;
    }
}

bool platform_seek(int fd, uint64_t offset)
{
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool platform_close(int fd)
{
    return close(fd) == 0;
}

Spool platform_spool(int *fd, uint64_t *size)
{
    char *path = join(private_dir, "input");
    if (!path)
        return SPOOL_WRITE_ERROR;
    int spool = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
        size_t done = 0;
        while (done < static_cast<size_t>(got)) {
            ssize_t put = write(spool, buffer + done, static_cast<size_t>(got) - done);
            if (put < 0 && errno == EINTR && !interrupted_signal)
                continue;
            if (put <= 0) {
                close(spool);
                return SPOOL_WRITE_ERROR;
            }
            done += static_cast<size_t>(put);
        }
        total += static_cast<uint64_t>(got);
    }
    close(*fd);
    *fd = spool;
    *size = total;
    return lseek(spool, 0, SEEK_SET) == 0 ? SPOOL_OK : SPOOL_READ_ERROR;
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
    snprintf(temp_path, sizeof temp_path, "%s/picture.ps", dir_path);
    if (!mkdtemp(dir_path))
        return nullptr;
    memcpy(temp_path, dir_path, strlen(dir_path));
    private_dir = dir_path;
    int fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    bool ok = remove_tree_at(AT_FDCWD, private_dir);
    if (ok)
        private_dir = nullptr;
    return ok;
}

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

int platform_system(const char *const argv[], OutputWatcher watcher, void *context)
{
    if (strcmp(argv[0], "del") == 0)
        return argv[1] ? delete_file(argv[1]) : 1;
    return run_program(argv, watcher, context);
}

void *platform_load_library(const char *name)
{
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void *platform_library_function(void *library, const char *name)
{
    return dlsym(library, name);
}
