/*
 * Feeds PostScript text to the filter in pieces of several sizes and compares the bytes that come
 * out with expected text. filter() is the driver: it owns the filter's state and the input
 * position, goes back when asked, and hands the tests a Filtered. page() and device() build the
 * PostScript the filter should insert, so the tables of cases give little more than sizes and
 * offsets. Two parameterized tests run those tables, one for the document's box and one for pages
 * and turns; boxes of no size have tests of their own. Last, find_postscript_section() is tried on
 * binary headers built in memory.
 */
#include "bboxpdf.h"
#include "filter/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// What one run of the filter left behind, copied so that it outlives the filter's state and the
// output stream. filter() fills it by position, so the order of the members matters: page_set and
// empty_box are both bool, and swapping them would still compile.
struct Filtered {
    std::string output;
    // Requests to go back, from rewrite_line() and end_of_input() alike. A value of 3 means that
    // filter() gave up, not that the filter finished.
    int rewinds;
    // page_set comes from the filter's result, empty_box from filter_refused(). The tests for
    // refused boxes want the second without the first: a box of no size must not be reported as a
    // page that was set.
    bool page_set, empty_box;
    std::string changes;  // "page:WxH" for each page of another size
    // The turn of the document as a whole, 0 or 90 in the cases here. A page turned on its own
    // leaves it at 0 and shows in changes instead, as in the case "a landscape page".
    long long rotate;
};

// Drives the filter as the program does, in pieces of the given size,
// going back in the input whenever the filter asks to.
Filtered filter(const std::string &input, size_t piece)
{
    char *bytes = nullptr;
    size_t length = 0;
    // The stream keeps its bytes in a malloc'd buffer and brings bytes and length up to date only
    // at a flush or at fclose(), so neither is read while the loop runs.
    FILE *out = open_memstream(&bytes, &length);
    // One state, zeroed at the start, serves the whole run, rewinds included. The driver hands
    // over each piece without anything of the piece before, so a keyword or a CR LF cut in two has
    // to be put together from what the filter itself remembers.
    Filter state{};
    size_t position = 0;
    int rewinds = 0;
    // Normally left by the break below. The limit is for a filter that keeps asking to go back:
    // the third request ends the loop with rewinds at 3, which is over the limit of both
    // parameterized tests (1 and 2), so the fault shows as a failed check and not as a test that
    // hangs.
    while (rewinds <= 2) {
        bool rewind;
        if (position < input.size()) {
            // The last piece may be shorter, and a piece larger than the input passes it in one
            // call. piece must be at least 1: with 0, position would not move on and the end of
            // the input would not be reached.
            size_t n = std::min(piece, input.size() - position);
            rewind = rewrite_line(state, input.data() + position, n, out);
            position += n;
        } else {
            // Reached once the input is used up, at once for an empty one. The end may itself call
            // for going back: a search for a later box that finds none learns so only here. A
            // false return is therefore what ends a normal run, not the end of the bytes.
            rewind = end_of_input(state, out);
            if (!rewind)
                break;
        }
        if (rewind) {
            rewinds++;
            // Replaces the position already moved on above, so the next piece starts at the offset
            // the filter names, wherever in an earlier piece that lies. From then on the pieces
            // need not fall on multiples of piece.
            position = filter_position(state);
        }
    }
    // Must come before bytes and length are used below: closing flushes the stream and gives both
    // their final values. The buffer itself stays and is ours to free.
    fclose(out);
    FilterResult result = filter_result(state);
    std::string changes;
    // Turned into text while the filter's state still exists; release_filter() comes after, and
    // Filtered keeps nothing of the filter's own list.
    for (size_t i = 0; i < result.change_count; i++) {
        const PageChange &c = result.changes[i];
        // Pages are counted from 0, so "0:20x30 1:10x10" is a first page of 20 by 30 and a second
        // one back at the document's 10 by 10. Without a document box the size reads 0x0, as in
        // "0:0x0@90 1:0x0".
        changes += (i ? " " : "") + std::to_string(c.first_page) + ":" + std::to_string(c.width) + "x" +
                   std::to_string(c.height);
        // The turn is added only where the page does not follow the document. In "1:10x10@90
        // 2:10x10" the second page is turned; the third has the same size but is listed all the
        // same, because the turn ends there.
        if (c.turn != TURN_DOCUMENT)
            changes += "@" + std::to_string(c.turn);
    }
    // Built with the length, not up to the first NUL, since some cases pass NUL bytes through the
    // filter. filter_refused() is asked here, before the state is released.
    Filtered filtered{std::string(bytes, length), rewinds, result.page_set, filter_refused(state), changes,
                      result.rotate};
    // Safe to let go only now that the result, the changes and the refusal have been read; the
    // free() after it gives back the stream's buffer, which fclose() leaves to the caller.
    release_filter(state);
    free(bytes);
    return filtered;
}

// The line after the page line that drops the figure's own page boxes.
const std::string PDFMARK_LINE =
    "userdict /pdfmark { dup /PAGE eq 1 index /PAGES eq or { counttomark 1 roll ] mark 1 index 0 get 3 -1 roll 1 2 2 index length 1 sub { 1 index exch 2 getinterval aload pop 1 index dup /CropBox eq 1 index /TrimBox eq or 1 index /BleedBox eq or exch /ArtBox eq or { pop pop } { 3 -1 roll } ifelse } for pop counttomark -1 roll } if systemdict /pdfmark get exec } bind put\n";

// The lines that take the place of a box line: a box moved to the origin, the page device and the
// pdfmark filter. The arguments are text because the comparison is byte for byte: the filter
// writes the lower left corner with its sign turned, so a corner at 0 gives "-0" and one at -10
// gives "10". For the box 72 100 540 700 the call is page("468", "600", "-72", "-100"), from 540 -
// 72 and 700 - 100.
std::string page(const char *width, const char *height, const char *x, const char *y)
{
    // Reads PDFMARK_LINE while the tables of cases are being built, before main() runs. Objects of
    // one file are initialized in the order they are defined, so that string has to stay above the
    // first table that calls page().
    return std::string("%%BoundingBox: 0 0 ") + width + " " + height + "\n<< /PageSize [" + width + " " +
           height + "] /Install { " + x + " " + y + " translate } >> setpagedevice save pop\n" + PDFMARK_LINE;
}

// An input and the exact bytes it must become. Whether the two are equal has a meaning of its own:
// FilterTest takes equal texts to mean that no page was set, so a case whose page is set must have
// an expected text that differs.
struct Case {
    // Becomes part of the test's name with other characters than letters and digits turned into
    // underscores, so two names in the table must differ in more than punctuation.
    const char *name;
    // An input with NUL bytes is built with an explicit length, as the plain constructor would
    // stop at the first NUL. The length has to be counted again when the text changes: 30 is 5
    // bytes up to the first line end, 23 for the box line and 2 for the c and the NUL after it.
    std::string input;
    // A box line of the header that sets the page is replaced by the page lines. When the box is
    // found later, they go where the (atend) or damaged line stood, or else at the end of the
    // header, and the later box line is copied as it is.
    std::string expected;
};

// Used as the tail of a box line, as text ahead of the keyword and as a header line. In pieces of
// 7 bytes it takes more than 5700 calls, through which the filter has to remember what kind of
// line it is in.
const std::string LONG(40000, 'x');

