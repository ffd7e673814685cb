#include "filter/read.h"

#include <cstdlib>
#include <cstring>

namespace {

// Where the box reader stands in its current number.
enum NumberState {
    NS_SPACE,         // before a number
    NS_SIGN,          // after its sign, if any
    NS_ZERO,          // after a leading 0
    NS_HEX_PREFIX,    // after 0x
    NS_HEX,
    NS_DIGITS,        // decimal digits, or octal ones after a leading 0
    NS_POINT_FIRST,   // a point with no digit before it
    NS_FRACTION,      // digits after the point
    NS_DONE,          // four numbers read, or one that could not be
};

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Stores the number just read. A fraction rounds the lower-left corner down
// and the upper-right corner up, so the page never cuts the picture.
void store_number(BoxReader &r, uint32_t magnitude)
{
    bool lower_left = r.count < 2;
    if (r.fraction && lower_left == r.negative)
        magnitude += 1;
    r.numbers[r.count++] = r.negative ? 0u - magnitude : magnitude;
    r.state = r.count == 4 ? NS_DONE : NS_SPACE;
}

// The value of the whole digits read so far: octal places count 8 and 9 at
// face value, as the C library's reading of them does.
uint32_t digits_value(const BoxReader &r)
{
    return r.octal_places ? r.octal : r.decimal;
}

// Before a number and after its sign. Returns false, as take_byte does,
// when the byte is to be looked at again.
bool number_start_byte(BoxReader &r, unsigned char c)
{
    bool digit = c >= '0' && c <= '9';
    if (r.state == NS_SPACE) {
        if (is_blank(c))
            return true;
        r.negative = c == '-';
        r.fraction = r.octal_places = false;
        r.octal = r.decimal = r.hex = 0;
        r.state = NS_SIGN;
        return c == '+' || c == '-';
    }
    r.decimal = digit ? static_cast<uint32_t>(c - '0') : 0;
    r.state = c == '0' ? NS_ZERO : digit ? NS_DIGITS : c == '.' ? NS_POINT_FIRST : NS_DONE;
    return true;
}

// After 0x, and its hex digits.
bool hex_byte(BoxReader &r, unsigned char c)
{
    if (hex_digit(c) >= 0) {
        r.hex = r.hex * 16 + static_cast<uint32_t>(hex_digit(c));
        r.state = NS_HEX;
        return true;
    }
    // "0x" without a hex digit is the number 0, as the C library reads
    // it; a point after hex digits stops the reading.
    bool stops = r.state == NS_HEX && c == '.';
    store_number(r, r.hex);
    if (stops)
        r.state = NS_DONE;
    return false;
}

// Takes one byte. Returns false when the byte ended the number before it
// and is to be looked at again.
bool take_byte(BoxReader &r, unsigned char c)
{
    bool digit = c >= '0' && c <= '9';
    uint32_t d = static_cast<uint32_t>(c - '0');
    switch (r.state) {
    case NS_SPACE:
    case NS_SIGN:
        return number_start_byte(r, c);
    case NS_ZERO:
        if (c == 'x' || c == 'X' || digit || c == '.') {
            r.octal = r.decimal = digit ? d : 0;
            r.octal_places = digit;
            r.state = c == '.' ? NS_FRACTION : digit ? NS_DIGITS : NS_HEX_PREFIX;
            return true;
        }
        store_number(r, 0);
        return false;
    case NS_HEX_PREFIX:
    case NS_HEX:
        return hex_byte(r, c);
    case NS_DIGITS:
        if (digit) {
            r.octal = r.octal * 8 + d;
            r.decimal = r.decimal * 10 + d;
            return true;
        }
        // A point makes the digits decimal after all.
        if (c == '.') {
            r.state = NS_FRACTION;
            return true;
        }
        store_number(r, digits_value(r));
        return false;
    case NS_POINT_FIRST:
        r.state = digit ? NS_FRACTION : NS_DONE;
        return !digit;
    case NS_FRACTION:
        if (digit) {
            r.fraction = r.fraction || d != 0;
            return true;
        }
        store_number(r, r.decimal);
        return false;
    default:
        return true;
    }
}

} // namespace

void box_reader_start(BoxReader &r)
{
    r.state = NS_SPACE;
    r.count = 0;
}

void box_reader_feed(BoxReader &r, const unsigned char *bytes, size_t length)
{
    for (size_t i = 0; i < length && r.state != NS_DONE; i++)
        while (!take_byte(r, bytes[i])) {
        }
}

bool box_reader_done(const BoxReader &r)
{
    return r.state == NS_DONE;
}

bool box_reader_end(BoxReader &r)
{
    // A number in progress is complete.
    switch (r.state) {
    case NS_ZERO:
    case NS_HEX_PREFIX:
    case NS_HEX:
        store_number(r, r.hex);
        break;
    case NS_DIGITS:
        store_number(r, digits_value(r));
        break;
    case NS_FRACTION:
        store_number(r, r.decimal);
        break;
    default:
        break;
    }
    return r.count == 4;
}

void word_reader_start(WordReader &r)
{
    r.length = 0;
    r.done = false;
}

void word_reader_feed(WordReader &r, const unsigned char *bytes, size_t length)
{
    for (size_t i = 0; i < length && !r.done; i++) {
        unsigned char c = bytes[i];
        if (c == ' ' || c == '\t') {
            r.done = r.length > 0;
            continue;
        }
        if (r.length < sizeof r.word)
            r.word[r.length] = static_cast<char>(c);
        r.length++;
    }
}

namespace {

// Whether a word is text, in any letter case.
bool same_word(const char *word, const char *text)
{
    for (; *word && *text; word++, text++) {
        char c = *word >= 'A' && *word <= 'Z' ? static_cast<char>(*word - 'A' + 'a') : *word;
        if (c != *text)
            return false;
    }
    return *word == *text;
}

} // namespace

Word word_reader_end(WordReader &r)
{
    Word w{};
    if (r.length == 0 || r.length >= sizeof r.word)
        return w;
    r.word[r.length] = '\0';
    w.atend = strcmp(r.word, "(atend)") == 0;
    w.landscape = same_word(r.word, "landscape");
    w.several = strspn(r.word, "0123456789") == r.length && strtoul(r.word, nullptr, 10) >= 2;
    return w;
}

namespace {

const char LINES_WORD[] = "Lines";
const int LINES_WORD_LENGTH = sizeof LINES_WORD - 1;

} // namespace

void data_line_start(DataLineReader &r)
{
    r.words = 0;
    r.in_word = false;
    r.counted = false;
    r.count = 0;
    r.lines_match = 0;
}

void data_line_feed(DataLineReader &r, const unsigned char *bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char c = bytes[i];
        if (is_blank(c)) {
            r.in_word = false;
            continue;
        }
        if (!r.in_word) {
            r.in_word = true;
            r.words++;
            r.counted = r.counted || r.words == 1;
        }
        if (r.words == 1) {
            if (c < '0' || c > '9') {
                r.counted = false;
                continue;
            }
            // A count past the largest number passes everything to the end.
            uint64_t d = static_cast<uint64_t>(c - '0');
            r.count = r.count > (UINT64_MAX - d) / 10 ? UINT64_MAX : r.count * 10 + d;
        } else if (r.words == 3 && r.lines_match >= 0) {
            bool next = r.lines_match < LINES_WORD_LENGTH && c == LINES_WORD[r.lines_match];
            r.lines_match = next ? r.lines_match + 1 : -1;
        }
    }
}

bool data_line_counts_lines(const DataLineReader &r)
{
    return r.words >= 3 && r.lines_match == LINES_WORD_LENGTH;
}
