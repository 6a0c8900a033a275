// The line codec before its vector paths, for the benchmark's comparison.
#ifndef CUTFILTER_PREVIOUS_CODEC_H
#define CUTFILTER_PREVIOUS_CODEC_H

#include <stdint.h>

bool previousDecodeCutLine(const uint8_t *record, uint16_t n, uint8_t *row, uint16_t width);
bool previousEncodeCutLine(const uint8_t *pixels, uint16_t width, uint8_t *out, uint32_t capacity,
                           uint32_t *length);

#endif
