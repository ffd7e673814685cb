#include "bboxpdf.h"
#include "platform.h"

namespace {

// Why the copy into the temporary file stopped short.
enum CopyResult { COPY_OK, COPY_READ_ERROR, COPY_WRITE_ERROR, COPY_DAMAGED };

// Reads exactly n bytes unless the input ends first; the count read, or -1.
long read_full(int fd, char *buffer, size_t n)
{
    size_t done = 0;
    while (done < n) {
        long got = platform_read(fd, buffer + done, n - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

CopyResult copy_through_filter(int fd, uint64_t size, char *buffer, FILE *temp)
{
    uint64_t start = 0, length = size;
    long head = read_full(fd, buffer, BINARY_HEADER_SIZE);
    if (head < 0)
        return COPY_READ_ERROR;
    Section section = find_postscript_section(reinterpret_cast<unsigned char *>(buffer),
                                              static_cast<size_t>(head), size, &start, &length);
    if (section == SECTION_DAMAGED)
        return COPY_DAMAGED;
    if (!platform_seek(fd, start))
        return COPY_READ_ERROR;

    BoxState state{};
    uint64_t position = 0;
    for (;;) {
        if (platform_interrupted())
            platform_die_interrupted(platform_interrupted());
        bool rewind;
        if (position < length) {
            uint64_t left = length - position;
            size_t want = left < LINE_BUFFER_SIZE ? static_cast<size_t>(left) : LINE_BUFFER_SIZE;
            long got = platform_read(fd, buffer, want);
            // An input that ends before its size said was cut short while
            // being read: converting what arrived would hide that.
            if (got <= 0)
                return COPY_READ_ERROR;
            position += static_cast<uint64_t>(got);
            rewind = rewrite_line(state, buffer, static_cast<size_t>(got), temp);
        } else {
            rewind = end_of_input(state, temp);
            if (!rewind)
                break;
        }
        if (ferror(temp))
            return COPY_WRITE_ERROR;
        if (rewind) {
            position = state.offset;
            if (!platform_seek(fd, start + position))
                return COPY_READ_ERROR;
        }
    }
    append_trailer(state, temp);
    return ferror(temp) ? COPY_WRITE_ERROR : COPY_OK;
}

} // namespace

// bboxpdf: converts an EPS file to a PDF whose page is the picture's
// bounding box, by way of pstoedit.
int main(int argc, char *argv[])
{
    static char line_buffer[LINE_BUFFER_SIZE];

    if (argc != 3) {
        fprintf(stderr, "usage: %s file.eps file.pdf\n", argc > 0 && argv[0] ? argv[0] : "bboxpdf");
        return 1;
    }
    platform_start();

    int fd = platform_open_input(argv[1]);
    if (fd < 0) {
        if (platform_interrupted())
            platform_die_interrupted(platform_interrupted());
        fprintf(stderr, "input file %s not found\n", argv[1]);
        return 2;
    }
    char *temp_path;
    FILE *temp = platform_create_temp(&temp_path);
    if (!temp) {
        platform_remove_private_dir();
        fprintf(stderr, "temporary file %s cannot be opened\n", temp_path);
        return 2;
    }

    uint64_t size = 0;
    CopyResult result = COPY_OK;
    if (!platform_regular_size(fd, &size)) {
        Spool spool = platform_spool(&fd, &size);
        if (spool == SPOOL_READ_ERROR)
            result = COPY_READ_ERROR;
        else if (spool == SPOOL_WRITE_ERROR)
            result = COPY_WRITE_ERROR;
    }
    if (result == COPY_OK)
        result = copy_through_filter(fd, size, line_buffer, temp);
    platform_close(fd);
    if (fclose(temp) != 0 && result == COPY_OK)
        result = COPY_WRITE_ERROR;

    if (result != COPY_OK) {
        platform_remove_private_dir();
        if (platform_interrupted())
            platform_die_interrupted(platform_interrupted());
        if (result == COPY_READ_ERROR)
            fprintf(stderr, "input file %s cannot be read\n", argv[1]);
        else if (result == COPY_DAMAGED)
            fprintf(stderr, "input file %s has a damaged binary header\n", argv[1]);
        else
            fprintf(stderr, "temporary file %s cannot be written\n", temp_path);
        return 2;
    }
    return convert_and_clean_up(line_buffer, temp_path, argv[2]);
}
