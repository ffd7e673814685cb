// The bounding-box filter: copies PostScript through, replacing the first
// top-level %%BoundingBox: line by a box at the origin, a page of the same
// size and a translation of the picture onto it. A figure whose header has
// no box line gets those lines at the header's end, from a box line found
// further on: the trailer's, or else the first. In a document of several
// pages, a page whose comments give a %%PageBoundingBox: gets a page of its
// own box; a landscape figure gets its pages turned.
//
// In layers: the scanner (scan.h) turns pieces into events, the readers
// (read.h) read values, the structure (document.h) turns line heads into
// facts, the planner (plan.h) decides, the writer (write.h) writes. This
// file feeds the pieces through them.
#ifndef BBOXPDF_FILTER_FILTER_H
#define BBOXPDF_FILTER_FILTER_H

#include "bboxpdf.h"
#include "filter/document.h"
#include "filter/plan.h"
#include "filter/read.h"
#include "filter/scan.h"
#include "filter/write.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Where the filter stands in the input, kept across pieces so that a line
// may be split anywhere. Value-initialise it ({}) before the first piece,
// and hand it to release_filter once done with it.
struct Filter {
    Scanner scan;
    Structure doc;
    Plan plan;
    Writer writer;
    // The line whose rest is read, and its reader.
    LineKind reading;
    BoxReader numbers;
    WordReader word;
};

// Frees what the filter allocated.
void release_filter(Filter &f);

// Where the input must be moved when the filter asks to go back.
uint64_t filter_position(const Filter &f);

// What the filter tells the converter step; valid until release_filter.
FilterResult filter_result(const Filter &f);

// Whether the box that sets the page has no width or no height.
bool filter_refused(const Filter &f);

// Feeds the next piece of the input (any bytes: a line may be split
// anywhere) through the filter, writing to out.
// Returns true when the caller must move the input to filter_position and
// go on from there; the rest of the piece is then not consumed.
bool feed_piece(Filter &f, const char *piece, size_t length, FILE *out);

// The system's own name for feed_piece.
bool rewrite_line(Filter &f, const char *piece, size_t length, FILE *out);

// Tells the filter the input has ended. Returns true as feed_piece does.
bool end_of_input(Filter &f, FILE *out);

// A DOS binary EPS carries its PostScript at an offset given in a 30-byte
// header. Looks at the first bytes of a file of file_size bytes.
enum Section { SECTION_WHOLE_FILE, SECTION_FOUND, SECTION_DAMAGED };
constexpr size_t BINARY_HEADER_SIZE = 30;
Section find_postscript_section(const unsigned char *head, size_t length,
                                uint64_t file_size, uint64_t *offset,
                                uint64_t *section_length);

// Feeds the input open as fd, of size bytes, through the filter into out,
// reading it in pieces into buffer (LINE_BUFFER_SIZE bytes); the filter
// tells afterwards whether a page was set, and its box. A box of no width
// or no height stops the copy with COPY_EMPTY_BOX. An interruption ends the
// process.
enum CopyResult { COPY_OK, COPY_READ_ERROR, COPY_WRITE_ERROR, COPY_DAMAGED, COPY_EMPTY_BOX };
CopyResult copy_through_filter(int fd, uint64_t size, char *buffer, FILE *out, Filter &f);

#endif
