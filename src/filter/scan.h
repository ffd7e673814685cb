// The line scanner: turns pieces of the input into events (a run of bytes
// to copy, a line's head with its keyword, the rest of a line that is read,
// that line's end) and passes data sections by itself. It never writes and
// decides nothing about the document: what a line is for, the caller says.
#ifndef BBOXPDF_FILTER_SCAN_H
#define BBOXPDF_FILTER_SCAN_H

#include "filter/read.h"

#include <cstddef>
#include <cstdint>

// The keywords the filter reads, in the order of the one table of them
// (scan.cpp), grouped by their third byte. No keyword is the start of
// another.
enum Keyword {
    KEY_NONE,
    KEY_BOX,
    KEY_BEGIN_DOCUMENT,
    KEY_BEGIN_DATA,
    KEY_BEGIN_BINARY,
    KEY_END_DOCUMENT,
    KEY_COMMENTS_END,
    KEY_END_DATA,
    KEY_END_BINARY,
    KEY_TRAILER,
    KEY_PAGE,
    KEY_PAGE_BOX,
    KEY_PAGES,
    KEY_PAGE_ORIENTATION,
    KEY_ORIENTATION,
};

// A line whose first this many bytes are at hand is classified at once.
constexpr size_t KEY_LONGEST = 18;

// What the first bytes of a line say. A line's head is settled once it is
// a whole keyword, or no keyword can start so (open false).
struct Head {
    Keyword key;
    bool open;           // a keyword may yet follow with more bytes
    bool ends_comments;  // the line ends a block of comments: it does not
                         // start with '%' and a byte that is no blank, tab
                         // or line end, or it starts an embedded document
                         // or a data section
};

// Classifies a line from its first length bytes (any bytes past the
// longest keyword are not looked at).
Head classify(const unsigned char *head, size_t length);

// How much of the input the caller needs to see as lines.
enum ScanLevel {
    NEED_EVERY_LINE,    // every line's head (in the header and comment blocks)
    NEED_PERCENT_LINES, // the heads of lines that start with '%' and a keyword
    NEED_NOTHING,       // nothing more: the rest is one run
};

// The bit of a keyword in a set of them.
constexpr unsigned key_bit(Keyword key)
{
    return 1u << key;
}

struct ScanNeed {
    ScanLevel level;
    unsigned keys;  // with NEED_PERCENT_LINES, the keywords told; a line of
                    // another stays in the run (data sections are always
                    // passed)
};

// What the rest of a line whose head has been told is for.
enum LineUse {
    USE_COPY,     // copied as it is
    USE_READ,     // copied, and its bytes told as EVENT_REST
    USE_REPLACE,  // told as EVENT_REST, and not copied, nor its line end
};

enum EventKind {
    EVENT_END,       // the piece is used up
    EVENT_RUN,       // bytes [from, to) of the piece, to be copied as they are
    EVENT_HEAD,      // a line's head is settled: head, head_length, head_held
    EVENT_REST,      // bytes [from, to) of the rest of a line read
    EVENT_LINE_END,  // the end of that line
};

struct Event {
    EventKind kind;
    size_t from, to;
    Head head;
};

struct Scanner {
    uint64_t offset;       // input bytes consumed so far
    bool mid_line;         // the last byte consumed was not a line end
    bool after_cr;         // in comment lines, the last line ended in a CR
    int mode;
    unsigned char head[24];  // a head cut by a piece's end, held
    size_t head_length;
    uint64_t line_start;   // offset of the current line's first byte
    Head found;            // the head found whole (SCAN_HEAD_AT)
    LineUse use;           // for the line being read

    // A data section being passed: counted, or awaiting its end line.
    DataLineReader data_line;
    Keyword data_key;      // the section whose line is read
    Keyword awaited;       // KEY_END_DATA or KEY_END_BINARY, or KEY_NONE
    uint64_t data_left;
    bool data_after_cr;
    int data_next;
};

// The next event from data[*pos, length). An EVENT_HEAD must be answered
// by scan_use_line before the next call.
Event scan_next(Scanner &s, const unsigned char *data, size_t length, size_t *pos, ScanNeed need);

// The bytes of a settled head that are copied, with the line's use. A
// head that holds no keyword is copied but for the byte that settled it,
// which is looked at again as part of the line.
struct HeadBytes {
    const unsigned char *bytes;
    size_t length;
    bool in_piece;  // the bytes lie in the piece (else in Scanner::head)
};
HeadBytes scan_use_line(Scanner &s, LineUse use, Keyword key, const unsigned char *data, size_t *pos);

// Whether a line is begun and not held: a line written now must start on
// a line of its own.
bool scan_within_line(const Scanner &s);

// Whether the current line's head is being held.
bool scan_holding(const Scanner &s);

// Whether the line being read is one whose rest is told (USE_READ or
// USE_REPLACE), and which.
bool scan_reading(const Scanner &s, LineUse *use);

// The input has ended: whatever line was begun is over.
void scan_end(Scanner &s);

// Goes back to offset at, which must be a line start outside any data
// section.
void scan_restart(Scanner &s, uint64_t at);

#endif
