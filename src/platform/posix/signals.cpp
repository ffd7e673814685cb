// Signals: the run's interruptions and the undoing they call for, and the
// stops of job control that the converter's group follows.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

volatile sig_atomic_t interrupted_signal = 0;
volatile sig_atomic_t stop_signal = 0;

extern const int stopping_signals[STOPPING_SIGNALS] = {SIGTSTP, SIGTTIN, SIGTTOU};

namespace {

void on_interrupt(int sig)
{
    interrupted_signal = sig;
}

// The rooms' undoings, in the order registered.
void (*undoings[4])();
size_t undoing_count = 0;

} // namespace

bool interrupting(int sig)
{
    switch (sig) {
    // What a terminal, a shell, a supervisor or a batch scheduler sends to
    // end a job, a timer (an alarm() set before exec survives it), a CPU
    // limit reached, and the rest whose default is to end the process.
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
    case SIGUSR1:
    case SIGUSR2:
    case SIGALRM:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
#ifdef SIGPWR
    case SIGPWR:
#endif
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
        return true;
    default:
        // The real-time signals' default, too, is to end the process; the
        // few below SIGRTMIN are the C library's own.
        return sig >= SIGRTMIN && sig <= SIGRTMAX;
    }
}

sigset_t interrupting_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; sig++)
        if (interrupting(sig))
            sigaddset(&set, sig);
    return set;
}

void let_interruptions_through(sigset_t *mask)
{
    for (int sig = 1; sig < NSIG; sig++)
        if (interrupting(sig))
            sigdelset(mask, sig);
}

void on_clean_up(void (*undo)())
{
    for (size_t i = 0; i < undoing_count; i++)
        if (undoings[i] == undo)
            return;
    if (undoing_count < sizeof undoings / sizeof undoings[0])
        undoings[undoing_count++] = undo;
}

void platform_clean_up()
{
    for (size_t i = 0; i < undoing_count; i++)
        undoings[i]();
}

void on_stop(int sig)
{
    stop_signal = sig;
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

// Obeys a stopping signal as a job does: the converter's group (0: none)
// stops with this process and goes on with it. The group is stopped first,
// so that nothing of the job runs while the shell thinks it stopped; the
// wait looks at the child again only once the group has been continued,
// which clears the stop, so that a stop of ours is never taken for one of
// its own.
void stop_with_group(pid_t group)
{
    int sig = stop_signal;
    stop_signal = 0;
    // An error here means the group has just ended: nothing is left to stop.
    if (group > 0)
        (void)kill(-group, SIGSTOP);
    struct sigaction ours, by_default;
    memset(&by_default, 0, sizeof by_default);
    by_default.sa_handler = SIG_DFL;
    sigset_t just_this, held;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    if (sigemptyset(&by_default.sa_mask) == 0 && sigaction(sig, &by_default, &ours) == 0) {
        // Held until the mask lets it through, then it stops this process
        // until SIGCONT; unless the kernel drops it, as for a process group
        // that no shell controls any more.
        if (raise(sig) == 0 && sigprocmask(SIG_UNBLOCK, &just_this, &held) == 0)
            (void)sigprocmask(SIG_SETMASK, &held, nullptr);
        (void)sigaction(sig, &ours, nullptr);
    }
    if (group > 0)
        (void)kill(-group, SIGCONT);
}

void platform_start()
{
    // Started with a standard stream closed (by a daemon, from cron), the
    // first file opened would take its number, and what the converter says
    // would be copied into it: each closed one is taken by /dev/null (or,
    // without that, by a directory, which takes no writes).
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened < 0)
            opened = open("/", O_RDONLY | O_DIRECTORY);
        if (opened >= 0 && opened != fd) {
            (void)dup2(opened, fd);
            close(opened);
        }
    }
    for (int sig = 1; sig < NSIG; sig++) {
        if (!interrupting(sig))
            continue;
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

void platform_die_by_signal(int sig)
{
    // Ended by SIGQUIT or SIGXCPU as by the others: a clean end, with no
    // core file.
    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
        core.rlim_cur = 0;
        (void)setrlimit(RLIMIT_CORE, &core);
    }
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}
