#include "filter/scan.h"

#include <cstring>

namespace {

enum Mode {
    SCAN_TEXT,        // copying, within a line or at a line's start
    SCAN_HEAD_AT,     // a line's head lies whole in the piece, to be told
    SCAN_HEAD,        // a line's head is held, byte by byte, until settled
    SCAN_REST,        // the rest of a line is told (Scanner::use)
    SCAN_REST_CR,     // just after the CR that ended a replaced line
    SCAN_DATA_LINE,   // inside a %%BeginData: or %%BeginBinary: line
    SCAN_DATA_CR,     // just after the CR that ended one
    SCAN_SKIP_BYTES,  // passing the counted bytes of a data section
    SCAN_SKIP_LINES,  // passing its counted lines
};

struct KeyText {
    const char *text;
    size_t length;
    Keyword key;
};

#define KEY(text, key) {text, sizeof text - 1, key}
const KeyText KEYS[] = {
    KEY("%%BoundingBox:", KEY_BOX),
    KEY("%%BeginDocument", KEY_BEGIN_DOCUMENT),
    KEY("%%BeginData:", KEY_BEGIN_DATA),
    KEY("%%BeginBinary:", KEY_BEGIN_BINARY),
    KEY("%%EndDocument", KEY_END_DOCUMENT),
    KEY("%%EndComments", KEY_COMMENTS_END),
    KEY("%%EndData", KEY_END_DATA),
    KEY("%%EndBinary", KEY_END_BINARY),
    KEY("%%Trailer", KEY_TRAILER),
    KEY("%%Page:", KEY_PAGE),
    KEY("%%PageBoundingBox:", KEY_PAGE_BOX),
    KEY("%%Pages:", KEY_PAGES),
    KEY("%%PageOrientation:", KEY_PAGE_ORIENTATION),
    KEY("%%Orientation:", KEY_ORIENTATION),
};
const size_t KEY_COUNT = sizeof KEYS / sizeof KEYS[0];
#undef KEY

// The table is in the order of Keyword.
size_t key_length(Keyword key)
{
    return KEYS[key - 1].length;
}

// The first LF or CR in data[pos, length), or length.
size_t find_line_end(const unsigned char *data, size_t pos, size_t length)
{
    const void *lf = memchr(data + pos, '\n', length - pos);
    size_t end = lf ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - data) : length;
    const void *cr = memchr(data + pos, '\r', end - pos);
    return cr ? static_cast<size_t>(static_cast<const unsigned char *>(cr) - data) : end;
}

// Inside a data section without a count only its end line is a keyword;
// outside one every keyword but the end lines.
Head applied(const Scanner &s, Head h)
{
    bool end_line = h.key == KEY_END_DATA || h.key == KEY_END_BINARY;
    if (s.awaited != KEY_NONE ? h.key != s.awaited : end_line)
        h.key = KEY_NONE;
    return h;
}

// Whether a keyword's line is told: data sections are the scanner's own.
bool told(Keyword key, unsigned keys)
{
    return (keys & key_bit(key)) || key == KEY_BEGIN_DATA || key == KEY_BEGIN_BINARY || key == KEY_END_DATA ||
           key == KEY_END_BINARY;
}

// Whether a keyword told may start "%%" and this byte (as classify groups
// them), so that most '%' lines are passed at a glance.
bool may_tell(unsigned char third, unsigned keys)
{
    switch (third) {
    case 'B':
    case 'E':
        return true;
    case 'T':
        return keys & key_bit(KEY_TRAILER);
    case 'P':
        return keys & (key_bit(KEY_PAGE) | key_bit(KEY_PAGE_BOX) | key_bit(KEY_PAGES) | key_bit(KEY_PAGE_ORIENTATION));
    case 'O':
        return keys & key_bit(KEY_ORIENTATION);
    default:
        return false;
    }
}

Event event(EventKind kind, size_t from, size_t to)
{
    Event e{};
    e.kind = kind;
    e.from = from;
    e.to = to;
    return e;
}

// Consumes data[*pos, to) as one run.
Event run(Scanner &s, size_t *pos, size_t to)
{
    size_t from = *pos;
    s.offset += to - from;
    *pos = to;
    return event(EVENT_RUN, from, to);
}

// In the header and in comment blocks every line's head is told; the rest
// of a line is copied.
Event comment_text(Scanner &s, const unsigned char *data, size_t length, size_t *pos)
{
    if (s.mid_line) {
        size_t end = find_line_end(data, *pos, length);
        if (end < length) {
            s.mid_line = false;
            s.after_cr = data[end] == '\r';
        }
        return run(s, pos, end < length ? end + 1 : length);
    }
    if (s.after_cr && data[*pos] == '\n') {
        // The LF of a CR LF still ends the line before.
        s.after_cr = false;
        return run(s, pos, *pos + 1);
    }
    s.after_cr = false;
    s.line_start = s.offset;
    s.head_length = 0;
    s.mode = SCAN_HEAD;
    if (length - *pos >= KEY_LONGEST) {
        s.found = applied(s, classify(data + *pos, KEY_LONGEST));
        s.mode = SCAN_HEAD_AT;
    }
    return event(EVENT_END, *pos, *pos);
}

