// The operating-system services the program uses. One implementation per
// system lives under platform/; the rest of the program calls only these.
#ifndef BBOXPDF_PLATFORM_H
#define BBOXPDF_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Catches the interrupting signals (those not already ignored) so that the
// run can clean up, and keeps a file-size limit from killing the process.
void platform_start();

// The interrupting signal received so far, or 0.
int platform_interrupted();

// Removes the run's private directory, reports the interruption and ends
// the process by the same signal.
[[noreturn]] void platform_die_interrupted(int sig);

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

// Makes the run's private directory and the temporary file in it. The path
// is returned in any case (for messages) and stays valid for the run; the
// stream is null when either could not be made.
FILE *platform_create_temp(char **path);

// Removes the private directory and whatever is left in it.
bool platform_remove_private_dir();

// Whether anything, even a dangling link, has this name.
bool platform_exists(const char *path);

bool platform_remove(const char *path);

// Writes a copy of a file to a path, as a program writing there would,
// using the buffer given.
bool platform_copy_file(const char *from, const char *to, char *buffer, size_t size);

// Runs a command given as words and waits for it. The word "del" removes
// the one file named in DOS form; any other first word names a program,
// looked up along the absolute entries of PATH and run in a process group
// of its own, inside the private directory, which is also its temporary
// directory.
// Returns the exit status, 128 plus the signal for a program killed by one,
// and -1 when nothing could be started.
int platform_system(const char *const argv[]);

#endif
