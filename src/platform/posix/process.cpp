// Child processes: the converter, run in a session and process group of
// its own whose output is passed on, and that follows the run's signals.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The converter's process group while its leader has not been reaped (so
// that the id cannot belong to another group yet), else 0.
pid_t running_group = 0;

namespace {

// Only there to end sigsuspend when a child ends.
void on_child(int)
{
}

// Finds a program along the absolute entries of PATH, never in the working
// directory, so that a program planted there is not run.
char *find_program(const char *name)
{
    const char *path = getenv("PATH");
    if (!path)
        path = "/usr/bin:/bin";
    while (char *dir = next_absolute_entry(&path)) {
        char *candidate = join(dir, name);
        free(dir);
        if (!candidate)
            return nullptr;
        struct stat st;
        if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0)
            return candidate;
        free(candidate);
    }
    return nullptr;
}

// Ghostscript grows and shrinks its heap hundreds of times in a run, each
// time by a system call; a high trim threshold and a padding keep the heap
// it has (about 5 % of a run on a small figure, see docs/performance.md).
const char MALLOC_TUNABLES[] = "glibc.malloc.trim_threshold=536870912:glibc.malloc.top_pad=16777216";

// Whether the tunables list sets the tunable named by the first length
// bytes of name.
bool sets_tunable(const char *list, const char *name, size_t length)
{
    while (list && *list) {
        if (strncmp(list, name, length) == 0 && list[length] == '=')
            return true;
        list = strchr(list, ':');
        if (list)
            list++;
    }
    return false;
}

// GLIBC_TUNABLES for the converter: ours, but for those the user's own
// GLIBC_TUNABLES sets, followed by the user's, which so wins everywhere. As
// an environment entry, in memory the caller frees; null when out of memory.
char *converter_tunables()
{
    static const char key[] = "GLIBC_TUNABLES=";
    const char *theirs = getenv("GLIBC_TUNABLES");
    size_t their_length = theirs ? strlen(theirs) : 0;
    char *entry = static_cast<char *>(malloc(sizeof key + sizeof MALLOC_TUNABLES + 1 + their_length));
    if (!entry)
        return nullptr;
    memcpy(entry, key, sizeof key - 1);
    char *merged = entry + sizeof key - 1;
    char *p = merged;
    for (const char *ours = MALLOC_TUNABLES; *ours;) {
        size_t length = strcspn(ours, ":");
        size_t name_length = strcspn(ours, "=");
        if (!sets_tunable(theirs, ours, name_length)) {
            if (p != merged)
                *p++ = ':';
            memcpy(p, ours, length);
            p += length;
        }
        ours += ours[length] ? length + 1 : length;
    }
    if (their_length > 0) {
        if (p != merged)
            *p++ = ':';
        memcpy(p, theirs, their_length);
        p += their_length;
    }
    *p = '\0';
    return entry;
}

// What of our environment the converter gets: what pstoedit 3.78, the
// shell it starts Ghostscript with, Ghostscript 10 and the libraries they
// load read (their getenv calls, traced), and nothing else, so that a
// figure past SAFER finds no password or token of the caller's there, nor
// a socket's address (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// SSH_AUTH_SOCK). Where to find programs, libraries, fonts and resources;
// the language, time zone and paper; SOURCE_DATE_EPOCH, for the PDF's
// dates; JPEGMEM, libjpeg's memory bound; GS, the interpreter pstoedit
// runs. GS_DEVICE is left out (the device is ours, given on the command
// line) and so is GS_OPTIONS (below).
const char *const PASSED[] = {"PATH", "HOME", "LANG", "LOCPATH", "TZ", "TZDIR", "LD_LIBRARY_PATH", "GS",
                              "GS_LIB", "GS_FONTPATH", "CIDFSUBSTPATH", "CIDFSUBSTFONT", "CIDFSUBSTFONTID",
                              "SOURCE_DATE_EPOCH", "PAPERSIZE", "PAPERCONF", "JPEGMEM", "TMPDIR", "TEMP",
                              "TMP"};
// Whole families: the locale's categories, fontconfig's settings.
const char *const PASSED_PREFIXES[] = {"LC_", "FONTCONFIG_", "FC_"};

// The environment's entries that program_environment makes: the
// tunables and the two rewritten lists.
constexpr size_t OWNED_ENTRIES = 3;

