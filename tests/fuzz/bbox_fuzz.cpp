// Properties of the bounding-box filter on arbitrary bytes. Built as a
// libFuzzer target (BBOXPDF_FUZZ) and, through check_filter, run over the
// saved corpus by the ordinary test suite.
//
// The output is compared with what a plain line-by-line reading of the input
// says it must be, not with a second copy of the filter: the bytes before
// and after the replaced line (or the header's end, where a later box is
// set) are the input's own, and the output does not depend on where the
// input was cut into pieces.
#include "bbox_fuzz.h"
#include "bboxpdf.h"
#include "filter/filter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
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

// What the filter told the converter step.
struct Outcome {
    bool page_set, empty_box;
    long long rotate;
    std::vector<PageChange> changes;
};

bool same_outcome(const Outcome &a, const Outcome &b)
{
    if (a.page_set != b.page_set || a.empty_box != b.empty_box || a.rotate != b.rotate ||
        a.changes.size() != b.changes.size())
        return false;
    for (size_t i = 0; i < a.changes.size(); i++)
        if (a.changes[i].first_page != b.changes[i].first_page || a.changes[i].width != b.changes[i].width ||
            a.changes[i].height != b.changes[i].height || a.changes[i].turn != b.changes[i].turn)
            return false;
    return true;
}

