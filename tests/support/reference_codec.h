// A reference CUT line codec for the tests: the rules of doc/format.md
// written out one pixel and one byte at a time, sharing no code with src/filter/cut/.
// Slow and plain on purpose; the filter's codec must agree with it byte for
// byte.
#ifndef CUTFILTER_REFERENCE_CODEC_H
#define CUTFILTER_REFERENCE_CODEC_H

#include <stdint.h>
#include <vector>

namespace reference {

// The line record the format's writer makes for width pixels (width >= 1),
// terminator included; it may be longer than a record's count can hold.
std::vector<uint8_t> encode(const uint8_t *pixels, uint32_t width);

// Decodes the n bytes of a line record (n >= 1) into row, which holds width
// pixels; pixels the record does not reach keep their value. False for a
// record the format does not accept.
bool decode(const uint8_t *record, uint32_t n, uint8_t *row, uint32_t width);

} // namespace reference

#endif
