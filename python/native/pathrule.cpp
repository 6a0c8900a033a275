// The PAL path rule for hosts that can call only C functions from a shared
// library (the Python package, through ctypes): the filter's own rule and
// the system's lead bytes, nothing else.
#include "boundary/codepage.h"
#include "pal/pal.h"

extern "C" __attribute__((visibility("default"))) int cutfilterPalettePath(const char *imagePath,
                                                                           char *palPath)
{
    return palettePathFor(imagePath, systemLeadBytes(), palPath) ? 1 : 0;
}
