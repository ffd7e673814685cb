// The line scanner on its own: which keyword a line's head holds, and
// which heads it tells, whatever the pieces the input comes in.
#include "filter/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tests the scanner at two levels. Classify gives single line heads to classify, once with plenty
// of bytes and once growing from one byte, and wants the same answer. Scanner runs whole inputs
// through scan, which loops over scan_next, answers each head event with scan_use_line and gathers
// a copy. That copy must equal the input, and the keywords told must match the table, for every
// piece size.
struct HeadCase {
    std::string head;
    Keyword key;
    bool open, ends_comments;
};

// Each head as the scanner meets it whole (KEY_LONGEST bytes or more at
// hand, past the line if need be) or held byte by byte to where it settles.
TEST(Classify, OneTableForWholeAndHeldHeads)
{
    // Keywords match by case and need their colon where they have one. A keyword on the next line
    // must not count for the first, as in "%%PageTrailer\n%%Trailer\n". Note that ends_comments is
    // false for %%Page:, %%Trailer and %%EndComments:, which a caller has to know by their key.
    const HeadCase cases[] = {
        {"%%BoundingBox: 0 0 1 1\n", KEY_BOX, false, false},
        {"%%BoundingBox 0 0 1 1\n", KEY_NONE, false, false},
        {"%%boundingbox: 0 0 1 1\n", KEY_NONE, false, false},
        {"%%HiResBoundingBox: 0 0 1 1\n", KEY_NONE, false, false},
        {"%%Page: 1 1\n", KEY_PAGE, false, false},
        {"%%Pages: 2\n", KEY_PAGES, false, false},
        {"%%PageBoundingBox: 0 0 1 1\n", KEY_PAGE_BOX, false, false},
        {"%%PageTrailer\n%%Trailer\n", KEY_NONE, false, false},
        {"%%Trailer\n", KEY_TRAILER, false, false},
        {"%%EndComments: x\n", KEY_COMMENTS_END, false, false},
        {"%%BeginDocument: a.eps\n", KEY_BEGIN_DOCUMENT, false, true},
        {"%%BeginData: 10\n", KEY_BEGIN_DATA, false, true},
        {"%%BeginBinary: 10\n", KEY_BEGIN_BINARY, false, true},
        {"%%EndDocument\n", KEY_END_DOCUMENT, false, false},
        {"%%EndData\n", KEY_END_DATA, false, false},
        {"%%EndBinary\n", KEY_END_BINARY, false, false},
        {"%%Orientation: Landscape\n", KEY_ORIENTATION, false, false},
        {"%%\n%%BoundingBox: 0 0 1 1\n", KEY_NONE, false, false},
        {"%%Creator: x\n", KEY_NONE, false, false},
        {"%!PS-Adobe-3.0\n", KEY_NONE, false, false},
        {"% note\n", KEY_NONE, false, true},
        {"%\tnote\n", KEY_NONE, false, true},
        {"%\r\n", KEY_NONE, false, true},
        {"\n", KEY_NONE, false, true},
        {"x %%BoundingBox: 0 0 1 1\n", KEY_NONE, false, true},
    };
    for (const HeadCase &c : cases) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(c.head.data());
        // The filler lets classify be given KEY_LONGEST bytes even for a head as short as "\n", so
        // it must stop at the line end by itself.
        std::string padded = c.head + std::string(KEY_LONGEST, 'x');
        Head whole = classify(reinterpret_cast<const unsigned char *>(padded.data()), KEY_LONGEST);
        EXPECT_EQ(whole.key, c.key) << c.head;
        EXPECT_EQ(whole.ends_comments, c.ends_comments) << c.head;
        EXPECT_FALSE(whole.open) << c.head;
        // Held: open, with no keyword, up to the byte that settles it,
        // which tells the same.
        size_t n = 1;
        Head held = classify(bytes, n);
        // Each round classifies the whole prefix again with one more byte. "%%Page" begins
        // %%Page:, %%Pages: and %%PageBoundingBox:, so it must stay open; settling there as
        // KEY_NONE would end the loop and fail the key check below.
        while (held.key == KEY_NONE && held.open && n < c.head.size())
            held = classify(bytes, ++n);
        EXPECT_EQ(held.key, c.key) << c.head << " held to " << n << " bytes";
        EXPECT_EQ(held.ends_comments, c.ends_comments) << c.head << " held to " << n << " bytes";
        EXPECT_FALSE(held.open) << c.head << " held to " << n << " bytes";
    }
}

// Answers every head told with a copy of its line, as a filter that
// changes nothing would; records the keywords told.
struct Scanned {
    std::string copy, told;
};

