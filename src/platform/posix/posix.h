// What the POSIX platform layer's files share among themselves; the rest
// of the program sees only platform.h.
#ifndef BBOXPDF_PLATFORM_POSIX_H
#define BBOXPDF_PLATFORM_POSIX_H

#include <csignal>
#include <cstddef>

#include <sys/types.h>

// The interrupting signal received so far, or 0; set by the handler only.
extern volatile sig_atomic_t interrupted_signal;

// The signals that end a run after it has cleaned up.
constexpr int INTERRUPTING_SIGNALS = 4;
extern const int interrupting_signals[INTERRUPTING_SIGNALS];
sigset_t interrupting_set();

// The terminal's signals that stop a job. While the converter runs, they
// are caught (on_stop sets stop_signal), so that its group stops and goes
// on with this process.
constexpr int STOPPING_SIGNALS = 3;
extern const int stopping_signals[STOPPING_SIGNALS];
extern volatile sig_atomic_t stop_signal;
void on_stop(int sig);

// Obeys stop_signal: stops the group (0: none) and this process until
// SIGCONT, then continues the group.
void stop_with_group(pid_t group);

bool set_handler(int sig, void (*handler)(int), int flags);

// dir and name joined by one '/', in memory the caller frees; null when
// out of memory.
char *join(const char *dir, const char *name);

// Writes all of it unless an error or an interruption comes first.
bool write_all(int fd, const char *bytes, size_t length);

// The run's private directory while it exists, else null.
const char *private_dir_path();

// Calls start(context), which starts the converter and returns its pid,
// on a thread that first confines itself, so that the converter and
// everything it starts run confined (confine.cpp). -1 when start does, or
// when a layer of the confinement that the kernel offers cannot be applied.
pid_t spawn_confined(pid_t (*start)(void *), void *context);

#endif