// Elsewhere only a '%' at the start of a line can begin a keyword: the
// bytes up to the next such line that holds one are a run.
Event percent_text(Scanner &s, const unsigned char *data, size_t length, size_t *pos, unsigned keys)
{
    size_t from = *pos, p = *pos, at = length;
    for (;;) {
        const void *hit = memchr(data + p, '%', length - p);
        if (!hit)
            break;
        size_t found = static_cast<size_t>(static_cast<const unsigned char *>(hit) - data);
        bool line_start = found > from ? is_line_end(data[found - 1]) : !s.mid_line;
        // A head cut by the piece's end is held.
        if (line_start && length - found < KEY_LONGEST) {
            at = found;
            break;
        }
        if (line_start && data[found + 1] == '%' && may_tell(data[found + 2], keys)) {
            s.found = applied(s, classify(data + found, KEY_LONGEST));
            if (s.found.key != KEY_NONE && told(s.found.key, keys)) {
                at = found;
                break;
            }
        }
        // The second '%' of a "%%" line starts no line.
        p = line_start && data[found + 1] == '%' ? found + 2 : found + 1;
    }
    if (at > from)
        s.mid_line = !is_line_end(data[at - 1]);
    if (at < length) {
        s.line_start = s.offset + (at - from);
        s.head_length = 0;
        s.mode = length - at < KEY_LONGEST ? SCAN_HEAD : SCAN_HEAD_AT;
    }
    return run(s, pos, at);
}

// A data section's line has ended: what the bytes after its line end are.
Mode end_data_line(Scanner &s)
{
    if (!s.data_line.counted) {
        s.awaited = s.data_key == KEY_BEGIN_DATA ? KEY_END_DATA : KEY_END_BINARY;
        return SCAN_TEXT;
    }
    s.data_left = s.data_line.count;
    s.data_after_cr = false;
    if (s.data_left == 0)
        return SCAN_TEXT;
    bool lines = s.data_key == KEY_BEGIN_DATA && data_line_counts_lines(s.data_line);
    return lines ? SCAN_SKIP_LINES : SCAN_SKIP_BYTES;
}

Event data_step(Scanner &s, const unsigned char *data, size_t length, size_t *pos)
{
    switch (s.mode) {
    case SCAN_DATA_LINE: {
        size_t end = find_line_end(data, *pos, length);
        data_line_feed(s.data_line, data + *pos, end - *pos);
        if (end < length) {
            s.mid_line = false;
            Mode next = end_data_line(s);
            s.mode = data[end] == '\r' ? SCAN_DATA_CR : next;
            s.data_next = next;
        }
        return run(s, pos, end < length ? end + 1 : length);
    }
    case SCAN_DATA_CR:
        // The LF of a CR LF still ends the section's line.
        s.mode = s.data_next;
        return run(s, pos, data[*pos] == '\n' ? *pos + 1 : *pos);
    case SCAN_SKIP_BYTES: {
        uint64_t left = length - *pos;
        size_t n = static_cast<size_t>(s.data_left < left ? s.data_left : left);
        s.mid_line = !is_line_end(data[*pos + n - 1]);
        s.data_left -= n;
        if (s.data_left == 0)
            s.mode = SCAN_TEXT;
        return run(s, pos, *pos + n);
    }
    default: {
        if (s.data_after_cr && data[*pos] == '\n') {
            // The LF of a CR LF: the line it ends was counted.
            s.data_after_cr = false;
            return run(s, pos, *pos + 1);
        }
        size_t end = find_line_end(data, *pos, length);
        s.data_after_cr = false;
        s.mid_line = end == length;
        if (end < length) {
            s.data_after_cr = data[end] == '\r';
            if (--s.data_left == 0)
                s.mode = SCAN_TEXT;
        }
        return run(s, pos, end < length ? end + 1 : length);
    }
    }
}

// The rest of a line that is read, up to its line end, then the line end.
Event rest_step(Scanner &s, const unsigned char *data, size_t length, size_t *pos)
{
    size_t end = find_line_end(data, *pos, length);
    if (end > *pos) {
        size_t from = *pos;
        s.offset += end - from;
        *pos = end;
        return event(EVENT_REST, from, end);
    }
    unsigned char c = data[end];
    s.offset++;
    *pos = end + 1;
    s.mid_line = false;
    if (s.use == USE_REPLACE) {
        s.mode = c == '\r' ? SCAN_REST_CR : SCAN_TEXT;
        return event(EVENT_LINE_END, end, end);
    }
    s.after_cr = c == '\r';
    s.mode = SCAN_TEXT;
    return event(EVENT_LINE_END, end, end + 1);
}

} // namespace

