// The filter properties the fuzz target checks, shared with the test that
// runs the saved corpus.
#ifndef BBOX_FUZZ_H
#define BBOX_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the input through the filter cut in several ways; returns what is
// wrong with the output, or "" when nothing is.
std::string check_filter(const uint8_t *data, size_t size);

#endif
