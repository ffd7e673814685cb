// The bounding-box filter: copies PostScript through, replacing the first
// top-level %%BoundingBox: line by a box at the origin, a page of the same
// size and a translation of the picture onto it. A figure whose header has
// no box line gets those lines at the header's end, from a box line found
// further on: the trailer's, or else the first. In a document of several
// pages, a page whose comments give a %%PageBoundingBox: gets a page of its
// own box; a landscape figure gets its pages turned.
#include "bboxpdf.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

enum Mode {
    MODE_COPY,    // inside a line that is copied
    MODE_HEAD,    // at the start of a '%' line, keyword not yet known
    MODE_BOX,     // inside a bounding-box line that is replaced
    MODE_BOX_CR,  // just after the CR that ended a replaced line
    MODE_DATA_LINE,   // inside a %%BeginData: or %%BeginBinary: line
    MODE_DATA_CR,     // just after the CR that ended one
    MODE_SKIP_BYTES,  // passing the counted bytes of a data section
    MODE_SKIP_LINES,  // passing its counted lines
    MODE_PAGE_BOX,    // inside a %%PageBoundingBox: line that is copied
    MODE_WORD,        // inside an %%Orientation: or %%Pages: line that is copied
};

// The comment blocks that pages and orientation are read from: what is
// left of the header after its box line, a page's comments after its
// %%Page: line, and the trailer's after %%Trailer. Each runs, as the
// header does, while lines start with '%' and a byte that is no blank, tab
// or line end, and up to an embedded document or a data section.
enum Block { BLOCK_NONE, BLOCK_HEADER, BLOCK_PAGE, BLOCK_TRAILER };

enum Orientation { ORIENTATION_NONE, ORIENTATION_LANDSCAPE, ORIENTATION_ATEND, ORIENTATION_OTHER };

// The kind of a data section, and the end line that closes one without a
// count.
enum DataSection { DATA_NONE, DATA_DATA, DATA_BINARY };

enum Decision {
    DECISION_UNKNOWN,  // no look-ahead has settled the box
    DECISION_NUMBERS,  // it has: their box is in llx..ury
    DECISION_NONE,     // no line supplies them: no page is set
};

// One bounding-box number, read as "%i" reads it, plus fractions.
enum NumberState {
    NS_SPACE,         // before a number
    NS_SIGN,          // after its sign
    NS_ZERO,          // after a leading 0
    NS_HEX_PREFIX,    // after 0x
    NS_HEX,
    NS_OCTAL,         // a leading 0 and more digits
    NS_DECIMAL,
    NS_POINT_FIRST,   // a point with no digit before it
    NS_FRACTION,      // digits after the point
    NS_DONE,          // four numbers read, or one that could not be
};

const char KEY_BOX[] = "%%BoundingBox:";
const char KEY_BEGIN[] = "%%BeginDocument";
const char KEY_END[] = "%%EndDocument";
const char KEY_COMMENTS_END[] = "%%EndComments";
const char KEY_TRAILER[] = "%%Trailer";
const char KEY_BEGIN_DATA[] = "%%BeginData:";
const char KEY_BEGIN_BINARY[] = "%%BeginBinary:";
const char KEY_END_DATA[] = "%%EndData";
const char KEY_END_BINARY[] = "%%EndBinary";
const char KEY_PAGE[] = "%%Page:";
const char KEY_PAGE_BOX[] = "%%PageBoundingBox:";
const char KEY_ORIENTATION[] = "%%Orientation:";
const char KEY_PAGES[] = "%%Pages:";
const size_t KEY_BOX_LENGTH = sizeof KEY_BOX - 1;
const size_t KEY_BEGIN_LENGTH = sizeof KEY_BEGIN - 1;
const size_t KEY_COMMENTS_END_LENGTH = sizeof KEY_COMMENTS_END - 1;
const size_t KEY_BEGIN_DATA_LENGTH = sizeof KEY_BEGIN_DATA - 1;
const size_t KEY_BEGIN_BINARY_LENGTH = sizeof KEY_BEGIN_BINARY - 1;
const size_t KEY_PAGE_LENGTH = sizeof KEY_PAGE - 1;
const size_t KEY_PAGE_BOX_LENGTH = sizeof KEY_PAGE_BOX - 1;
const size_t KEY_ORIENTATION_LENGTH = sizeof KEY_ORIENTATION - 1;
const size_t KEY_PAGES_LENGTH = sizeof KEY_PAGES - 1;
// A '%' line with this many bytes at hand can be classified at once.
const size_t KEY_LONGEST = KEY_PAGE_BOX_LENGTH;

enum Keyword {
    KEYWORD_BOX,
    KEYWORD_BEGIN,
    KEYWORD_END,
    KEYWORD_TRAILER,
    KEYWORD_BEGIN_DATA,
    KEYWORD_BEGIN_BINARY,
    KEYWORD_END_DATA,
    KEYWORD_END_BINARY,
    // Read in the header and in the comments of pages and trailers.
    KEYWORD_PAGE,
    KEYWORD_PAGE_BOX,
    KEYWORD_ORIENTATION,
    KEYWORD_PAGES,
};

// The keywords read after the header, in the order of Keyword. No key is
// the start of another, and none is longer than KEY_LONGEST.
struct Key {
    const char *text;
    size_t length;
    Keyword keyword;
};
const Key KEYS[] = {
    {KEY_BOX, KEY_BOX_LENGTH, KEYWORD_BOX},
    {KEY_BEGIN, KEY_BEGIN_LENGTH, KEYWORD_BEGIN},
    {KEY_END, sizeof KEY_END - 1, KEYWORD_END},
    {KEY_TRAILER, sizeof KEY_TRAILER - 1, KEYWORD_TRAILER},
    {KEY_BEGIN_DATA, KEY_BEGIN_DATA_LENGTH, KEYWORD_BEGIN_DATA},
    {KEY_BEGIN_BINARY, KEY_BEGIN_BINARY_LENGTH, KEYWORD_BEGIN_BINARY},
    {KEY_END_DATA, sizeof KEY_END_DATA - 1, KEYWORD_END_DATA},
    {KEY_END_BINARY, sizeof KEY_END_BINARY - 1, KEYWORD_END_BINARY},
    {KEY_PAGE, KEY_PAGE_LENGTH, KEYWORD_PAGE},
    {KEY_PAGE_BOX, KEY_PAGE_BOX_LENGTH, KEYWORD_PAGE_BOX},
    {KEY_ORIENTATION, KEY_ORIENTATION_LENGTH, KEYWORD_ORIENTATION},
    {KEY_PAGES, KEY_PAGES_LENGTH, KEYWORD_PAGES},
};

