// The lead bytes of the system's ANSI code page, read once when the library
// is loaded (by a static initialiser: DllMain itself does nothing).
#include "src/filter/platform/codepage.h"

#include <windows.h>

namespace {

struct AnsiLeadBytes {
    bool table[256] = {};
    bool any = false;

    AnsiLeadBytes()
    {
        CPINFO info;
        if (!GetCPInfo(CP_ACP, &info) || info.MaxCharSize < 2)
            return;
        // Pairs of inclusive ranges, ended by a pair of zeros.
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2)
            for (int b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b) {
                table[b] = true;
                any = true;
            }
    }
};

const AnsiLeadBytes ansiLeadBytes;

} // namespace

LeadByteTable systemLeadBytes()
{
    return ansiLeadBytes.any ? ansiLeadBytes.table : nullptr;
}
