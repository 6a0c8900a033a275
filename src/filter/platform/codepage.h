// The lead bytes of the system's ANSI code page, fixed when the library is
// loaded: the path rule skips the trail byte of a double-byte character.
#ifndef CUTFILTER_CODEPAGE_H
#define CUTFILTER_CODEPAGE_H

// leadBytes[b] is true when b starts a double-byte character in the code page
// of the paths; null means a code page without lead bytes.
using LeadByteTable = const bool *;

// Null when the code page has no lead bytes.
LeadByteTable systemLeadBytes();

#endif
