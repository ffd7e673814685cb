// The converter step: runs pstoedit on the temporary file, removes the
// temporary file, and reports the outcome.
#include "bboxpdf.h"
#include "platform.h"

#include <cstring>

namespace {

const char CONVERTER[] = "pstoedit";

// pstoedit writes the names it is given into PostScript strings and a shell
// command unquoted, so a name with parentheses or $( ) could run a command.
// It therefore runs in the private directory on these two names of ours,
// and the PDF is copied to the output path afterwards.
const char INPUT_NAME[] = "picture.ps";
const char OUTPUT_NAME[] = "picture.pdf";

bool is_regular_char(unsigned char c)
{
    return !strchr(" \t\n\f\r()<>[]{}/%", c) && c != '\0';
}

bool at_key(const char *at, const char *end, const char *key, size_t key_length)
{
    return static_cast<size_t>(end - at) > key_length && memcmp(at, key, key_length) == 0;
}

// "/Type /Page", not "/Type /Pages".
bool is_page_object(const char *at, const char *end)
{
    static const char key[] = "/Type /Page";
    return at_key(at, end, key, sizeof key - 1) &&
           !is_regular_char(static_cast<unsigned char>(at[sizeof key - 1]));
}

// A stream with a length other than 0 is content drawn on the page.
bool is_nonempty_stream(const char *at, const char *end)
{
    static const char key[] = "/Length";
    if (!at_key(at, end, key, sizeof key - 1))
        return false;
    const char *p = at + sizeof key - 1;
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
        p++;
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        if (*p != '0')
            return true;
    return false;
}

// Whether the PDF has a page with something drawn on it. When nothing it
// can draw is on the page, pstoedit writes an empty page tree, or a page
// with an empty content stream for a picture made only of raster images,
// which it drops; it exits 0 all the same.
bool has_page(const char *path, char *buffer, size_t size)
{
    int fd = platform_open_input(path);
    if (fd < 0)
        return false;
    // Keys are looked for only this far from the end of what has been read,
    // so that one that straddles two reads is found in the second.
    const size_t tail = 64;
    bool page = false, content = false, end = false;
    size_t kept = 0;
    while (!end && !(page && content)) {
        long got = platform_read(fd, buffer + kept, size - kept);
        if (got < 0)
            break;
        end = got == 0;
        size_t filled = kept + static_cast<size_t>(got);
        size_t limit = end ? filled : filled > tail ? filled - tail : 0;
        const char *stop = buffer + filled;
        for (const char *at = buffer; at < buffer + limit; at++) {
            at = static_cast<const char *>(memchr(at, '/', static_cast<size_t>(buffer + limit - at)));
            if (!at)
                break;
            page = page || is_page_object(at, stop);
            content = content || is_nonempty_stream(at, stop);
        }
        kept = filled - limit;
        memmove(buffer, buffer + limit, kept);
    }
    platform_close(fd);
    return page && content;
}

void to_dos_separators(char *path)
{
    for (char *p = path; *p; p++)
        if (*p == '/')
            *p = '\\';
}

void to_posix_separators(char *path)
{
    for (char *p = path; *p; p++)
        if (*p == '\\')
            *p = '/';
}

} // namespace

int convert_and_clean_up(char *line_buffer, char *temp_path, const char *output_path)
{
    // The PDF lies beside the temporary file; its path is built in the
    // buffer, and the rest of the buffer serves to read it back.
    size_t dir_length = static_cast<size_t>(strrchr(temp_path, '/') - temp_path) + 1;
    size_t path_size = dir_length + sizeof OUTPUT_NAME;
    char *pdf_path = line_buffer;
    char *work = line_buffer + path_size;
    size_t work_size = path_size < LINE_BUFFER_SIZE / 2 ? LINE_BUFFER_SIZE - path_size : 0;

    int status = -1;
    if (work_size > 0) {
        memcpy(pdf_path, temp_path, dir_length);
        memcpy(pdf_path + dir_length, OUTPUT_NAME, sizeof OUTPUT_NAME);
        const char *const convert[] = {CONVERTER, "-dt", "-f", "pdf", INPUT_NAME, OUTPUT_NAME, nullptr};
        status = platform_system(convert);
    }

    const char *failure = nullptr;
    if (status == -1)
        failure = "converter %s cannot be started\n";
    else if (status != 0)
        failure = "converter %s failed\n";
    if (!failure && !platform_interrupted() && !has_page(pdf_path, work, work_size))
        failure = "converter %s made no page\n";
    // Writing the PDF where the user wants it is the converter's job done
    // on its behalf: failing there fails the conversion.
    bool output_touched = false, output_existed = false;
    if (!failure && !platform_interrupted()) {
        output_existed = platform_exists(output_path);
        output_touched = true;
        if (!platform_copy_file(pdf_path, output_path, work, work_size))
            failure = "converter %s failed\n";
    }

    to_dos_separators(temp_path);
    const char *const del[] = {"del", temp_path, nullptr};
    bool removed = platform_system(del) == 0;
    to_posix_separators(temp_path);
    platform_remove_private_dir();
    int sig = platform_interrupted();

    // A PDF cut short must not pass for a finished one.
    if ((failure || sig) && output_touched && !output_existed)
        platform_remove(output_path);
    if (sig)
        platform_die_interrupted(sig);
    if (failure)
        fprintf(stderr, failure, CONVERTER);
    if (!removed)
        fprintf(stderr, "temporary file %s cannot be removed\n", temp_path);
    if (failure)
        return 3;
    return removed ? 0 : 4;
}
