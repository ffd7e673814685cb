// What the POSIX platform layer's files share among themselves; the rest
// of the program sees only platform.h.
#ifndef BBOXPDF_PLATFORM_POSIX_H
#define BBOXPDF_PLATFORM_POSIX_H

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <sys/types.h>

// The interrupting signal received so far, or 0; set by the handler only.
extern volatile sig_atomic_t interrupted_signal;

// The signals that end a run after it has cleaned up: every one whose
// default action ends the process, but SIGKILL, which cannot be caught, the
// faults, after which nothing of the process can be trusted, and SIGPIPE
// and SIGXFSZ, which are ignored so that the write fails instead.
bool interrupting(int sig);
sigset_t interrupting_set();

// Takes the interrupting signals out of a signal mask.
void let_interruptions_through(sigset_t *mask);

// Whether a call that failed is to be made again: it was interrupted by a
// signal that does not end the run (a child's end, a stop).
inline bool try_again(long result)
{
    return result < 0 && errno == EINTR && !interrupted_signal;
}

// What a room must undo when the run ends before its work is done: it
// registers its undoing once, and platform_clean_up runs the list, in the
// order given. An undoing that finds nothing to undo does nothing, and one
// that cannot undo leaves its room to say what is left.
void on_clean_up(void (*undo)());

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

// The next absolute entry of a colon-separated list such as PATH, as a
// copy the caller frees, and *list moved past it. Null at the list's end
// (*list then null) and when out of memory (*list not null).
char *next_absolute_entry(const char **list);

// Writes all of it unless an error or an interruption comes first.
bool write_all(int fd, const char *bytes, size_t length);

// Writes on standard error while the signals of wait_mask can end the run
// or stop it (a stop stops group too, 0: none): held while the stream
// takes nothing, never past an interruption. Once the run is interrupted,
// only what the stream takes at once is written. False if not all of it
// was written.
bool write_stderr(const char *bytes, size_t length, const sigset_t *wait_mask, pid_t group);

// Passes on a program's output to standard error as write_stderr writes,
// escaped by escape_output; null bytes once the output has ended, for
// what it left pending. The program's last line, if it ends without a line
// end, is ended before a line of ours.
bool pass_to_stderr(const char *bytes, size_t length, const sigset_t *wait_mask, pid_t group);

// The converter's output as it reaches a terminal: its control bytes, the
// ESC of an escape sequence that could set the clipboard or the window's
// title, clear the screen or move the cursor over our own message, are
// written as our messages write those of a name, \ooo in octal, and so
// is a carriage return, which could hide a line by writing over it; a
// newline and a tab stay. UTF-8 stays as it is, but for the C1 controls
// U+0080 to U+009F and bytes that are no part of a well-formed sequence,
// each of which is \ooo; a sequence split by a read is held until its
// next bytes come (escape_output_end writes what is left at the end).
// A backslash stays, as Ghostscript's messages and the figure's own
// strings are read by people, not taken back: \033 in the text cannot
// act on the terminal whatever wrote it. Returns the bytes written to
// out, which has room for ESCAPED_SIZE(length).
#define ESCAPED_SIZE(length) (4 * (length) + 16)
size_t escape_output(const char *bytes, size_t length, char *out);
size_t escape_output_end(char *out);

// The run's private directory while it exists, else null.
const char *private_dir_path();

// What the converter's installation needs beyond the system's own
// directories (install.cpp): each file or directory, beneath which it
// reads, or reads and runs programs. resolved: the path is the file's
// real one, links followed. fd, when not -1, is open on it.
enum InstallAccess { INSTALL_READ, INSTALL_RUN };
typedef bool (*InstallVisitor)(void *context, const char *path, int fd, InstallAccess access, bool resolved);

// Whether a real path (links resolved) lies beneath the system's
// directories, which the converter may read and run from in any case.
bool beneath_system_dirs(const char *path);

// Visits what the program (the converter, found along PATH), the
// Ghostscript it will run, their libraries, resources and settings need.
// *gs_known false when the Ghostscript cannot be told from its setting (a
// value the shell would expand). False when out of memory or a visit
// failed.
bool visit_install(const char *program, InstallVisitor visit, void *context, bool *gs_known);

// Visits the font and configuration directories fontconfig names and the
// fonts linked into the user's font directories from elsewhere: what
// Ghostscript reads through fontconfig. False as visit_install.
bool visit_fonts(InstallVisitor visit, void *context);

// A colon-separated list with each relative entry made absolute against
// the working directory, in memory the caller frees; null for a null list
// and when out of memory.
char *absolute_list(const char *list);

// What the converter's first process is started with: its program, words
// and environment, the write end of the pipe its output goes to (and the
// read end, which it closes), the directory it runs in (null: this one)
// and the signal mask it gets.
struct ConverterStart {
    const char *program;
    const char *const *argv;
    char *const *env;
    int output;
    int output_reader;
    const char *dir;
    const sigset_t *mask;
};

// Starts the converter confined (confine.cpp): its pid, the id of its
// process group and session too; -1 when it cannot start, or when a layer
// of the confinement that the kernel offers cannot be applied. *own_pids
// says whether it runs in a PID namespace of its own, whose every process
// ends with it.
pid_t spawn_confined(const ConverterStart &start, bool *own_pids);

#endif