// The figure's own page boxes (pdfmark's /CropBox, /TrimBox, /BleedBox and
// /ArtBox, for /PAGE and /PAGES) were set for the picture where it was
// drawn: they stay there when the picture moves to the origin, and cut it.
// Our pdfmark drops them and hands the rest to pdfwrite's own. They are
// dropped rather than moved: graphviz's, the common case, is its box, and
// moved it would be the page, as no CropBox is; one that is not the box
// would cut the page, or lie beyond it.
const char PDFMARK_LINE[] =
    "userdict /pdfmark { dup /PAGE eq 1 index /PAGES eq or { counttomark 1 roll ] mark 1 index 0 get "
    "3 -1 roll 1 2 2 index length 1 sub { 1 index exch 2 getinterval aload pop 1 index dup /CropBox eq "
    "1 index /TrimBox eq or 1 index /BleedBox eq or exch /ArtBox eq or { pop pop } { 3 -1 roll } ifelse "
    "} for pop counttomark -1 roll } if systemdict /pdfmark get exec } bind put\n";


bool is_line_end(unsigned char c)
{
    return c == '\n' || c == '\r';
}

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

void emit(BoxState &state, const void *bytes, size_t length, FILE *out)
{
    if (length == 0 || state.scanning || state.empty_box)
        return;
    fwrite(bytes, 1, length, out);
}

// The first LF or CR in data[pos, length), or length.
size_t find_line_end(const unsigned char *data, size_t pos, size_t length)
{
    const void *lf = memchr(data + pos, '\n', length - pos);
    size_t end = lf ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - data) : length;
    const void *cr = memchr(data + pos, '\r', end - pos);
    return cr ? static_cast<size_t>(static_cast<const unsigned char *>(cr) - data) : end;
}