Head classify(const unsigned char *head, size_t length)
{
    Head h{KEY_NONE, false, false};
    size_t n = length < KEY_LONGEST ? length : KEY_LONGEST;
    unsigned char second = n >= 2 ? head[1] : '%';
    h.ends_comments = head[0] != '%' || second == ' ' || second == '\t' || is_line_end(second);
    // Every keyword starts with "%%".
    if (head[0] != '%' || second != '%')
        return h;
    // The keywords that share the head's third byte.
    size_t first = 0, end = KEY_COUNT;
    if (n >= 3) {
        switch (head[2]) {
        case 'B': first = 0, end = 4; break;
        case 'E': first = 4, end = 8; break;
        case 'T': first = 8, end = 9; break;
        case 'P': first = 9, end = 13; break;
        case 'O': first = 13, end = 14; break;
        default: return h;
        }
    }
    for (size_t j = first; j < end; j++) {
        const KeyText &k = KEYS[j];
        size_t m = n < k.length ? n : k.length;
        size_t i = 2;
        while (i < m && head[i] == static_cast<unsigned char>(k.text[i]))
            i++;
        if (i < m)
            continue;
        if (m == k.length)
            h.key = k.key;
        else
            h.open = true;
    }
    h.ends_comments = h.key == KEY_BEGIN_DOCUMENT || h.key == KEY_BEGIN_DATA || h.key == KEY_BEGIN_BINARY;
    return h;
}

Event scan_next(Scanner &s, const unsigned char *data, size_t length, size_t *pos, ScanNeed need)
{
    while (*pos < length) {
        switch (s.mode) {
        case SCAN_TEXT: {
            if (need.level == NEED_NOTHING) {
                s.mid_line = !is_line_end(data[length - 1]);
                return run(s, pos, length);
            }
            Event e = need.level == NEED_EVERY_LINE ? comment_text(s, data, length, pos)
                                                    : percent_text(s, data, length, pos, need.keys);
            if (e.to > e.from)
                return e;
            break;
        }
        case SCAN_HEAD_AT: {
            Event e = event(EVENT_HEAD, *pos, *pos);
            e.head = s.found;
            return e;
        }
        case SCAN_HEAD: {
            s.head[s.head_length++] = data[*pos];
            Head h = applied(s, classify(s.head, s.head_length));
            if (need.level == NEED_PERCENT_LINES && !told(h.key, need.keys))
                h.key = KEY_NONE;
            if (h.key != KEY_NONE || !h.open) {
                Event e = event(EVENT_HEAD, *pos, *pos);
                e.head = h;
                return e;
            }
            (*pos)++;
            s.offset++;
            s.mid_line = true;
            break;
        }
        case SCAN_REST:
            return rest_step(s, data, length, pos);
        case SCAN_REST_CR:
            // The LF of a CR LF is dropped with the line it ends.
            s.mode = SCAN_TEXT;
            if (data[*pos] == '\n') {
                (*pos)++;
                s.offset++;
            }
            break;
        default:
            return data_step(s, data, length, pos);
        }
    }
    return event(EVENT_END, *pos, *pos);
}

HeadBytes scan_use_line(Scanner &s, LineUse use, Keyword key, const unsigned char *data, size_t *pos)
{
    bool held = s.mode == SCAN_HEAD;
    s.mode = SCAN_TEXT;
    HeadBytes bytes{held ? s.head : data + *pos, 0, !held};
    if (key == KEY_NONE) {
        // Held: all but the byte that settled it, which is looked at again
        // as part of the line; else the line's first byte.
        if (held && s.head_length > 1) {
            bytes.length = s.head_length - 1;
            return bytes;
        }
        unsigned char c = data[*pos];
        (*pos)++;
        s.offset++;
        s.mid_line = !is_line_end(c);
        s.after_cr = c == '\r';
        bytes.length = 1;
        return bytes;
    }
    size_t taken = held ? 1 : key_length(key);
    *pos += taken;
    s.offset += taken;
    s.mid_line = true;
    bytes.length = use == USE_REPLACE ? 0 : held ? s.head_length : taken;
    if (key == KEY_BEGIN_DATA || key == KEY_BEGIN_BINARY) {
        s.data_key = key;
        data_line_start(s.data_line);
        s.mode = SCAN_DATA_LINE;
    } else if (key == s.awaited) {
        s.awaited = KEY_NONE;
    } else if (use != USE_COPY) {
        s.use = use;
        s.mode = SCAN_REST;
    }
    return bytes;
}

bool scan_within_line(const Scanner &s)
{
    return s.mid_line && s.mode != SCAN_HEAD;
}

bool scan_holding(const Scanner &s)
{
    return s.mode == SCAN_HEAD;
}

bool scan_reading(const Scanner &s, LineUse *use)
{
    *use = s.use;
    return s.mode == SCAN_REST;
}

void scan_end(Scanner &s)
{
    s.mode = SCAN_TEXT;
}

void scan_restart(Scanner &s, uint64_t at)
{
    s.offset = at;
    s.mid_line = false;
    s.after_cr = false;
    s.mode = SCAN_TEXT;
    s.awaited = KEY_NONE;
}
