// The document's structure: the embedded documents open around a line, the
// header, and the comment blocks that pages and orientation are read from.
// Turns the scanner's line heads into facts; decides nothing about the copy.
#ifndef BBOXPDF_FILTER_DOCUMENT_H
#define BBOXPDF_FILTER_DOCUMENT_H

#include "filter/read.h"
#include "filter/scan.h"

#include <cstdint>

// The comment blocks: what is left of the header after its box line, a
// page's comments after its %%Page: line, and the trailer's after
// %%Trailer. Each runs, as the header does, while lines start with '%' and
// a byte that is no blank, tab or line end, and up to an embedded document
// or a data section.
enum Block { BLOCK_NONE, BLOCK_HEADER, BLOCK_PAGE, BLOCK_TRAILER };

enum Orientation { ORIENTATION_NONE, ORIENTATION_LANDSCAPE, ORIENTATION_ATEND, ORIENTATION_OTHER };

// A plain record: a look-ahead takes a copy and puts it back.
struct Structure {
    uint64_t depth;        // embedded documents open around this point
    // The header: the comment lines at the start, up to %%EndComments or
    // the first line that is not one.
    bool header_done;      // the header has ended, or a box line in it was met
    bool comments_ended;   // the header ends at the end of this line
    Block block;           // the comment block the current line is in
    uint64_t block_depth;  // the depth it stands at (a trailer's may be inside
                           // embedded documents)
    bool block_ends;       // that block ends after this line
    uint64_t pages;        // top-level %%Page: lines so far
    bool pages_said;       // the header gave a %%Pages: line
    bool read_pages;       // which said 2 or more, or (atend)
    Orientation orientation;  // what the header's %%Orientation: said
    bool trailer_landscape;   // what the current trailer's said
    // The figure's trailer is the last top-level %%Trailer, unless the last
    // %%Trailer of all stands inside embedded documents that are never
    // closed (a %%BeginDocument without its %%EndDocument would otherwise
    // hide the trailer that follows it): both the box and the orientation
    // given (atend) are read from it.
    bool open_trailer;        // the last %%Trailer stands in documents still open
    uint64_t open_trailer_depth;
    bool open_trailer_landscape;  // what its %%Orientation: said
    bool own_box;          // the current page's comments gave a box
    int32_t own[4];
    bool own_orientation;  // they gave an orientation
    bool own_landscape;    // which said Landscape
};

// What ends before a line: the header without a box line, or a block (a
// page's block ends at its body, a line of code, or at the next page or
// trailer).
struct Ends {
    bool header;
    Block block;
    bool body;
    bool top;  // the block stood at the top level
};

// The header or block that ends before a line whose head is head. Called
// first for every head told; the line itself is then structure_line's.
Ends structure_ends(Structure &s, const Head &head);

// What a line is, once what it ends has been dealt with.
enum LineKind {
    LINE_OTHER,
    LINE_BOX,           // a %%BoundingBox: line, at depth
    LINE_HEADER_BOX,    // the first in the header
    LINE_PAGE_BOX,      // a %%PageBoundingBox: of a page's comments
    LINE_PAGE_ORIENTATION,  // a %%PageOrientation: of a page's comments
    LINE_ORIENTATION,   // an %%Orientation: that counts
    LINE_PAGES,         // a %%Pages: of the header
    LINE_TRAILER,       // a %%Trailer line, at depth
    LINE_PAGE,          // a top-level %%Page: that starts a page's comments
};
LineKind structure_line(Structure &s, Keyword key);

// The keywords whose lines may change anything outside the header and the
// comment blocks (the others' lines are copied as any line is).
unsigned structure_keys(const Structure &s);

// The value a line read gave, once it has ended. A %%Pages: line returns
// true when it says the document has several pages.
void structure_page_box(Structure &s, const uint32_t numbers[4]);
bool structure_word(Structure &s, LineKind kind, const Word &word);

// The input has ended: the header, or the block it was in, ends there.
Ends structure_end_of_input(Structure &s);

#endif
