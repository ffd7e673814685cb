// The operating-system services the program uses. One implementation per
// system lives under platform/ (POSIX: platform/posix/, one file per
// concern); the rest of the program calls only these.
#ifndef BBOXPDF_PLATFORM_H
#define BBOXPDF_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Gives each closed standard stream /dev/null, so that no file the run
// opens takes its place; catches every signal whose default is to end the
// process (but SIGKILL, the faults such as SIGSEGV, and those ignored on
// entry) so that the run can clean up, and keeps a file-size limit or a
// closed pipe from killing the process: the write fails instead.
void platform_start();

// The interrupting signal received so far, or 0.
int platform_interrupted();

// Undoes what the run has made that must not outlast it: the temporary
// file beside the output, and the private directory with all in it. What
// cannot be removed is named by platform_output_leftover and
// platform_private_dir_leftover.
void platform_clean_up();

// Ends the process by the signal, with no core file.
[[noreturn]] void platform_die_by_signal(int sig);

// Writes on standard error as the converter's output is written: held
// while the stream takes nothing, but never past an interruption; once the
// run is interrupted, only what the stream takes at once. False if not all
// of it was written.
bool platform_say(const char *bytes, size_t length);

// Opens a file for reading; fails for a directory. Returns -1 on failure.
int platform_open_input(const char *path);

// The size of a regular file; false for anything else.
bool platform_regular_size(int fd, uint64_t *size);

// Reads up to n bytes: the count, 0 at the end, -1 on error or interruption.
long platform_read(int fd, void *buffer, size_t n);

bool platform_seek(int fd, uint64_t offset);
bool platform_close(int fd);

// Copies an input that cannot be read twice into an unnamed file in the
// private directory, and replaces *fd by it.
enum Spool { SPOOL_OK, SPOOL_READ_ERROR, SPOOL_WRITE_ERROR };
Spool platform_spool(int *fd, uint64_t *size);

// The longest name of a file that the run puts in its private directory.
constexpr size_t PRIVATE_NAME_MAX = 16;

// Makes the run's private directory and the temporary file in it. The path
// is returned in any case (for messages) and stays valid for the run; the
// stream is null when either could not be made, or when a name of
// PRIVATE_NAME_MAX bytes in the directory would make a path too long.
FILE *platform_create_temp(char **path);

// Opens a file in the private directory for reading, by its name there:
// only a regular file with no other name, never through a link, whatever
// the directory's path has become; a FIFO or a device is not waited on.
// -1 for anything else.
int platform_open_private_file(const char *name);

// Writes a path by which a library can open the very file that fd is open
// on, not what its name holds now; false where the system offers none.
bool platform_descriptor_path(int fd, char *path, size_t size);

// Removes the one file named; true once it is gone, or if it was.
bool platform_remove_file(const char *path);

// Removes the private directory and whatever is left in it, read-only
// directories too; false if anything is left.
bool platform_remove_private_dir();

// The path of the private directory that could not be removed, or null.
const char *platform_private_dir_leftover();

// The output is settled before any work. OUTPUT_READY: a temporary file
// was made beside the file the path names (through links) that will
// replace it, with the old file's owner and group; or, where a file cannot
// be replaced (a device, a FIFO, a file with other hard links, one the
// user may write but not take over, a directory that takes no new file or
// lets no name go), the file itself is open to be written through; or the
// path names a descriptor the program holds (/dev/stdout, /dev/fd/N), and
// the PDF goes there at its offset. OUTPUT_IS_INPUT: the path names the
// input, whatever kind of file it is. OUTPUT_UNWRITABLE also for a file
// the user may not write, and for a temporary file that cannot be made for
// any reason but the directory's refusal (a full disk, say).
enum OutputCheck { OUTPUT_READY, OUTPUT_IS_INPUT, OUTPUT_UNWRITABLE };
OutputCheck platform_prepare_output(const char *path, int input_fd);

// Writes a copy of the file open as from, from its start, where the output
// goes, using the buffer given: into the temporary file, or through. False
// if it could not be written or the run was interrupted; a file to be
// replaced is then left as it was.
bool platform_write_output(int from, char *buffer, size_t size);

// Puts the copy in place: the temporary file is flushed to disk and renamed
// over the output. False as above.
bool platform_commit_output();

// Removes the temporary file beside the output, if there is one.
void platform_abandon_output();

// The path of a temporary file beside the output that could not be
// removed, or null.
const char *platform_output_leftover();

// Sees what a program run by platform_system writes on its standard output
// and error, after it has been passed on to standard error.
typedef void (*OutputWatcher)(void *context, const char *bytes, size_t length);

// Called once, as soon as the program has started: work done then overlaps
// the program's.
typedef void (*StartWatcher)(void *context);

// What platform_system returns when the program's output could not be
// read to its end: the program is ended, since what it said is lost.
constexpr int PROGRAM_OUTPUT_LOST = -2;

// Runs a program given as words and waits for it. The program is looked
// up along the absolute entries of PATH and run in a process group of its
// own, inside the private directory, which is also its temporary
// directory, without the user's GS_OPTIONS, confined: it may read the
// system's files and write only there, and reach no socket and no other
// process (docs/security.md). It reads /dev/null, gets no other descriptor
// of this process, and what it writes on its standard output and error
// goes to standard error, through the watcher if one is given; a standard error that does not take
// it holds the program, never an interruption. A stopping signal from the
// terminal (SIGTSTP, SIGTTIN, SIGTTOU, unless ignored) stops the program's
// group with this process, and SIGCONT continues both. Returns the exit
// status, 128 plus the signal for a program killed or stopped by one (one
// that stops itself is ended), -1 when nothing could be started, or not
// confined as the kernel allows, and PROGRAM_OUTPUT_LOST.
int platform_system(const char *const argv[], OutputWatcher watcher = nullptr, void *context = nullptr,
                    StartWatcher started = nullptr);

// Loads a shared library by its file name, wherever the system's loader
// looks; null if it cannot be loaded.
void *platform_load_library(const char *name);

// The address of a function in a loaded library, or null.
void *platform_library_function(void *library, const char *name);

#endif
