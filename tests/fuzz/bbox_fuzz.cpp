// Properties of the bounding-box filter on arbitrary bytes. Built as a
// libFuzzer target (BBOXPDF_FUZZ) and, through check_filter, run over the
// saved corpus by the ordinary test suite.
//
// The output is compared with what a plain line-by-line reading of the input
// says it must be, not with a second copy of the filter: the bytes before
// and after the replaced line are the input's own, and the output does not
// depend on where the input was cut into pieces.
#include "bbox_fuzz.h"
#include "bboxpdf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Piece sizes for one run through the filter, from a seed taken from the
// data, so that a saved input is cut the same way every time.
class Splitter {
public:
    enum Kind { WHOLE, BYTES, SMALL, MIXED };
    Splitter(Kind kind, uint64_t seed) : kind_(kind), state_(seed | 1) {}
    size_t next(size_t left)
    {
        size_t n = left;
        switch (kind_) {
        case WHOLE:
            break;
        case BYTES:
            n = 1;
            break;
        case SMALL:
            n = 1 + random() % 3;
            break;
        case MIXED:
            n = random() % 4 == 0 ? 1 + random() % 4096 : 1 + random() % 40;
            break;
        }
        return n < left ? n : left;
    }

private:
    uint64_t random()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    Kind kind_;
    uint64_t state_;
};

// Runs the filter as the program does. Returns false, with the reason, when
// the filter broke its side of the rewind protocol.
bool run_filter(const std::string &input, Splitter split, std::string *output, std::string *error)
{
    char *bytes = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&bytes, &length);
    if (!out) {
        *error = "open_memstream failed";
        return false;
    }
    BoxState state{};
    size_t position = 0;
    int rewinds = 0;
    bool ok = true;
    for (;;) {
        bool rewind;
        if (position < input.size()) {
            size_t n = split.next(input.size() - position);
            rewind = rewrite_line(state, input.data() + position, n, out);
            if (!rewind && state.offset != position + n) {
                *error = "offset " + std::to_string(state.offset) + " after consuming " +
                         std::to_string(position + n) + " bytes";
                ok = false;
                break;
            }
            position += n;
        } else {
            rewind = end_of_input(state, out);
            if (!rewind)
                break;
        }
        if (rewind) {
            // A first box line is settled by one look ahead; more would mean
            // the filter goes round in circles.
            if (++rewinds > 2 || state.offset > input.size()) {
                *error = "rewind " + std::to_string(rewinds) + " to offset " + std::to_string(state.offset);
                ok = false;
                break;
            }
            position = static_cast<size_t>(state.offset);
        }
    }
    fclose(out);
    output->assign(bytes, length);
    free(bytes);
    return ok;
}

bool is_line_end(char c)
{
    return c == '\n' || c == '\r';
}

bool starts_with(const std::string &s, size_t at, size_t end, const char *key)
{
    size_t n = strlen(key);
    return end - at >= n && s.compare(at, n, key) == 0;
}

struct Line {
    size_t start, text_end, end;  // text_end: where the line end starts
};

// Lines end in LF, CR LF or a lone CR.
std::vector<Line> split_lines(const std::string &s)
{
    std::vector<Line> lines;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && !is_line_end(s[j]))
            j++;
        size_t end = j;
        if (end < s.size())
            end += s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n' ? 2 : 1;
        lines.push_back({i, j, end});
        i = end;
    }
    return lines;
}

// What the numbers of a box line are, as far as simple forms tell: decimal
// numbers of up to nine digits before an optional point, or a word that
// stops the reading (such as "(atend)"). Anything else is left undecided.
enum Numbers { FOUR, FEWER, UNDECIDED };

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

