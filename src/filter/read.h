// Readers of the values a comment line gives after its keyword: a box's
// four numbers, the first word of an %%Orientation: or %%Pages: line, and
// the count of a data section. Each is fed the line's bytes in pieces of
// any size and told when the line ends; none knows where the line is.
#ifndef BBOXPDF_FILTER_READ_H
#define BBOXPDF_FILTER_READ_H

#include <cstddef>
#include <cstdint>

// A bounding box's numbers, read as the C library's "%i" reads them (a
// sign, 0x for hex, a leading 0 for octal), and a point with digits after
// it as a decimal fraction that rounds the box outward.
struct BoxReader {
    int state;
    int count;             // numbers read so far
    bool negative;
    bool fraction;         // a non-zero digit followed the point
    bool octal_places;     // the number began with 0 and a digit
    uint32_t octal, decimal, hex;
    uint32_t numbers[4];   // 32-bit two's complement, wrapping
};

void box_reader_start(BoxReader &r);
void box_reader_feed(BoxReader &r, const unsigned char *bytes, size_t length);
// The line has ended. Returns whether it gave four numbers.
bool box_reader_end(BoxReader &r);
// Four numbers read, or one that could not be: the rest changes nothing.
bool box_reader_done(const BoxReader &r);

// The first blank-separated word of a line, up to 9 bytes.
struct WordReader {
    char word[10];
    size_t length;
    bool done;
};

void word_reader_start(WordReader &r);
void word_reader_feed(WordReader &r, const unsigned char *bytes, size_t length);

// What the word says, in any letter case for the orientation.
struct Word {
    bool atend;      // "(atend)": given in the trailer
    bool landscape;  // "Landscape", "landscape", ...
    bool several;    // a number of 2 or more
};
Word word_reader_end(WordReader &r);

// The words of a %%BeginData: N [type] [Bytes|Lines] or %%BeginBinary: N
// line: a count of digits only, and for data "Lines" as the third word.
struct DataLineReader {
    int words;
    bool in_word;
    bool counted;
    uint64_t count;  // past the largest number: the largest
    int lines_match; // bytes of the third word that spell "Lines", or -1
};

void data_line_start(DataLineReader &r);
void data_line_feed(DataLineReader &r, const unsigned char *bytes, size_t length);
// Whether the count is of lines (only %%BeginData: may say so).
bool data_line_counts_lines(const DataLineReader &r);

inline bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

inline bool is_line_end(unsigned char c)
{
    return c == '\n' || c == '\r';
}

#endif
