// Shared by the run sequence, the bounding-box filter and the converter step.
#ifndef BBOXPDF_H
#define BBOXPDF_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The input is read in pieces of this size; the converter step reuses the
// buffer for the converter's argument words and for reading back the PDF.
constexpr size_t LINE_BUFFER_SIZE = 32000;

// Where the filter stands in the input, kept across pieces so that a line
// may be split anywhere. Value-initialise it ({}) before the first piece.
struct BoxState {
    // The page's box, once the first top-level bounding-box line gives it.
    int32_t llx, lly, urx, ury;

    uint64_t offset;       // input bytes consumed so far
    bool mid_line;         // the last byte consumed was not a line end
    int mode;              // what the bytes at the current position belong to
    unsigned char head[16];  // start of a '%' line, held until its keyword is known
    size_t head_length;
    uint64_t line_start;   // offset of the current line's first byte
    uint64_t depth;        // embedded documents open around this point

    // The header: the comment lines at the start, up to %%EndComments or
    // the first line that is not one. A box given later is set where a box
    // line in the header would have stood.
    bool header_done;      // the header has ended, or a box line in it was met
    bool comments_ended;   // the header ends at the end of this line
    bool after_cr;         // in the header, the last byte was a CR

    // What became of the box. Once box_handled, the rest is copied.
    bool box_handled;      // the box line that sets the page is settled
    bool page_set;         // the page lines were written: the page is the box
    bool empty_box;        // that box has no width or no height: nothing
                           // more is written, and the figure is refused

    // A first box line with fewer than four numbers, or a header without
    // one, makes the filter read on without writing (scanning) for a box
    // line with four, then come back to scan_start.
    bool scanning;
    bool inserting;        // scan_start is the header's end, not a box line
    uint64_t scan_start;
    int decision;          // what to do at scan_start the second time round

    // Reading the numbers of a bounding-box line, one byte at a time.
    int number_state;
    int number_count;
    bool negative;
    bool fraction;         // a non-zero digit followed the point
    uint32_t octal, decimal, hex;
    uint32_t numbers[4];
};

// The page's width and height, with 32-bit wrap-around, as the page lines
// and the converter's page options give them.
void page_size(const BoxState &state, uint32_t *width, uint32_t *height);

// Writes a 32-bit two's-complement value in plain decimal at p and returns
// the end; the page's numbers are written alike wherever they appear.
char *put_signed(char *p, uint32_t value);

// Feeds the next piece of the input through the filter, writing to out.
// Returns true when the caller must move the input to state.offset and go
// on from there; the rest of the piece is then not consumed.
bool rewrite_line(BoxState &state, const char *piece, size_t length, FILE *out);

// Tells the filter the input has ended. Returns true as rewrite_line does.
bool end_of_input(BoxState &state, FILE *out);

// A DOS binary EPS carries its PostScript at an offset given in a 30-byte
// header. Looks at the first bytes of a file of file_size bytes.
enum Section { SECTION_WHOLE_FILE, SECTION_FOUND, SECTION_DAMAGED };
constexpr size_t BINARY_HEADER_SIZE = 30;
Section find_postscript_section(const unsigned char *head, size_t length,
                                uint64_t file_size, uint64_t *offset,
                                uint64_t *section_length);

// Feeds the input open as fd, of size bytes, through the filter into out,
// reading it in pieces into buffer (LINE_BUFFER_SIZE bytes); state tells
// afterwards whether a page was set, and its box. A box of no width or no
// height stops the copy with COPY_EMPTY_BOX. An interruption ends the process.
enum CopyResult { COPY_OK, COPY_READ_ERROR, COPY_WRITE_ERROR, COPY_DAMAGED, COPY_EMPTY_BOX };
CopyResult copy_through_filter(int fd, uint64_t size, char *buffer, FILE *out,
                               BoxState &state);

// Runs the converter on the temporary file, puts the PDF at the output
// path, removes the temporary file, and returns the program's exit status.
// temp_path is rewritten in place.
int convert_and_clean_up(char *line_buffer, char *temp_path,
                         const char *output_path, const BoxState &state);

// Writes the PostScript that goes ahead of every figure (src/text_forms.ps:
// each glyph met again is drawn through a form that pdfwrite writes once).
// False when it could not be written.
bool write_converter_prologue(FILE *out);

// Names a temporary file beside the output that could not be removed,
// after the line that says why the run failed, if there is one: it holds
// the whole PDF, or part of it, where the user keeps files.
bool report_output_leftover();

// What the converter's PDF holds, read with a PDF library. Every page must
// have a width and a height above zero; with check_size, it must be width
// by height points, its corner at the origin. A PDF that cannot be read,
// or a library that cannot be loaded, is PDF_UNREADABLE.
enum PdfCheck { PDF_OK, PDF_UNREADABLE, PDF_NO_PAGE, PDF_WRONG_PAGE_SIZE };
PdfCheck check_pdf(const char *path, bool check_size, double width, double height);

// Loads the PDF library, once; check_pdf does if it has not been done.
bool load_pdf_library();

#endif
