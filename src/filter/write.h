// The writer: the only code that writes the copy. Runs of the input are
// joined while they follow each other in the piece, so that a piece with
// few lines of ours is written in few calls; the lines of ours are the
// page lines, a page's page-device line and a turn of the pages.
#ifndef BBOXPDF_FILTER_WRITE_H
#define BBOXPDF_FILTER_WRITE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Writer {
    FILE *out;
    const unsigned char *run;  // input bytes not yet written, in the piece
    size_t run_length;
    bool silent;               // nothing is written (a look-ahead, or a refusal)
};

void writer_start(Writer &w, FILE *out);
// Writes what is held; the piece's bytes may then go.
void writer_flush(Writer &w);
void writer_silence(Writer &w, bool silent);
// Bytes of the input, copied as they are.
void writer_copy(Writer &w, const unsigned char *bytes, size_t length);
void writer_put(Writer &w, const void *bytes, size_t length);

// The box at the origin, the page of its size and the move of the picture
// onto it, in place of the box line; the figure's own page boxes dropped.
void write_page_lines(Writer &w, const int32_t box[4], uint32_t width, uint32_t height);
// The line of the page lines that drops the figure's own page boxes.
void write_pdfmark_line(Writer &w);
// A page of a document of several pages on a box of its own.
void write_page_device(Writer &w, const int32_t box[4], uint32_t width, uint32_t height);
// Turns every page by degrees clockwise; within_line: on a line of its own.
void write_rotate(Writer &w, long long degrees, bool within_line);
// Turns the current page alone.
void write_page_rotate(Writer &w, long long degrees);

#endif
