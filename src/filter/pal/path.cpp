// palettePathFor: the image path with its extension replaced by ".PAL",
// split into drive, folder, base name and extension as doc/format.md
// describes; a lead byte of the code page makes the scan step over the byte
// after it, and the scan never passes the terminating zero.
#include "src/filter/pal/pal.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr char PAL_EXTENSION[] = ".PAL";
constexpr uint32_t PAL_EXTENSION_LENGTH = sizeof PAL_EXTENSION - 1;

} // namespace

bool palettePathFor(const char *imagePath, LeadByteTable leadBytes, char palPath[PAL_PATH_SIZE])
{
    palPath[0] = '\0';
    const unsigned char *path = reinterpret_cast<const unsigned char *>(imagePath);
    const size_t driveLength = path[0] != '\0' && path[1] == ':' ? 2 : 0;
    size_t directoryEnd = driveLength; // one past the last separator
    constexpr size_t NONE = SIZE_MAX;
    size_t extensionStart = NONE; // the last '.' of the final component
    size_t i = driveLength;
    while (path[i] != '\0') {
        const unsigned char c = path[i];
        if (leadBytes != nullptr && leadBytes[c]) {
            i += path[i + 1] != '\0' ? 2 : 1;
            continue;
        }
        if (c == '/' || c == '\\') {
            directoryEnd = i + 1;
            extensionStart = NONE;
        } else if (c == '.') {
            extensionStart = i;
        }
        ++i;
    }
    const size_t baseEnd = extensionStart != NONE ? extensionStart : i;
    const size_t directoryLength = directoryEnd - driveLength;
    const size_t baseLength = baseEnd - directoryEnd;
    if (directoryLength > PAL_PART_MAX || baseLength > PAL_PART_MAX ||
        baseEnd + PAL_EXTENSION_LENGTH + 1 > PAL_PATH_SIZE)
        return false;
    memcpy(palPath, imagePath, baseEnd);
    memcpy(palPath + baseEnd, PAL_EXTENSION, PAL_EXTENSION_LENGTH + 1);
    return true;
}