Scanned scan(const std::string &input, size_t piece, ScanNeed need)
{
    Scanner s{};
    Scanned result;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(input.data());
    for (size_t at = 0; at < input.size(); at += piece) {
        // pos counts within the current piece and starts again at 0, while the Scanner carries a
        // line cut between pieces over to the next one.
        size_t length = std::min(piece, input.size() - at), pos = 0;
        for (;;) {
            Event e = scan_next(s, data + at, length, &pos, need);
            if (e.kind == EVENT_END)
                break;
            if (e.kind == EVENT_HEAD) {
                if (e.head.key != KEY_NONE)
                    result.told += std::to_string(e.head.key) + "@" + std::to_string(s.line_start) + " ";
                // The head is appended from the bytes this call returns, not from the input at
                // pos, because with small pieces it may have begun in an earlier piece.
                HeadBytes head = scan_use_line(s, USE_COPY, e.head.key, data + at, &pos);
                result.copy.append(reinterpret_cast<const char *>(head.bytes), head.length);
                continue;
            }
            result.copy.append(input, at + e.from, e.to - e.from);
        }
        EXPECT_EQ(s.offset, at + length);
    }
    // Nothing tells the scanner that the input is over, so a head still held would be missing from
    // the copy. The table's inputs all finish with a line end.
    return result;
}

struct ScanCase {
    const char *name;
    std::string input;
    ScanNeed need;
    std::string told;  // keyword@offset of each line told
};

// Every bit but that of KEY_NONE, so lines without a keyword are not asked for.
const unsigned ALL = ~0u & ~key_bit(KEY_NONE);

TEST(Scanner, TellsTheKeywordLinesAndCopiesTheRest)
{
    // Offsets count from the start of the input. In "counted bytes are passed" the first line
    // takes 18 bytes and the 10 counted ones hide a %%Trailer, so the next is told at 28. With
    // NEED_EVERY_LINE the page line is told although the key mask is 0.
    const ScanCase cases[] = {
        {"keywords at line starts only", "x %%Trailer\n%%Trailer\n(%%Trailer) %%Trailer\n",
         {NEED_PERCENT_LINES, ALL}, std::to_string(KEY_TRAILER) + "@12 "},
        {"the second % of a %% line starts none", "%%%%Trailer\n%%Trailer\n", {NEED_PERCENT_LINES, ALL},
         std::to_string(KEY_TRAILER) + "@12 "},
        {"keywords not asked for stay in the run", "%%Page: 1 1\n%%Trailer\n",
         {NEED_PERCENT_LINES, key_bit(KEY_TRAILER)}, std::to_string(KEY_TRAILER) + "@12 "},
        {"every line's head in comments", "%%Title: t\r\n%%Page: 1 1\rx\n",
         {NEED_EVERY_LINE, 0}, std::to_string(KEY_PAGE) + "@12 "},
        {"CR, LF and CR LF line ends", "\r%%Trailer\r\n%%Trailer\n\r%%Trailer\r", {NEED_PERCENT_LINES, ALL},
         std::to_string(KEY_TRAILER) + "@1 " + std::to_string(KEY_TRAILER) + "@12 " + std::to_string(KEY_TRAILER) +
             "@23 "},
        {"counted bytes are passed", "%%BeginBinary: 10\n%%Trailer\n%%Trailer\n", {NEED_PERCENT_LINES, ALL},
         std::to_string(KEY_BEGIN_BINARY) + "@0 " + std::to_string(KEY_TRAILER) + "@28 "},
        {"counted lines are passed", "%%BeginData: 1 Hex Lines\r\n%%Trailer\r\n%%Trailer\n",
         {NEED_PERCENT_LINES, ALL},
         std::to_string(KEY_BEGIN_DATA) + "@0 " + std::to_string(KEY_TRAILER) + "@37 "},
        {"uncounted data runs to its own end line",
         "%%BeginData:\n%%Trailer\n%%EndBinary\n%%EndData\n%%EndData\n%%Trailer\n", {NEED_PERCENT_LINES, ALL},
         std::to_string(KEY_BEGIN_DATA) + "@0 " + std::to_string(KEY_END_DATA) + "@35 " +
             std::to_string(KEY_TRAILER) + "@55 "},
        {"nothing asked", "%%Trailer\n", {NEED_NOTHING, 0}, ""},
    };
    for (const ScanCase &c : cases) {
        // Pieces of 1 part the CR from the LF of one line end, which must still count once:
        // otherwise the LF after "1 Hex Lines" would use up the counted line and the hidden
        // %%Trailer would be told.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{19}, c.input.size()}) {
            Scanned got = scan(c.input, piece, c.need);
            EXPECT_EQ(got.copy, c.input) << c.name << ", pieces of " << piece;
            EXPECT_EQ(got.told, c.told) << c.name << ", pieces of " << piece;
        }
    }
}

} // namespace
