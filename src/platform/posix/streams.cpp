// Writing: whole buffers into a file, and standard error, which may hold
// the run while it takes nothing but never past an interruption.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <unistd.h>

namespace {

// What a program run by the platform wrote last on standard error did not
// end its line: a line of ours then starts on a line of its own.
bool line_left_open = false;

} // namespace

bool write_all(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (try_again(put))
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// It waits until the stream can take bytes, then writes at most PIPE_BUF,
// which a pipe then takes without blocking; a terminal that still blocks
// (output stopped) is left by the next signal, the handlers not restarting
// the write. The signals of wait_mask are let through only while it waits
// or writes, so that none can come between a look at the flags and a wait
// that it would then not end.
bool write_stderr(const char *bytes, size_t length, const sigset_t *wait_mask, pid_t group)
{
    const bool at_once = interrupted_signal != 0;
    static const struct timespec no_wait = {0, 0};
    while (length > 0) {
        if (interrupted_signal && !at_once)
            return false;
        if (stop_signal) {
            stop_with_group(group);
            continue;
        }
        struct pollfd err = {STDERR_FILENO, POLLOUT, 0};
        int ready = ppoll(&err, 1, at_once ? &no_wait : nullptr, wait_mask);
        if (ready < 0 && errno == EINTR && !at_once)
            continue;
        if (ready <= 0 || (err.revents & (POLLERR | POLLNVAL)) || !(err.revents & POLLOUT))
            return false;
        size_t chunk = length < PIPE_BUF ? length : PIPE_BUF;
        sigset_t held;
        if (sigprocmask(SIG_SETMASK, wait_mask, &held) != 0)
            return false;
        bool go = at_once || (!interrupted_signal && !stop_signal);
        ssize_t put = go ? write(STDERR_FILENO, bytes, chunk) : -1;
        int error = go ? errno : EINTR;
        if (sigprocmask(SIG_SETMASK, &held, nullptr) != 0)
            return false;
        if (put < 0 && error == EINTR && !at_once)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

bool pass_to_stderr(const char *bytes, size_t length, const sigset_t *wait_mask, pid_t group)
{
    if (length > 0)
        line_left_open = bytes[length - 1] != '\n';
    return write_stderr(bytes, length, wait_mask, group);
}

bool platform_say(const char *bytes, size_t length)
{
    sigset_t blocked = interrupting_set(), old_mask;
    if (sigprocmask(SIG_BLOCK, &blocked, &old_mask) != 0)
        return false;
    sigset_t wait_mask = old_mask;
    let_interruptions_through(&wait_mask);
    bool ok = true;
    if (line_left_open) {
        line_left_open = false;
        ok = write_stderr("\n", 1, &wait_mask, 0);
    }
    ok = ok && write_stderr(bytes, length, &wait_mask, 0);
    return sigprocmask(SIG_SETMASK, &old_mask, nullptr) == 0 && ok;
}
