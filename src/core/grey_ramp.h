// The palette a host core gives a bitmap that has none: entry i is grey i.
#ifndef CUTFILTER_HOST_GREY_RAMP_H
#define CUTFILTER_HOST_GREY_RAMP_H

#include <cutfilter/records.h>

#include <stdint.h>

inline PaletteColor greyRampColor(uint32_t index)
{
    const uint8_t level = static_cast<uint8_t>(index);
    return PaletteColor{level, level, level, 0};
}

#endif
