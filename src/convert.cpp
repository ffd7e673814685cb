// The converter step: runs pstoedit on the temporary file, puts the PDF at
// the output path, removes the temporary file, and reports the outcome.
#include "bboxpdf.h"
#include "platform.h"
#include "text_forms.h"

#include <cstring>

namespace {

const char CONVERTER[] = "pstoedit";

// pstoedit writes the names it is given into PostScript strings and a shell
// command unquoted, so a name with parentheses or $( ) could run a command.
// It therefore runs in the private directory on these two names of ours,
// and the PDF is copied to the output path afterwards.
const char INPUT_NAME[] = "picture.ps";
const char OUTPUT_NAME[] = "picture.pdf";

// What Ghostscript's pdfwrite keeps of the picture: transparency with
// SAFER still on; text as outlines, which is what -dt asks for, so that no
// font goes unembedded; the page as drawn, never turned by the direction of
// its text; a version every TeX engine takes; images without loss (JPEG
// data passes through as it is by default).
// Then three that spare Ghostscript work whose result the PDF never holds:
// pdfwrite writes the colours as the figure gives them, so the colour
// transforms that UseFastColor skips are never used (a CMYK figure paid
// over 100 ms for building one); with text as outlines there is no text for
// a ToUnicode table to map; and NOGC only skips the collection that ends
// Ghostscript's start-up: the collector still runs while the figure is
// read, so one that allocates without end peaks 1-3 MiB above a
// collecting run (bench/nogc.sh).
const char GHOSTSCRIPT_OPTIONS[] =
    "-dSAFER -dALLOWPSTRANSPARENCY -dNoOutputFonts -dAutoRotatePages=/None "
    "-dCompatibilityLevel=1.5 -dAutoFilterColorImages=false -dColorImageFilter=/FlateEncode "
    "-dAutoFilterGrayImages=false -dGrayImageFilter=/FlateEncode "
    "-dUseFastColor=true -dWantsToUnicode=false -dNOGC";

// pstoedit exits 0 when Ghostscript fails; this line, with a status other
// than 0, is then the only sign of it. It need not start a line: what the
// figure wrote last without a line end comes before it.
constexpr char FINISHED[] = "PostScript/PDF Interpreter finished. Return status ";
constexpr size_t FINISHED_LENGTH = sizeof FINISHED - 1;

// For each count n of FINISHED's bytes matched, the length of the longest
// start of FINISHED that is also a shorter end of its first n bytes: where
// a match that breaks off may still go on, however the text overlaps itself.
struct Fallback {
    size_t to[FINISHED_LENGTH + 1];
};

constexpr Fallback make_fallback()
{
    Fallback f{};
    size_t k = 0;
    for (size_t n = 2; n <= FINISHED_LENGTH; n++) {
        while (k > 0 && FINISHED[n - 1] != FINISHED[k])
            k = f.to[k];
        if (FINISHED[n - 1] == FINISHED[k])
            k++;
        f.to[n] = k;
    }
    return f;
}

constexpr Fallback FALLBACK = make_fallback();

// Follows the converter's output, across reads, for that line.
struct ConverterReport {
    size_t matched;  // bytes of FINISHED that the current line ends with
    bool in_status;  // reading the status that follows FINISHED
    bool failed;
};

void watch_output(void *context, const char *bytes, size_t length)
{
    // While the converter works, the PDF library is made ready.
    if (!bytes) {
        load_pdf_library();
        return;
    }
    ConverterReport &report = *static_cast<ConverterReport *>(context);
    for (size_t i = 0; i < length; i++) {
        char c = bytes[i];
        if (c == '\n' || c == '\r') {
            report.matched = 0;
            report.in_status = false;
            continue;
        }
        if (report.in_status) {
            if (c == '-' || (c >= '1' && c <= '9'))
                report.failed = true;
            else if (c != '0')
                report.in_status = false;
        }
        while (report.matched > 0 && FINISHED[report.matched] != c)
            report.matched = FALLBACK.to[report.matched];
        if (FINISHED[report.matched] == c && ++report.matched == FINISHED_LENGTH) {
            report.in_status = true;
            report.matched = FALLBACK.to[FINISHED_LENGTH];
        }
    }
}

// Ghostscript's options as one word. A figure that sets its own page size
// (as dvips output does) keeps the page of its box.
char *put_options(char *p, bool page_set, uint32_t width, uint32_t height)
{
    memcpy(p, GHOSTSCRIPT_OPTIONS, sizeof GHOSTSCRIPT_OPTIONS - 1);
    p += sizeof GHOSTSCRIPT_OPTIONS - 1;
    if (page_set) {
        static const char fixed[] = " -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=";
        static const char height_key[] = " -dDEVICEHEIGHTPOINTS=";
        memcpy(p, fixed, sizeof fixed - 1);
        p = put_signed(p + sizeof fixed - 1, width);
        memcpy(p, height_key, sizeof height_key - 1);
        p = put_signed(p + sizeof height_key - 1, height);
    }
    *p++ = '\0';
    return p;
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

bool write_converter_prologue(FILE *out)
{
    for (const char *line : TEXT_FORMS_LINES)
        fputs(line, out);
    return !ferror(out);
}

bool report_output_leftover()
{
    const char *left = platform_output_leftover();
    if (left)
        fprintf(stderr, "temporary file %s cannot be removed\n", left);
    return left != nullptr;
}

int convert_and_clean_up(char *line_buffer, char *temp_path, const char *output_path,
                         const BoxState &state)
{
    uint32_t width, height;
    page_size(state, &width, &height);

    // The buffer holds the PDF's path, beside the temporary file, and the
    // options word; the rest of it serves to copy the PDF.
    size_t dir_length = static_cast<size_t>(strrchr(temp_path, '/') - temp_path) + 1;
    size_t path_size = dir_length + sizeof OUTPUT_NAME;
    const size_t options_size = sizeof GHOSTSCRIPT_OPTIONS + 96;
    char *pdf_path = line_buffer;
    char *options = line_buffer + path_size;
    char *work = options + options_size;
    size_t used = path_size + options_size;
    size_t work_size = used < LINE_BUFFER_SIZE / 2 ? LINE_BUFFER_SIZE - used : 0;

    int status = -1;
    ConverterReport report{};
    if (work_size > 0) {
        memcpy(pdf_path, temp_path, dir_length);
        memcpy(pdf_path + dir_length, OUTPUT_NAME, sizeof OUTPUT_NAME);
        put_options(options, state.page_set, width, height);
        // -q drops the banner; -dontloadplugins the driver plugins, which
        // Ghostscript's own formats do not use and which cost start-up time.
        const char *const convert[] = {CONVERTER, "-q", "-dt", "-dontloadplugins", "-psarg", options,
                                       "-f", "gs:pdfwrite", INPUT_NAME, OUTPUT_NAME, nullptr};
        status = platform_system(convert, watch_output, &report);
    }

    const char *failure = nullptr;
    const char *failed_name = CONVERTER;
    if (status == -1)
        failure = "converter %s cannot be started\n";
    else if (status != 0 || report.failed)
        failure = "converter %s failed\n";
    if (!failure && !platform_interrupted()) {
        PdfCheck check = check_pdf(pdf_path, state.page_set, static_cast<int32_t>(width),
                                   static_cast<int32_t>(height));
        if (check == PDF_NO_PAGE)
            failure = "converter %s made no page\n";
        else if (check != PDF_OK)
            failure = "converter %s failed\n";
    }
    bool written = !failure && !platform_interrupted() && platform_write_output(pdf_path, work, work_size);
    if (!failure && !written) {
        failure = "output file %s cannot be written\n";
        failed_name = output_path;
    }
    if (failure)
        platform_abandon_output();

    to_dos_separators(temp_path);
    const char *const del[] = {"del", temp_path, nullptr};
    bool removed = platform_system(del) == 0;
    to_posix_separators(temp_path);
    bool dir_removed = platform_remove_private_dir();

    // Flushed to disk only now: with the run's own files gone, the file
    // system has no need to write them out first.
    bool placed = written && platform_commit_output();
    if (written && !placed) {
        failure = "output file %s cannot be written\n";
        failed_name = output_path;
    }
    // Once the PDF is in place the run has done its work, and its status
    // says so: an interruption is reported only while the output is still
    // as it was.
    int sig = platform_interrupted();
    if (sig && !placed)
        platform_die_interrupted(sig);
    if (failure)
        fprintf(stderr, failure, failed_name);
    if (!removed)
        fprintf(stderr, "temporary file %s cannot be removed\n", temp_path);
    if (!dir_removed)
        fprintf(stderr, "temporary file %.*s cannot be removed\n", static_cast<int>(dir_length - 1), temp_path);
    bool output_left = report_output_leftover();
    if (failure)
        return 3;
    return removed && dir_removed && !output_left ? 0 : 4;
}
