#include "filter/write.h"
#include "bboxpdf.h"

#include <cstring>

namespace {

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

} // namespace


char *put_signed(char *p, uint32_t value)
{
    if (value & 0x80000000u) {
        *p++ = '-';
        value = 0u - value;
    }
    return put_unsigned(p, value);
}

void writer_start(Writer &w, FILE *out)
{
    w.out = out;
    w.run = nullptr;
    w.run_length = 0;
}

void writer_flush(Writer &w)
{
    if (w.run_length > 0)
        fwrite(w.run, 1, w.run_length, w.out);
    w.run = nullptr;
    w.run_length = 0;
}

void writer_silence(Writer &w, bool silent)
{
    writer_flush(w);
    w.silent = silent;
}

void writer_copy(Writer &w, const unsigned char *bytes, size_t length)
{
    if (w.silent || length == 0)
        return;
    if (w.run && w.run + w.run_length == bytes) {
        w.run_length += length;
        return;
    }
    writer_flush(w);
    w.run = bytes;
    w.run_length = length;
}

void writer_put(Writer &w, const void *bytes, size_t length)
{
    if (w.silent || length == 0)
        return;
    writer_flush(w);
    fwrite(bytes, 1, length, w.out);
}

void write_page_lines(Writer &w, const int32_t box[4], uint32_t width, uint32_t height)
{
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
    p = put_install(put_text(p, "] "), box[0], box[1]);
    // pstoedit runs the figure inside a save of its own, to which one
    // grestore too many, or a grestoreall, would go back, undoing our page
    // device. A save of ours stops them here: neither goes past the
    // innermost save, whose graphics state holds the page. A gsave would
    // only take the first grestore too many.
    p = put_text(p, " >> setpagedevice save pop\n");
    writer_put(w, text, static_cast<size_t>(p - text));
    write_pdfmark_line(w);
}

void write_pdfmark_line(Writer &w)
{
    writer_put(w, PDFMARK_LINE, sizeof PDFMARK_LINE - 1);
}

void write_page_device(Writer &w, const int32_t box[4], uint32_t width, uint32_t height)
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
    writer_put(w, text, static_cast<size_t>(p - text));
}

namespace {

// Through pdfwrite's own pdfmark, which the figure's may not reach.
void put_rotate(Writer &w, long long degrees, bool within_line, const char *pages)
{
    char text[80];
    char *p = put_text(text, within_line ? "\n[ /Rotate " : "[ /Rotate ");
    p = put_unsigned(p, static_cast<uint32_t>(degrees));
    p = put_text(put_text(p, pages), " systemdict /pdfmark get exec\n");
    writer_put(w, text, static_cast<size_t>(p - text));
}

} // namespace

void write_rotate(Writer &w, long long degrees, bool within_line)
{
    put_rotate(w, degrees, within_line, " /PAGES");
}

// A page's body starts at a line's start.
void write_page_rotate(Writer &w, long long degrees)
{
    put_rotate(w, degrees, false, " /PAGE");
}
