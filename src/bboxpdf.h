// Shared by the run sequence, the bounding-box filter and the converter step
// (the filter's own interface is src/filter/filter.h).
#ifndef BBOXPDF_H
#define BBOXPDF_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The size of the run's one buffer, the line buffer. The input is read
// into it in pieces of up to this many bytes, which need not be lines: a
// line may run over many pieces, and a piece hold many lines. The converter
// step then carves from it the PDF's path, Ghostscript's options word and
// the room through which the PDF is copied to the output.
constexpr size_t LINE_BUFFER_SIZE = 32000;

// From the page first_page on (counted from 0), the pages of the PDF are
// width by height points and turned by turn degrees clockwise (or as the
// document is, TURN_DOCUMENT), until the next change.
constexpr long long TURN_DOCUMENT = -1;
struct PageChange {
    uint64_t first_page;
    uint32_t width, height;
    long long turn;
};

// What the filter tells the converter step and the check of its PDF.
struct FilterResult {
    bool page_set;             // the page lines were written: the first page is
    uint32_t width, height;    // width by height (32-bit wrap-around)
    const PageChange *changes; // the pages of another size than the page before
    size_t change_count;
    long long rotate;          // degrees every page is turned clockwise
};

// Writes a 32-bit two's-complement value in plain decimal at p and returns
// the end; the page's numbers are written alike wherever they appear.
char *put_signed(char *p, uint32_t value);

// Runs the converter on the temporary file, puts the PDF at the output
// path, removes the temporary file, and returns the program's exit status.
int convert_and_clean_up(char *line_buffer, const char *temp_path,
                         const char *output_path, const FilterResult &filtered);

// Writes one of the program's messages on standard error: format, a fixed
// one-line text, with name in place of its one %s, if name is given. A name
// that holds a control byte is written with each such byte escaped, a
// newline as \n and any other as \ooo (octal), and each backslash doubled,
// so that the message stays one line that tells the name exactly; any
// other name is written byte for byte.
void say(const char *format, const char *name);

// Ends a run whose PDF has not been put in place: what the run made goes,
// an interruption ends the process by its signal, and the line that says
// why is written, followed by one for each temporary file left behind.
// Returns status.
int fail_run(int status, const char *failure, const char *name);

// The end of every run, once its files have been removed (temp_left: the
// temporary file, if it could not be): an interruption ends the process by
// its signal unless the PDF is in place; then the failure's line, if there
// is one, and one for each temporary file left behind. Returns
// failure_status on a failure, else 4 if a file was left behind, else 0.
int end_run(int failure_status, const char *failure, const char *name, bool placed, const char *temp_left);

// Ends the run by the signal that interrupted it: what the run made goes,
// "interrupted" is written if standard error takes it at once, and the
// temporary files left behind are named alike.
[[noreturn]] void die_interrupted(int sig);

// Writes the PostScript that goes ahead of every figure (src/text_forms.ps:
// each glyph met again is drawn through a form that pdfwrite writes once).
// False when it could not be written.
bool write_converter_prologue(FILE *out);


// What the converter's PDF holds, read with a PDF library. Every page must
// have a width and a height above zero, and no page box of the PDF's may
// reach beyond the page. When the filter set a page, every page must be
// the box it was given (the document's, or a page's own), its corner at
// the origin, and what a reader sees of it (the CropBox) all of it; when
// the filter turned the pages, or a page on its own, each must be turned
// so. The PDF is the file open as fd, read from its start. A PDF that
// cannot be read, or a library that cannot be loaded, is PDF_UNREADABLE.
enum PdfCheck { PDF_OK, PDF_UNREADABLE, PDF_NO_PAGE, PDF_WRONG_PAGE_SIZE };
PdfCheck check_pdf(int fd, const FilterResult &filtered);

// Loads the PDF library, once; check_pdf does if it has not been done.
bool load_pdf_library();

#endif