// Some expected numbers are less plain than they look. After a leading zero, digits weigh by
// eights even if they are 8 or 9: 0792 is 7 * 64 + 9 * 8 + 2 = 522, and 1000 - 522 gives the
// height 478. Lower corners round down and upper ones up: -0.5 -1.5 10.2 3.5 becomes -1 -2 11 4, a
// page of 12 by 6. Counts of data bytes include line ends: 24 covers a box line of 23 bytes and
// the empty line, 35 an end line of 12 and a box line of 23. Changing such a text means counting
// again.
const Case cases[] = {
    // The number forms a box line may hold.
    {"origin", "%%BoundingBox: 0 0 612 792\n", page("612", "792", "-0", "-0")},
    {"offset", "%%BoundingBox: 72 100 540 700\n", page("468", "600", "-72", "-100")},
    {"negative", "%%BoundingBox: -10 -20 100 200\n", page("110", "220", "10", "20")},
    {"octal and hex", "%%BoundingBox: 010 0x10 100 200\n", page("92", "184", "-8", "-16")},
    {"text after four numbers", "%%BoundingBox: 0 0 10 10 % note\n", page("10", "10", "-0", "-0")},
    {"tabs and no blank after colon", "%%BoundingBox:1\t2\v3\f4\n", page("2", "2", "-1", "-2")},
    {"upper-case hex and a plus sign", "%%BoundingBox: 0X1f +0 100 0xA0\n", page("69", "160", "-31", "-0")},
    {"8 and 9 in octal places", "%%BoundingBox: 08 0792 1000 1000\n", page("992", "478", "-8", "-522")},
    {"0x without a digit", "%%BoundingBox: 0x 5 6 7\n", page("6", "2", "-0", "-5")},
    {"sign starts the next number", "%%BoundingBox: 10-20 30 40\n", page("20", "60", "-10", "20")},
    {"fractions round outward", "%%BoundingBox: 0 0 595.28 841.89\n", page("596", "842", "-0", "-0")},
    {"negative fractions round outward", "%%BoundingBox: -0.5 -1.5 10.2 3.5\n",
     page("12", "6", "1", "2")},
    {"point alone before or after digits", "%%BoundingBox: .5 .0 44. 44.0\n", page("44", "44", "-0", "-0")},
    {"a point makes leading-zero digits decimal", "%%BoundingBox: 010.5 0 20 20\n",
     page("10", "20", "-10", "-0")},
    {"values keep their low 32 bits", "%%BoundingBox: 4294967297 0 10 10\n", page("9", "10", "-1", "-0")},
    {"width and operands wrap", "%%BoundingBox: 2147483647 -2147483648 -2147483648 -2147483647\n",
     page("1", "1", "-2147483647", "2147483648")},
    {"rest of a long box line is dropped", "%%BoundingBox: 1 2 3 4 " + LONG + "\nnext\n",
     page("2", "2", "-1", "-2") + "next\n"},

    // Which lines are box lines.
    {"only at the start of a line", "x %%BoundingBox: 0 0 1 1\n", "x %%BoundingBox: 0 0 1 1\n"},
    {"leading blank", " %%BoundingBox: 0 0 1 1\n", " %%BoundingBox: 0 0 1 1\n"},
    {"letter case", "%%boundingbox: 0 0 1 1\n", "%%boundingbox: 0 0 1 1\n"},
    {"keyword without colon", "%%BoundingBox 0 0 1 1\n", "%%BoundingBox 0 0 1 1\n"},
    {"other box comments", "%%HiResBoundingBox: 0 0 1 1\n%%PageBoundingBox: 0 0 1 1\n",
     "%%HiResBoundingBox: 0 0 1 1\n%%PageBoundingBox: 0 0 1 1\n"},
    {"keyword past a long line is not at a line start", LONG + "%%BoundingBox: 0 0 1 1\n",
     LONG + "%%BoundingBox: 0 0 1 1\n"},
    {"later box lines are copied", "%%BoundingBox: 0 0 1 1\n%!\n%%BoundingBox: 0 0 2 2\n",
     page("1", "1", "-0", "-0") + "%!\n%%BoundingBox: 0 0 2 2\n"},

    // Line ends and bytes.
    {"CR LF lines", "%!\r\n%%BoundingBox: 1 1 3 3\r\nx\r\n", "%!\r\n" + page("2", "2", "-1", "-1") + "x\r\n"},
    {"CR lines", "%!\r%%BoundingBox: 1 1 3 3\rx\r", "%!\r" + page("2", "2", "-1", "-1") + "x\r"},
    // The empty line after LF ends the header, so the box comes from a look ahead.
    {"LF CR is two line ends", "%!\n\r%%BoundingBox: 1 1 3 3\n",
     "%!\n" + page("2", "2", "-1", "-1") + "\r%%BoundingBox: 1 1 3 3\n"},
    {"NUL and Ctrl-Z pass", std::string("a\0b\x1a\n%%BoundingBox: 0 0 1 1\nc\0", 30),
     page("1", "1", "-0", "-0") + std::string("a\0b\x1a\n%%BoundingBox: 0 0 1 1\nc\0", 30)},
    {"NUL and Ctrl-Z in the header", std::string("%!\0\x1a\nc\0\n%%BoundingBox: 0 0 1 1\n", 31),
     std::string("%!\0\x1a\n", 5) + page("1", "1", "-0", "-0") +
         std::string("c\0\n%%BoundingBox: 0 0 1 1\n", 26)},
    {"empty input", "", ""},
    {"last line without line end", "%%EOF", "%%EOF"},
    {"box line without line end", "%%BoundingBox: 1 2 3 4", page("2", "2", "-1", "-2")},
    {"unfinished keyword at the end", "%!\n%%Bound", "%!\n%%Bound"},
    {"only CR bytes", "\r\r\r", "\r\r\r"},

    // Embedded documents. One ends the header, so a later box is set before it.
    {"box inside an embedded document is copied",
     "%%BeginDocument: a.eps\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginDocument: a.eps\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%BoundingBox: 0 0 5 5\n"},
    {"nested embedded documents",
     "%%BeginDocument\n%%BeginDocument\n%%EndDocument\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n"
     "%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginDocument\n%%BeginDocument\n%%EndDocument\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n"
         "%%BoundingBox: 0 0 5 5\n"},
    {"a stray end does not count below zero", "%%EndDocument\n%%BoundingBox: 0 0 1 1\n",
     "%%EndDocument\n" + page("1", "1", "-0", "-0")},
    {"a stray end after the header does not count below zero",
     "x\n%%EndDocument\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "x\n%%EndDocument\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%BoundingBox: 0 0 5 5\n"},

    // Boxes given later.
    {"atend box from the trailer",
     "%%BoundingBox: (atend)\nbody\n%%Trailer\n%%BoundingBox: 1 2 3 4\n%%EOF\n",
     page("2", "2", "-1", "-2") + "body\n%%Trailer\n%%BoundingBox: 1 2 3 4\n%%EOF\n"},
    {"atend with no box later is copied", "%%BoundingBox: (atend)\nbody\n", "%%BoundingBox: (atend)\nbody\n"},
    {"damaged box takes the next full one",
     "%%BoundingBox: 1 2 3\n%%BoundingBox: (atend)\n%%BoundingBox: 5 6 7 8\n",
     page("2", "2", "-5", "-6") + "%%BoundingBox: (atend)\n%%BoundingBox: 5 6 7 8\n"},
    {"atend skips boxes of embedded documents",
     "%%BoundingBox: (atend)\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n",
     "%%BoundingBox: (atend)\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n"},
    {"atend inside CR lines", "%%BoundingBox: (atend)\rx\r%%BoundingBox: 0 0 9 9\r",
     page("9", "9", "-0", "-0") + "x\r%%BoundingBox: 0 0 9 9\r"},
    {"atend as the last line", "%!\n%%BoundingBox: (atend)", "%!\n%%BoundingBox: (atend)"},
    {"sign without digits reads nothing", "%%BoundingBox: - 1 2 3\n", "%%BoundingBox: - 1 2 3\n"},
    {"numbers that stop early, no box later", "%%BoundingBox: 0 0 1e3 100\nbody\n",
     "%%BoundingBox: 0 0 1e3 100\nbody\n"},

    // (atend) takes the trailer's box: the last box line after the last
    // top-level %%Trailer, else the first box line after it.
    {"atend takes the trailer's box over an earlier one",
     "%%BoundingBox: (atend)\n%%BoundingBox: 1 1 2 2\nbody\n%%Trailer\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") + "%%BoundingBox: 1 1 2 2\nbody\n%%Trailer\n%%BoundingBox: 0 0 5 5\n"},
    {"the last box line of the last trailer",
     "%%BoundingBox: (atend)\nx\n%%Trailer\n%%BoundingBox: 1 1 2 2\n%%Trailer\n%%BoundingBox: 0 0 9 9\n"
     "%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "x\n%%Trailer\n%%BoundingBox: 1 1 2 2\n%%Trailer\n%%BoundingBox: 0 0 9 9\n%%BoundingBox: 0 0 5 5\n"},
    {"a trailer without a box line leaves the first one",
     "%%BoundingBox: (atend)\n%%BoundingBox: 0 0 5 5\n%%Trailer\nend\n",
     page("5", "5", "-0", "-0") + "%%BoundingBox: 0 0 5 5\n%%Trailer\nend\n"},
    {"an embedded document's trailer is not the figure's",
     "%%BoundingBox: (atend)\n%%BoundingBox: 7 7 9 9\n%%BeginDocument\n%%Trailer\n%%BoundingBox: 1 1 2 2\n"
     "%%EndDocument\n%%Trailer\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BoundingBox: 7 7 9 9\n%%BeginDocument\n%%Trailer\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%Trailer\n"
         "%%BoundingBox: 0 0 5 5\n"},
    // A PostScript string that spans lines may hold a line that looks like a
    // box line; with a trailer, only the trailer is read.
    {"a box line in a string before the trailer",
     "%%BoundingBox: (atend)\n/s (text\n%%BoundingBox: 1 1 2 2\n) def\n%%Trailer\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") + "/s (text\n%%BoundingBox: 1 1 2 2\n) def\n%%Trailer\n%%BoundingBox: 0 0 5 5\n"},

    // Embedded documents never closed: the file's last %%Trailer, inside
    // them, is the figure's.
    {"a trailer after a document never closed",
     "%%BoundingBox: (atend)\n%%BeginDocument: a.eps\n%%BoundingBox: 1 1 2 2\nx\n%%Trailer\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginDocument: a.eps\n%%BoundingBox: 1 1 2 2\nx\n%%Trailer\n%%BoundingBox: 0 0 5 5\n"},
    {"a box after the header, in the trailer of a document never closed",
     "%!\nx\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%Trailer\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") + "x\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%Trailer\n%%BoundingBox: 0 0 5 5\n"},
    {"a trailer after a document never closed and one closed in it",
     "%%BoundingBox: (atend)\n%%BeginDocument\n%%BeginDocument\n%%Trailer\n%%BoundingBox: 1 1 2 2\n"
     "%%EndDocument\n%%Trailer\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginDocument\n%%BeginDocument\n%%Trailer\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%Trailer\n"
         "%%BoundingBox: 0 0 5 5\n"},

    // Data sections are passed unread: by their count of bytes or lines,
    // else to their end line, else to the end of the input.
    {"counted data bytes",
     "%%BoundingBox: (atend)\n%%BeginData: 24 Binary Bytes\n%%BoundingBox: 1 1 2 2\n\n%%EndData\n"
     "%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginData: 24 Binary Bytes\n%%BoundingBox: 1 1 2 2\n\n%%EndData\n%%BoundingBox: 0 0 5 5\n"},
    {"counted binary bytes hold an end line",
     "%%BoundingBox: (atend)\n%%BeginBinary: 35\n%%EndBinary\n%%BoundingBox: 1 1 2 2\n%%EndBinary\n"
     "%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginBinary: 35\n%%EndBinary\n%%BoundingBox: 1 1 2 2\n%%EndBinary\n%%BoundingBox: 0 0 5 5\n"},
    {"counted bytes start after the CR LF and may end inside a line",
     "%%BoundingBox: (atend)\r\n%%BeginBinary: 1\r\n%%BoundingBox: 1 1 2 2\r\n%%BoundingBox: 0 0 5 5\r\n",
     page("5", "5", "-0", "-0") + "%%BeginBinary: 1\r\n%%BoundingBox: 1 1 2 2\r\n%%BoundingBox: 0 0 5 5\r\n"},
    {"counted data lines, CR LF and LF",
     "%%BoundingBox: (atend)\n%%BeginData: 3 Hex Lines\r\nab\r\n%%EndData\n%%BoundingBox: 1 1 2 2\r\n%%EndData\n"
     "%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginData: 3 Hex Lines\r\nab\r\n%%EndData\n%%BoundingBox: 1 1 2 2\r\n%%EndData\n%%BoundingBox: 0 0 5 5\n"},
    {"data without a count runs to its end line",
     "%%BoundingBox: (atend)\n%%BeginData:\n%%BoundingBox: 1 1 2 2\n%%EndBinary\n%%EndData\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginData:\n%%BoundingBox: 1 1 2 2\n%%EndBinary\n%%EndData\n%%BoundingBox: 0 0 5 5\n"},
    {"binary data without a count hides a document's start",
     "%%BoundingBox: (atend)\n%%BeginBinary: x\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%EndBinary\n"
     "%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginBinary: x\n%%BeginDocument\n%%BoundingBox: 1 1 2 2\n%%EndBinary\n%%BoundingBox: 0 0 5 5\n"},
    {"a data section never closed runs to the end", "%%BoundingBox: (atend)\n%%BeginBinary:\n%%BoundingBox: 1 1 2 2\n",
     "%%BoundingBox: (atend)\n%%BeginBinary:\n%%BoundingBox: 1 1 2 2\n"},
    {"a count past the end of the input",
     "%%BoundingBox: (atend)\n%%BeginData: 99999999999999999999999 Hex Lines\n%%BoundingBox: 1 1 2 2\n",
     "%%BoundingBox: (atend)\n%%BeginData: 99999999999999999999999 Hex Lines\n%%BoundingBox: 1 1 2 2\n"},
    {"an end line inside data closes no document",
     "%%BoundingBox: (atend)\n%%BeginDocument\n%%BeginBinary: 14\n%%EndDocument\n%%EndBinary\n%%BoundingBox: 1 1 2 2\n"
     "%%EndDocument\n%%BoundingBox: 0 0 5 5\n",
     page("5", "5", "-0", "-0") +
         "%%BeginDocument\n%%BeginBinary: 14\n%%EndDocument\n%%EndBinary\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n"
         "%%BoundingBox: 0 0 5 5\n"},
    {"a data section ends the header",
     "%!\n%%BeginData: 23\n%%BoundingBox: 1 1 2 2\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") + "%%BeginData: 23\n%%BoundingBox: 1 1 2 2\n%%BoundingBox: 0 0 5 5\n"},

    // Where the header ends, for a box that is not in it.
    {"box in the trailer", "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: x\n0 0 1 1 rectfill\n%%Trailer\n%%BoundingBox: 1 2 3 4\n",
     "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: x\n" + page("2", "2", "-1", "-2") +
         "0 0 1 1 rectfill\n%%Trailer\n%%BoundingBox: 1 2 3 4\n"},
    {"header ends after %%EndComments", "%!\n%%EndComments\n%%Page: 1 1\n%%BoundingBox: 1 2 3 4\n",
     "%!\n%%EndComments\n" + page("2", "2", "-1", "-2") + "%%Page: 1 1\n%%BoundingBox: 1 2 3 4\n"},
    {"header ends after %%EndComments with CR LF", "%!\r\n%%EndComments: x\r\n%%BoundingBox: 1 2 3 4\r\n",
     "%!\r\n%%EndComments: x\r\n" + page("2", "2", "-1", "-2") + "%%BoundingBox: 1 2 3 4\r\n"},
    {"header ends after %%EndComments with CR", "%!\r%%EndComments\r\r%%BoundingBox: 1 2 3 4\r",
     "%!\r%%EndComments\r" + page("2", "2", "-1", "-2") + "\r%%BoundingBox: 1 2 3 4\r"},
    {"header ends at a line of code", "%!\n%%Title: t\n/x 1 def\n%%BoundingBox: 1 2 3 4\n",
     "%!\n%%Title: t\n" + page("2", "2", "-1", "-2") + "/x 1 def\n%%BoundingBox: 1 2 3 4\n"},
    {"the LF of a CR LF is no empty line", "%!\r\n%%Title: t\r\nx\r\n%%BoundingBox: 1 2 3 4\r\n",
     "%!\r\n%%Title: t\r\n" + page("2", "2", "-1", "-2") + "x\r\n%%BoundingBox: 1 2 3 4\r\n"},
    {"header ends at an empty line", "%!\n\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") + "\n%%BoundingBox: 0 0 5 5\n"},
    {"header ends at a comment after a blank", "%!\n% note\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") + "% note\n%%BoundingBox: 0 0 5 5\n"},
    {"header ends at a comment after a tab", "%!\n%\tnote\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") + "%\tnote\n%%BoundingBox: 0 0 5 5\n"},
    {"header ends at a lone percent", "%!\n%\r\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") + "%\r\n%%BoundingBox: 0 0 5 5\n"},
    {"comments of other kinds stay in the header", "%!\n%%+ more\n%!x\n%x\n%\x1a\nx\n%%BoundingBox: 0 0 5 5\n",
     "%!\n%%+ more\n%!x\n%x\n%\x1a\n" + page("5", "5", "-0", "-0") + "x\n%%BoundingBox: 0 0 5 5\n"},
    {"header ends before an embedded document",
     "%!\n%%BeginDocument: a.eps\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") +
         "%%BeginDocument: a.eps\n%%BoundingBox: 1 1 2 2\n%%EndDocument\n%%BoundingBox: 0 0 5 5\n"},
    {"a long header line", "%!" + LONG + "\nx\n%%BoundingBox: 0 0 5 5\n",
     "%!" + LONG + "\n" + page("5", "5", "-0", "-0") + "x\n%%BoundingBox: 0 0 5 5\n"},
    {"the look ahead passes a box line with fewer numbers",
     "%!\nx\n%%BoundingBox: (atend)\n%%BoundingBox: 0 0 5 5\n",
     "%!\n" + page("5", "5", "-0", "-0") + "x\n%%BoundingBox: (atend)\n%%BoundingBox: 0 0 5 5\n"},
    {"the first later box sets the page", "x\n%%BoundingBox: 0 0 5 5\n%%BoundingBox: 0 0 9 9\n",
     page("5", "5", "-0", "-0") + "x\n%%BoundingBox: 0 0 5 5\n%%BoundingBox: 0 0 9 9\n"},
    {"an empty box after the one that sets the page is copied", "x\n%%BoundingBox: 0 0 5 5\n%%BoundingBox: 0 0 0 0\n",
     page("5", "5", "-0", "-0") + "x\n%%BoundingBox: 0 0 5 5\n%%BoundingBox: 0 0 0 0\n"},
    {"no later box with four numbers", "%!\nx\n%%BoundingBox: 1 2 3\n", "%!\nx\n%%BoundingBox: 1 2 3\n"},
};

