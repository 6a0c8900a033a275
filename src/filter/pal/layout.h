// The PAL file layout shared by the reader and the writer (described in
// doc/format.md).
#ifndef CUTFILTER_PAL_LAYOUT_H
#define CUTFILTER_PAL_LAYOUT_H

#include "src/filter/pal/pal.h"

#include <stdint.h>

constexpr uint32_t PAL_BLOCK_SIZE = 512;
constexpr uint32_t PAL_HEADER_SIZE = 40;
constexpr uint32_t PAL_ENTRY_SIZE = 6;
constexpr uint32_t PAL_ENTRY_COUNT = 256;
constexpr uint8_t PAL_MAGIC_0 = 'A';
constexpr uint8_t PAL_MAGIC_1 = 'H';
constexpr uint8_t PAL_FILE_TYPE = 0x0A; // palette file
constexpr uint8_t PAL_SUBTYPE = 0;

// An entry may not reach the last byte of its block.
constexpr bool palEntryFits(uint32_t offsetInBlock)
{
    return offsetInBlock + PAL_ENTRY_SIZE < PAL_BLOCK_SIZE;
}

#endif
