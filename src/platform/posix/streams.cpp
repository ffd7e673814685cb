// Writing: whole buffers into a file, and standard error, which may hold
// the run while it takes nothing but never past an interruption.
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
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

namespace {

// The start of a UTF-8 sequence that the last read ended in the middle of.
unsigned char pending[4];
size_t pending_have = 0, pending_need = 0;

char *put_octal(char *p, unsigned char c)
{
    *p++ = '\\';
    *p++ = static_cast<char>('0' + (c >> 6));
    *p++ = static_cast<char>('0' + ((c >> 3) & 7));
    *p++ = static_cast<char>('0' + (c & 7));
    return p;
}

char *escape_pending(char *p)
{
    for (size_t i = 0; i < pending_have; i++)
        p = put_octal(p, pending[i]);
    pending_have = pending_need = 0;
    return p;
}

// Whether c goes on the sequence pending as its next byte: a continuation
// byte, and for the second byte, none that makes an overlong form, a
// surrogate or a code point past U+10FFFF.
bool continues(unsigned char c)
{
    if (c < 0x80 || c > 0xbf)
        return false;
    if (pending_have > 1)
        return true;
    switch (pending[0]) {
    case 0xe0:
        return c >= 0xa0;
    case 0xed:
        return c <= 0x9f;
    case 0xf0:
        return c >= 0x90;
    case 0xf4:
        return c <= 0x8f;
    default:
        return true;
    }
}

} // namespace

size_t escape_output(const char *bytes, size_t length, char *out)
{
    char *p = out;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (pending_need > 0) {
            if (continues(c)) {
                pending[pending_have++] = c;
                if (pending_have == pending_need) {
                    // U+0080 to U+009F are the C1 controls, which some
                    // terminals obey as they obey ESC sequences.
                    if (pending[0] == 0xc2 && pending[1] < 0xa0) {
                        p = escape_pending(p);
                    } else {
                        memcpy(p, pending, pending_have);
                        p += pending_have;
                        pending_have = pending_need = 0;
                    }
                }
                continue;
            }
            p = escape_pending(p);
        }
        if (c >= 0xc2 && c <= 0xf4) {
            pending[0] = c;
            pending_have = 1;
            pending_need = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        } else if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7f) {
            p = put_octal(p, c);
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    return static_cast<size_t>(p - out);
}

size_t escape_output_end(char *out)
{
    return static_cast<size_t>(escape_pending(out) - out);
}

bool pass_to_stderr(const char *bytes, size_t length, const sigset_t *wait_mask, pid_t group)
{
    static char escaped[ESCAPED_SIZE(PIPE_BUF)];
    if (length > PIPE_BUF)
        return pass_to_stderr(bytes, PIPE_BUF, wait_mask, group) &&
               pass_to_stderr(bytes + PIPE_BUF, length - PIPE_BUF, wait_mask, group);
    size_t n = bytes ? escape_output(bytes, length, escaped) : escape_output_end(escaped);
    if (n > 0)
        line_left_open = escaped[n - 1] != '\n';
    return write_stderr(escaped, n, wait_mask, group);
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
