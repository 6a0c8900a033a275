// The 16-bit little-endian integers of the CUT and PAL files.
#ifndef CUTFILTER_LE16_H
#define CUTFILTER_LE16_H

#include <stdint.h>

inline uint16_t readLe16(const uint8_t *bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline void writeLe16(uint8_t *bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

#endif
