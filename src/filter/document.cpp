#include "filter/document.h"

namespace {

void end_block(Structure &s, Ends *ends)
{
    ends->top = s.block_depth == 0;
    // A trailer inside documents still open says its word at the end.
    if (s.block == BLOCK_TRAILER && !ends->top && s.open_trailer && s.open_trailer_depth == s.block_depth)
        s.open_trailer_landscape = s.trailer_landscape;
    s.block = BLOCK_NONE;
    s.block_depth = 0;
    s.block_ends = false;
}

} // namespace

Ends structure_ends(Structure &s, const Head &head)
{
    Ends ends{false, BLOCK_NONE, false, true};
    // The header goes on while lines start with '%' and a byte that is no
    // blank, tab or line end, and ends after a %%EndComments line or before
    // an embedded document, a data section, a %%Page: or a %%Trailer line.
    if (!s.header_done) {
        if (s.comments_ended || head.ends_comments || head.key == KEY_PAGE || head.key == KEY_TRAILER) {
            s.header_done = true;
            ends.header = true;
        }
        return ends;
    }
    if (s.block == BLOCK_NONE)
        return ends;
    if (s.block_ends || head.ends_comments) {
        ends.block = s.block;
        ends.body = true;
    } else if ((head.key == KEY_PAGE || head.key == KEY_TRAILER) && s.depth == s.block_depth) {
        ends.block = s.block;
    }
    if (ends.block != BLOCK_NONE)
        end_block(s, &ends);
    return ends;
}

namespace {

LineKind header_line(Structure &s, Keyword key)
{
    switch (key) {
    case KEY_BOX:
        // The page lines take this line's place, now or once a later line
        // has given its numbers: the header's end matters only for what
        // the rest of it says.
        s.header_done = true;
        s.block = BLOCK_HEADER;
        return LINE_HEADER_BOX;
    case KEY_COMMENTS_END:
        s.comments_ended = true;
        return LINE_OTHER;
    case KEY_ORIENTATION:
        return LINE_ORIENTATION;
    case KEY_PAGES:
        return LINE_PAGES;
    default:
        return LINE_OTHER;
    }
}

} // namespace

LineKind structure_line(Structure &s, Keyword key)
{
    if (!s.header_done)
        return header_line(s, key);
    bool top = s.depth == 0;
    switch (key) {
    case KEY_BOX:
        return LINE_BOX;
    case KEY_BEGIN_DOCUMENT:
        s.depth++;
        return LINE_OTHER;
    case KEY_END_DOCUMENT:
        if (s.depth > 0)
            s.depth--;
        if (s.open_trailer && s.depth < s.open_trailer_depth)
            s.open_trailer = false;
        return LINE_OTHER;
    case KEY_TRAILER:
        if (!top) {
            s.open_trailer = true;
            s.open_trailer_depth = s.depth;
            s.open_trailer_landscape = false;
        }
        // Only an (atend) orientation reads the trailer's comments.
        if (s.orientation == ORIENTATION_ATEND) {
            s.block = BLOCK_TRAILER;
            s.block_depth = s.depth;
            s.trailer_landscape = false;
        }
        return LINE_TRAILER;
    case KEY_PAGE:
        // Pages count only where the header said there may be several.
        if (!top || !s.read_pages)
            return LINE_OTHER;
        s.pages++;
        s.block = BLOCK_PAGE;
        s.own_box = false;
        s.own_orientation = false;
        s.own_landscape = false;
        return LINE_PAGE;
    case KEY_PAGE_BOX:
        return top && s.block == BLOCK_PAGE ? LINE_PAGE_BOX : LINE_OTHER;
    case KEY_PAGE_ORIENTATION:
        return top && s.block == BLOCK_PAGE ? LINE_PAGE_ORIENTATION : LINE_OTHER;
    case KEY_ORIENTATION:
        if (s.block == BLOCK_TRAILER)
            return s.depth == s.block_depth ? LINE_ORIENTATION : LINE_OTHER;
        return top && s.block == BLOCK_HEADER ? LINE_ORIENTATION : LINE_OTHER;
    case KEY_PAGES:
        return top && s.block == BLOCK_HEADER ? LINE_PAGES : LINE_OTHER;
    case KEY_COMMENTS_END:
        if (s.block == BLOCK_HEADER)
            s.block_ends = true;
        return LINE_OTHER;
    default:
        return LINE_OTHER;
    }
}

unsigned structure_keys(const Structure &s)
{
    unsigned keys = key_bit(KEY_BOX) | key_bit(KEY_BEGIN_DOCUMENT) | key_bit(KEY_END_DOCUMENT) | key_bit(KEY_TRAILER);
    return s.read_pages ? keys | key_bit(KEY_PAGE) : keys;
}

void structure_page_box(Structure &s, const uint32_t numbers[4])
{
    // The first box line with four numbers in a block counts, as the
    // header's does.
    if (s.own_box)
        return;
    s.own_box = true;
    for (int i = 0; i < 4; i++)
        s.own[i] = static_cast<int32_t>(numbers[i]);
}

bool structure_word(Structure &s, LineKind kind, const Word &word)
{
    if (kind == LINE_PAGES) {
        // The header's first %%Pages: line counts: a number of 2 or more
        // says the document has several pages, (atend) that it may have.
        if (s.pages_said)
            return false;
        s.pages_said = true;
        s.read_pages = word.several || word.atend;
        return word.several;
    }
    if (kind == LINE_PAGE_ORIENTATION) {
        // The first in the page's comments counts, as its box does.
        if (!s.own_orientation)
            s.own_landscape = word.landscape;
        s.own_orientation = true;
        return false;
    }
    if (s.block == BLOCK_TRAILER)
        s.trailer_landscape = word.landscape;
    else if (s.orientation == ORIENTATION_NONE)
        s.orientation = word.landscape ? ORIENTATION_LANDSCAPE : word.atend ? ORIENTATION_ATEND : ORIENTATION_OTHER;
    return false;
}

Ends structure_end_of_input(Structure &s)
{
    Ends ends{false, BLOCK_NONE, false, true};
    if (!s.header_done) {
        s.header_done = true;
        ends.header = true;
    } else {
        ends.block = s.block;
        end_block(s, &ends);
    }
    return ends;
}
