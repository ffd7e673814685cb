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

// While the converter works, the PDF library is made ready.
void converter_started(void *)
{
    load_pdf_library();
}

void watch_output(void *context, const char *bytes, size_t length)
{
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

// The converter step's parts of the line buffer: Ghostscript's options
// word, and the rest, through which the PDF is copied to the output.
struct BufferParts {
    char *options;
    char *copy_room;
    size_t copy_size;
};

constexpr size_t OPTIONS_SIZE = sizeof GHOSTSCRIPT_OPTIONS + 96;

BufferParts carve(char *line_buffer)
{
    BufferParts parts;
    parts.options = line_buffer;
    parts.copy_room = parts.options + OPTIONS_SIZE;
    parts.copy_size = LINE_BUFFER_SIZE - OPTIONS_SIZE;
    return parts;
}

static_assert(sizeof INPUT_NAME - 1 <= PRIVATE_NAME_MAX && sizeof OUTPUT_NAME - 1 <= PRIVATE_NAME_MAX,
              "the converter's files must fit in the private directory");

// A message is written in pieces of at most this many bytes: one write for
// any line that a pipe takes whole, so that the lines of runs that share a
// standard error never mix.
constexpr size_t MESSAGE_PIECE = 4096;

struct Message {
    char bytes[MESSAGE_PIECE];
    size_t length;
};

void put(Message &message, const char *bytes, size_t length)
{
    while (length > 0) {
        if (message.length == MESSAGE_PIECE) {
            platform_say(message.bytes, message.length);
            message.length = 0;
        }
        size_t room = MESSAGE_PIECE - message.length;
        size_t n = length < room ? length : room;
        memcpy(message.bytes + message.length, bytes, n);
        message.length += n;
        bytes += n;
        length -= n;
    }
}

bool control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The name as a message shows it (see say).
void put_name(Message &message, const char *name)
{
    bool escape = false;
    for (const char *p = name; *p && !escape; p++)
        escape = control_byte(static_cast<unsigned char>(*p));
    if (!escape) {
        put(message, name, strlen(name));
        return;
    }
    for (const char *p = name; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        char escaped[4] = {'\\', static_cast<char>(c), 0, 0};
        size_t length = 1;
        if (c == '\n' || c == '\\') {
            escaped[1] = c == '\n' ? 'n' : '\\';
            length = 2;
        } else if (control_byte(c)) {
            escaped[1] = static_cast<char>('0' + (c >> 6));
            escaped[2] = static_cast<char>('0' + ((c >> 3) & 7));
            escaped[3] = static_cast<char>('0' + (c & 7));
            length = 4;
        }
        put(message, length == 1 ? p : escaped, length);
    }
}

// A line said at the end of a run. While the output is still as it was,
// an interruption that comes as standard error holds the line ends the run
// by its signal.
void tell(const char *format, const char *name, bool interruptible)
{
    say(format, name);
    int sig = platform_interrupted();
    if (sig && interruptible)
        die_interrupted(sig);
}

// Names each of the run's temporary files that could not be removed: the
// one given, the private directory, the one beside the output, which holds
// the whole PDF, or part of it, where the user keeps files.
bool report_leftovers(const char *temp_left, bool interruptible)
{
    const char *const left[] = {temp_left, platform_private_dir_leftover(), platform_output_leftover()};
    bool any = false;
    for (const char *path : left) {
        if (path) {
            tell("temporary file %s cannot be removed\n", path, interruptible);
            any = true;
        }
    }
    return any;
}

} // namespace

bool write_converter_prologue(FILE *out)
{
    for (const char *line : TEXT_FORMS_LINES)
        fputs(line, out);
    return !ferror(out);
}

void say(const char *format, const char *name)
{
    Message message;
    message.length = 0;
    const char *slot = name ? strstr(format, "%s") : nullptr;
    if (slot) {
        put(message, format, static_cast<size_t>(slot - format));
        put_name(message, name);
        format = slot + 2;
    }
    put(message, format, strlen(format));
    platform_say(message.bytes, message.length);
}

void die_interrupted(int sig)
{
    platform_clean_up();
    say("interrupted\n", nullptr);
    report_leftovers(nullptr, false);
    platform_die_by_signal(sig);
}

int end_run(int failure_status, const char *failure, const char *name, bool placed, const char *temp_left)
{
    // Once the PDF is in place the run has done its work, and its status
    // says so: an interruption is reported only while the output is still
    // as it was.
    int sig = platform_interrupted();
    if (sig && !placed)
        die_interrupted(sig);
    if (failure)
        tell(failure, name, !placed);
    bool left = report_leftovers(temp_left, !placed);
    if (failure)
        return failure_status;
    return left ? 4 : 0;
}

int fail_run(int status, const char *failure, const char *name)
{
    platform_clean_up();
    return end_run(status, failure, name, false, nullptr);
}

int convert_and_clean_up(char *line_buffer, const char *temp_path, const char *output_path,
                         const FilterResult &filtered)
{
    BufferParts parts = carve(line_buffer);
    put_options(parts.options, filtered.page_set, filtered.width, filtered.height);
    // -q drops the banner; -dontloadplugins the driver plugins, which
    // Ghostscript's own formats do not use and which cost start-up time.
    const char *const convert[] = {CONVERTER, "-q", "-dt", "-dontloadplugins", "-psarg", parts.options,
                                   "-f", "gs:pdfwrite", INPUT_NAME, OUTPUT_NAME, nullptr};
    ConverterReport report{};
    int status = platform_system(convert, watch_output, &report, converter_started);

    const char *failure = nullptr;
    const char *failed_name = CONVERTER;
    if (status == -1)
        failure = "converter %s cannot be started\n";
    else if (status != 0 || report.failed)
        failure = "converter %s failed\n";
    // The PDF is opened once, and what is checked is what is copied: a
    // converter past SAFER could otherwise put a link to any file of the
    // user's (or a FIFO, to hold the run) in its place between the two.
    int pdf = -1;
    if (!failure && !platform_interrupted()) {
        pdf = platform_open_private_file(OUTPUT_NAME);
        PdfCheck check = pdf >= 0 ? check_pdf(pdf, filtered) : PDF_UNREADABLE;
        if (check == PDF_NO_PAGE)
            failure = "converter %s made no page\n";
        else if (check != PDF_OK)
            failure = "converter %s failed\n";
    }
    bool written = !failure && !platform_interrupted() &&
                   platform_write_output(pdf, parts.copy_room, parts.copy_size);
    if (pdf >= 0)
        platform_close(pdf);
    if (!failure && !written) {
        failure = "output file %s cannot be written\n";
        failed_name = output_path;
    }
    if (failure)
        platform_abandon_output();

    const char *temp_left = platform_remove_file(temp_path) ? nullptr : temp_path;
    platform_remove_private_dir();

    // Flushed to disk only now: with the run's own files gone, the file
    // system has no need to write them out first.
    bool placed = written && platform_commit_output();
    if (written && !placed) {
        failure = "output file %s cannot be written\n";
        failed_name = output_path;
    }
    return end_run(3, failure, failed_name, placed, temp_left);
}
