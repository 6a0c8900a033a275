// writePalFile: the bitmap's 256 colours as the image's PAL file, always
// four 512-byte blocks (layout in doc/format.md).
#include "src/filter/pal/layout.h"

#include "src/filter/core_calls.h"
#include "src/filter/le16.h"
#include "src/filter/platform/codepage.h"

namespace {

// Zero filler up to the end of the block, one byte per write.
bool writeFiller(FileHandle file, uint32_t offset)
{
    const uint8_t zero = 0;
    for (; offset < PAL_BLOCK_SIZE; ++offset)
        if (!coreWriteAll(file, &zero, 1))
            return false;
    return true;
}

bool writePalContents(FileHandle file, Bitmap *bitmap)
{
    // A host core that fails to give the colours leaves them black rather
    // than whatever the stack held.
    PaletteColor colors[PAL_ENTRY_COUNT] = {};
    coreGetColors(bitmap, 0, PAL_ENTRY_COUNT, colors);
    uint8_t header[PAL_HEADER_SIZE] = {PAL_MAGIC_0, PAL_MAGIC_1};
    writeLe16(header + 2, 227);
    header[6] = PAL_FILE_TYPE;
    header[7] = PAL_SUBTYPE;
    for (uint32_t field = 12; field <= 18; field += 2)
        writeLe16(header + field, 255); // highest colour index, red, green, blue
    if (!coreWriteAll(file, header, sizeof header))
        return false;
    uint32_t offset = PAL_HEADER_SIZE;
    for (uint32_t index = 0; index < PAL_ENTRY_COUNT; ++index) {
        if (!palEntryFits(offset)) {
            if (!writeFiller(file, offset))
                return false;
            offset = 0;
        }
        uint8_t entry[PAL_ENTRY_SIZE];
        writeLe16(entry, colors[index].red);
        writeLe16(entry + 2, colors[index].green);
        writeLe16(entry + 4, colors[index].blue);
        if (!coreWriteAll(file, entry, sizeof entry))
            return false;
        offset += PAL_ENTRY_SIZE;
    }
    return writeFiller(file, offset);
}

} // namespace

int32_t writePalFile(const char *imagePath, Bitmap *bitmap)
{
    char path[PAL_PATH_SIZE];
    if (!palettePathFor(imagePath, systemLeadBytes(), path))
        return RESULT_OPEN_FAILED;
    FileHandle file = coreOpen(path, CORE_OPEN_READWRITE | CORE_OPEN_CREATE | CORE_OPEN_TRUNCATE,
                               CORE_PERMISSION_WRITE);
    if (coreOpenFailed(file))
        return RESULT_OPEN_FAILED;
    const bool complete = writePalContents(file, bitmap);
    // The close writes what is still buffered; if it fails the file is short.
    const bool closed = coreClose(file) >= 0;
    return complete && closed ? RESULT_SUCCESS : RESULT_OPEN_FAILED;
}