// Whether an environment entry sets the variable named.
bool sets(const char *entry, const char *name)
{
    size_t length = strlen(name);
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// Whether an earlier entry of the environment, before the one at index,
// sets the same variable: getenv, and so the confinement made here,
// takes the first of two, and the converter's shell the last.
bool set_before(char *const *env, size_t index)
{
    const char *entry = env[index];
    size_t length = strcspn(entry, "=");
    for (size_t i = 0; i < index; i++)
        if (strncmp(env[i], entry, length) == 0 && env[i][length] == '=')
            return true;
    return false;
}

// Whether the entry is one the converter gets as it is.
bool passed(const char *entry)
{
    for (const char *name : PASSED)
        if (sets(entry, name))
            return true;
    const char *equals = strchr(entry, '=');
    if (!equals)
        return false;
    size_t length = static_cast<size_t>(equals - entry);
    for (const char *prefix : PASSED_PREFIXES) {
        size_t prefix_length = strlen(prefix);
        if (length > prefix_length && strncmp(entry, prefix, prefix_length) == 0)
            return true;
    }
    // The base directories fontconfig reads: XDG_*_HOME, XDG_*_DIRS.
    static const char xdg[] = "XDG_", home[] = "_HOME", dirs[] = "_DIRS";
    if (length <= sizeof xdg - 1 + sizeof home - 1 || strncmp(entry, xdg, sizeof xdg - 1) != 0)
        return false;
    return memcmp(equals - (sizeof home - 1), home, sizeof home - 1) == 0 ||
           memcmp(equals - (sizeof dirs - 1), dirs, sizeof dirs - 1) == 0;
}

// The program's environment: the entries of ours that it needs (PASSED),
// never GS_OPTIONS, which Ghostscript would read before our options, so
// that it could turn SAFER off or drop pages or what is drawn; with the
// converter's GLIBC_TUNABLES; and, once the private directory exists,
// with TMPDIR, TEMP and TMP ".", so that the program keeps its scratch
// files there by a relative name, and what it does with their names
// depends on no byte of the user's temporary directory. A variable set
// twice passes once, as getenv finds it. GS_LIB and GS_FONTPATH have
// their relative entries made absolute against our working directory,
// which is where the user meant them (the program runs in the private
// directory). Our own environment is left as it is. The array is the
// caller's to free with free_environment; null when out of memory.
char **program_environment()
{
    static char dot_dirs[][9] = {"TMPDIR=.", "TEMP=.", "TMP=."};
    static const char *const lists[] = {"GS_LIB", "GS_FONTPATH"};
    bool in_private_dir = private_dir_path() != nullptr;
    size_t count = 0;
    while (environ[count])
        count++;
    // After the terminating null, the entries of its own, to be freed.
    size_t size = count + sizeof dot_dirs / sizeof dot_dirs[0] + 2 + OWNED_ENTRIES;
    char **env = static_cast<char **>(malloc(size * sizeof *env));
    char *tunables = env ? converter_tunables() : nullptr;
    if (!tunables) {
        free(env);
        return nullptr;
    }
    char *owned[OWNED_ENTRIES] = {tunables, nullptr, nullptr};
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        char *entry = environ[i];
        if (!passed(entry) || set_before(environ, i) ||
            (in_private_dir && (sets(entry, "TMPDIR") || sets(entry, "TEMP") || sets(entry, "TMP"))))
            continue;
        for (size_t j = 0; j < sizeof lists / sizeof lists[0]; j++) {
            if (!sets(entry, lists[j]) || owned[1 + j])
                continue;
            size_t name_length = strlen(lists[j]) + 1;
            char *absolute = absolute_list(entry + name_length);
            char *rewritten = absolute ? static_cast<char *>(malloc(name_length + strlen(absolute) + 1)) : nullptr;
            if (!rewritten) {
                free(absolute);
                for (char *mine : owned)
                    free(mine);
                free(env);
                return nullptr;
            }
            memcpy(rewritten, entry, name_length);
            strcpy(rewritten + name_length, absolute);
            free(absolute);
            owned[1 + j] = rewritten;
            entry = rewritten;
        }
        env[n++] = entry;
    }
    if (in_private_dir)
        for (char *dot_dir : dot_dirs)
            env[n++] = dot_dir;
    env[n++] = tunables;
    env[n] = nullptr;
    memcpy(env + n + 1, owned, sizeof owned);
    return env;
}

// Frees the array and the entries of its own kept after its end.
void free_environment(char **env)
{
    size_t n = 0;
    while (env[n])
        n++;
    for (size_t i = 0; i < OWNED_ENTRIES; i++)
        free(env[n + 1 + i]);
    free(env);
}

// Whether the converter runs in a PID namespace of its own; when it does
// not, the clock tick at which it started, from /proc (0: unknown).
bool converter_own_pids = false;
unsigned long long converter_start_tick = 0;

