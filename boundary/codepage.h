// The lead bytes of the system's ANSI code page, fixed when the library is
// loaded: the path rule skips the trail byte of a double-byte character.
#ifndef CUTFILTER_CODEPAGE_H
#define CUTFILTER_CODEPAGE_H

#include "pal/pal.h"

// Null when the code page has no lead bytes.
LeadByteTable systemLeadBytes();

#endif