char *put_unsigned(char *p, uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

char *put_text(char *p, const char *text)
{
    size_t length = strlen(text);
    memcpy(p, text, length);
    return p + length;
}

// The negation of a lower-left coordinate; a coordinate of zero or more
// keeps its written '-', so 0 gives -0. The most negative coordinate has a
// magnitude that only an unsigned number holds.
char *put_operand(char *p, int32_t coordinate)
{
    uint32_t value = static_cast<uint32_t>(coordinate);
    if (coordinate >= 0) {
        *p++ = '-';
        return put_unsigned(p, value);
    }
    return put_unsigned(p, 0u - value);
}

// A page's width and height, as every line of ours gives them.
char *put_size(char *p, uint32_t width, uint32_t height)
{
    p = put_signed(p, width);
    *p++ = ' ';
    return put_signed(p, height);
}

// The page device's Install procedure that moves the picture's lower-left
// corner to the origin (see write_page_lines).
char *put_install(char *p, int32_t llx, int32_t lly)
{
    p = put_text(p, "/Install { ");
    p = put_operand(p, llx);
    *p++ = ' ';
    p = put_operand(p, lly);
    return put_text(p, " translate }");
}

void write_page_lines(BoxState &state, FILE *out)
{
    uint32_t width, height;
    page_size(state, &width, &height);
    char text[200];
    char *p = put_size(put_text(text, "%%BoundingBox: 0 0 "), width, height);
    p = put_size(put_text(p, "\n<< /PageSize ["), width, height);
    // The move to the origin is the page device's Install procedure, which
    // Ghostscript runs at every setpagedevice and then takes the matrix it
    // leaves as the default matrix: so initgraphics, initmatrix,
    // defaultmatrix, every showpage and a setpagedevice of the figure's own
    // (dvips writes one for its paper size) all keep the move, and a
    // BeginPage of the figure's own replaces nothing of ours. Ours takes the
    // place of pdfwrite's own Install, which does nothing: the PDF is the
    // same with that one run first.
    p = put_install(put_text(p, "] "), state.llx, state.lly);
    // pstoedit runs the figure inside a save of its own, to which one
    // grestore too many, or a grestoreall, would go back, undoing our page
    // device. A save of ours stops them here: neither goes past the
    // innermost save, whose graphics state holds the page. A gsave would
    // only take the first grestore too many.
    p = put_text(p, " >> setpagedevice save pop\n");
    emit(state, text, static_cast<size_t>(p - text), out);
    emit(state, PDFMARK_LINE, sizeof PDFMARK_LINE - 1, out);
    const int32_t box[4] = {state.llx, state.lly, state.urx, state.ury};
    memcpy(state.pages.device, box, sizeof box);
}

// A page of a document of several pages gets a box of its own, or the
// document's again. The figure has Ghostscript's page size fixed to the
// document's box (which keeps the figure's own page sizes out), so ours
// asks for it past that: with the size as the device's only medium, and
// the page size policy that lets a fixed page change; the policy then goes
// back, so that the figure's own sizes are kept out again. The line comes
// after the figure's own code has run, which may have made setpagedevice
// do nothing (some figures do, to keep their page sizes out): it calls
// the operator itself. setpagedevice also resets the graphics state, which
// a figure's setup may have set for every page (each page's save and
// restore bring it back): the matrix, as it stands to the default one, the
// colour and the line parameters are carried over.
const char PAGE_STATE_KEPT[] =
    "matrix currentmatrix matrix defaultmatrix matrix invertmatrix matrix concatmatrix currentcolorspace "
    "[ currentcolor ] currentlinewidth currentlinecap currentlinejoin currentmiterlimit currentdash ";
const char PAGE_STATE_BACK[] =
    "setdash setmiterlimit setlinejoin setlinecap setlinewidth exch setcolorspace mark exch aload pop "
    "{ setcolor } stopped { cleartomark } { pop } ifelse matrix defaultmatrix matrix concatmatrix setmatrix ";

void write_page_device(BoxState &state, const int32_t box[4], uint32_t width, uint32_t height, FILE *out)
{
    char text[800];
    char *p = put_text(text, PAGE_STATE_KEPT);
    static const char *const keys[] = {"<< /PageSize [", "] /InputAttributes << 0 << /PageSize ["};
    for (const char *key : keys)
        p = put_size(put_text(p, key), width, height);
    p = put_install(put_text(p, "] >> >> /Policies << /PageSize 13 >> "), box[0], box[1]);
    p = put_text(p, " >> systemdict /setpagedevice get exec << /Policies << /PageSize 0 >> >> "
                     "systemdict /setpagedevice get exec ");
    p = put_text(p, PAGE_STATE_BACK);
    p = put_text(p, "save pop\n");
    emit(state, text, static_cast<size_t>(p - text), out);
    memcpy(state.pages.device, box, sizeof state.pages.device);
}

// Turns every page by degrees clockwise, through pdfwrite's own pdfmark,
// which the figure's may not reach.
void write_rotate(BoxState &state, long long degrees, FILE *out)
{
    char text[80];
    // Blocks end at the start of a line, whose first bytes may be held
    // (MODE_HEAD), or where the input ends, perhaps within a line.
    bool within_line = state.mid_line && state.mode != MODE_HEAD;
    char *p = put_text(text, within_line ? "\n[ /Rotate " : "[ /Rotate ");
    p = put_unsigned(p, static_cast<uint32_t>(degrees));
    p = put_text(p, " /PAGES systemdict /pdfmark get exec\n");
    emit(state, text, static_cast<size_t>(p - text), out);
    state.pages.rotate = degrees;
}

// Notes that the PDF's pages are width by height from page on. The list
// grows with the pages that differ from the page before them.
void record_page_change(BoxState &state, uint64_t page, uint32_t width, uint32_t height)
{
    uint32_t last_width, last_height;
    if (state.page_change_count > 0) {
        last_width = state.page_changes[state.page_change_count - 1].width;
        last_height = state.page_changes[state.page_change_count - 1].height;
    } else {
        page_size(state, &last_width, &last_height);
    }
    if (last_width == width && last_height == height)
        return;
    if (state.page_change_count == state.page_change_capacity) {
        size_t capacity = state.page_change_capacity ? state.page_change_capacity * 2 : 16;
        void *grown = capacity > SIZE_MAX / sizeof(PageChange)
                          ? nullptr
                          : realloc(state.page_changes, capacity * sizeof(PageChange));
        if (!grown) {
            state.no_memory = true;
            return;
        }
        state.page_changes = static_cast<PageChange *>(grown);
        state.page_change_capacity = capacity;
    }
    state.page_changes[state.page_change_count++] = {page, width, height};
}

// The box that sets the page is settled. One of no width or no height
// (after the wrap-around) could only fail in the converter: the figure is
// refused instead, and nothing more is written.
void set_page(BoxState &state, FILE *out)
{
    state.box_handled = true;
    uint32_t width, height;
    page_size(state, &width, &height);
    if (static_cast<int32_t>(width) <= 0 || static_cast<int32_t>(height) <= 0) {
        state.empty_box = true;
        return;
    }
    write_page_lines(state, out);
    state.page_set = true;
}

void start_numbers(BoxState &state)
{
    state.number_state = NS_SPACE;
    state.number_count = 0;
}

// Stores the number just read. A fraction rounds the lower-left corner down
// and the upper-right corner up, so the page never cuts the picture.
void store_number(BoxState &state, uint32_t magnitude)
{
    bool lower_left = state.number_count < 2;
    if (state.fraction && lower_left == state.negative)
        magnitude += 1;
    state.numbers[state.number_count++] = state.negative ? 0u - magnitude : magnitude;
    state.number_state = state.number_count == 4 ? NS_DONE : NS_SPACE;
}

void begin_number(BoxState &state)
{
    state.negative = false;
    state.fraction = false;
    state.octal = 0;
    state.decimal = 0;
    state.hex = 0;
}

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Feeds one byte of a bounding-box line's text after the keyword.
void number_byte(BoxState &state, unsigned char c)
{
    bool digit = c >= '0' && c <= '9';
    uint32_t d = static_cast<uint32_t>(c - '0');
    for (;;) {
        switch (state.number_state) {
        case NS_SPACE:
            if (is_blank(c))
                return;
            begin_number(state);
            if (c == '+' || c == '-') {
                state.negative = c == '-';
                state.number_state = NS_SIGN;
                return;
            }
            state.number_state = NS_SIGN;
            continue;
        case NS_SIGN:
            if (c == '0')
                state.number_state = NS_ZERO;
            else if (digit) {
                state.decimal = d;
                state.number_state = NS_DECIMAL;
            } else if (c == '.')
                state.number_state = NS_POINT_FIRST;
            else
                state.number_state = NS_DONE;
            return;
        case NS_ZERO:
            if (c == 'x' || c == 'X') {
                state.number_state = NS_HEX_PREFIX;
                return;
            }
            if (digit) {
                state.octal = d;
                state.decimal = d;
                state.number_state = NS_OCTAL;
                return;
            }
            if (c == '.') {
                state.number_state = NS_FRACTION;
                return;
            }
            store_number(state, 0);
            continue;
        case NS_HEX_PREFIX:
            // "0x" without a hex digit is the number 0, as the C library reads it.
            if (hex_digit(c) >= 0) {
                state.hex = static_cast<uint32_t>(hex_digit(c));
                state.number_state = NS_HEX;
                return;
            }
            store_number(state, 0);
            continue;
        case NS_HEX:
            if (hex_digit(c) >= 0) {
                state.hex = state.hex * 16 + static_cast<uint32_t>(hex_digit(c));
                return;
            }
            store_number(state, state.hex);
            if (c == '.')
                state.number_state = NS_DONE;
            continue;
        case NS_OCTAL:
            // 8 and 9 count at face value in the octal places; a point makes
            // the digits decimal after all.
            if (digit) {
                state.octal = state.octal * 8 + d;
                state.decimal = state.decimal * 10 + d;
                return;
            }
            if (c == '.') {
                state.number_state = NS_FRACTION;
                return;
            }
            store_number(state, state.octal);
            continue;
        case NS_DECIMAL:
            if (digit) {
                state.decimal = state.decimal * 10 + d;
                return;
            }
            if (c == '.') {
                state.number_state = NS_FRACTION;
                return;
            }
            store_number(state, state.decimal);
            continue;
        case NS_POINT_FIRST:
            if (!digit) {
                state.number_state = NS_DONE;
                return;
            }
            state.number_state = NS_FRACTION;
            continue;
        case NS_FRACTION:
            if (digit) {
                if (d != 0)
                    state.fraction = true;
                return;
            }
            store_number(state, state.decimal);
            continue;
        default:
            return;
        }
    }
}

// The line ended: a number in progress is complete.
void end_numbers(BoxState &state)
{
    switch (state.number_state) {
    case NS_ZERO:
    case NS_HEX_PREFIX:
        store_number(state, 0);
        break;
    case NS_HEX:
        store_number(state, state.hex);
        break;
    case NS_OCTAL:
        store_number(state, state.octal);
        break;
    case NS_DECIMAL:
    case NS_FRACTION:
        store_number(state, state.decimal);
        break;
    default:
        break;
    }
}

void set_box(BoxState &state)
{
    state.llx = static_cast<int32_t>(state.numbers[0]);
    state.lly = static_cast<int32_t>(state.numbers[1]);
    state.urx = static_cast<int32_t>(state.numbers[2]);
    state.ury = static_cast<int32_t>(state.numbers[3]);
}

// Reads on without writing, for box lines with four numbers, from position
// at: a box line with fewer (to the end), or the header's end (inserting:
// to the first).
void start_scan(BoxState &state, uint64_t at, bool inserting)
{
    state.scanning = true;
    state.inserting = inserting;
    state.scan_start = at;
    state.saved_pages = state.pages;
    state.trailer_seen = false;
    state.open_trailer = false;
    for (bool &found : state.later_found)
        found = false;
}

// The slots, one bit each, that a value given on a line read now in the
// look-ahead fills, for a comment whose slots found so far are these.
unsigned later_slots(const BoxState &state, const bool found[LATER_SLOTS])
{
    unsigned slots = 0;
    if (state.depth == 0 && !found[LATER_NEXT])
        slots |= 1u << LATER_NEXT;
    if (state.depth == 0 && state.trailer_seen)
        slots |= 1u << LATER_TRAILER;
    if (state.open_trailer && state.depth == state.open_trailer_depth)
        slots |= 1u << LATER_OPEN_TRAILER;
    return slots;
}

// Once the input has ended: the slot whose value counts, or LATER_SLOTS
// for none. The figure's trailer is the last top-level one, unless the last
// %%Trailer of all stands inside embedded documents that were never closed
// (a %%BeginDocument without its %%EndDocument would otherwise hide the
// trailer that follows it). A trailer that gives no value leaves the first
// one met.
int chosen_later_slot(const BoxState &state, const bool found[LATER_SLOTS])
{
    int trailer = state.open_trailer ? LATER_OPEN_TRAILER : state.trailer_seen ? LATER_TRAILER : LATER_SLOTS;
    if (trailer != LATER_SLOTS && found[trailer])
        return trailer;
    return found[LATER_NEXT] ? LATER_NEXT : LATER_SLOTS;
}

// A %%Trailer line in the look-ahead: only what follows the last one counts.
void on_trailer(BoxState &state)
{
    if (state.depth == 0) {
        state.trailer_seen = true;
        state.later_found[LATER_TRAILER] = false;
    } else {
        state.open_trailer = true;
        state.open_trailer_depth = state.depth;
        state.later_found[LATER_OPEN_TRAILER] = false;
    }
}

// A box line with four numbers in the look-ahead.
void note_later_box(BoxState &state)
{
    unsigned slots = later_slots(state, state.later_found);
    for (int i = 0; i < LATER_SLOTS; i++) {
        if (slots & 1u << i) {
            memcpy(state.later_box[i], state.numbers, sizeof state.numbers);
            state.later_found[i] = true;
        }
    }
}

// The look-ahead is over: goes back to where it started. At the header's
// end the page is settled there and then, since everything before it has
// been written; a box line is settled when it is read again. Returns true,
// for the caller to move the input.
bool end_scan(BoxState &state, FILE *out)
{
    state.scanning = false;
    state.pages_scan = false;
    state.scan_over = false;
    // What was read on the way is read again; only whether a second page
    // comes is kept.
    state.pages = state.saved_pages;
    state.offset = state.scan_start;
    state.mid_line = false;
    state.after_cr = false;
    state.mode = MODE_COPY;
    state.depth = 0;
    state.data_section = DATA_NONE;
    if (state.inserting) {
        if (state.decision == DECISION_NUMBERS)
            set_page(state, out);
        state.box_handled = true;
    }
    return true;
}

// A landscape header turns the pages once it has ended, and the last
// trailer of an (atend) one decides at its end.
void end_orientation(BoxState &state, bool trailer, FILE *out)
{
    BoxState::Pages &pages = state.pages;
    if (!trailer && pages.orientation == ORIENTATION_LANDSCAPE)
        write_rotate(state, 90, out);
    if (trailer && pages.orientation == ORIENTATION_ATEND && (pages.rotate != 0) != pages.trailer_landscape)
        write_rotate(state, pages.trailer_landscape ? 90 : 0, out);
}

// The comments of a page have ended at offset at, before its first line
// of code: from here the page is written on its own box, or on the
// document's again. A document of one page keeps the document's box,
// whatever its page says: when the first page's box would change the page,
// a look-ahead tells whether a second page comes.
void start_page_body(BoxState &state, uint64_t at, FILE *out)
{
    BoxState::Pages &pages = state.pages;
    if (!state.page_set || state.scanning)
        return;
    int32_t box[4] = {state.llx, state.lly, state.urx, state.ury};
    if (pages.own_box)
        memcpy(box, pages.own, sizeof box);
    if (memcmp(box, pages.device, sizeof box) == 0)
        return;
    if (!state.many_pages) {
        if (!state.single_page) {
            start_scan(state, at, false);
            state.pages_scan = true;
        }
        return;
    }
    uint32_t width = static_cast<uint32_t>(box[2]) - static_cast<uint32_t>(box[0]);
    uint32_t height = static_cast<uint32_t>(box[3]) - static_cast<uint32_t>(box[1]);
    if (static_cast<int32_t>(width) <= 0 || static_cast<int32_t>(height) <= 0) {
        state.empty_box = true;
        return;
    }
    write_page_device(state, box, width, height, out);
    record_page_change(state, pages.count - 1, width, height);
}

// The comment block the current line is in ends at offset at, before a
// line of code (body) or a line that starts another block.
void end_block(BoxState &state, uint64_t at, bool body, FILE *out)
{
    // A look-ahead from here comes back to the page's comments.
    if (state.pages.block == BLOCK_PAGE && body)
        start_page_body(state, at, out);
    int block = state.pages.block;
    state.pages.block = BLOCK_NONE;
    state.pages.block_ends = false;
    if (block == BLOCK_HEADER)
        end_orientation(state, false, out);
    else if (block == BLOCK_TRAILER)
        end_orientation(state, true, out);
}

// The header has ended at offset at without a box line.
void end_header(BoxState &state, uint64_t at, FILE *out)
{
    state.header_done = true;
    end_orientation(state, false, out);
    start_scan(state, at, true);
}

// The look-ahead has found what it can: settles the box from the slot
// that counts, and goes back.
bool end_look_ahead(BoxState &state, FILE *out)
{
    int slot = chosen_later_slot(state, state.later_found);
    state.decision = slot < LATER_SLOTS ? DECISION_NUMBERS : DECISION_NONE;
    if (slot < LATER_SLOTS) {
        memcpy(state.numbers, state.later_box[slot], sizeof state.numbers);
        set_box(state);
    }
    return end_scan(state, out);
}

// A bounding-box line has ended. Returns true when the input must go back
// to where the look-ahead started.
bool finish_box_line(BoxState &state, FILE *out)
{
    end_numbers(state);
    if (state.scanning) {
        if (state.number_count < 4)
            return false;
        note_later_box(state);
        // A header without a box line takes the first top-level one after
        // it, as it always has: no trailer's is waited for. (A trailer's
        // would win over a figure pasted in without its %%BeginDocument.)
        // An (atend) line reads on to the end for the trailer.
        return state.inserting && state.later_found[LATER_NEXT] ? end_look_ahead(state, out) : false;
    }
    if (state.decision == DECISION_UNKNOWN && state.number_count < 4) {
        // Write nothing more until a later line has told what to write here.
        start_scan(state, state.line_start, false);
        return false;
    }
    if (state.decision == DECISION_UNKNOWN)
        set_box(state);
    set_page(state, out);
    return false;
}

// A %%PageBoundingBox: line of a page's comments has ended: with four
// numbers, they are the page's box.
void finish_page_box_line(BoxState &state)
{
    end_numbers(state);
    if (state.number_count == 4) {
        state.pages.own_box = true;
        for (int i = 0; i < 4; i++)
            state.pages.own[i] = static_cast<int32_t>(state.numbers[i]);
    }
}

// Whether a word is text, in any letter case.
bool same_word(const char *word, const char *text)
{
    for (; *word && *text; word++, text++) {
        char c = *word >= 'A' && *word <= 'Z' ? static_cast<char>(*word - 'A' + 'a') : *word;
        if (c != *text)
            return false;
    }
    return *word == *text;
}

// An %%Orientation: line has ended: its first word says Landscape (in
// any letter case, as matplotlib writes landscape) or (atend), or neither.
// Or a %%Pages: line of the header: a number of 2 or more says the
// document has several pages, (atend) that it may have.
void finish_word_line(BoxState &state)
{
    BoxState::Pages &pages = state.pages;
    bool known = state.word_length > 0 && state.word_length < sizeof state.word;
    if (known)
        state.word[state.word_length] = '\0';
    bool atend = known && strcmp(state.word, "(atend)") == 0;
    if (state.word_pages) {
        if (pages.pages_said)
            return;
        pages.pages_said = true;
        bool number = known && strspn(state.word, "0123456789") == state.word_length;
        bool several = number && strtoul(state.word, nullptr, 10) >= 2;
        pages.read_pages = several || atend;
        if (several)
            state.many_pages = true;
        return;
    }
    bool landscape = known && same_word(state.word, "landscape");
    if (pages.block == BLOCK_TRAILER) {
        pages.trailer_landscape = landscape;
    } else if (pages.orientation == ORIENTATION_NONE) {
        pages.orientation = landscape ? ORIENTATION_LANDSCAPE : atend ? ORIENTATION_ATEND : ORIENTATION_OTHER;
    }
}

// A page box or an orientation line that is copied has ended.
void finish_read_line(BoxState &state)
{
    if (state.mode == MODE_PAGE_BOX)
        finish_page_box_line(state);
    else
        finish_word_line(state);
    state.mode = MODE_COPY;
}

// Feeds one byte of an %%Orientation: line's text after the keyword.
void word_byte(BoxState &state, unsigned char c)
{
    if (state.word_done)
        return;
    if (c == ' ' || c == '\t') {
        state.word_done = state.word_length > 0;
        return;
    }
    if (state.word_length < sizeof state.word)
        state.word[state.word_length] = static_cast<char>(c);
    state.word_length++;
}

bool matches(const BoxState &state, const char *key, size_t key_length)
{
    size_t n = state.head_length < key_length ? state.head_length : key_length;
    return memcmp(state.head, key, n) == 0;
}

// HEAD_KEYWORD: a keyword that is copied is complete with this byte;
// HEAD_PLAIN: this byte shows the line starts with no keyword;
// HEAD_BOX: a box line whose numbers are read; HEAD_DATA: a data
// section's line, whose count is read; HEAD_HEADER_END: the header ends
// before this line; HEAD_PAGE_BOX, HEAD_WORD: a line that is copied and
// read; HEAD_ACTION: a line that a whole-line look cannot settle.
enum HeadResult {
    HEAD_OPEN,
    HEAD_PLAIN,
    HEAD_KEYWORD,
    HEAD_BOX,
    HEAD_DATA,
    HEAD_HEADER_END,
    HEAD_PAGE_BOX,
    HEAD_WORD,
    HEAD_ACTION,
};

// A line starts with a whole keyword: what it does to the state, and
// whether its rest is read. HEAD_BOX and HEAD_DATA change nothing, as the
// line is looked at again byte by byte.
HeadResult on_keyword(BoxState &state, Keyword keyword, FILE *out)
{
    BoxState::Pages &pages = state.pages;
    switch (keyword) {
    case KEYWORD_BOX:
        if (state.box_handled)
            return HEAD_KEYWORD;
        if (state.scanning)
            return later_slots(state, state.later_found) != 0 ? HEAD_BOX : HEAD_KEYWORD;
        if (state.depth > 0)
            return HEAD_KEYWORD;
        if (state.decision == DECISION_NONE) {
            state.box_handled = true;
            return HEAD_KEYWORD;
        }
        return HEAD_BOX;
    case KEYWORD_BEGIN:
        state.depth++;
        return HEAD_KEYWORD;
    case KEYWORD_END:
        if (state.depth > 0)
            state.depth--;
        if (state.open_trailer && state.depth < state.open_trailer_depth)
            state.open_trailer = false;
        return HEAD_KEYWORD;
    case KEYWORD_TRAILER:
        if (state.scanning)
            on_trailer(state);
        if (state.depth > 0)
            return HEAD_KEYWORD;
        end_block(state, state.line_start, false, out);
        if (pages.orientation == ORIENTATION_ATEND) {
            pages.block = BLOCK_TRAILER;
            pages.trailer_landscape = false;
        }
        return HEAD_KEYWORD;
    case KEYWORD_PAGE:
        if (state.depth > 0)
            return HEAD_KEYWORD;
        end_block(state, state.line_start, false, out);
        if (!pages.read_pages)
            return HEAD_KEYWORD;
        if (++pages.count >= 2) {
            state.many_pages = true;
            state.scan_over = state.pages_scan;
        }
        pages.block = BLOCK_PAGE;
        pages.own_box = false;
        return HEAD_KEYWORD;
    case KEYWORD_PAGE_BOX:
        return state.depth == 0 && pages.block == BLOCK_PAGE ? HEAD_PAGE_BOX : HEAD_KEYWORD;
    case KEYWORD_ORIENTATION:
        if (state.depth == 0 && (pages.block == BLOCK_HEADER ||
                                 (pages.block == BLOCK_TRAILER && pages.orientation == ORIENTATION_ATEND))) {
            state.word_pages = false;
            return HEAD_WORD;
        }
        return HEAD_KEYWORD;
    case KEYWORD_PAGES:
        if (state.depth == 0 && pages.block == BLOCK_HEADER) {
            state.word_pages = true;
            return HEAD_WORD;
        }
        return HEAD_KEYWORD;
    case KEYWORD_BEGIN_DATA:
    case KEYWORD_BEGIN_BINARY:
        return HEAD_DATA;
    case KEYWORD_END_DATA:
    case KEYWORD_END_BINARY:
        state.data_section = DATA_NONE;
        return HEAD_KEYWORD;
    }
    return HEAD_PLAIN;
}

// Whether a keyword is read here: inside a data section without a count
// only its end line is, outside one every keyword but the end lines.
bool key_applies(const BoxState &state, Keyword keyword)
{
    switch (state.data_section) {
    case DATA_DATA:
        return keyword == KEYWORD_END_DATA;
    case DATA_BINARY:
        return keyword == KEYWORD_END_BINARY;
    default:
        return keyword != KEYWORD_END_DATA && keyword != KEYWORD_END_BINARY;
    }
}

// A %%BeginData: or %%BeginBinary: line's words after the keyword: a count
// (digits only), and for data a type and "Lines" or "Bytes" (the default).
void start_data_line(BoxState &state, int kind)
{
    state.data_kind = kind;
    state.data_word = 0;
    state.data_in_word = false;
    state.data_count_ok = false;
    state.data_left = 0;
    state.data_match = 0;
}

const char LINES_WORD[] = "Lines";
const int LINES_WORD_LENGTH = sizeof LINES_WORD - 1;

void data_line_byte(BoxState &state, unsigned char c)
{
    if (is_blank(c)) {
        state.data_in_word = false;
        return;
    }
    if (!state.data_in_word) {
        state.data_in_word = true;
        state.data_word++;
        state.data_count_ok = state.data_count_ok || state.data_word == 1;
    }
    if (state.data_word == 1) {
        if (c < '0' || c > '9') {
            state.data_count_ok = false;
            return;
        }
        // A count past the largest number passes everything to the end.
        uint64_t d = static_cast<uint64_t>(c - '0');
        state.data_left = state.data_left > (UINT64_MAX - d) / 10 ? UINT64_MAX : state.data_left * 10 + d;
    } else if (state.data_word == 3 && state.data_match >= 0) {
        bool next = state.data_match < LINES_WORD_LENGTH && c == LINES_WORD[state.data_match];
        state.data_match = next ? state.data_match + 1 : -1;
    }
}

// The section's line has ended; what the bytes after its line end are.
Mode end_data_line(BoxState &state)
{
    if (!state.data_count_ok) {
        state.data_section = state.data_kind;
        return MODE_COPY;
    }
    state.data_lines = state.data_kind == DATA_DATA && state.data_word >= 3 && state.data_match == LINES_WORD_LENGTH;
    state.data_after_cr = false;
    if (state.data_left == 0)
        return MODE_COPY;
    return state.data_lines ? MODE_SKIP_LINES : MODE_SKIP_BYTES;
}

// The keys that end the header, and a comment block, before their line.
const Key COMMENTS_ENDS[] = {KEYS[KEYWORD_BEGIN], KEYS[KEYWORD_BEGIN_DATA], KEYS[KEYWORD_BEGIN_BINARY]};

// Whether the head held so far is that of a line that ends a comment
// block, or the header: one that does not start with '%' and a byte that
// is no blank, tab or line end, or an embedded document or a data section.
// open: that head may yet become such a line.
bool ends_comments(const BoxState &state, bool *open)
{
    *open = false;
    if (state.head[0] != '%')
        return true;
    if (state.head_length == 1) {
        *open = true;
        return false;
    }
    unsigned char second = state.head[1];
    if (second == ' ' || second == '\t' || is_line_end(second))
        return true;
    for (const Key &key : COMMENTS_ENDS) {
        if (matches(state, key.text, key.length)) {
            if (state.head_length == key.length)
                return true;
            *open = true;
        }
    }
    return false;
}

// Classifies a line of the header once its head has grown by a byte, by
// the conventions' own rule: the header goes on while lines start with '%'
// and a byte that is no blank, tab or line end, and ends after a
// %%EndComments line or before an embedded document, a data section, a
// %%Page: or a %%Trailer line.
HeadResult classify_header_head(BoxState &state)
{
    bool open;
    if (ends_comments(state, &open))
        return HEAD_HEADER_END;
    if (state.head_length == 1)
        return HEAD_OPEN;
    bool box = matches(state, KEY_BOX, KEY_BOX_LENGTH);
    bool comments_end = matches(state, KEY_COMMENTS_END, KEY_COMMENTS_END_LENGTH);
    open = open || box || comments_end;
    if (box && state.head_length == KEY_BOX_LENGTH) {
        // The page lines take this line's place, now or once a later line
        // has given its numbers: the header's end matters only for what
        // the rest of it says.
        state.header_done = true;
        state.pages.block = BLOCK_HEADER;
        return on_keyword(state, KEYWORD_BOX, nullptr);
    }
    if (comments_end && state.head_length == KEY_COMMENTS_END_LENGTH) {
        state.comments_ended = true;
        return HEAD_KEYWORD;
    }
    for (const Key &key : {KEYS[KEYWORD_PAGE], KEYS[KEYWORD_TRAILER]}) {
        if (matches(state, key.text, key.length)) {
            if (state.head_length == key.length)
                return HEAD_HEADER_END;
            open = true;
        }
    }
    for (const Key &key : {KEYS[KEYWORD_ORIENTATION], KEYS[KEYWORD_PAGES]}) {
        if (matches(state, key.text, key.length)) {
            if (state.head_length == key.length) {
                state.word_pages = key.keyword == KEYWORD_PAGES;
                return HEAD_WORD;
            }
            open = true;
        }
    }
    return open ? HEAD_OPEN : HEAD_PLAIN;
}

// Classifies a line once its head has grown by a byte: in the header and
// in a comment block any line, elsewhere a '%' line.
HeadResult classify_head(BoxState &state, FILE *out)
{
    if (!state.header_done) {
        HeadResult result = classify_header_head(state);
        if (result != HEAD_HEADER_END)
            return result;
        // The line that ends the header is read on as any later line is.
        end_header(state, state.line_start, out);
    }
    bool open = false;
    if (state.pages.block != BLOCK_NONE && ends_comments(state, &open))
        end_block(state, state.line_start, true, out);
    open = false;
    for (const Key &key : KEYS) {
        if (!key_applies(state, key.keyword) || !matches(state, key.text, key.length))
            continue;
        if (state.head_length == key.length)
            return on_keyword(state, key.keyword, out);
        open = true;
    }
    if (state.pages.block == BLOCK_HEADER && matches(state, KEY_COMMENTS_END, KEY_COMMENTS_END_LENGTH)) {
        if (state.head_length < KEY_COMMENTS_END_LENGTH)
            return HEAD_OPEN;
        state.pages.block_ends = true;
        return HEAD_KEYWORD;
    }
    return open ? HEAD_OPEN : HEAD_PLAIN;
}

// Classifies a '%' line outside the header and the comment blocks from its
// first KEY_LONGEST bytes, all at hand, as classify_head would once fed
// them one by one. A page, or a trailer whose comments are read, is left
// to classify_head; the other keys of pages and orientation do nothing
// here.
HeadResult classify_whole_head(BoxState &state, const unsigned char *line)
{
    // Most '%' lines are comments or other keywords: three bytes tell.
    if (line[1] != '%')
        return HEAD_PLAIN;
    if (line[2] == 'P') {
        // Pages count only where the header said there may be several.
        bool page = state.pages.read_pages && state.depth == 0 && key_applies(state, KEYWORD_PAGE) &&
                    memcmp(line, KEY_PAGE, KEY_PAGE_LENGTH) == 0;
        return page ? HEAD_ACTION : HEAD_PLAIN;
    }
    if (line[2] != 'B' && line[2] != 'E' && line[2] != 'T')
        return HEAD_PLAIN;
    if (line[2] == 'T' && state.pages.orientation == ORIENTATION_ATEND && state.depth == 0 &&
        key_applies(state, KEYWORD_TRAILER) && memcmp(line, KEY_TRAILER, sizeof KEY_TRAILER - 1) == 0)
        return HEAD_ACTION;
    for (const Key &key : KEYS)
        if (key.keyword < KEYWORD_PAGE && key_applies(state, key.keyword) && memcmp(line, key.text, key.length) == 0)
            return on_keyword(state, key.keyword, nullptr);
    return HEAD_PLAIN;
}

// In the header and in a comment block, every line's first bytes are held
// until they tell whether it goes on; the rest of a line is copied.
// Returns where it stopped in data.
size_t comment_step(BoxState &state, const unsigned char *data, size_t pos, size_t length, FILE *out)
{
    if (state.mid_line) {
        size_t end = find_line_end(data, pos, length);
        size_t stop = end < length ? end + 1 : length;
        emit(state, data + pos, stop - pos, out);
        state.offset += stop - pos;
        if (end < length) {
            state.mid_line = false;
            state.after_cr = data[end] == '\r';
        }
        return stop;
    }
    if (state.after_cr && data[pos] == '\n') {
        // The LF of a CR LF still ends the line before.
        emit(state, data + pos, 1, out);
        state.offset++;
        state.after_cr = false;
        return pos + 1;
    }
    state.after_cr = false;
    if (!state.header_done && state.comments_ended) {
        end_header(state, state.offset, out);
        return pos;
    }
    if (state.header_done && state.pages.block_ends) {
        end_block(state, state.offset, true, out);
        return pos;
    }
    state.mode = MODE_HEAD;
    state.head_length = 0;
    state.line_start = state.offset;
    return pos;
}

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

} // namespace

