// What the POSIX platform layer's files share among themselves; the rest
// of the program sees only platform.h.
#ifndef BBOXPDF_PLATFORM_POSIX_H
#define BBOXPDF_PLATFORM_POSIX_H

#include <csignal>
#include <cstddef>

// The interrupting signal received so far, or 0; set by the handler only.
extern volatile sig_atomic_t interrupted_signal;

// The signals that end a run after it has cleaned up.
sigset_t interrupting_set();

// dir and name joined by one '/', in memory the caller frees; null when
// out of memory.
char *join(const char *dir, const char *name);

// Writes all of it unless an error or an interruption comes first.
bool write_all(int fd, const char *bytes, size_t length);

// The run's private directory while it exists, else null.
const char *private_dir_path();

// Names on standard error a temporary file beside the output that could
// not be removed, if standard error takes the line at once; for a run
// that ends interrupted.
void report_output_leftover();

#endif