// Field 4 (the parent) and 22 (the start, in clock ticks since boot) of
// /proc/PID/stat; false when it cannot be read.
bool read_stat(const char *pid, long *parent, unsigned long long *start)
{
    char path[64] = "/proc/";
    size_t n = strlen(path);
    for (const char *p = pid; *p && n < sizeof path - 6; p++)
        path[n++] = *p;
    memcpy(path + n, "/stat", 6);
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t got;
    do
        got = read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    // The name, in parentheses, may hold anything: what follows its last
    // ')' is "S ppid ..." with the start 19 fields after the parent.
    char *p = strrchr(text, ')');
    if (!p)
        return false;
    int field = 2;
    for (; *p && field < 22; p++)
        if (*p == ' ') {
            field++;
            if (field == 4)
                *parent = strtol(p + 1, nullptr, 10);
            if (field == 22)
                *start = strtoull(p + 1, nullptr, 10);
        }
    return field == 22;
}

// Without a PID namespace, what the converter left running anywhere became
// this process's child as its parent ended (bboxpdf is a subreaper): each
// child that started with the converter or later is killed and reaped,
// until none is left; one killed leaves its own children to us before it
// can be reaped. Children older than the converter are none of its (the
// test suite's helpers). Nothing to do, in one call, when this process
// has no child at all, as when the converter left nothing behind.
void end_descendants()
{
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
        return;
    for (bool found = true; found;) {
        found = false;
        DIR *proc = opendir("/proc");
        if (!proc)
            return;
        while (struct dirent *entry = readdir(proc)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
                continue;
            long parent = 0;
            unsigned long long start = 0;
            if (!read_stat(entry->d_name, &parent, &start) || parent != getpid() ||
                start < converter_start_tick || converter_start_tick == 0)
                continue;
            pid_t pid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
            (void)kill(pid, SIGKILL);
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            found = true;
        }
        closedir(proc);
    }
}

// Ends the converter: in its own PID namespace, its first process's end
// ends every other; else its group, then whatever else it left. The first
// process has not been reaped yet, so that neither its id nor its group's
// can have been reused.
void end_group_and_reap(pid_t pid)
{
    kill(pid, SIGKILL);
    kill(-pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    running_group = 0;
    if (!converter_own_pids)
        end_descendants();
}

// What became of the child's output at a read.
enum Flow { FLOW_MORE, FLOW_END, FLOW_LOST };

// Passes on what the child wrote and lets the watcher see it: one read, so
// that a child that writes without end cannot keep the run from seeing an
// interruption, or all there is, once the child has ended (until an
// interruption). FLOW_END once the pipe is at its end; FLOW_LOST once a
// read fails, since whatever the child says after that, the report of a
// failure among it, cannot be seen.
Flow pass_on(int fd, bool all, const sigset_t *wait_mask, OutputWatcher watcher, void *context)
{
    static char buffer[PIPE_BUF];
    while (!interrupted_signal) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN ? FLOW_MORE : FLOW_LOST;
        if (got == 0)
            return FLOW_END;
        // Standard error may be closed or a full disk: the child's output
        // is still read, so that the child never blocks on it, and the
        // watcher sees all of it.
        pass_to_stderr(buffer, static_cast<size_t>(got), wait_mask, running_group);
        if (watcher)
            watcher(context, buffer, static_cast<size_t>(got));
        if (!all)
            return FLOW_MORE;
    }
    return FLOW_MORE;
}

// The converter's first process, confined, in a session of its own (so
// that an interruption can end it together with the Ghostscript it runs,
// and a stop stop them), with standard input /dev/null and both outputs
// the pipe; in the private directory once there is one.
pid_t spawn(const char *program, const char *const argv[], char *const env[], int output, int reader,
            const sigset_t *mask)
{
    ConverterStart start = {program, argv, env, output, reader, private_dir_path(), mask};
    pid_t pid = spawn_confined(start, &converter_own_pids);
    converter_start_tick = 0;
    if (pid > 0 && !converter_own_pids) {
        char name[24];
        snprintf(name, sizeof name, "%ld", static_cast<long>(pid));
        long parent;
        if (!read_stat(name, &parent, &converter_start_tick))
            converter_start_tick = 0;
    }
    return pid;
}

