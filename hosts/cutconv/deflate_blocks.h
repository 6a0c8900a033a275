// The block structure of a raw deflate stream, read without inflating it:
// each block's codes are decoded and skipped, nothing is written out. The
// striped PNG writer uses it to find where the final block of a stripe
// starts, to mark it not final.
#ifndef CUTCONV_DEFLATE_BLOCKS_H
#define CUTCONV_DEFLATE_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

// Walks the blocks of the raw deflate stream in data. On success,
// *finalBlock is the bit (counted from the first byte's lowest bit) where
// the final block's header starts, and *end the bit just after that
// block's end; the stream must end in the byte that holds *end - 1 (or in
// the byte before *end when it is a multiple of 8). False for anything but
// one whole, valid stream.
bool findFinalBlock(const uint8_t *data, size_t size, uint64_t *finalBlock, uint64_t *end);

#endif