// googletest finds this by the type of its argument, so it has to stay in the namespace of Case.
// Without it a failure would show the parameter as raw bytes, not by its name.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Holds no state: the case comes from GetParam(), and filter() makes a fresh filter for each run.
class FilterTest : public testing::TestWithParam<Case> {};

// Where the input is cut must not show in the output. A case has one expected text, and each size
// of piece is held to it.
TEST_P(FilterTest, SameBytesAtEveryPieceSize)
{
    const Case &c = GetParam();
    // Pieces of 1 split every keyword, number and CR LF; 2, 3 and 7 move the cuts to other places;
    // LINE_BUFFER_SIZE ties one size to the program's own constant. The input's size plus 1 passes
    // everything in a single call and is still not 0 for the empty input.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, LINE_BUFFER_SIZE, c.input.size() + 1}) {
        Filtered got = filter(c.input, piece);
        EXPECT_EQ(got.output, c.expected) << "pieces of " << piece;
        // An input is read ahead at most once, to find a box given later.
        EXPECT_LE(got.rewinds, 1) << "pieces of " << piece;
        // The converter is told of a page only when the page lines are there.
        EXPECT_EQ(got.page_set, c.expected != c.input) << "pieces of " << piece;
        // A box of no size is refused only where it would set the page. The table has such a line,
        // 0 0 0 0 after a good 0 0 5 5, and there it must be copied like other text.
        EXPECT_FALSE(got.empty_box) << "pieces of " << piece;
    }
}