// Waits for the child, passing on its output as it comes. Returns its exit
// status, 128 plus the signal that killed or stopped it, -1, or
// PROGRAM_OUTPUT_LOST; the child's group is ended in any case.
int wait_for(pid_t pid, int output, const sigset_t *wait_mask, OutputWatcher watcher, void *context)
{
    int result = -1;
    bool lost = false;
    for (;;) {
        if (interrupted_signal) {
            end_group_and_reap(pid);
            break;
        }
        if (stop_signal)
            stop_with_group(running_group);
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
            Flow flow = ready > 0 ? pass_on(output, false, wait_mask, watcher, context) : FLOW_MORE;
            if (flow == FLOW_LOST || (ready < 0 && errno != EINTR)) {
                lost = true;
                end_group_and_reap(pid);
                break;
            }
            if (flow == FLOW_END) {
                close(output);
                output = -1;
            }
        } else {
            sigsuspend(wait_mask);
        }
    }
    // What the group wrote before it ended.
    if (output >= 0) {
        if (!lost && pass_on(output, true, wait_mask, watcher, context) == FLOW_LOST)
            lost = true;
        close(output);
    }
    // A UTF-8 sequence the output ended in the middle of.
    pass_to_stderr(nullptr, 0, wait_mask, 0);
    return lost ? PROGRAM_OUTPUT_LOST : result;
}

int run_program(const char *const argv[], OutputWatcher watcher, void *context, StartWatcher started)
{
    char *program = find_program(argv[0]);
    if (!program)
        return -1;
    char **env = program_environment();
    if (!env) {
        free(program);
        return -1;
    }

    // Without a handler, a child's end or stop would not wake the wait.
    if (!set_handler(SIGCHLD, on_child, SA_RESTART)) {
        free(program);
        free_environment(env);
        return -1;
    }
    // Held back until the wait, so that none slips in between the test of
    // the flags and the wait.
    sigset_t blocked = interrupting_set(), old_mask;
    sigaddset(&blocked, SIGCHLD);
    for (int sig : stopping_signals)
        sigaddset(&blocked, sig);
    if (sigprocmask(SIG_BLOCK, &blocked, &old_mask) != 0) {
        free(program);
        free_environment(env);
        return -1;
    }
    // A stopping signal that this process ignores (as it came) stays
    // ignored; the others are caught for as long as the converter runs.
    bool caught[sizeof stopping_signals / sizeof stopping_signals[0]] = {};
    for (size_t i = 0; i < sizeof stopping_signals / sizeof stopping_signals[0]; i++) {
        struct sigaction old;
        if (sigaction(stopping_signals[i], nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            caught[i] = set_handler(stopping_signals[i], on_stop, 0);
    }

    // While the converter runs, this process is not dumpable: no process
    // of the user's, the converter's included, may then trace it, read or
    // write its memory through /proc, or take its descriptors
    // (pidfd_getfd), where Landlock, which keeps a confined process from
    // all of that, is missing. The converter itself, a new program, is
    // dumpable again from its exec. Once its processes are ended the old
    // setting comes back, for a debugger or a core file of the rest of the
    // run.
    int result = -1;
    int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    int pipe_fds[2];
    if (dumpable >= 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && pipe2(pipe_fds, O_CLOEXEC) == 0) {
        pid_t pid = -1;
        // The converter, and all it starts, runs confined (confine.cpp).
        // Should it run in no PID namespace, what it leaves when its
        // parent ends comes to this process, to be ended; a kernel before
        // 3.4 gives it to init instead, where it can only run its course.
        if (fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK) == 0) {
            (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
            pid = spawn(program, argv, env, pipe_fds[1], pipe_fds[0], &old_mask);
        }
        close(pipe_fds[1]);
        if (pid > 0) {
            running_group = pid;
            sigset_t wait_mask = old_mask;
            let_interruptions_through(&wait_mask);
            for (int sig : stopping_signals)
                sigdelset(&wait_mask, sig);
            sigdelset(&wait_mask, SIGCHLD);
            if (started)
                started(context);
            result = wait_for(pid, pipe_fds[0], &wait_mask, watcher, context);
        } else {
            close(pipe_fds[0]);
        }
    }
    if (dumpable > 0)
        (void)prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
    free(program);
    free_environment(env);
    // A stop that came as the converter ended is obeyed now, by this
    // process alone: at their default again, a signal still held stops it
    // as the mask is restored, one already caught is sent again.
    bool restored = true;
    for (size_t i = 0; i < sizeof stopping_signals / sizeof stopping_signals[0]; i++)
        if (caught[i] && !set_handler(stopping_signals[i], SIG_DFL, 0))
            restored = false;
    if (sigprocmask(SIG_SETMASK, &old_mask, nullptr) != 0)
        restored = false;
    int late_stop = stop_signal;
    stop_signal = 0;
    if (late_stop && raise(late_stop) != 0)
        restored = false;
    if (!restored && result == 0)
        result = -1;
    return result;
}
} // namespace

int platform_system(const char *const argv[], OutputWatcher watcher, void *context, StartWatcher started)
{
    return run_program(argv, watcher, context, started);
}
