/*
 * Feeds the input in pieces through the scanner, asks the planner whether each line it is told of
 * is copied, read or replaced, and writes the outcome. What must outlive a piece is kept in the
 * Filter, so a line may be cut by a piece's edge. The planner can ask to go back: feed_piece and
 * end_of_input then return true, and the caller seeks to filter_position and feeds on from there.
 * copy_through_filter runs that loop over one file, so the end of the input may be reached more
 * than once in a copy.
 */
#include "filter/filter.h"
#include "platform.h"

#include <cstdlib>
#include <cstring>

namespace {

// A line's head has been told: the planner says what the line is for, and
// the head's bytes are copied unless it is replaced.
bool told_head(Filter &f, const Head &head, const unsigned char *data, size_t *pos)
{
    bool rewound = false;
    LineUse use = plan_head(f, head, &rewound);
    // The planner has ended a look-ahead and restarted the scanner at an earlier line. This head
    // is not written, since it will be met again.
    if (rewound)
        return true;
    HeadBytes bytes = scan_use_line(f.scan, use, head.key, data, pos);
    if (bytes.in_piece)
        writer_copy(f.writer, bytes.bytes, bytes.length);
    else
        writer_put(f.writer, bytes.bytes, bytes.length);
    return false;
}

void read_rest(Filter &f, const unsigned char *bytes, size_t length)
{
    // The reader chosen here must be the one plan_head started for this kind of line.
    if (f.reading == LINE_ORIENTATION || f.reading == LINE_PAGE_ORIENTATION || f.reading == LINE_PAGES)
        word_reader_feed(f.word, bytes, length);
    else
        box_reader_feed(f.numbers, bytes, length);
}

// Reads exactly n bytes unless the input ends first; the count read, or -1.
long read_full(int fd, char *buffer, size_t n)
{
    size_t done = 0;
    while (done < n) {
        long got = platform_read(fd, buffer + done, n - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

} // namespace

void release_filter(Filter &f)
{
    free(f.plan.changes);
    f.plan.changes = nullptr;
    f.plan.change_count = 0;
    f.plan.change_capacity = 0;
}

uint64_t filter_position(const Filter &f)
{
    return f.scan.offset;
}

FilterResult filter_result(const Filter &f)
{
    FilterResult result{};
    result.page_set = f.plan.page_set;
    // Unsigned subtraction wraps where a signed one could overflow: edges at -10 and 90 give 100.
    result.width = static_cast<uint32_t>(f.plan.page[2]) - static_cast<uint32_t>(f.plan.page[0]);
    result.height = static_cast<uint32_t>(f.plan.page[3]) - static_cast<uint32_t>(f.plan.page[1]);
    result.changes = f.plan.changes;
    result.change_count = f.plan.change_count;
    result.rotate = f.plan.rotate;
    return result;
}

bool filter_refused(const Filter &f)
{
    return f.plan.empty_box;
}

bool feed_piece(Filter &f, const char *piece, size_t length, FILE *out)
{
    const unsigned char *data = reinterpret_cast<const unsigned char *>(piece);
    writer_start(f.writer, out);
    size_t pos = 0;
    bool rewound = false;
    while (!rewound) {
        // The need is asked afresh for each event, because a head or a line's end can change which
        // later lines matter.
        Event e = scan_next(f.scan, data, length, &pos, plan_need(f));
        if (e.kind == EVENT_END)
            break;
        LineUse use;
        switch (e.kind) {
        case EVENT_HEAD:
            rewound = told_head(f, e.head, data, &pos);
            break;
        case EVENT_REST:
            read_rest(f, data + e.from, e.to - e.from);
            // A line being replaced is read too, but its bytes are not written.
            if (scan_reading(f.scan, &use) && use == USE_READ)
                writer_copy(f.writer, data + e.from, e.to - e.from);
            break;
        case EVENT_LINE_END:
            writer_copy(f.writer, data + e.from, e.to - e.from);
            rewound = plan_line_end(f);
            break;
        default:
            writer_copy(f.writer, data + e.from, e.to - e.from);
            break;
        }
    }
    writer_flush(f.writer);
    return rewound;
}

bool rewrite_line(Filter &f, const char *piece, size_t length, FILE *out)
{
    return feed_piece(f, piece, length, out);
}

bool end_of_input(Filter &f, FILE *out)
{
    writer_start(f.writer, out);
    // A line the input ends in is complete; no data follows a section's line.
    LineUse use;
    bool reading = scan_reading(f.scan, &use);
    if (scan_holding(f.scan)) {
        // This comes before the held bytes are written, so that a turn made by the header's end
        // stands ahead of them. If a look-ahead starts here, the writer is silent and the bytes
        // are met again after going back.
        plan_unsettled_head(f);
        writer_put(f.writer, f.scan.head, f.scan.head_length);
    }
    scan_end(f.scan);
    // After a rewind the filter stands at an earlier line, so the end must not be settled yet.
    if (reading && plan_line_end(f))
        return true;
    return plan_end_of_input(f);
}

Section find_postscript_section(const unsigned char *head, size_t length, uint64_t file_size,
                                uint64_t *offset, uint64_t *section_length)
{
    static const unsigned char magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    if (length < 4 || memcmp(head, magic, 4) != 0)
        return SECTION_WHOLE_FILE;
    if (length < BINARY_HEADER_SIZE)
        return SECTION_DAMAGED;
    uint64_t start = 0, size = 0;
    // Both numbers are stored lowest byte first, so the loop runs from the highest: 1E 00 00 00
    // gives 30.
    for (int i = 3; i >= 0; i--) {
        start = start << 8 | head[4 + i];
        size = size << 8 | head[8 + i];
    }
    // Testing start first keeps the subtraction from wrapping. In a file of 1000 bytes, a start of
    // 30 allows at most 970.
    if (start < BINARY_HEADER_SIZE || start > file_size || size > file_size - start)
        return SECTION_DAMAGED;
    *offset = start;
    *section_length = size;
    return SECTION_FOUND;
}

CopyResult copy_through_filter(int fd, uint64_t size, char *buffer, FILE *out, Filter &f)
{
    uint64_t start = 0, length = size;
    long head = read_full(fd, buffer, BINARY_HEADER_SIZE);
    if (head < 0)
        return COPY_READ_ERROR;
    Section section = find_postscript_section(reinterpret_cast<unsigned char *>(buffer),
                                              static_cast<size_t>(head), size, &start, &length);
    if (section == SECTION_DAMAGED)
        return COPY_DAMAGED;
    // Needed for a plain file as well, since reading the header has moved the input.
    if (!platform_seek(fd, start))
        return COPY_READ_ERROR;

    f = Filter{};
    uint64_t position = 0;
    for (;;) {
        if (platform_interrupted())
            die_interrupted(platform_interrupted());
        bool rewind;
        if (position < length) {
            uint64_t left = length - position;
            size_t want = left < LINE_BUFFER_SIZE ? static_cast<size_t>(left) : LINE_BUFFER_SIZE;
            long got = platform_read(fd, buffer, want);
            // An input that ends before its size said was cut short while
            // being read: converting what arrived would hide that.
            if (got <= 0)
                return COPY_READ_ERROR;
            position += static_cast<uint64_t>(got);
            rewind = feed_piece(f, buffer, static_cast<size_t>(got), out);
        } else {
            rewind = end_of_input(f, out);
            if (!rewind && !filter_refused(f))
                break;
        }
        // An empty box is known once the box line is read: the rest of
        // the input is not needed.
        if (filter_refused(f))
            return COPY_EMPTY_BOX;
        // A page change that cannot be noted could not be checked.
        if (ferror(out) || f.plan.no_memory)
            return COPY_WRITE_ERROR;
        if (rewind) {
            // Positions count from the section's start: with start 30, position 500 is byte 530 of
            // the file.
            position = filter_position(f);
            if (!platform_seek(fd, start + position))
                return COPY_READ_ERROR;
        }
    }
    // The break skips the check in the loop, so errors from the last writes are caught here.
    return ferror(out) ? COPY_WRITE_ERROR : COPY_OK;
}
