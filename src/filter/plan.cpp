#include "filter/plan.h"
#include "filter/filter.h"

#include <cstdlib>
#include <cstring>

namespace {

// A box's width and height, with 32-bit wrap-around, as the page lines and
// the converter's page options give them; false when either is not above
// zero, which could only fail in the converter.
bool box_size(const int32_t box[4], uint32_t *width, uint32_t *height)
{
    *width = static_cast<uint32_t>(box[2]) - static_cast<uint32_t>(box[0]);
    *height = static_cast<uint32_t>(box[3]) - static_cast<uint32_t>(box[1]);
    return static_cast<int32_t>(*width) > 0 && static_cast<int32_t>(*height) > 0;
}

// The figure is refused: nothing more is written.
void refuse(Filter &f)
{
    f.plan.empty_box = true;
    writer_silence(f.writer, true);
}

void turn(Filter &f, long long degrees)
{
    write_rotate(f.writer, degrees, scan_within_line(f.scan));
    f.plan.rotate = degrees;
}

// A landscape header turns the pages once it has ended.
void end_header_orientation(Filter &f)
{
    if (f.doc.orientation == ORIENTATION_LANDSCAPE)
        turn(f, 90);
}

// The last trailer of an (atend) header decides at its end (landscape:
// what it said).
void end_trailer_orientation(Filter &f, bool landscape)
{
    if (f.doc.orientation == ORIENTATION_ATEND && (f.plan.rotate != 0) != landscape)
        turn(f, landscape ? 90 : 0);
}

// Notes that the PDF's pages are width by height, turned by turn, from
// page on. The list grows with the pages that differ from the page before
// them.
void record_page_change(Plan &plan, uint64_t page, uint32_t width, uint32_t height, long long turn)
{
    PageChange last{0, 0, 0, TURN_DOCUMENT};
    if (plan.change_count > 0)
        last = plan.changes[plan.change_count - 1];
    else
        box_size(plan.page, &last.width, &last.height);
    if (last.width == width && last.height == height && last.turn == turn)
        return;
    if (plan.change_count == plan.change_capacity) {
        size_t capacity = plan.change_capacity ? plan.change_capacity * 2 : 16;
        void *grown = capacity > SIZE_MAX / sizeof(PageChange)
                          ? nullptr
                          : realloc(plan.changes, capacity * sizeof(PageChange));
        if (!grown) {
            plan.no_memory = true;
            return;
        }
        plan.changes = static_cast<PageChange *>(grown);
        plan.change_capacity = capacity;
    }
    plan.changes[plan.change_count++] = {page, width, height, turn};
}

// The box that sets the page is settled. An empty one is refused, unless
// the header has said the document may have several pages: then the
// pages' own boxes decide, and only the figure's own page boxes are
// dropped here.
void set_page(Filter &f)
{
    Plan &plan = f.plan;
    plan.box_handled = true;
    uint32_t width, height;
    if (!box_size(plan.box, &width, &height)) {
        if (!f.doc.read_pages) {
            refuse(f);
            return;
        }
        plan.pages_decide = true;
        write_pdfmark_line(f.writer);
        return;
    }
    write_page_lines(f.writer, plan.box, width, height);
    memcpy(plan.device, plan.box, sizeof plan.device);
    memcpy(plan.page, plan.box, sizeof plan.page);
    plan.page_set = true;
}

// Reads on without writing from position at (a line's start).
void start_look_ahead(Filter &f, uint64_t at, bool inserting, bool pages)
{
    LookAhead &ahead = f.plan.ahead;
    ahead = LookAhead{};
    ahead.on = true;
    ahead.inserting = inserting;
    ahead.pages = pages;
    ahead.start = at;
    ahead.saved = f.doc;
    ahead.saved_rotate = f.plan.rotate;
    writer_silence(f.writer, true);
}

void start_page_body(Filter &f, uint64_t at);

// The page's box, its own or the document's again, at a page's body.
// False when nothing more is to be done here now: a look-ahead has started
// to tell whether the document has one page, or the box is refused.
bool set_page_box(Filter &f, uint64_t at)
{
    Plan &plan = f.plan;
    // A page's own empty box is no box: the page takes the document's,
    // or, when that is empty too, keeps the page it has.
    uint32_t width, height;
    bool own = f.doc.own_box && box_size(f.doc.own, &width, &height);
    if (!own && !box_size(plan.box, &width, &height))
        return true;
    int32_t box[4];
    memcpy(box, own ? f.doc.own : plan.box, sizeof box);
    if (plan.page_set && memcmp(box, plan.device, sizeof box) == 0)
        return true;
    if (!plan.many_pages) {
        if (!plan.single_page) {
            start_look_ahead(f, at, false, true);
            return false;
        }
        // A figure of one page keeps the document's box: an empty one is
        // refused after all.
        if (plan.pages_decide)
            refuse(f);
        return !plan.pages_decide;
    }
    write_page_device(f.writer, box, width, height);
    memcpy(plan.device, box, sizeof plan.device);
    // The converter's page is fixed to the first page's own box.
    if (!plan.page_set)
        memcpy(plan.page, box, sizeof plan.page);
    plan.page_set = true;
    return true;
}

// The look-ahead is over: goes back to where it started, and what it was
// for is settled there. Returns true, for the caller to move the input.
bool rewind(Filter &f)
{
    Plan &plan = f.plan;
    LookAhead ahead = plan.ahead;
    plan.ahead.on = false;
    // What was read on the way is read again; only what the look-ahead
    // found is kept.
    f.doc = ahead.saved;
    plan.rotate = ahead.saved_rotate;
    scan_restart(f.scan, ahead.start);
    writer_silence(f.writer, false);
    // At the header's end everything before has been written: the page
    // lines go there now. A page's body gets its page now that the number
    // of pages is known. A box line is settled when it is read again.
    if (ahead.inserting) {
        if (plan.decision == DECISION_NUMBERS)
            set_page(f);
        plan.box_handled = true;
    }
    if (ahead.pages)
        start_page_body(f, ahead.start);
    return true;
}

// The comments of a page have ended at offset at, before its first line
// of code: from here the page is written on its own box, or on the
// document's again. A document of one page keeps the document's box,
// whatever its page says: when the first page's box would change the page,
// a look-ahead tells whether a second page comes.
void start_page_body(Filter &f, uint64_t at)
{
    Plan &plan = f.plan;
    if (plan.ahead.on)
        return;
    if ((plan.page_set || plan.pages_decide) && !set_page_box(f, at))
        return;
    // A page whose comments say Landscape is turned on its own; Portrait,
    // or nothing, follows the document.
    long long turn = f.doc.own_landscape ? 90 : TURN_DOCUMENT;
    if (turn != TURN_DOCUMENT)
        write_page_rotate(f.writer, turn);
    uint32_t width, height;
    box_size(plan.page_set ? plan.device : plan.page, &width, &height);
    record_page_change(plan, f.doc.pages - 1, width, height, turn);
}

// The header or a block has ended at offset at (end_of_input: with the
// input, where nothing more is looked for).
void act_on_ends(Filter &f, const Ends &ends, uint64_t at, bool end_of_input)
{
    if (ends.header) {
        end_header_orientation(f);
        if (!end_of_input)
            start_look_ahead(f, at, true, false);
    }
    if (ends.block == BLOCK_PAGE && ends.body)
        start_page_body(f, at);
    else if (ends.block == BLOCK_HEADER)
        end_header_orientation(f);
    else if (ends.block == BLOCK_TRAILER && ends.top)
        end_trailer_orientation(f, f.doc.trailer_landscape);
}

// The slots, one bit each, that a box line read now in the look-ahead
// fills.
unsigned later_slots(const Filter &f)
{
    const LookAhead &ahead = f.plan.ahead;
    uint64_t depth = f.doc.depth;
    unsigned slots = 0;
    if (depth == 0 && !ahead.found[LATER_NEXT])
        slots |= 1u << LATER_NEXT;
    if (depth == 0 && ahead.trailer_seen)
        slots |= 1u << LATER_TRAILER;
    if (f.doc.open_trailer && depth == f.doc.open_trailer_depth)
        slots |= 1u << LATER_OPEN_TRAILER;
    return slots;
}

// Once the input has ended: the slot whose box counts, or LATER_SLOTS
// for none; the figure's trailer's (see Structure), or else the first
// met.
int chosen_later_slot(const Filter &f)
{
    const LookAhead &ahead = f.plan.ahead;
    int trailer = f.doc.open_trailer ? LATER_OPEN_TRAILER : ahead.trailer_seen ? LATER_TRAILER : LATER_SLOTS;
    if (trailer != LATER_SLOTS && ahead.found[trailer])
        return trailer;
    return ahead.found[LATER_NEXT] ? LATER_NEXT : LATER_SLOTS;
}

// A %%Trailer line in the look-ahead: only what follows the last one counts.
void note_trailer(Filter &f)
{
    LookAhead &ahead = f.plan.ahead;
    if (f.doc.depth == 0) {
        ahead.trailer_seen = true;
        ahead.found[LATER_TRAILER] = false;
    } else {
        ahead.found[LATER_OPEN_TRAILER] = false;
    }
}

// The look-ahead has found what it can: settles the box from the slot
// that counts, and goes back.
bool end_look_ahead(Filter &f)
{
    Plan &plan = f.plan;
    int slot = chosen_later_slot(f);
    plan.decision = slot < LATER_SLOTS ? DECISION_NUMBERS : DECISION_NONE;
    if (slot < LATER_SLOTS)
        for (int i = 0; i < 4; i++)
            plan.box[i] = static_cast<int32_t>(plan.ahead.later[slot][i]);
    return rewind(f);
}

// A box line's use: replaced where it sets the page, read in a look-ahead
// where it may give the box, else copied.
LineUse box_line_use(Filter &f)
{
    Plan &plan = f.plan;
    if (plan.box_handled)
        return USE_COPY;
    if (plan.ahead.on ? later_slots(f) == 0 : f.doc.depth > 0)
        return USE_COPY;
    // A look-ahead has found no box for this line: it stays as it is.
    if (!plan.ahead.on && plan.decision == DECISION_NONE) {
        plan.box_handled = true;
        return USE_COPY;
    }
    box_reader_start(f.numbers);
    return USE_REPLACE;
}

// A box line has ended. Returns true when the input must go back.
bool end_box_line(Filter &f)
{
    Plan &plan = f.plan;
    bool four = box_reader_end(f.numbers);
    if (plan.ahead.on) {
        if (!four)
            return false;
        unsigned slots = later_slots(f);
        for (int i = 0; i < LATER_SLOTS; i++) {
            if (slots & 1u << i) {
                memcpy(plan.ahead.later[i], f.numbers.numbers, sizeof f.numbers.numbers);
                plan.ahead.found[i] = true;
            }
        }
        // A header without a box line takes the first top-level one after
        // it, as it always has: no trailer's is waited for. (A trailer's
        // would win over a figure pasted in without its %%BeginDocument.)
        // An (atend) line reads on to the end for the trailer.
        return plan.ahead.inserting && plan.ahead.found[LATER_NEXT] ? end_look_ahead(f) : false;
    }
    if (plan.decision == DECISION_UNKNOWN && !four) {
        // Write nothing more until a later line has told what to write here.
        start_look_ahead(f, f.scan.line_start, false, false);
        return false;
    }
    if (plan.decision == DECISION_UNKNOWN)
        for (int i = 0; i < 4; i++)
            plan.box[i] = static_cast<int32_t>(f.numbers.numbers[i]);
    set_page(f);
    return false;
}

} // namespace

