// The filter with lookahead at '%' lines (bbox_lookahead.cpp), under names
// of its own so that it links beside the program's filter.
#ifndef BBOX_LOOKAHEAD_H
#define BBOX_LOOKAHEAD_H

#include "bboxpdf.h"

namespace proto {
bool rewrite_line(BoxState &state, const char *piece, size_t length, FILE *out);
bool end_of_input(BoxState &state, FILE *out);
void append_trailer(BoxState &state, FILE *out);
} // namespace proto

#endif