// googletest allows only letters, digits and underscores in the name of a case and rejects
// duplicates, so the names are rewritten: "0x without a digit" becomes 0x_without_a_digit.
INSTANTIATE_TEST_SUITE_P(Lines, FilterTest, testing::ValuesIn(cases), [](const testing::TestParamInfo<Case> &param) {
    std::string name;
    // The cast matters: isalnum() is undefined for a negative value other than EOF, which a plain
    // char above 0x7f can be.
    for (const char *p = param.param.name; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// The page device of a page of its own box, as the filter writes it.
std::string device(const char *width, const char *height, const char *x, const char *y)
{
    // The size goes into the text twice, as the page asked for and as the size of the input
    // offered for it; one string keeps the two equal. For a page box 1 2 21 32 the caller gives
    // 20, 30, "-1" and "-2".
    std::string size = std::string(width) + " " + height;
    // Setting the page device resets the graphics state, so the text first puts the current
    // matrix, color and line settings on the operand stack and takes them back in reverse order.
    // The matrix is saved relative to the old default matrix and joined to the new one, so a
    // transformation made before the page holds on the new page too. A color that cannot be set
    // again is dropped by cleartomark, which keeps the stack level. The operator is fetched from
    // systemdict, past any redefinition in another dictionary.
    return "matrix currentmatrix matrix defaultmatrix matrix invertmatrix matrix concatmatrix currentcolorspace "
           "[ currentcolor ] currentlinewidth currentlinecap currentlinejoin currentmiterlimit currentdash "
           "<< /PageSize [" + size + "] /InputAttributes << 0 << /PageSize [" + size +
           "] >> >> /Policies << /PageSize 13 >> /Install { " + x + " " + y +
           " translate } >> systemdict /setpagedevice get exec << /Policies << /PageSize 0 >> >> "
           "systemdict /setpagedevice get exec setdash setmiterlimit setlinejoin setlinecap setlinewidth exch "
           "setcolorspace mark exch aload pop { setcolor } stopped { cleartomark } { pop } ifelse matrix "
           "defaultmatrix matrix concatmatrix setmatrix save pop\n";
}

// Turns the document through /PAGES. It takes pdfmark from systemdict, past the version that
// PDFMARK_LINE puts in userdict. For a header that says landscape it stands after the header; for
// (atend) it stands after the trailer's own line.
const std::string TURN = "[ /Rotate 90 /PAGES systemdict /pdfmark get exec\n";
// Takes back a TURN already written. With (atend) a trailer is acted on as it comes, so when a
// later trailer says nothing or Portrait, the earlier turn has to be undone by a second mark.
const std::string UNTURN = "[ /Rotate 0 /PAGES systemdict /pdfmark get exec\n";
// /PAGE where TURN has /PAGES: it applies to one page. After a page box it is expected behind the
// device text, not ahead of it.
const std::string PAGE_TURN = "[ /Rotate 90 /PAGE systemdict /pdfmark get exec\n";

// A document with its expected bytes and the expected report on its pages. Output and report are
// checked separately, since the same facts reach the converter's input and the filter's result by
// different ways.
struct PagesCase {
    const char *name;
    std::string input;
    std::string expected;
    // The text that filter() builds, empty when no change is reported. A page device in the output
    // need not mean an entry: with an empty document box, the first page's own box becomes the
    // page that later ones are compared with, so "2:20x30" leaves out the 20 by 140 page before
    // it.
    const char *changes;  // the pages of another size than the page before
    // Where a later trailer takes a turn back, this is the last word: 0, although the output holds
    // a mark of 90 and then one of 0.
    long long rotate;
};

// A document that says it may have several pages.
const std::string HEAD = "%!PS\n%%BoundingBox: 0 0 10 10\n%%Pages: (atend)\n%%EndComments\n";
// HEAD as it must come out: the box line gives way to the page lines and the other lines are
// copied. The two are written separately, so a change to HEAD has to be made here as well.
const std::string HEAD_PAGE = "%!PS\n" + page("10", "10", "-0", "-0") + "%%Pages: (atend)\n%%EndComments\n";

// Where a %%PageBoundingBox: counts: in a page's comments, at the top
// level, in a document of more than one page.
const PagesCase pages_cases[] = {
    {"inside the pages",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\na\n%%Page: 2 2\n%%PageBoundingBox: 5 5 15 15\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\n" + device("20", "30", "-0", "-0") +
         "a\n%%Page: 2 2\n%%PageBoundingBox: 5 5 15 15\n" + device("10", "10", "-5", "-5") + "b\n",
     "0:20x30 1:10x10", 0},
    {"among other page comments, with CR LF",
     HEAD + "%%Page: 1 1\r\n%%BeginPageSetup\r\n%%PageBoundingBox: 1 2 21 32\r\n%%EndPageSetup\r\na\r\n"
            "%%Page: 2 2\r\nb\r\n",
     HEAD_PAGE + "%%Page: 1 1\r\n%%BeginPageSetup\r\n%%PageBoundingBox: 1 2 21 32\r\n%%EndPageSetup\r\n" +
         device("20", "30", "-1", "-2") + "a\r\n%%Page: 2 2\r\n" + device("10", "10", "-0", "-0") + "b\r\n",
     "0:20x30 1:10x10", 0},
    {"in the header it is no page's",
     "%!PS\n%%BoundingBox: 0 0 10 10\n%%PageBoundingBox: 0 0 50 50\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\na\n"
     "%%Page: 2 2\n%%PageBoundingBox: 0 0 40 40\nb\n",
     "%!PS\n" + page("10", "10", "-0", "-0") +
         "%%PageBoundingBox: 0 0 50 50\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\na\n"
     "%%Page: 2 2\n%%PageBoundingBox: 0 0 40 40\n" + device("40", "40", "-0", "-0") + "b\n",
     "1:40x40", 0},
    {"missing on some pages",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\nb\n%%Page: 3 3\n"
            "%%PageBoundingBox: 0 0 10 10\nc\n%%Page: 4 4\n%%PageBoundingBox: 0 0 30 30\nd\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\n" + device("20", "20", "-0", "-0") +
         "a\n%%Page: 2 2\n" + device("10", "10", "-0", "-0") +
         "b\n%%Page: 3 3\n%%PageBoundingBox: 0 0 10 10\nc\n%%Page: 4 4\n%%PageBoundingBox: 0 0 30 30\n" +
         device("30", "30", "-0", "-0") + "d\n",
     "0:20x20 1:10x10 3:30x30", 0},
    {"in an embedded document it is the document's",
     HEAD + "%%Page: 1 1\na\n%%Page: 2 2\n%%PageBoundingBox: 0 0 30 30\nb\n%%BeginDocument: c.eps\n%%Page: 1 1\n"
            "%%PageBoundingBox: 0 0 99 99\n%%EndDocument\n",
     HEAD_PAGE + "%%Page: 1 1\na\n%%Page: 2 2\n%%PageBoundingBox: 0 0 30 30\n" + device("30", "30", "-0", "-0") +
         "b\n%%BeginDocument: c.eps\n%%Page: 1 1\n%%PageBoundingBox: 0 0 99 99\n%%EndDocument\n",
     "1:30x30", 0},
    {"an embedded document ends the page's comments",
     HEAD + "%%Page: 1 1\n%%BeginDocument: c.eps\n%%PageBoundingBox: 0 0 99 99\n%%EndDocument\n"
            "%%Page: 2 2\n%%PageBoundingBox: 0 0 30 30\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%BeginDocument: c.eps\n%%PageBoundingBox: 0 0 99 99\n%%EndDocument\n"
                 "%%Page: 2 2\n%%PageBoundingBox: 0 0 30 30\n" + device("30", "30", "-0", "-0") + "b\n",
     "1:30x30", 0},
    {"after an atend document box",
     "%!PS\n%%BoundingBox: (atend)\n%%Pages: (atend)\n%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n"
     "%%Page: 2 2\n%%PageBoundingBox: 0 0 30 30\nb\n%%Trailer\n%%BoundingBox: 0 0 10 10\n",
     "%!PS\n" + page("10", "10", "-0", "-0") +
         "%%Pages: (atend)\n%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\n" +
         device("20", "20", "-0", "-0") + "a\n%%Page: 2 2\n%%PageBoundingBox: 0 0 30 30\n" +
         device("30", "30", "-0", "-0") + "b\n%%Trailer\n%%BoundingBox: 0 0 10 10\n",
     "0:20x20 1:30x30", 0},
    // A page's own box of no size is none: the page takes the document's.
    {"a page's own empty box takes the document's",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\n%%PageBoundingBox: 5 5 5 9\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\n" + device("20", "20", "-0", "-0") +
         "a\n%%Page: 2 2\n%%PageBoundingBox: 5 5 5 9\n" + device("10", "10", "-0", "-0") + "b\n",
     "0:20x20 1:10x10", 0},
    // An empty document box, as of cairo's pages with a blank one among
    // them: the converter's page is fixed to the first page's own box, the
    // blank page keeps the page it has.
    {"an empty document box, the pages' own boxes decide",
     "%!PS\n%%Pages: 3\n%%BoundingBox: 0 18 0 158\n%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 0 0\na\n"
     "%%Page: 2 2\n%%PageBoundingBox: 0 18 20 158\nb\n%%Page: 3 3\n%%PageBoundingBox: 10 10 30 40\nc\n",
     "%!PS\n%%Pages: 3\n" + PDFMARK_LINE + "%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 0 0\na\n"
     "%%Page: 2 2\n%%PageBoundingBox: 0 18 20 158\n" + device("20", "140", "-0", "-18") +
         "b\n%%Page: 3 3\n%%PageBoundingBox: 10 10 30 40\n" + device("20", "30", "-10", "-10") + "c\n",
     "2:20x30", 0},
    {"an empty document box, a blank page after a page of its own",
     "%!PS\n%%Pages: (atend)\n%%BoundingBox: 0 0 0 0\n%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\n"
     "a\n%%Page: 2 2\nb\n%%Trailer\n%%Pages: 2\n",
     "%!PS\n%%Pages: (atend)\n" + PDFMARK_LINE + "%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\n" +
         device("20", "20", "-0", "-0") + "a\n%%Page: 2 2\nb\n%%Trailer\n%%Pages: 2\n",
     "", 0},
    // Of two box lines in one page's comments the first with four numbers
    // counts, as in the header.
    {"two page boxes in one page: the first counts",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\n%%PageBoundingBox: 0 0 40 40\na\n%%Page: 2 2\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\n%%PageBoundingBox: 0 0 40 40\n" +
         device("20", "30", "-0", "-0") + "a\n%%Page: 2 2\n" + device("10", "10", "-0", "-0") + "b\n",
     "0:20x30 1:10x10", 0},
    {"a page box with fewer numbers before one with four",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: (atend)\n%%PageBoundingBox: 0 0 20 30\na\n%%Page: 2 2\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: (atend)\n%%PageBoundingBox: 0 0 20 30\n" +
         device("20", "30", "-0", "-0") + "a\n%%Page: 2 2\n" + device("10", "10", "-0", "-0") + "b\n",
     "0:20x30 1:10x10", 0},
    {"a document box from the trailer, the header ending at a page",
     "%!PS\n%%Pages: 2\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\nb\n%%Trailer\n"
     "%%BoundingBox: 0 0 10 10\n",
     "%!PS\n%%Pages: 2\n" + page("10", "10", "-0", "-0") + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\n" +
         device("20", "20", "-0", "-0") + "a\n%%Page: 2 2\n" + device("10", "10", "-0", "-0") +
         "b\n%%Trailer\n%%BoundingBox: 0 0 10 10\n",
     "0:20x20 1:10x10", 0},
};

// What keeps the document's box: these are as the program has always
// written them, and stay so.
const PagesCase unchanged_cases[] = {
    {"a single page keeps the document's box", HEAD + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\na\n%%Trailer\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\na\n%%Trailer\n", "", 0},
    {"a page box with fewer numbers is none",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: (atend)\na\n%%Page: 2 2\nb\n%%PageTrailer\n"
            "%%PageBoundingBox: 0 0 20 20\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: (atend)\na\n%%Page: 2 2\nb\n%%PageTrailer\n"
                 "%%PageBoundingBox: 0 0 20 20\n",
     "", 0},
    {"a page box after the page's comments is none",
     HEAD + "%%Page: 1 1\na\n%%PageBoundingBox: 0 0 20 20\n%%Page: 2 2\nb\n",
     HEAD_PAGE + "%%Page: 1 1\na\n%%PageBoundingBox: 0 0 20 20\n%%Page: 2 2\nb\n", "", 0},
    {"pages without a document box keep the default page",
     "%!PS\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\nb\n",
     "%!PS\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\nb\n", "", 0},
    {"a header that says one page, or none, keeps the document's box",
     "%!PS\n%%BoundingBox: 0 0 10 10\n%%Pages: 1\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\n"
     "%%PageBoundingBox: 0 0 30 30\nb\n",
     "%!PS\n" + page("10", "10", "-0", "-0") + "%%Pages: 1\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\n"
     "%%PageBoundingBox: 0 0 30 30\nb\n",
     "", 0},
    {"no %%Pages: in the header keeps the document's box",
     "%!PS\n%%BoundingBox: 0 0 10 10\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\nb\n",
     "%!PS\n" + page("10", "10", "-0", "-0") + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\nb\n",
     "", 0},
    {"a count of pages in the header",
     "%!PS\n%%BoundingBox: 0 0 10 10\n%%Pages: 3\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\na\n%%Page: 2 2\nb\n",
     "%!PS\n" + page("10", "10", "-0", "-0") + "%%Pages: 3\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\n" +
         device("20", "30", "-0", "-0") + "a\n%%Page: 2 2\n" + device("10", "10", "-0", "-0") + "b\n",
     "0:20x30 1:10x10", 0},
    {"page boxes round and read as the document box does",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: 0.5 010 0x14 29.1\na\n%%Page: 2 2\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: 0.5 010 0x14 29.1\n" + device("20", "22", "-0", "-8") +
         "a\n%%Page: 2 2\n" + device("10", "10", "-0", "-0") + "b\n",
     "0:20x22 1:10x10", 0},

};

// A landscape header turns every page, once the header has ended; an
// (atend) one takes the last trailer's word.
const PagesCase orientation_cases[] = {
    {"landscape", "%!PS\n%%Orientation: Landscape\n%%BoundingBox: 0 0 10 10\n%%EndComments\nx\n",
     "%!PS\n%%Orientation: Landscape\n" + page("10", "10", "-0", "-0") + "%%EndComments\n" + TURN + "x\n", "", 90},
    {"landscape in lower case, the header ending at code",
     "%!PS\n%%BoundingBox: 0 0 10 10\n%%Orientation: landscape\nx\n",
     "%!PS\n" + page("10", "10", "-0", "-0") + "%%Orientation: landscape\n" + TURN + "x\n", "", 90},
    {"landscape without a box", "%!PS\n%%Orientation:\tLandscape \n%%Pages: 1\n%%Page: 1 1\nx\n",
     "%!PS\n%%Orientation:\tLandscape \n%%Pages: 1\n" + TURN + "%%Page: 1 1\nx\n", "", 90},
    {"atend takes the trailer's landscape",
     "%!PS\n%%BoundingBox: 0 0 10 10\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n"
     "%%Orientation: Landscape\nend\n%%EOF\n",
     "%!PS\n" + page("10", "10", "-0", "-0") + "%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n"
     "%%Orientation: Landscape\n" + TURN + "end\n%%EOF\n",
     "", 90},
    {"the trailer's landscape at the end of the input",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%Orientation: Landscape",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%Orientation: Landscape\n" + TURN, "", 90},
    // The trailer the box is read from: after a document never closed,
    // the last %%Trailer of all.
    {"the trailer after a document never closed turns the pages",
     "%!PS\n%%BoundingBox: (atend)\n%%Orientation: (atend)\n%%EndComments\n%%BeginDocument: a.eps\nx\n"
     "%%Trailer\n%%BoundingBox: 0 0 5 5\n%%Orientation: Landscape\n",
     "%!PS\n" + page("5", "5", "-0", "-0") + "%%Orientation: (atend)\n%%EndComments\n%%BeginDocument: a.eps\nx\n"
     "%%Trailer\n%%BoundingBox: 0 0 5 5\n%%Orientation: Landscape\n" + TURN,
     "", 90},
    {"a trailer after a document never closed, after the figure's own",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%Orientation: Landscape\n%%BeginDocument\n"
     "%%Trailer\n%%Orientation: Portrait",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%Orientation: Landscape\n" + TURN +
         "%%BeginDocument\n%%Trailer\n%%Orientation: Portrait\n" + UNTURN,
     "", 0},
    {"the last trailer decides",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%Orientation: Landscape\n%%Trailer\nend\n",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%Orientation: Landscape\n" + TURN +
         "%%Trailer\n" + UNTURN + "end\n",
     "", 0},
};

// A page whose comments say Landscape is turned on its own, where the
// document's pages are read; Portrait or nothing follows the document.
const PagesCase page_orientation_cases[] = {
    {"a landscape page",
     HEAD + "%%Page: 1 1\na\n%%Page: 2 2\n%%PageOrientation: Landscape\nb\n%%Page: 3 3\nc\n",
     HEAD_PAGE + "%%Page: 1 1\na\n%%Page: 2 2\n%%PageOrientation: Landscape\n" + PAGE_TURN +
         "b\n%%Page: 3 3\nc\n",
     "1:10x10@90 2:10x10", 0},
    {"a landscape page of a box of its own",
     HEAD + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\n%%PageOrientation: landscape\na\n%%Page: 2 2\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageBoundingBox: 0 0 20 30\n%%PageOrientation: landscape\n" +
         device("20", "30", "-0", "-0") + PAGE_TURN + "a\n%%Page: 2 2\n" + device("10", "10", "-0", "-0") + "b\n",
     "0:20x30@90 1:10x10", 0},
    {"a landscape page without a document box",
     "%!PS\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\n%%PageOrientation: Landscape\na\n%%Page: 2 2\nb\n",
     "%!PS\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\n%%PageOrientation: Landscape\n" + PAGE_TURN +
         "a\n%%Page: 2 2\nb\n",
     "0:0x0@90 1:0x0", 0},
    {"a portrait page of a landscape document",
     "%!PS\n%%BoundingBox: 0 0 10 10\n%%Orientation: Landscape\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\n"
     "%%PageOrientation: Portrait\na\n%%Page: 2 2\nb\n",
     "%!PS\n" + page("10", "10", "-0", "-0") + "%%Orientation: Landscape\n%%Pages: 2\n%%EndComments\n" + TURN +
         "%%Page: 1 1\n%%PageOrientation: Portrait\na\n%%Page: 2 2\nb\n",
     "", 90},
    {"the first of two in one page's comments",
     HEAD + "%%Page: 1 1\n%%PageOrientation: Portrait\n%%PageOrientation: Landscape\na\n%%Page: 2 2\nb\n",
     HEAD_PAGE + "%%Page: 1 1\n%%PageOrientation: Portrait\n%%PageOrientation: Landscape\na\n%%Page: 2 2\nb\n",
     "", 0},
    {"after the page's comments it is no page's",
     HEAD + "%%Page: 1 1\na\n%%PageOrientation: Landscape\n%%Page: 2 2\nb\n",
     HEAD_PAGE + "%%Page: 1 1\na\n%%PageOrientation: Landscape\n%%Page: 2 2\nb\n", "", 0},
};

// What is never turned.
const PagesCase unturned_cases[] = {
    {"atend without a trailer value is not turned",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%EOF\n",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\nx\n%%Trailer\n%%EOF\n", "", 0},
    {"portrait, and landscape only after the header, are not turned",
     "%!PS\n%%Orientation: Portrait\n%%EndComments\n%%Orientation: Landscape\nx\n%%Trailer\n"
     "%%Orientation: Landscape\n",
     "%!PS\n%%Orientation: Portrait\n%%EndComments\n%%Orientation: Landscape\nx\n%%Trailer\n"
     "%%Orientation: Landscape\n",
     "", 0},
    {"the trailer of a document closed later is not the figure's",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\n%%BeginDocument\n%%Trailer\n%%Orientation: Landscape\n"
     "%%EndDocument\nx\n",
     "%!PS\n%%Orientation: (atend)\n%%EndComments\n%%BeginDocument\n%%Trailer\n%%Orientation: Landscape\n"
     "%%EndDocument\nx\n",
     "", 0},
    {"the trailer does not count without atend", "%!PS\nx\n%%Trailer\n%%Orientation: Landscape\n",
     "%!PS\nx\n%%Trailer\n%%Orientation: Landscape\n", "", 0},
};

// A separate overload, because PagesCase has no relation to Case and would otherwise be printed as
// bytes.
void PrintTo(const PagesCase &c, std::ostream *os)
{
    *os << c.name;
}

// Shared by five tables. Each is instantiated under a prefix of its own, so a case name has to be
// unique only within its table.
class PagesTest : public testing::TestWithParam<PagesCase> {};

// Checks the bytes written, the changes reported and the document's turn together. In the case
// "inside the pages" the boxes 0 0 20 30 and 5 5 15 15 must give two page devices in the output,
// the second moved by -5 -5, and the report "0:20x30 1:10x10".
TEST_P(PagesTest, EachPageItsBoxAndTurn)
{
    const PagesCase &c = GetParam();
    // Small pieces matter here for the place of the inserted text too: it has to stand after a
    // page's last comment line, which the filter can recognize only from the start of the next
    // line, perhaps several calls later.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, LINE_BUFFER_SIZE}) {
        Filtered got = filter(c.input, piece);
        EXPECT_EQ(got.output, c.expected) << "pieces of " << piece;
        // One side is a std::string, so this compares the characters and not the pointer in
        // c.changes.
        EXPECT_EQ(got.changes, c.changes) << "pieces of " << piece;
        EXPECT_EQ(got.rotate, c.rotate) << "pieces of " << piece;
        // Holds even for the cases with a document box of no width: two or more pages with a good
        // box among their own take the place of a refusal.
        EXPECT_FALSE(got.empty_box) << "pieces of " << piece;
        // One look-ahead for the document's box and one for whether a
        // second page comes, at most.
        EXPECT_LE(got.rewinds, 2) << "pieces of " << piece;
    }
}

// The same rewriting of names as for FilterTest, as a function because five instantiations need
// it.
std::string pages_case_name(const testing::TestParamInfo<PagesCase> &param)
{
    std::string name;
    for (const char *p = param.param.name; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// The prefix comes first in the full name, as in
// Pages/PagesTest.EachPageItsBoxAndTurn/inside_the_pages, which --gtest_filter takes to run a
// single case.
INSTANTIATE_TEST_SUITE_P(Pages, PagesTest, testing::ValuesIn(pages_cases), pages_case_name);
INSTANTIATE_TEST_SUITE_P(Unchanged, PagesTest, testing::ValuesIn(unchanged_cases), pages_case_name);
INSTANTIATE_TEST_SUITE_P(Orientation, PagesTest, testing::ValuesIn(orientation_cases), pages_case_name);
INSTANTIATE_TEST_SUITE_P(PageOrientation, PagesTest, testing::ValuesIn(page_orientation_cases), pages_case_name);
INSTANTIATE_TEST_SUITE_P(Unturned, PagesTest, testing::ValuesIn(unturned_cases), pages_case_name);

// A box of no width or no height, where it would set the page: refused,
// and nothing is written from the place of the page lines on.
TEST(EmptyBox, IsRefusedWherePageLinesWouldGo)
{
    // The expected text is what had gone out before the refusal: "%!" and its line end where a
    // line precedes, else nothing. Sizes are judged after rounding and wrapping: -1.5 and -3.5
    // become -2 and -3, a height of -1, and 2147483647 - (-2147483648) keeps its low 32 bits as
    // -1. In the last case the good box 0 0 5 5 does not help, since the first full box decides.
    const Case empty_cases[] = {
        {"all zero", "%!\n%%BoundingBox: 0 0 0 0\nbody\n", "%!\n"},
        {"corners swapped", "%!\n%%BoundingBox: 100 100 50 50\nbody\n", "%!\n"},
        {"no width", "%%BoundingBox: 10 10 10 200\nbody\n", ""},
        {"no height", "%%BoundingBox: 10 10 200 10\nbody\n", ""},
        {"negative height after rounding", "%%BoundingBox: -0.5 -1.5 10.2 -3.5\n", ""},
        {"width that wraps below zero", "%%BoundingBox: -2147483648 0 2147483647 -2147483648\n", ""},
        {"from the trailer for atend", "%!\n%%BoundingBox: (atend)\nbody\n%%BoundingBox: 5 5 5 9\n", "%!\n"},
        {"found after the header", "%!\nbody\n%%BoundingBox: 0 0 0 0\n%%BoundingBox: 0 0 5 5\n", "%!\n"},
    };
    for (const Case &c : empty_cases) {
        for (size_t piece : {size_t{1}, size_t{3}, LINE_BUFFER_SIZE}) {
            // filter() goes on feeding pieces after a refusal and reads the verdict at the end, so
            // the check of the output below also shows that the calls after the refusal write
            // nothing more.
            Filtered got = filter(c.input, piece);
            EXPECT_TRUE(got.empty_box) << c.name << ", pieces of " << piece;
            EXPECT_FALSE(got.page_set) << c.name << ", pieces of " << piece;
            EXPECT_EQ(got.output, c.expected) << c.name << ", pieces of " << piece;
        }
    }
}

// An empty document box, where it would set the page of a figure of one
// page, or of pages that give no good box of their own, is refused.
TEST(EmptyBox, OfADocumentWhosePagesGiveNoneIsRefused)
{
    // In turn: two pages without a box; a page box of no width beside a page without one; a
    // document that turns out to have one page; a header that says one page; and %%Pages: after
    // the box line. The last is refused although its first page has a good box, whereas
    // pages_cases has documents with %%Pages: ahead of an empty box that are accepted. The order
    // of these two header lines therefore matters.
    const char *const inputs[] = {
        "%!PS\n%%Pages: 2\n%%BoundingBox: 0 0 0 0\n%%EndComments\n%%Page: 1 1\na\n%%Page: 2 2\nb\n",
        "%!PS\n%%Pages: 2\n%%BoundingBox: 0 0 0 0\n%%Page: 1 1\n%%PageBoundingBox: 0 0 0 9\na\n%%Page: 2 2\nb\n",
        "%!PS\n%%Pages: (atend)\n%%BoundingBox: 0 18 0 158\n%%EndComments\n%%Page: 1 1\n"
        "%%PageBoundingBox: 0 0 20 20\na\n%%Trailer\n",
        "%!PS\n%%Pages: 1\n%%BoundingBox: 0 0 0 0\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n",
        "%!PS\n%%BoundingBox: 0 0 0 0\n%%Pages: 2\n%%Page: 1 1\n%%PageBoundingBox: 0 0 20 20\na\n%%Page: 2 2\nb\n",
    };
    for (const char *input : inputs) {
        for (size_t piece : {size_t{1}, size_t{3}, LINE_BUFFER_SIZE}) {
            Filtered got = filter(input, piece);
            // The input stands in for a case name in the message; it ends with a line end, so the
            // size of the pieces starts a new line.
            EXPECT_TRUE(got.empty_box) << input << "pieces of " << piece;
            EXPECT_FALSE(got.page_set) << input << "pieces of " << piece;
        }
    }
}

// The start of a file and what the search for its PostScript section must answer.
struct HeaderCase {
    const char *name;
    std::string head;
    // Given apart from head, which holds the first bytes alone: a header of a few bytes can speak
    // for a file of 9000. The section's bounds are checked against this number, not against the
    // size of head.
    uint64_t file_size;
    Section expected;
    // Compared only when expected is SECTION_FOUND; the zeros in the other rows are fillers and
    // say nothing about what the function stores.
    uint64_t offset, length;
};

// Builds a binary EPS header: the four fixed bytes, then the offset and the length of the
// PostScript section as 32-bit numbers, lowest byte first.
std::string binary_header(uint32_t offset, uint32_t length)
{
    std::string h("\xC5\xD0\xD3\xC6", 4);
    // The shift binds tighter than the &, so each turn takes one byte of v from the low end up. An
    // offset of 5000 is 0x1388 and gives the bytes 88 13 00 00.
    for (uint32_t v : {offset, length})
        for (int i = 0; i < 4; i++)
            h += static_cast<char>(v >> (8 * i) & 0xff);
    // Fills the fields after the length with 0xff bytes. A reader that took its offset or length
    // from one of them would get 4294967295, which lies outside the files in the table, and the
    // case would fail.
    h.resize(BINARY_HEADER_SIZE, '\xff');
    return h;
}

TEST(BinaryHeader, FindsOrRejectsTheSection)
{
    // The bounds are tried on both sides: 40 + 60 = 100 just fits a file of 100 bytes, 30 + 71 =
    // 101 does not. The pair that wraps is 0xfffffff0 + 0x20: in 32 bits the sum would be 0x10 and
    // pass for a place inside the 0x40 bytes, so it has to be added in 64 bits or compared without
    // adding. An offset past the end is damage even with a length of 0, and so is a header cut off
    // after 12 bytes.
    const HeaderCase header_cases[] = {
        {"plain PostScript", "%!PS-Adobe-3.0 EPSF-3.0\n", 100, SECTION_WHOLE_FILE, 0, 0},
        {"short plain file", "%!", 2, SECTION_WHOLE_FILE, 0, 0},
        {"section after the header", binary_header(30, 70), 100, SECTION_FOUND, 30, 70},
        {"section after a preview", binary_header(5000, 1000), 9000, SECTION_FOUND, 5000, 1000},
        {"section up to the end", binary_header(40, 60), 100, SECTION_FOUND, 40, 60},
        {"section inside the header", binary_header(10, 20), 100, SECTION_DAMAGED, 0, 0},
        {"section past the end", binary_header(30, 71), 100, SECTION_DAMAGED, 0, 0},
        {"offset past the end", binary_header(200, 0), 100, SECTION_DAMAGED, 0, 0},
        {"offset and length that wrap", binary_header(0xfffffff0u, 0x20), 0x40, SECTION_DAMAGED, 0, 0},
        {"header cut short", binary_header(30, 10).substr(0, 12), 12, SECTION_DAMAGED, 0, 0},
    };
    for (const HeaderCase &c : header_cases) {
        // Declared inside the loop, so an offset or length found for one row cannot pass for the
        // answer to the next.
        uint64_t offset = 0, length = 0;
        // The bytes are handed over as unsigned char, so the header's bytes above 0x7f do not turn
        // negative when they are compared or shifted.
        Section got = find_postscript_section(reinterpret_cast<const unsigned char *>(c.head.data()),
                                              c.head.size(), c.file_size, &offset, &length);
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.expected == SECTION_FOUND) {
            EXPECT_EQ(offset, c.offset) << c.name;
            EXPECT_EQ(length, c.length) << c.name;
        }
    }
}

} // namespace
