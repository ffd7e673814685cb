// The proposed filter (bbox_lookahead.cpp) must write exactly what the
// program's filter writes. This runs the filter's own test table against
// it, then compares the two on random inputs made of keywords, their
// prefixes and line ends, cut into pieces of many sizes.
#include "bbox_lookahead.h"

#include <random>

// The test table drives the filter by these names; here they lead to the
// proposed one. bboxpdf.h is already included, so its declarations stay.
#define rewrite_line proto::rewrite_line
#define end_of_input proto::end_of_input
#define append_trailer proto::append_trailer
#include "../../tests/bbox_test.cpp"
#undef rewrite_line
#undef end_of_input
#undef append_trailer

namespace {

Filtered program_filter(const std::string &input, size_t piece)
{
    char *bytes = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&bytes, &length);
    BoxState state{};
    size_t position = 0;
    int rewinds = 0;
    while (rewinds <= 2) {
        bool rewind;
        if (position < input.size()) {
            size_t n = std::min(piece, input.size() - position);
            rewind = ::rewrite_line(state, input.data() + position, n, out);
            position += n;
        } else {
            rewind = ::end_of_input(state, out);
            if (!rewind)
                break;
        }
        if (rewind) {
            rewinds++;
            position = state.offset;
        }
    }
    ::append_trailer(state, out);
    fclose(out);
    Filtered result{std::string(bytes, length), rewinds};
    free(bytes);
    return result;
}

TEST(Lookahead, WritesWhatTheProgramsFilterWrites)
{
    static const char *const tokens[] = {
        "%%BoundingBox:", " 1 2 3 4", " (atend)", " 0x10 -5 3.5 08", " -1.5 2", "%%BeginDocument",
        "%%EndDocument", "%", "%%", "%%Bound", "%%Begin", "%%End", "%%Bounding", "%%BeginDoc",
        "\n", "\n", "\r", "\r\n", "abc ", " ", "%!PS-Adobe-3.0", "(50%)", "x", "ffffffffffffffffffffffffffffffffffffffff",
    };
    const size_t token_count = sizeof tokens / sizeof tokens[0];
    static const size_t pieces[] = {1, 2, 3, 5, 7, 13, 14, 15, 16, 17, 31, 64, 32000};
    std::mt19937 random(20240501);
    for (int round = 0; round < 20000; round++) {
        std::string input;
        size_t count = 1 + random() % 60;
        for (size_t i = 0; i < count; i++)
            input += tokens[random() % token_count];
        for (size_t piece : pieces) {
            Filtered want = program_filter(input, piece);
            Filtered got = filter(input, piece);
            ASSERT_EQ(want.output, got.output) << "input [" << input << "] in pieces of " << piece;
            ASSERT_EQ(want.rewinds, got.rewinds) << "input [" << input << "] in pieces of " << piece;
        }
    }
}

} // namespace