Numbers read_numbers(const std::string &s, const Line &line, int64_t values[4])
{
    size_t i = line.start + strlen("%%BoundingBox:");
    int count = 0;
    while (count < 4) {
        while (i < line.text_end && is_blank(s[i]))
            i++;
        if (i == line.text_end)
            return FEWER;
        size_t word = i;
        while (i < line.text_end && !is_blank(s[i]))
            i++;
        std::string w = s.substr(word, i - word);
        // A word that cannot begin a number ends the reading.
        if (!(w[0] >= '0' && w[0] <= '9') && w[0] != '+' && w[0] != '-' && w[0] != '.')
            return FEWER;
        bool negative = w[0] == '-';
        size_t digits = negative ? 1 : 0;
        size_t point = w.find('.');
        std::string whole = w.substr(digits, point == std::string::npos ? std::string::npos : point - digits);
        std::string fraction = point == std::string::npos ? "" : w.substr(point + 1);
        if (whole.empty() || whole.size() > 9 || whole.find_first_not_of("0123456789") != std::string::npos ||
            (whole[0] == '0' && whole.size() > 1) || fraction.find_first_not_of("0123456789") != std::string::npos)
            return UNDECIDED;
        // A fraction moves the lower-left corner down and the upper-right up.
        int64_t value = strtoll(whole.c_str(), nullptr, 10);
        if (fraction.find_first_not_of('0') != std::string::npos)
            value += (count < 2) == negative ? 1 : 0;
        values[count++] = negative ? -value : value;
    }
    return FOUR;
}

std::string page_lines(const int64_t v[4])
{
    auto wrap = [](int64_t x) { return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(x))); };
    auto operand = [](int64_t x) { return x >= 0 ? "-" + std::to_string(x) : std::to_string(-x); };
    std::string w = wrap(v[2] - v[0]), h = wrap(v[3] - v[1]);
    return "%%BoundingBox: 0 0 " + w + " " + h + "\n<< /PageSize [" + w + " " + h + "] /BeginPage { pop " +
           operand(v[0]) + " " + operand(v[1]) + " translate } >> setpagedevice\n";
}

// Reads an optional '-' and up to ten decimal digits at *at.
bool take_integer(const std::string &s, size_t *at, std::string *taken)
{
    size_t i = *at;
    if (i < s.size() && s[i] == '-')
        i++;
    size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        i++;
    if (i == digits || i - digits > 10)
        return false;
    *taken = s.substr(*at, i - *at);
    *at = i;
    return true;
}

bool take_text(const std::string &s, size_t *at, const char *text)
{
    size_t n = strlen(text);
    if (s.compare(*at, n, text) != 0)
        return false;
    *at += n;
    return true;
}

// Whether s is the two page lines of some box, with the same width and
// height in both places.
bool looks_like_page_lines(const std::string &s)
{
    size_t at = 0;
    std::string w0, h0, w1, h1, x, y;
    return take_text(s, &at, "%%BoundingBox: 0 0 ") && take_integer(s, &at, &w0) && take_text(s, &at, " ") &&
           take_integer(s, &at, &h0) && take_text(s, &at, "\n<< /PageSize [") && take_integer(s, &at, &w1) &&
           take_text(s, &at, " ") && take_integer(s, &at, &h1) &&
           take_text(s, &at, "] /BeginPage { pop ") && take_integer(s, &at, &x) && take_text(s, &at, " ") &&
           take_integer(s, &at, &y) && take_text(s, &at, " translate } >> setpagedevice\n") &&
           at == s.size() && w0 == w1 && h0 == h1;
}

std::string shown(const std::string &s)
{
    std::string r;
    for (unsigned char c : s.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f && c != '\\')
            r += static_cast<char>(c);
        else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            r += hex;
        }
    }
    return s.size() > 200 ? r + "..." : r;
}

