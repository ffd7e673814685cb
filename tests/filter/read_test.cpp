// The value readers on their own: what each makes of a line's text after
// its keyword, fed in pieces of every size.
#include "filter/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks three readers that take a line's text piece by piece and keep their progress in a struct.
// Each test walks a table of texts and, for every piece size here, starts a new reader, feeds it
// through feed_in_pieces and compares what it holds with the row. Pieces of 1 cut between all
// bytes, while 1000 exceeds every text and gives it in one call.
const size_t PIECES[] = {1, 2, 3, 1000};

template <typename Reader, typename Feed>
void feed_in_pieces(Reader &r, const std::string &text, size_t piece, Feed feed)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    // An empty text never calls feed, so the "" rows check a reader that was started and given
    // nothing.
    for (size_t at = 0; at < text.size(); at += piece)
        feed(r, bytes + at, std::min(piece, text.size() - at));
}

struct BoxCase {
    const char *text;
    std::vector<int64_t> numbers;  // those read, as signed 32-bit values
};

TEST(BoxReader, ReadsNumbersAsTheCLibraryDoesAndRoundsOutward)
{
    // Fractions round down in the first two places and up in the last two, so .5 -.5 .5 -.5 gives
    // 0 -1 1 0. Values wrap at 32 bits: 4294967296 is 0. In 1e3 the 1 counts, then the e ends the
    // reading.
    const BoxCase cases[] = {
        {" 1 2 3 4", {1, 2, 3, 4}},
        {" 1 2 3 4 5 6", {1, 2, 3, 4}},
        {" 1 2 3", {1, 2, 3}},
        {"", {}},
        {" (atend)", {}},
        {" -0x10 +010 0X 9", {-16, 8, 0, 9}},
        {" 1e3 4 5 6", {1}},
        {" +-1 2 3 4", {}},
        {" .5 -.5 .5 -.5", {0, -1, 1, 0}},
        {" 0.0 -0.0 7.000 8.", {0, 0, 7, 8}},
        {" 0x1f. 2 3 4", {31}},
        {" 0x. 2 3 4", {0}},
        {" 0. 09 0.9 019.5", {0, 9, 1, 20}},
        {" 4294967295 2147483648 -2147483649 4294967296", {-1, INT32_MIN, INT32_MAX, 0}},
        {"\t1\v2\f3 4", {1, 2, 3, 4}},
    };
    for (const BoxCase &c : cases) {
        for (size_t piece : PIECES) {
            BoxReader r{};
            box_reader_start(r);
            feed_in_pieces(r, c.text, piece, box_reader_feed);
            bool four = box_reader_end(r);
            std::vector<int64_t> got;
            // Read only after box_reader_end, as a last number with no blank behind it could still
            // grow until then. The cast makes 4294967295 compare as -1.
            for (int i = 0; i < r.count; i++)
                got.push_back(static_cast<int32_t>(r.numbers[i]));
            EXPECT_EQ(got, c.numbers) << '"' << c.text << "\", pieces of " << piece;
            EXPECT_EQ(four, c.numbers.size() == 4) << '"' << c.text << '"';
        }
    }
}

struct WordCase {
    const char *text;
    bool atend, landscape, several;
};

TEST(WordReader, TakesTheFirstWordOnly)
{
    // A number sets several when it is above 1, leading zeros allowed, but the ten digits of
    // 1234567890 are expected not to.
    const WordCase cases[] = {
        {" Landscape", false, true, false},
        {"\tLANDSCAPE extra", false, true, false},
        {" Landscapes", false, false, false},
        {" Portrait Landscape", false, false, false},
        {" (atend)", true, false, false},
        {" (atend)x", false, false, false},
        {" 2", false, false, true},
        {"  02 pages", false, false, true},
        {" 1", false, false, false},
        {" 2x", false, false, false},
        {" 1234567890", false, false, false},
        {"", false, false, false},
        {"   ", false, false, false},
    };
    for (const WordCase &c : cases) {
        for (size_t piece : PIECES) {
            WordReader r{};
            word_reader_start(r);
            feed_in_pieces(r, c.text, piece, word_reader_feed);
            // The flags wait for the end: "(atend)" is also the start of "(atend)x", which must
            // not match.
            Word w = word_reader_end(r);
            EXPECT_EQ(w.atend, c.atend) << '"' << c.text << "\", pieces of " << piece;
            EXPECT_EQ(w.landscape, c.landscape) << '"' << c.text << "\", pieces of " << piece;
            EXPECT_EQ(w.several, c.several) << '"' << c.text << "\", pieces of " << piece;
        }
    }
}

struct DataCase {
    const char *text;
    bool counted;
    uint64_t count;
    bool lines;
};

TEST(DataLineReader, ReadsTheCountAndWhatItCounts)
{
    // Lines are counted only when the third word is exactly "Lines". A count too large for 64 bits
    // stays at UINT64_MAX.
    const DataCase cases[] = {
        {" 24 Binary Bytes", true, 24, false},
        {" 3 Hex Lines", true, 3, true},
        {"\t3\tHex\tLines extra", true, 3, true},
        {" 3 Hex Line", true, 3, false},
        {" 3 Hex Linesx", true, 3, false},
        {" 3 Lines", true, 3, false},
        {" 0", true, 0, false},
        {" 12x Hex Lines", false, 0, false},
        {" x", false, 0, false},
        {"", false, 0, false},
        {" 99999999999999999999999", true, UINT64_MAX, false},
    };
    for (const DataCase &c : cases) {
        for (size_t piece : PIECES) {
            DataLineReader r{};
            data_line_start(r);
            feed_in_pieces(r, c.text, piece, data_line_feed);
            EXPECT_EQ(r.counted, c.counted) << '"' << c.text << "\", pieces of " << piece;
            // Without a count the other two values have no meaning, so they are not compared.
            if (c.counted) {
                EXPECT_EQ(r.count, c.count) << '"' << c.text << '"';
                EXPECT_EQ(data_line_counts_lines(r), c.lines) << '"' << c.text << '"';
            }
        }
    }
}

} // namespace
