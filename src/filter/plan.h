// The planner: every decision about the copy. Where the page lines go,
// whether a look-ahead is needed and where the run resumes after it, the
// pages' own boxes and the turn of the pages. The only caller of a rewind.
#ifndef BBOXPDF_FILTER_PLAN_H
#define BBOXPDF_FILTER_PLAN_H

#include "bboxpdf.h"
#include "filter/document.h"
#include "filter/scan.h"

#include <cstddef>
#include <cstdint>

struct Filter;

enum Decision {
    DECISION_UNKNOWN,  // no look-ahead has settled the box
    DECISION_NUMBERS,  // it has: their box is the document's
    DECISION_NONE,     // no line supplies them: no page is set
};

// Where a box given later in the input comes from: LATER_NEXT the first
// top-level box line after the look-ahead's start, LATER_TRAILER the last
// after the last top-level %%Trailer, LATER_OPEN_TRAILER the last after a
// %%Trailer inside embedded documents that are all still open, at its
// depth.
enum LaterSlot { LATER_NEXT, LATER_TRAILER, LATER_OPEN_TRAILER, LATER_SLOTS };

// A look-ahead reads on without writing and then goes back to start. It
// always starts at a line's start, at depth 0 and outside any data
// section: at the header's end, at the header's box line, or at a page's
// body; so going back is the scanner at start and the structure as it
// was there.
struct LookAhead {
    bool on;
    bool inserting;        // from the header's end, to the first box line
    bool pages;            // from a page's body, for whether a second page comes
    uint64_t start;
    Structure saved;
    long long saved_rotate;
    bool trailer_seen;     // a top-level %%Trailer line was met
    bool found[LATER_SLOTS];
    uint32_t later[LATER_SLOTS][4];
};

struct Plan {
    int32_t box[4];        // the document's box, once known
    Decision decision;
    bool box_handled;      // the box line that sets the page is settled
    bool page_set;         // the converter's page is fixed to page's size
    int32_t page[4];       // the box, or the first page's own (pages_decide)
    bool pages_decide;     // the box is empty, in a document of several
                           // pages: their own boxes decide
    bool empty_box;        // the box that sets the page has no width or no
                           // height: refused
    LookAhead ahead;
    bool many_pages;       // a second top-level %%Page: line is known
    bool single_page;      // the input ended with one
    int32_t device[4];     // the box the pages are now written on
    long long rotate;      // degrees every page is turned clockwise
    PageChange *changes;   // the pages of another size than the page before
    size_t change_count, change_capacity;
    bool no_memory;        // a page change could not be recorded
};

// How much of the input the scanner must show as lines now.
ScanNeed plan_need(const Filter &f);
// A line's head: what its rest is for. Sets *rewind, and then the line is
// not used, when the input must go back.
LineUse plan_head(Filter &f, const Head &head, bool *rewind);
// The input ends while a line's head is held: what the start of that line
// ended is dealt with, as a settled head would have been.
void plan_unsettled_head(Filter &f);
// A line read has ended. Returns true when the input must go back.
bool plan_line_end(Filter &f);
// The input has ended. Returns true when it must go back.
bool plan_end_of_input(Filter &f);

#endif