// Runs the filter as the program does. Returns false, with the reason, when
// the filter broke its side of the rewind protocol.
bool run_filter(const std::string &input, Splitter split, std::string *output, Outcome *outcome,
                std::string *error)
{
    char *bytes = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&bytes, &length);
    if (!out) {
        *error = "open_memstream failed";
        return false;
    }
    Filter state{};
    size_t position = 0;
    int rewinds = 0;
    bool ok = true;
    for (;;) {
        bool rewind;
        if (position < input.size()) {
            size_t n = split.next(input.size() - position);
            rewind = rewrite_line(state, input.data() + position, n, out);
            if (!rewind && filter_position(state) != position + n) {
                *error = "offset " + std::to_string(filter_position(state)) + " after consuming " +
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
            if (++rewinds > 2 || filter_position(state) > input.size()) {
                *error = "rewind " + std::to_string(rewinds) + " to offset " + std::to_string(filter_position(state));
                ok = false;
                break;
            }
            position = static_cast<size_t>(filter_position(state));
        }
    }
    fclose(out);
    output->assign(bytes, length);
    free(bytes);
    FilterResult result = filter_result(state);
    *outcome = {result.page_set, filter_refused(state), result.rotate,
                std::vector<PageChange>(result.changes, result.changes + result.change_count)};
    release_filter(state);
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

// The line that starts at byte i (LF, CR LF or a lone CR ends it).
Line line_at(const std::string &s, size_t i)
{
    size_t j = i;
    while (j < s.size() && !is_line_end(s[j]))
        j++;
    size_t end = j;
    if (end < s.size())
        end += s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n' ? 2 : 1;
    return {i, j, end};
}

// Lines end in LF, CR LF or a lone CR.
std::vector<Line> split_lines(const std::string &s)
{
    std::vector<Line> lines;
    size_t i = 0;
    while (i < s.size()) {
        Line line = line_at(s, i);
        lines.push_back(line);
        i = line.end;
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

// The width and height with 32-bit wrap-around, as signed values.
int32_t wrapped(int64_t x)
{
    return static_cast<int32_t>(static_cast<uint32_t>(x));
}

bool is_empty(const int64_t v[4])
{
    return wrapped(v[2] - v[0]) <= 0 || wrapped(v[3] - v[1]) <= 0;
}

// The line after the page line that drops the figure's own page boxes.
const std::string PDFMARK_LINE =
    "userdict /pdfmark { dup /PAGE eq 1 index /PAGES eq or { counttomark 1 roll ] mark 1 index 0 get 3 -1 roll 1 2 2 index length 1 sub { 1 index exch 2 getinterval aload pop 1 index dup /CropBox eq 1 index /TrimBox eq or 1 index /BleedBox eq or exch /ArtBox eq or { pop pop } { 3 -1 roll } ifelse } for pop counttomark -1 roll } if systemdict /pdfmark get exec } bind put\n";

std::string page_lines(const int64_t v[4])
{
    auto operand = [](int64_t x) { return x >= 0 ? "-" + std::to_string(x) : std::to_string(-x); };
    std::string w = std::to_string(wrapped(v[2] - v[0])), h = std::to_string(wrapped(v[3] - v[1]));
    return "%%BoundingBox: 0 0 " + w + " " + h + "\n<< /PageSize [" + w + " " + h + "] /Install { " +
           operand(v[0]) + " " + operand(v[1]) + " translate } >> setpagedevice save pop\n" + PDFMARK_LINE;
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

// Whether s is the two page lines of some box of a width and a height above
// zero, with the same width and height in both places.
bool looks_like_page_lines(const std::string &s)
{
    size_t at = 0;
    std::string w0, h0, w1, h1, x, y;
    return take_text(s, &at, "%%BoundingBox: 0 0 ") && take_integer(s, &at, &w0) && take_text(s, &at, " ") &&
           take_integer(s, &at, &h0) && take_text(s, &at, "\n<< /PageSize [") && take_integer(s, &at, &w1) &&
           take_text(s, &at, " ") && take_integer(s, &at, &h1) &&
           take_text(s, &at, "] /Install { ") && take_integer(s, &at, &x) && take_text(s, &at, " ") &&
           take_integer(s, &at, &y) && take_text(s, &at, " translate } >> setpagedevice save pop\n") && take_text(s, &at, PDFMARK_LINE.c_str()) &&
           at == s.size() && w0 == w1 && h0 == h1 && w0[0] != '-' && w0 != "0" && h0[0] != '-' && h0 != "0";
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

bool is_box_line(const std::string &s, const Line &l)
{
    return starts_with(s, l.start, l.text_end, "%%BoundingBox:");
}

// Whether line l goes on the header: it starts with '%' and a byte that is
// no blank, tab or line end, and starts no embedded document, data section,
// page or trailer.
bool continues_header(const std::string &s, const Line &l)
{
    if (l.start + 1 >= s.size() || s[l.start] != '%')
        return false;
    char second = s[l.start + 1];
    return second != ' ' && second != '\t' && !is_line_end(second) &&
           !starts_with(s, l.start, l.text_end, "%%BeginDocument") &&
           !starts_with(s, l.start, l.text_end, "%%BeginData:") &&
           !starts_with(s, l.start, l.text_end, "%%BeginBinary:") &&
           !starts_with(s, l.start, l.text_end, "%%Page:") && !starts_with(s, l.start, l.text_end, "%%Trailer");
}


// The blank-separated words of s[from, to).
std::vector<std::string> words(const std::string &s, size_t from, size_t to)
{
    std::vector<std::string> result;
    size_t i = from;
    while (i < to) {
        while (i < to && is_blank(s[i]))
            i++;
        size_t w = i;
        while (i < to && !is_blank(s[i]))
            i++;
        if (i > w)
            result.push_back(s.substr(w, i - w));
    }
    return result;
}

// What a look-ahead from line start `from` meets, in order: the lines it
// reads (data sections passed over), with the embedded documents open at each.
struct Met {
    enum Kind { BOX, TRAILER, BEGIN, END } kind;
    uint64_t depth;  // documents open at the line, before it changes them
    Line line;
};

std::vector<Met> read_ahead(const std::string &s, size_t from)
{
    std::vector<Met> met;
    uint64_t depth = 0;
    const char *awaited = nullptr;  // the end line of a data section without a count
    size_t i = from;
    while (i < s.size()) {
        Line l = line_at(s, i);
        i = l.end;
        if (awaited) {
            if (starts_with(s, l.start, l.text_end, awaited))
                awaited = nullptr;
            continue;
        }
        bool data = starts_with(s, l.start, l.text_end, "%%BeginData:");
        bool binary = starts_with(s, l.start, l.text_end, "%%BeginBinary:");
        if (data || binary) {
            std::vector<std::string> w =
                words(s, l.start + strlen(data ? "%%BeginData:" : "%%BeginBinary:"), l.text_end);
            bool counted = !w.empty() && w[0].find_first_not_of("0123456789") == std::string::npos;
            if (!counted) {
                awaited = data ? "%%EndData" : "%%EndBinary";
                continue;
            }
            // Leading zeros add nothing, however many there are.
            std::string digits = w[0].substr(std::min(w[0].find_first_not_of('0'), w[0].size()));
            size_t count = digits.size() > 18 ? s.size() : static_cast<size_t>(strtoull(digits.c_str(), nullptr, 10));
            if (data && w.size() >= 3 && w[2] == "Lines") {
                for (size_t n = 0; n < count && i < s.size(); n++)
                    i = line_at(s, i).end;
                continue;
            }
            i = count < s.size() - i ? i + count : s.size();
            // Bytes counted up to the middle of a line: its rest starts no line.
            if (i > l.end && i < s.size() && !is_line_end(s[i - 1]))
                i = line_at(s, i).end;
            continue;
        }
        if (is_box_line(s, l))
            met.push_back({Met::BOX, depth, l});
        else if (starts_with(s, l.start, l.text_end, "%%Trailer"))
            met.push_back({Met::TRAILER, depth, l});
        else if (starts_with(s, l.start, l.text_end, "%%BeginDocument"))
            met.push_back({Met::BEGIN, depth++, l});
        else if (starts_with(s, l.start, l.text_end, "%%EndDocument")) {
            met.push_back({Met::END, depth, l});
            if (depth > 0)
                depth--;
        }
    }
    return met;
}

// The first top-level box line with four numbers.
Numbers first_box(const std::string &s, const std::vector<Met> &met, int64_t values[4])
{
    for (const Met &m : met) {
        if (m.kind != Met::BOX || m.depth != 0)
            continue;
        Numbers n = read_numbers(s, m.line, values);
        if (n != FEWER)
            return n;
    }
    return FEWER;
}

// The box a look-ahead from line start `from` gives. For an (atend) line
// (trailer_first): the last box line with four numbers after the figure's
// trailer, else the first top-level one with four; after a header without
// a box line, the first top-level one, else the trailer's. The figure's
// trailer is the last top-level %%Trailer, or the last %%Trailer of all
// when the documents open at it are still open at the end; its box lines
// are those at its depth. A box line of a form read_numbers leaves open,
// where it could decide, makes it UNDECIDED.
Numbers later_box(const std::string &s, size_t from, bool trailer_first, int64_t values[4])
{
    std::vector<Met> met = read_ahead(s, from);
    if (!trailer_first) {
        Numbers n = first_box(s, met, values);
        if (n != FEWER)
            return n;
    }
    // The fewest documents open from each line on.
    std::vector<uint64_t> lowest(met.size() + 1, UINT64_MAX);
    uint64_t depth_at_end = 0;
    for (const Met &m : met) {
        if (m.kind == Met::BEGIN)
            depth_at_end++;
        else if (m.kind == Met::END && depth_at_end > 0)
            depth_at_end--;
    }
    lowest[met.size()] = depth_at_end;
    for (size_t k = met.size(); k-- > 0;)
        lowest[k] = std::min(lowest[k + 1], met[k].depth);

    size_t trailer = met.size(), last_trailer = met.size(), last_top = met.size();
    for (size_t k = 0; k < met.size(); k++) {
        if (met[k].kind != Met::TRAILER)
            continue;
        last_trailer = k;
        if (met[k].depth == 0)
            last_top = k;
    }
    if (last_trailer < met.size() && met[last_trailer].depth > 0 &&
        lowest[last_trailer + 1] >= met[last_trailer].depth)
        trailer = last_trailer;
    else
        trailer = last_top;

    if (trailer < met.size()) {
        // The last box line there that may have four numbers.
        for (size_t k = met.size(); k-- > trailer + 1;) {
            if (met[k].kind != Met::BOX || met[k].depth != met[trailer].depth)
                continue;
            Numbers n = read_numbers(s, met[k].line, values);
            if (n != FEWER)
                return n;
        }
    }
    return first_box(s, met, values);
}

// The property the output of one run must have; "" when it has it. Pages
// with boxes of their own and orientations add lines of their own that
// this reading does not foresee: for them, the unit tests' cases tell, and
// here only that every way of cutting the input gives the same.
std::string check_output(const std::string &input, const std::string &output, const Outcome &outcome)
{
    // The header, and its first box line, if any.
    std::vector<Line> lines = split_lines(input);
    for (const Line &l : lines)
        if (starts_with(input, l.start, l.text_end, "%%PageBoundingBox:") ||
            starts_with(input, l.start, l.text_end, "%%PageOrientation:") ||
            starts_with(input, l.start, l.text_end, "%%Orientation:"))
            return "";
    size_t header_end = input.size();
    size_t header_box = lines.size();
    for (size_t k = 0; k < lines.size(); k++) {
        const Line &l = lines[k];
        if (!continues_header(input, l)) {
            header_end = l.start;
            break;
        }
        if (is_box_line(input, l)) {
            header_box = k;
            break;
        }
        if (starts_with(input, l.start, l.text_end, "%%EndComments")) {
            header_end = l.end;
            break;
        }
    }

    // Where the page lines go, what they take the place of, and the box.
    size_t at, replaced_length = 0;
    int64_t values[4];
    Numbers numbers = FEWER;
    if (header_box < lines.size()) {
        const Line &line = lines[header_box];
        at = line.start;
        replaced_length = line.end - line.start;
        numbers = read_numbers(input, line, values);
        if (numbers == FEWER)
            numbers = later_box(input, line.end, true, values);
    } else {
        at = header_end;
        numbers = later_box(input, header_end, false, values);
    }
    std::string before = input.substr(0, at);
    std::string replaced = input.substr(at, replaced_length);
    std::string after = input.substr(at + replaced_length);

    // An empty box in a document whose header has said how many pages it
    // has before the page lines' place: its pages' own boxes decide, which
    // the unit tests' cases tell.
    bool pages_said = false;
    for (size_t k = 0; k < lines.size() && lines[k].start < at; k++)
        pages_said = pages_said || starts_with(input, lines[k].start, lines[k].text_end, "%%Pages:");
    if (numbers != UNDECIDED) {
        std::string expected = input;
        bool page = numbers == FOUR && !is_empty(values);
        bool empty = numbers == FOUR && is_empty(values);
        if (empty && pages_said)
            return "";
        if (page)
            expected = before + page_lines(values) + after;
        else if (empty)
            expected = before;
        if (outcome.page_set != page || outcome.empty_box != empty)
            return std::string("page set ") + (outcome.page_set ? "yes" : "no") + ", empty box " +
                   (outcome.empty_box ? "yes" : "no") + ", expected " + (page ? "a page" : empty ? "empty" : "none") +
                   " for " + shown(input);
        if (output != expected)
            return "page lines at offset " + std::to_string(at) + ": output " + shown(output) + ", expected " +
                   shown(expected);
        return "";
    }
    // Numbers of a form the reading above leaves open: whatever they are, the
    // rest of the input is copied around either the line itself or two
    // well-formed page lines, or, for an empty box, nothing is written from
    // the place of the page lines on (where no page's own box may decide).
    if (pages_said)
        return "";
    if (outcome.page_set && outcome.empty_box)
        return "a page set from an empty box";
    if (output.compare(0, before.size(), before) != 0)
        return "bytes before the page lines changed: " + shown(output);
    if (outcome.empty_box)
        return output == before ? "" : "bytes written after an empty box: " + shown(output);
    if (!outcome.page_set)
        return output == input ? "" : "no page set, yet the output is not the input: " + shown(output);
    if (output.size() < before.size() + after.size() ||
        output.compare(output.size() - after.size(), after.size(), after) != 0)
        return "bytes after the page lines changed: " + shown(output);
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
    Outcome first_outcome{};
    for (size_t i = 0; i < splits.size(); i++) {
        std::string output, error;
        Outcome outcome{};
        if (!run_filter(input, splits[i], &output, &outcome, &error))
            return "split " + std::to_string(i) + ": " + error;
        if (i == 0) {
            std::string problem = check_output(input, output, outcome);
            if (!problem.empty())
                return problem;
            first = output;
            first_outcome = outcome;
        } else if (output != first || !same_outcome(outcome, first_outcome)) {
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