ScanNeed plan_need(const Filter &f)
{
    const Plan &plan = f.plan;
    if (!f.doc.header_done || f.doc.block != BLOCK_NONE)
        return {NEED_EVERY_LINE, 0};
    // No later line changes anything: the rest is copied as it is. Where
    // the pages are read, each may say its own box or orientation.
    if (plan.box_handled && !f.doc.read_pages && f.doc.orientation != ORIENTATION_ATEND)
        return {NEED_NOTHING, 0};
    return {NEED_PERCENT_LINES, structure_keys(f.doc)};
}

LineUse plan_head(Filter &f, const Head &head, bool *rewound)
{
    act_on_ends(f, structure_ends(f.doc, head), f.scan.line_start, false);
    LineKind kind = structure_line(f.doc, head.key);
    f.reading = kind;
    switch (kind) {
    case LINE_BOX:
    case LINE_HEADER_BOX:
        return box_line_use(f);
    case LINE_TRAILER:
        if (f.plan.ahead.on)
            note_trailer(f);
        return USE_COPY;
    case LINE_PAGE:
        if (f.doc.pages >= 2) {
            f.plan.many_pages = true;
            // A look-ahead for a second page has found it.
            if (f.plan.ahead.on && f.plan.ahead.pages)
                *rewound = rewind(f);
        }
        return USE_COPY;
    case LINE_PAGE_BOX:
        box_reader_start(f.numbers);
        return USE_READ;
    case LINE_ORIENTATION:
    case LINE_PAGE_ORIENTATION:
    case LINE_PAGES:
        word_reader_start(f.word);
        return USE_READ;
    default:
        return USE_COPY;
    }
}

