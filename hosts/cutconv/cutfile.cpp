// What cutconv learns of a CUT file and its palette, through the host kit:
// the kit's words, with cutconv's own names for --json.
#include "hosts/cutconv/cutfile.h"

#include <errno.h>
#include <string.h>

// Thin wrappers over the kit's C calls: text that the kit writes into a fixed stack buffer is
// returned as a std::string, so callers neither size nor keep a buffer, while result codes and
// palette sources are passed on or mapped to names.
std::string systemError(int error)
{
    return strerror(error);
}

std::string palettePathOf(const std::string &imagePath)
{
    char path[CUTKIT_PATH_SIZE];
    // path is read only when the call succeeds, and is copied into the returned string before it
    // goes out of scope.
    return cutkitPalettePath(imagePath.c_str(), path) ? path : "";
}

int32_t describe(const std::string &path, CutkitDescription *description, CutkitDamage *held,
                 std::string *openError)
{
    int error = 0;
    const int32_t result = cutkitDescribeHeld(path.c_str(), description, held, &error);
    // For every other result *openError keeps what the caller had in it, so test the result first.
    if (result == RESULT_OPEN_FAILED) {
        char text[256];
        cutkitOpenText(error, text, sizeof text);
        *openError = text;
    }
    return result;
}

std::string damageText(const CutkitDamage &damage)
{
    char text[256];
    cutkitDamageText(&damage, text, sizeof text);
    return text;
}

// Returns string literals, which stay valid after palette is gone.
const char *paletteStatusName(const CutkitPalette &palette)
{
    switch (palette.source) {
    case CUTKIT_PALETTE_FILE:
        return "used";
    case CUTKIT_PALETTE_UNUSABLE:
        return "unusable";
    case CUTKIT_PALETTE_NAME_TOO_LONG:
        return "nameTooLong";
    // Any source not listed above also reads as "none".
    default:
        return "none";
    }
}

std::string paletteReason(const CutkitPalette &palette)
{
    char text[512];
    cutkitProblemText(&palette, text, sizeof text);
    return text;
}

bool paletteFromFile(const CutkitPalette &palette)
{
    // False for an unusable PAL file too, not just for a missing one.
    return palette.source == CUTKIT_PALETTE_FILE;
}

std::string describePalette(const CutkitPalette &palette)
{
    char text[1024];
    cutkitPaletteText(&palette, text, sizeof text);
    return text;
}