char *put_signed(char *p, uint32_t value)
{
    if (value & 0x80000000u) {
        *p++ = '-';
        value = 0u - value;
    }
    return put_unsigned(p, value);
}

void release_box_state(BoxState &state)
{
    free(state.page_changes);
    state.page_changes = nullptr;
    state.page_change_count = 0;
    state.page_change_capacity = 0;
}

void page_size(const BoxState &state, uint32_t *width, uint32_t *height)
{
    *width = static_cast<uint32_t>(state.urx) - static_cast<uint32_t>(state.llx);
    *height = static_cast<uint32_t>(state.ury) - static_cast<uint32_t>(state.lly);
}

bool rewrite_line(BoxState &state, const char *piece, size_t length, FILE *out)
{
    const unsigned char *data = reinterpret_cast<const unsigned char *>(piece);
    size_t pos = 0;
    while (pos < length) {
        switch (state.mode) {
        case MODE_COPY: {
            if (!state.header_done || state.pages.block != BLOCK_NONE) {
                pos = comment_step(state, data, pos, length, out);
                break;
            }
            if (state.box_handled && (!state.page_set || !state.pages.read_pages) &&
                state.pages.orientation != ORIENTATION_ATEND) {
                // No later line changes anything: the rest is copied as it is.
                emit(state, data + pos, length - pos, out);
                state.offset += length - pos;
                state.mid_line = !is_line_end(data[length - 1]);
                return false;
            }
            // Only a '%' at the start of a line can begin a keyword.
            size_t from = pos;
            const unsigned char *hit = nullptr;
            for (;;) {
                hit = static_cast<const unsigned char *>(memchr(data + pos, '%', length - pos));
                if (!hit)
                    break;
                size_t at = static_cast<size_t>(hit - data);
                bool line_start = at > from ? is_line_end(data[at - 1]) : !state.mid_line;
                // A line that is copied, keyword or not, stays in the run;
                // a line whose rest is read, or a head cut by the piece's
                // end, goes the byte-by-byte way.
                if (line_start && length - at < KEY_LONGEST)
                    break;
                if (line_start) {
                    HeadResult result = classify_whole_head(state, data + at);
                    if (result == HEAD_BOX || result == HEAD_DATA || result == HEAD_ACTION)
                        break;
                }
                // The second '%' of a "%%" line starts no line.
                pos = line_start && data[at + 1] == '%' ? at + 2 : at + 1;
            }
            size_t stop = hit ? static_cast<size_t>(hit - data) : length;
            emit(state, data + from, stop - from, out);
            state.offset += stop - from;
            if (stop > from)
                state.mid_line = !is_line_end(data[stop - 1]);
            pos = stop;
            if (hit) {
                state.mode = MODE_HEAD;
                state.head_length = 0;
                state.line_start = state.offset;
            }
            break;
        }
        case MODE_HEAD: {
            unsigned char c = data[pos];
            state.head[state.head_length++] = c;
            HeadResult result = classify_head(state, out);
            if (state.scan_over)
                return end_scan(state, out);
            if (result == HEAD_PAGE_BOX || result == HEAD_WORD) {
                emit(state, state.head, state.head_length, out);
                pos++;
                state.offset++;
                state.mid_line = true;
                state.mode = result == HEAD_PAGE_BOX ? MODE_PAGE_BOX : MODE_WORD;
                start_numbers(state);
                state.word_length = 0;
                state.word_done = false;
                break;
            }
            if (result == HEAD_OPEN) {
                pos++;
                state.offset++;
                state.mid_line = true;
                break;
            }
            if (result == HEAD_BOX) {
                pos++;
                state.offset++;
                state.mid_line = true;
                state.mode = MODE_BOX;
                start_numbers(state);
                break;
            }
            if (result == HEAD_KEYWORD || result == HEAD_DATA) {
                emit(state, state.head, state.head_length, out);
                pos++;
                state.offset++;
                state.mid_line = true;
                state.mode = MODE_COPY;
                if (result == HEAD_DATA) {
                    bool binary = memcmp(state.head, KEY_BEGIN_BINARY, KEY_BEGIN_BINARY_LENGTH) == 0;
                    start_data_line(state, binary ? DATA_BINARY : DATA_DATA);
                    state.mode = MODE_DATA_LINE;
                }
                break;
            }
            // A plain line: what was held goes out, and the byte that
            // settled it is looked at again as part of the copied line.
            emit(state, state.head, state.head_length - 1, out);
            state.mode = MODE_COPY;
            break;
        }
        case MODE_BOX: {
            unsigned char c = data[pos];
            if (is_line_end(c)) {
                pos++;
                state.offset++;
                state.mid_line = false;
                state.mode = c == '\r' ? MODE_BOX_CR : MODE_COPY;
                if (finish_box_line(state, out))
                    return true;
                break;
            }
            if (state.number_state == NS_DONE) {
                // The rest of the line is dropped unread.
                size_t end = pos;
                while (end < length && !is_line_end(data[end]))
                    end++;
                state.offset += end - pos;
                pos = end;
                break;
            }
            number_byte(state, c);
            pos++;
            state.offset++;
            break;
        }
        case MODE_BOX_CR:
            state.mode = MODE_COPY;
            if (data[pos] == '\n') {
                pos++;
                state.offset++;
            }
            break;
        case MODE_DATA_LINE: {
            size_t end = find_line_end(data, pos, length);
            for (size_t i = pos; i < end; i++)
                data_line_byte(state, data[i]);
            size_t stop = end < length ? end + 1 : length;
            emit(state, data + pos, stop - pos, out);
            state.offset += stop - pos;
            pos = stop;
            if (end < length) {
                state.mid_line = false;
                Mode next = end_data_line(state);
                state.mode = data[end] == '\r' ? MODE_DATA_CR : next;
                state.data_next = next;
            }
            break;
        }
        case MODE_DATA_CR:
            // The LF of a CR LF still ends the section's line.
            state.mode = state.data_next;
            if (data[pos] == '\n') {
                emit(state, data + pos, 1, out);
                pos++;
                state.offset++;
            }
            break;
        case MODE_SKIP_BYTES: {
            uint64_t left = length - pos;
            size_t n = static_cast<size_t>(state.data_left < left ? state.data_left : left);
            emit(state, data + pos, n, out);
            state.offset += n;
            pos += n;
            state.mid_line = !is_line_end(data[pos - 1]);
            state.data_left -= n;
            if (state.data_left == 0)
                state.mode = MODE_COPY;
            break;
        }
        case MODE_SKIP_LINES: {
            if (state.data_after_cr && data[pos] == '\n') {
                // The LF of a CR LF: the line it ends was counted.
                emit(state, data + pos, 1, out);
                pos++;
                state.offset++;
                state.data_after_cr = false;
                break;
            }
            size_t end = find_line_end(data, pos, length);
            size_t stop = end < length ? end + 1 : length;
            emit(state, data + pos, stop - pos, out);
            state.offset += stop - pos;
            pos = stop;
            state.data_after_cr = false;
            state.mid_line = end == length;
            if (end < length) {
                state.data_after_cr = data[end] == '\r';
                if (--state.data_left == 0)
                    state.mode = MODE_COPY;
            }
            break;
        }
        case MODE_PAGE_BOX:
        case MODE_WORD: {
            // Copied as it is read; the CR LF that ends it is left to the
            // comment block's own reading.
            size_t end = find_line_end(data, pos, length);
            for (size_t i = pos; i < end; i++) {
                if (state.mode == MODE_PAGE_BOX)
                    number_byte(state, data[i]);
                else
                    word_byte(state, data[i]);
            }
            size_t stop = end < length ? end + 1 : length;
            emit(state, data + pos, stop - pos, out);
            state.offset += stop - pos;
            pos = stop;
            if (end < length) {
                state.mid_line = false;
                state.after_cr = data[end] == '\r';
                finish_read_line(state);
            }
            break;
        }
        }
    }
    return false;
}