// The property the output of one run must have; "" when it has it.
std::string check_output(const std::string &input, const std::string &output)
{
    std::vector<Line> lines = split_lines(input);
    uint64_t depth = 0;
    size_t box = lines.size();
    for (size_t k = 0; k < lines.size(); k++) {
        const Line &l = lines[k];
        if (starts_with(input, l.start, l.text_end, "%%BoundingBox:") && depth == 0) {
            box = k;
            break;
        }
        if (starts_with(input, l.start, l.text_end, "%%BeginDocument"))
            depth++;
        else if (starts_with(input, l.start, l.text_end, "%%EndDocument") && depth > 0)
            depth--;
    }
    if (box == lines.size()) {
        if (output != input)
            return "no top-level box line, yet the output is not the input: " + shown(output);
        return "";
    }

    // The line that is replaced, or copied when no line supplies numbers.
    const Line &line = lines[box];
    std::string before = input.substr(0, line.start);
    std::string replaced = input.substr(line.start, line.end - line.start);
    std::string after = input.substr(line.end);
    std::string expected_middle;
    bool middle_known = false;
    int64_t values[4];
    Numbers numbers = read_numbers(input, line, values);
    if (numbers == FOUR) {
        expected_middle = page_lines(values);
        middle_known = true;
    } else if (numbers == FEWER) {
        // The numbers come from the next top-level box line that has four.
        middle_known = true;
        expected_middle = replaced;
        for (size_t k = box + 1; k < lines.size(); k++) {
            const Line &l = lines[k];
            if (starts_with(input, l.start, l.text_end, "%%BoundingBox:") && depth == 0) {
                Numbers later = read_numbers(input, l, values);
                if (later == FOUR) {
                    expected_middle = page_lines(values);
                    break;
                }
                if (later == UNDECIDED) {
                    middle_known = false;
                    break;
                }
            }
            if (starts_with(input, l.start, l.text_end, "%%BeginDocument"))
                depth++;
            else if (starts_with(input, l.start, l.text_end, "%%EndDocument") && depth > 0)
                depth--;
        }
    }

    if (middle_known) {
        std::string expected = before + expected_middle + after;
        if (output != expected)
            return "box line at offset " + std::to_string(line.start) + ": output " + shown(output) +
                   ", expected " + shown(expected);
        return "";
    }
    // Numbers of a form the reading above leaves open: whatever they are, the
    // rest of the input is copied around either the line itself or two
    // well-formed page lines.
    if (output.compare(0, before.size(), before) != 0)
        return "bytes before the box line changed: " + shown(output);
    if (output == before + replaced + after)
        return "";
    if (output.size() < before.size() + after.size() ||
        output.compare(output.size() - after.size(), after.size(), after) != 0)
        return "bytes after the box line changed: " + shown(output);
    std::string middle = output.substr(before.size(), output.size() - before.size() - after.size());
    if (!looks_like_page_lines(middle))
        return "box line replaced by " + shown(middle);
    return "";
}

uint64_t fnv1a(const uint8_t *data, size_t size)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

} // namespace

std::string check_filter(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    uint64_t seed = fnv1a(data, size);
    std::vector<Splitter> splits = {Splitter(Splitter::WHOLE, seed), Splitter(Splitter::MIXED, seed),
                                    Splitter(Splitter::SMALL, seed * 31 + 7)};
    if (size <= 2048)
        splits.push_back(Splitter(Splitter::BYTES, seed));

    std::string first;
    for (size_t i = 0; i < splits.size(); i++) {
        std::string output, error;
        if (!run_filter(input, splits[i], &output, &error))
            return "split " + std::to_string(i) + ": " + error;
        if (i == 0) {
            std::string problem = check_output(input, output);
            if (!problem.empty())
                return problem;
            first = output;
        } else if (output != first) {
            return "split " + std::to_string(i) + " gave " + shown(output) + " but whole input gave " +
                   shown(first);
        }
    }

    // The binary header's section, whatever the header says, lies inside the file.
    uint64_t offset = 0, length = 0;
    size_t head = size < BINARY_HEADER_SIZE ? size : BINARY_HEADER_SIZE;
    if (find_postscript_section(data, head, size, &offset, &length) == SECTION_FOUND &&
        (offset < BINARY_HEADER_SIZE || offset > size || length > size - offset))
        return "binary header section " + std::to_string(offset) + "+" + std::to_string(length) +
               " outside a file of " + std::to_string(size);
    return "";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string problem = check_filter(data, size);
    if (!problem.empty()) {
        fprintf(stderr, "filter property broken: %s\n", problem.c_str());
        abort();
    }
    return 0;
}
