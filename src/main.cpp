#include "bboxpdf.h"
#include "filter/filter.h"
#include "platform.h"

// bboxpdf: converts an EPS file to a PDF whose page is the picture's
// bounding box, by way of pstoedit.
int main(int argc, char *argv[])
{
    static char line_buffer[LINE_BUFFER_SIZE];

    if (argc != 3) {
        say("usage: %s file.eps file.pdf\n", argc > 0 && argv[0] ? argv[0] : "bboxpdf");
        return 1;
    }
    platform_start();

    int fd = platform_open_input(argv[1]);
    if (fd < 0)
        return fail_run(2, "input file %s not found\n", argv[1]);
    // Settled before any work: a slip that names the figure as the output
    // must not destroy it, and an output that cannot be written is no
    // reason to convert for seconds first.
    OutputCheck output = platform_prepare_output(argv[2], fd);
    if (output == OUTPUT_IS_INPUT)
        return fail_run(2, "output file %s is the input file\n", argv[2]);
    if (output != OUTPUT_READY)
        return fail_run(3, "output file %s cannot be written\n", argv[2]);
    char *temp_path;
    FILE *temp = platform_create_temp(&temp_path);
    if (!temp)
        return fail_run(2, "temporary file %s cannot be opened\n", temp_path);

    uint64_t size = 0;
    CopyResult result = COPY_OK;
    if (!platform_regular_size(fd, &size)) {
        Spool spool = platform_spool(&fd, &size);
        if (spool == SPOOL_READ_ERROR)
            result = COPY_READ_ERROR;
        else if (spool == SPOOL_WRITE_ERROR)
            result = COPY_WRITE_ERROR;
    }
    Filter filter{};
    if (result == COPY_OK && !write_converter_prologue(temp))
        result = COPY_WRITE_ERROR;
    if (result == COPY_OK)
        result = copy_through_filter(fd, size, line_buffer, temp, filter);
    platform_close(fd);
    if (fclose(temp) != 0 && result == COPY_OK)
        result = COPY_WRITE_ERROR;

    // The page list is the filter's; a run that ends here no longer needs it.
    if (result != COPY_OK)
        release_filter(filter);
    switch (result) {
    case COPY_OK:
        break;
    case COPY_READ_ERROR:
        return fail_run(2, "input file %s cannot be read\n", argv[1]);
    case COPY_DAMAGED:
        return fail_run(2, "input file %s has a damaged binary header\n", argv[1]);
    case COPY_EMPTY_BOX:
        return fail_run(2, "input file %s has an empty bounding box\n", argv[1]);
    case COPY_WRITE_ERROR:
        return fail_run(2, "temporary file %s cannot be written\n", temp_path);
    }
    int status = convert_and_clean_up(line_buffer, temp_path, argv[2], filter_result(filter));
    release_filter(filter);
    return status;
}
