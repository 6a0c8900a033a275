// POSIX paths are UTF-8 or single-byte: no byte of a multi-byte UTF-8
// character is ever '/', '\\' or '.', so there are no lead bytes to skip.
#include "src/filter/platform/codepage.h"

LeadByteTable systemLeadBytes()
{
    return nullptr;
}