bool end_of_input(BoxState &state, FILE *out)
{
    // A line the input ends in is complete; no data follows a section's line.
    int mode = state.mode;
    if (mode == MODE_PAGE_BOX || mode == MODE_WORD)
        finish_read_line(state);
    state.mode = MODE_COPY;
    if (mode == MODE_HEAD)
        emit(state, state.head, state.head_length, out);
    else if (mode == MODE_BOX && finish_box_line(state, out))
        return true;
    if (state.scanning && state.pages_scan) {
        state.single_page = true;
        return end_scan(state, out);
    }
    if (state.scanning)
        return end_look_ahead(state, out);
    // A header or a trailer that ends with the input turns the pages here.
    if (!state.header_done) {
        state.header_done = true;
        end_orientation(state, false, out);
    } else {
        end_block(state, state.offset, false, out);
    }
    return false;
}

Section find_postscript_section(const unsigned char *head, size_t length, uint64_t file_size,
                                uint64_t *offset, uint64_t *section_length)
{
    static const unsigned char magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    if (length < 4 || memcmp(head, magic, 4) != 0)
        return SECTION_WHOLE_FILE;
    if (length < BINARY_HEADER_SIZE)
        return SECTION_DAMAGED;
    uint64_t start = 0, size = 0;
    for (int i = 3; i >= 0; i--) {
        start = start << 8 | head[4 + i];
        size = size << 8 | head[8 + i];
    }
    if (start < BINARY_HEADER_SIZE || start > file_size || size > file_size - start)
        return SECTION_DAMAGED;
    *offset = start;
    *section_length = size;
    return SECTION_FOUND;
}

CopyResult copy_through_filter(int fd, uint64_t size, char *buffer, FILE *out, BoxState &state)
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

    state = BoxState{};
    uint64_t position = 0;
    for (;;) {
        if (platform_interrupted())
            die_interrupted(platform_interrupted());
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
            rewind = rewrite_line(state, buffer, static_cast<size_t>(got), out);
        } else {
            rewind = end_of_input(state, out);
            if (!rewind && !state.empty_box)
                break;
        }
        // An empty box is known once the box line is read: the rest of
        // the input is not needed.
        if (state.empty_box)
            return COPY_EMPTY_BOX;
        // A page change that cannot be noted could not be checked.
        if (ferror(out) || state.no_memory)
            return COPY_WRITE_ERROR;
        if (rewind) {
            position = state.offset;
            if (!platform_seek(fd, start + position))
                return COPY_READ_ERROR;
        }
    }
    return ferror(out) ? COPY_WRITE_ERROR : COPY_OK;
}