void plan_unsettled_head(Filter &f)
{
    const Head unsettled{KEY_NONE, true, false};
    act_on_ends(f, structure_ends(f.doc, unsettled), f.scan.line_start, false);
}

bool plan_line_end(Filter &f)
{
    switch (f.reading) {
    case LINE_BOX:
    case LINE_HEADER_BOX:
        return end_box_line(f);
    case LINE_PAGE_BOX:
        if (box_reader_end(f.numbers))
            structure_page_box(f.doc, f.numbers.numbers);
        return false;
    default:
        if (structure_word(f.doc, f.reading, word_reader_end(f.word)))
            f.plan.many_pages = true;
        return false;
    }
}

bool plan_end_of_input(Filter &f)
{
    Plan &plan = f.plan;
    if (plan.ahead.on && plan.ahead.pages) {
        plan.single_page = true;
        return rewind(f);
    }
    if (plan.ahead.on)
        return end_look_ahead(f);
    // A header or a trailer that ends with the input turns the pages here;
    // so does the trailer in documents never closed, now known to be the
    // figure's.
    act_on_ends(f, structure_end_of_input(f.doc), f.scan.offset, true);
    if (f.doc.open_trailer)
        end_trailer_orientation(f, f.doc.open_trailer_landscape);
    // An empty box whose pages gave none of their own is refused.
    if (plan.pages_decide && !plan.page_set)
        refuse(f);
    return false;
}
