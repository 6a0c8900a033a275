// Short fills and copies for the line codec. Tokens are 0 to 127 bytes long,
// too short for a call to memset or memcpy to pay off: these write exactly
// `count` bytes with a few fixed-size, possibly overlapping, moves that the
// compiler turns into single loads and stores.
#ifndef CUTFILTER_BYTES_H
#define CUTFILTER_BYTES_H

#include <stdint.h>
#include <string.h>

inline void fillBytes(uint8_t *out, uint8_t value, uint32_t count)
{
    const uint64_t pattern = value * 0x0101010101010101ull;
    if (count >= 16) {
        uint8_t block[16];
        memcpy(block, &pattern, 8);
        memcpy(block + 8, &pattern, 8);
        for (uint32_t at = 0; at + 16 < count; at += 16)
            memcpy(out + at, block, 16);
        memcpy(out + count - 16, block, 16);
    } else if (count >= 8) {
        memcpy(out, &pattern, 8);
        memcpy(out + count - 8, &pattern, 8);
    } else if (count >= 4) {
        memcpy(out, &pattern, 4);
        memcpy(out + count - 4, &pattern, 4);
    } else if (count >= 2) {
        memcpy(out, &pattern, 2);
        memcpy(out + count - 2, &pattern, 2);
    } else if (count == 1) {
        out[0] = value;
    }
}

inline void copyBytes(uint8_t *out, const uint8_t *in, uint32_t count)
{
    uint8_t head[16], tail[16];
    if (count >= 16) {
        for (uint32_t at = 0; at + 16 < count; at += 16) {
            memcpy(head, in + at, 16);
            memcpy(out + at, head, 16);
        }
        memcpy(tail, in + count - 16, 16);
        memcpy(out + count - 16, tail, 16);
    } else if (count >= 8) {
        memcpy(head, in, 8);
        memcpy(tail, in + count - 8, 8);
        memcpy(out, head, 8);
        memcpy(out + count - 8, tail, 8);
    } else if (count >= 4) {
        memcpy(head, in, 4);
        memcpy(tail, in + count - 4, 4);
        memcpy(out, head, 4);
        memcpy(out + count - 4, tail, 4);
    } else if (count >= 2) {
        memcpy(head, in, 2);
        memcpy(tail, in + count - 2, 2);
        memcpy(out, head, 2);
        memcpy(out + count - 2, tail, 2);
    } else if (count == 1) {
        out[0] = in[0];
    }
}

#endif
