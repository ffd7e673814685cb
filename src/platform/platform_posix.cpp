// The platform layer on POSIX systems.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

volatile sig_atomic_t interrupted_signal = 0;

const int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The run's private directory and the temporary file in it, in static
// storage so that the path stays valid for the whole run. A directory that
// stat() accepts is shorter than PATH_MAX, so both always fit.
char dir_path[PATH_MAX + 32];
char temp_path[PATH_MAX + 64];
const char *private_dir = nullptr;  // dir_path, while the directory exists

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
bool remove_tree_at(int parent, const char *name)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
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

void kill_and_reap(pid_t pid, int *status)
{
    kill(-pid, SIGKILL);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

int run_program(const char *const argv[])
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

    // Without a handler, a child's end would not wake sigsuspend.
    if (!set_handler(SIGCHLD, on_child, SA_RESTART | SA_NOCLDSTOP)) {
        free(program);
        return -1;
    }
    // Held back until sigsuspend, so that none slips in between the test
    // of the flags and the wait.
    sigset_t blocked, old_mask, defaults;
    sigemptyset(&blocked);
    for (int sig : interrupting_signals)
        sigaddset(&blocked, sig);
    sigaddset(&blocked, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked, &old_mask) != 0) {
        free(program);
        return -1;
    }
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int result = -1;
    pid_t pid = -1;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        free(program);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        return -1;
    }
    bool actions_ok = !private_dir || posix_spawn_file_actions_addchdir_np(&actions, private_dir) == 0;
    if (actions_ok && posix_spawnattr_init(&attr) == 0) {
        // A process group of its own, so that an interruption can end the
        // converter together with the Ghostscript it runs.
        short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (posix_spawnattr_setflags(&attr, flags) == 0 && posix_spawnattr_setpgroup(&attr, 0) == 0 &&
            posix_spawnattr_setsigmask(&attr, &old_mask) == 0 &&
            posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
            posix_spawn(&pid, program, &actions, &attr, const_cast<char *const *>(argv), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
    free(program);

    if (pid > 0) {
        sigset_t wait_mask = old_mask;
        for (int sig : interrupting_signals)
            sigdelset(&wait_mask, sig);
        sigdelset(&wait_mask, SIGCHLD);
        int status = 0;
        bool lost = false;
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (done < 0 && errno != EINTR) {
                kill_and_reap(pid, &status);
                lost = true;
                break;
            }
            if (interrupted_signal) {
                kill_and_reap(pid, &status);
                break;
            }
            sigsuspend(&wait_mask);
        }
        if (lost)
            result = -1;
        else if (WIFEXITED(status))
            result = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result = 128 + WTERMSIG(status);
        else
            result = -1;
    }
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
    // Past a file-size limit, a write is to fail, not to kill the program.
    set_handler(SIGXFSZ, SIG_IGN, 0);
}

int platform_interrupted()
{
    return interrupted_signal;
}

void platform_die_interrupted(int sig)
{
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

bool platform_exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

bool platform_remove(const char *path)
{
    return unlink(path) == 0 || errno == ENOENT;
}

bool platform_copy_file(const char *from, const char *to, char *buffer, size_t size)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out;
    do
        out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (out < 0 && errno == EINTR && !interrupted_signal);
    bool ok = out >= 0;
    while (ok) {
        long got = platform_read(in, buffer, size);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        size_t done = 0;
        while (ok && done < static_cast<size_t>(got)) {
            ssize_t put = write(out, buffer + done, static_cast<size_t>(got) - done);
            if (put < 0 && errno == EINTR && !interrupted_signal)
                continue;
            ok = put > 0;
            if (ok)
                done += static_cast<size_t>(put);
        }
    }
    if (out >= 0 && close(out) != 0)
        ok = false;
    close(in);
    return ok;
}

int platform_system(const char *const argv[])
{
    if (strcmp(argv[0], "del") == 0)
        return argv[1] ? delete_file(argv[1]) : 1;
    return run_program(argv);
}
