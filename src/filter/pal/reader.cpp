// readPalFile: the PAL file beside a CUT image, its 40-byte header and its
// 256 entries in 512-byte blocks (doc/format.md describes the layout and
// the blocking). Only what was read in full becomes the bitmap's palette.
#include "src/filter/pal/layout.h"

#include "src/filter/core_calls.h"
#include "src/filter/platform/codepage.h"

namespace {

bool checkPalHeader(const uint8_t *header)
{
    return header[0] == PAL_MAGIC_0 && header[1] == PAL_MAGIC_1 && header[6] == PAL_FILE_TYPE &&
           header[7] == PAL_SUBTYPE;
}

// Reads the 256 entries, one read per entry and one per filler byte, into
// red, green, blue byte triples. False when the file ends first.
bool readPalEntries(FileHandle file, uint8_t colors[PAL_ENTRY_COUNT][3])
{
    uint32_t offset = PAL_HEADER_SIZE;
    for (uint32_t index = 0; index < PAL_ENTRY_COUNT; ++index) {
        if (!palEntryFits(offset)) {
            for (; offset < PAL_BLOCK_SIZE; ++offset) {
                uint8_t filler;
                if (!coreReadAll(file, &filler, 1))
                    return false;
            }
            offset = 0;
        }
        uint8_t entry[PAL_ENTRY_SIZE];
        if (!coreReadAll(file, entry, sizeof entry))
            return false;
        colors[index][0] = entry[0];
        colors[index][1] = entry[2];
        colors[index][2] = entry[4];
        offset += PAL_ENTRY_SIZE;
    }
    return true;
}

} // namespace

void readPalFile(Bitmap *bitmap, const char *imagePath)
{
    // No PAL path (one too long to compose) is handled as no PAL file.
    char path[PAL_PATH_SIZE];
    FileHandle file = nullptr;
    if (palettePathFor(imagePath, systemLeadBytes(), path))
        file = coreOpen(path, CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (coreOpenFailed(file)) {
        corePaletteFallback(bitmap);
        return;
    }
    // A file that is not a palette file, or is cut short, leaves the bitmap
    // as it was: colours are never taken from bytes that were not read.
    uint8_t header[PAL_HEADER_SIZE];
    uint8_t colors[PAL_ENTRY_COUNT][3];
    const bool complete = coreReadAll(file, header, sizeof header) && checkPalHeader(header) &&
                          readPalEntries(file, colors);
    coreClose(file);
    if (!complete)
        return;
    PaletteColor *palette =
        static_cast<PaletteColor *>(coreAlloc(PAL_ENTRY_COUNT * sizeof(PaletteColor)));
    if (palette == nullptr)
        return;
    for (uint32_t index = 0; index < PAL_ENTRY_COUNT; ++index)
        palette[index] = PaletteColor{colors[index][2], colors[index][1], colors[index][0], 0};
    // The block now belongs to the host, as does any palette it replaces.
    bitmap->palette = palette;
}
