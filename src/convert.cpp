// The converter step: runs pstoedit on the temporary file, removes the
// temporary file, and reports the outcome.
#include "bboxpdf.h"
#include "platform.h"

#include <cstring>

namespace {

const char CONVERTER[] = "pstoedit";

// Copies a path into the buffer as one argument word. pstoedit takes a word
// that begins with '-' as an option, so such a path gets "./" in front.
char *put_path_word(char **cursor, char *limit, const char *path)
{
    const char *prefix = path[0] == '-' ? "./" : "";
    size_t prefix_length = strlen(prefix);
    size_t length = strlen(path);
    if (static_cast<size_t>(limit - *cursor) < prefix_length + length + 1)
        return nullptr;
    char *word = *cursor;
    memcpy(word, prefix, prefix_length);
    memcpy(word + prefix_length, path, length + 1);
    *cursor = word + prefix_length + length + 1;
    return word;
}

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
// which it drops; it exits 0 all the same. An output that is no regular
// file, such as /dev/null, cannot be read back and passes.
bool has_page(const char *path, char *buffer)
{
    int fd = platform_open_regular(path);
    if (fd == -2)
        return true;
    if (fd < 0)
        return false;
    // Keys are looked for only this far from the end of what has been read,
    // so that one that straddles two reads is found in the second.
    const size_t tail = 64;
    bool page = false, content = false, end = false;
    size_t kept = 0;
    while (!end && !(page && content)) {
        long got = platform_read(fd, buffer + kept, LINE_BUFFER_SIZE - kept);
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
    bool output_existed = platform_exists(output_path);

    char *cursor = line_buffer;
    char *limit = line_buffer + LINE_BUFFER_SIZE;
    const char *input_word = put_path_word(&cursor, limit, temp_path);
    const char *output_word = put_path_word(&cursor, limit, output_path);
    int status = -1;
    if (input_word && output_word) {
        const char *const convert[] = {CONVERTER, "-dt", "-f", "pdf", input_word, output_word, nullptr};
        status = platform_system(convert);
    }

    to_dos_separators(temp_path);
    const char *const del[] = {"del", temp_path, nullptr};
    bool removed = platform_system(del) == 0;
    to_posix_separators(temp_path);
    platform_remove_private_dir();
    int sig = platform_interrupted();

    const char *failure = nullptr;
    if (status == -1)
        failure = "converter %s cannot be started\n";
    else if (status != 0)
        failure = "converter %s failed\n";
    else if (!sig && !has_page(output_path, line_buffer))
        failure = "converter %s made no page\n";

    if ((failure || sig) && !output_existed)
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
