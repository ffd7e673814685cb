// Shared by the run sequence, the bounding-box filter and the converter step.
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

// Where a value given later in the input comes from (BoxState's slots).
enum LaterSlot { LATER_NEXT, LATER_TRAILER, LATER_OPEN_TRAILER, LATER_SLOTS };

// From the page first_page on (counted from 0), the pages of the PDF are
// width by height points, until the next change.
struct PageChange {
    uint64_t first_page;
    uint32_t width, height;
};

// Where the filter stands in the input, kept across pieces so that a line
// may be split anywhere. Value-initialise it ({}) before the first piece,
// and hand it to release_box_state once done with it.
struct BoxState {
    // The page's box, once the first top-level bounding-box line gives it.
    int32_t llx, lly, urx, ury;

    uint64_t offset;       // input bytes consumed so far
    bool mid_line;         // the last byte consumed was not a line end
    int mode;              // what the bytes at the current position belong to
    unsigned char head[24];  // start of a '%' line, held until its keyword is known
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
    // one, makes the filter read on without writing (scanning) for box
    // lines with four, then come back to scan_start: after a box line, to
    // the end of the input; after the header, to the first such line.
    bool scanning;
    bool inserting;        // scan_start is the header's end, not a box line
    uint64_t scan_start;
    int decision;          // what to do at scan_start the second time round

    // What the look-ahead found, for a box given in the trailer to win over
    // one met before it. Each slot holds what a later box line gave
    // (later_found): LATER_NEXT the first top-level one after scan_start,
    // LATER_TRAILER the last after the last top-level %%Trailer,
    // LATER_OPEN_TRAILER the last after a %%Trailer inside embedded
    // documents that are all still open (open_trailer), at its depth.
    // Another comment given in the trailer would keep slots of its own.
    bool trailer_seen;     // a top-level %%Trailer line was met
    bool open_trailer;     // the last %%Trailer stands in documents still open
    uint64_t open_trailer_depth;
    bool later_found[LATER_SLOTS];
    uint32_t later_box[LATER_SLOTS][4];

    // Data the figure reads itself, after a %%BeginData: N [type]
    // [Bytes|Lines] or %%BeginBinary: N line, is never read as lines: a
    // counted section is passed by its count, one without a count runs to
    // its end line (data_section names the end line awaited).
    int data_section;
    int data_kind;         // the section whose line is being read
    uint64_t data_left;    // bytes or lines still to pass
    bool data_lines;       // the count is of lines
    bool data_after_cr;    // passing lines, the last byte was a CR
    int data_next;         // the mode after the section line's CR LF
    int data_word;         // words begun on the section line
    bool data_in_word;
    bool data_count_ok;    // its first word is a count: digits only
    int data_match;        // bytes of its third word that spell "Lines", or -1

    // Reading the numbers of a bounding-box line, one byte at a time.
    int number_state;
    int number_count;
    bool negative;
    bool fraction;         // a non-zero digit followed the point
    uint32_t octal, decimal, hex;
    uint32_t numbers[4];

    // Pages and orientation: what a look-ahead takes back when it goes back.
    struct Pages {
        uint64_t count;        // top-level %%Page: lines so far
        int block;             // the comment block the current line is in
        bool block_ends;       // that block ends after this line
        bool own_box;          // the current page's comments gave a box
        int32_t own[4];
        int32_t device[4];     // the box the pages are now written on
        bool pages_said;       // the header gave a %%Pages: line
        bool read_pages;       // which said 2 or more, or (atend)
        int orientation;       // what the header's %%Orientation: said
        bool trailer_landscape;  // what the current trailer's said
        long long rotate;      // degrees every page is turned clockwise
    } pages, saved_pages;
    bool many_pages;           // a second top-level %%Page: line is known
    bool single_page;          // the input ended with one
    bool pages_scan;           // the look-ahead is for a second page
    bool scan_over;            // it has found one: go back
    bool no_memory;            // a page change could not be recorded

    // Reading the first word of an %%Orientation: or %%Pages: line.
    bool word_pages;
    char word[10];
    size_t word_length;
    bool word_done;

    // The pages of another size than the page before them, in order.
    PageChange *page_changes;
    size_t page_change_count, page_change_capacity;
};

// Frees what the filter allocated in state.
void release_box_state(BoxState &state);

// The page's width and height, with 32-bit wrap-around, as the page lines
// and the converter's page options give them.
void page_size(const BoxState &state, uint32_t *width, uint32_t *height);

// Writes a 32-bit two's-complement value in plain decimal at p and returns
// the end; the page's numbers are written alike wherever they appear.
char *put_signed(char *p, uint32_t value);

// Feeds the next piece of the input (any bytes: a line may be split
// anywhere) through the filter, writing to out.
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
int convert_and_clean_up(char *line_buffer, const char *temp_path,
                         const char *output_path, const BoxState &state);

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
// the filter turned the pages, each must be turned so. The PDF is the file
// open as fd, read from its start. A PDF that cannot be read, or a library
// that cannot be loaded, is PDF_UNREADABLE.
enum PdfCheck { PDF_OK, PDF_UNREADABLE, PDF_NO_PAGE, PDF_WRONG_PAGE_SIZE };
PdfCheck check_pdf(int fd, const BoxState &state);

// Loads the PDF library, once; check_pdf does if it has not been done.
bool load_pdf_library();

#endif
