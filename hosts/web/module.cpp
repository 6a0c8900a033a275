// The WebAssembly module's exports: the host kit as cutfilter.js sees
// it. Files are those of the in-memory host core (src/core/memory_files.cpp),
// named by path; what a call found is kept here until the next call and
// read back through the getters. A module instance serves one call at a
// time.
#include "src/core/memory_files.h"
#include <cutfilter/host.h>

#include <algorithm>
#include <new>
#include <stdlib.h>
#include <string.h>

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

constexpr size_t TEXT_SIZE = 1024;

// What the last describe, decode or encode found.
struct Outcome {
    CutkitDescription description;
    CutkitDamage held;   // where the records end, by their counts
    CutkitDamage damage; // where the rows of the last decode ended
    CutkitPalette palette;
    CutkitIndexing indexing; // the last picture indexed
    // The decoded rows, width bytes each, one after another.
    uint8_t *pixels;
    size_t capacity;
    uint32_t rows;
    uint32_t rgbaColours[256]; // the palette as RGBA words, for rows kept so
    bool outOfMemory;
    bool tooLarge;                      // refused by the kit's size limit
    uint32_t scaledWidth, scaledHeight; // of the last decodeScaled
    char text[TEXT_SIZE];
    char palettePath[CUTKIT_PATH_SIZE];
};

Outcome outcome;

void releasePixels()
{
    free(outcome.pixels);
    outcome.pixels = nullptr;
    outcome.capacity = 0;
    outcome.rows = 0;
}

// The header, and the fewest bytes a line record takes: its count and a
// terminator (which gives a whole row, the row above repeated).
constexpr int64_t HEADER_BYTES = 6;
constexpr int64_t SMALLEST_RECORD_BYTES = 3;

// Keeps each row as it comes, in a buffer sized for the rows the file can
// hold, not for those its header claims: a short file that claims a tall
// picture costs only the rows it could give. (The picture's size is within
// the kit's limit.) A buffer that proves too small grows. A row is kept as
// its indices, or (for drawing) as RGBA in the palette's colours, which the
// kit has taken before it hands over the first row.
template <size_t BYTES_PER_PIXEL>
int keepRow(void *, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    const size_t rowBytes = size_t{width} * BYTES_PER_PIXEL;
    const size_t needed = (static_cast<size_t>(rowIndex) + 1) * rowBytes;
    if (needed > outcome.capacity) {
        const uint64_t most = static_cast<uint64_t>(outcome.description.height) * rowBytes;
        const int64_t records =
            (outcome.description.fileSize - HEADER_BYTES) / SMALLEST_RECORD_BYTES;
        const uint64_t couldGive = static_cast<uint64_t>(std::max<int64_t>(records, 1)) * rowBytes;
        const uint64_t wanted = outcome.capacity == 0 ? couldGive : outcome.capacity * uint64_t{2};
        const size_t capacity =
            static_cast<size_t>(std::max<uint64_t>(std::min(wanted, most), needed));
        uint8_t *grown = static_cast<uint8_t *>(realloc(outcome.pixels, capacity));
        if (grown == nullptr) {
            outcome.outOfMemory = true;
            return 0;
        }
        outcome.pixels = grown;
        outcome.capacity = capacity;
    }
    uint8_t *into = outcome.pixels + static_cast<size_t>(rowIndex) * rowBytes;
    if constexpr (BYTES_PER_PIXEL == 1) {
        memcpy(into, row, width);
    } else {
        static_assert(BYTES_PER_PIXEL == 4, "indices or RGBA");
        if (rowIndex == 0)
            for (int i = 0; i < 256; ++i) {
                const uint8_t *c = outcome.palette.colours[i];
                outcome.rgbaColours[i] =
                    uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | 0xFF000000u;
            }
        uint32_t *words = reinterpret_cast<uint32_t *>(into);
        for (uint32_t x = 0; x < width; ++x)
            words[x] = outcome.rgbaColours[row[x]];
    }
    outcome.rows = rowIndex + 1;
    return 1;
}

// Built without exceptions, a C++ allocation that fails (a std::vector or
// std::string the kit or the memory files grow) cannot be refused: it ends
// the call in a trap. It says so first, so that the caller reports memory
// that ran out rather than a damaged file.
bool allocationFailed = false;

[[noreturn]] void trapOutOfMemory()
{
    allocationFailed = true;
    __builtin_trap();
}

[[maybe_unused]] const std::new_handler previousHandler = std::set_new_handler(trapOutOfMemory);

} // namespace

// Whether the last trap was an allocation that failed.
EXPORT(allocationFailedTrap) int32_t allocationFailedTrap()
{
    return allocationFailed ? 1 : 0;
}

EXPORT(cutAlloc) void *cutAlloc(uint32_t size)
{
    return malloc(size != 0 ? size : 1);
}

EXPORT(cutFree) void cutFree(void *block)
{
    free(block);
}

EXPORT(filesClear) void filesClear()
{
    memoryFilesClear();
}

EXPORT(filesAdd) void filesAdd(const char *path, int32_t hostIndex)
{
    memoryFilesAdd(path, hostIndex);
}

// Describes the CUT file at path, one whose records end early too.
EXPORT(describe) int32_t describe(const char *path)
{
    releasePixels();
    return cutkitDescribeHeld(path, &outcome.description, &outcome.held, nullptr);
}

// Describes and loads the CUT file at path, with its PAL file; with partial,
// a damaged or cut-short file gives the rows before the damage, the rest
// index 0. With rgba, the rows are kept as RGBA in the palette's colours,
// 4 bytes a pixel, for drawing.
EXPORT(decode) int32_t decode(const char *path, int32_t partial, int32_t rgba)
{
    releasePixels();
    outcome.outOfMemory = false;
    outcome.tooLarge = false;
    memset(&outcome.palette, 0, sizeof outcome.palette);
    outcome.palette.source = CUTKIT_PALETTE_NOT_READ;
    outcome.damage = CutkitDamage{RESULT_SUCCESS, 0, 0, 0};
    const int32_t described =
        cutkitDescribeHeld(path, &outcome.description, &outcome.held, nullptr);
    if (described != RESULT_SUCCESS)
        return described;
    if (outcome.held.result != RESULT_SUCCESS && !partial) {
        outcome.damage = outcome.held; // nothing to decode past
        return outcome.held.result;
    }
    const int32_t allowed =
        cutkitCheckSize(outcome.description.width, outcome.description.height, 0);
    if (allowed != RESULT_SUCCESS) {
        outcome.tooLarge = true;
        return allowed;
    }
    const int32_t loaded = cutkitLoadRescued(
        path, outcome.description.width, outcome.description.height, rgba ? keepRow<4> : keepRow<1>,
        nullptr, &outcome.palette, &outcome.damage, partial);
    return outcome.outOfMemory ? RESULT_NO_MEMORY : loaded;
}

// Describes and loads the CUT file at path made smaller, to fit in a square
// of side pixels (never larger), by the kit as its rows come: RGB pixels,
// read back through pixels(), of scaledWidth() x scaledHeight(). A damaged
// or cut-short file is rescued.
EXPORT(decodeScaled) int32_t decodeScaled(const char *path, uint32_t side)
{
    releasePixels();
    outcome.outOfMemory = false;
    outcome.tooLarge = false;
    outcome.damage = CutkitDamage{RESULT_SUCCESS, 0, 0, 0};
    memset(&outcome.palette, 0, sizeof outcome.palette);
    outcome.palette.source = CUTKIT_PALETTE_NOT_READ;
    const int32_t described =
        cutkitDescribeHeld(path, &outcome.description, &outcome.held, nullptr);
    if (described != RESULT_SUCCESS)
        return described;
    const uint32_t width = outcome.description.width, height = outcome.description.height;
    const uint32_t longer = std::max(width, height);
    outcome.scaledWidth =
        longer <= side ? width : std::max<uint32_t>(1, uint32_t(uint64_t(width) * side / longer));
    outcome.scaledHeight =
        longer <= side ? height : std::max<uint32_t>(1, uint32_t(uint64_t(height) * side / longer));
    const size_t bytes = size_t(3) * outcome.scaledWidth * outcome.scaledHeight;
    outcome.pixels = static_cast<uint8_t *>(malloc(bytes));
    if (outcome.pixels == nullptr)
        return RESULT_NO_MEMORY;
    outcome.capacity = bytes;
    outcome.rows = outcome.scaledHeight;
    return cutkitLoadScaled(path, width, height, outcome.scaledWidth, outcome.scaledHeight,
                            outcome.pixels, size_t(3) * outcome.scaledWidth, &outcome.palette,
                            &outcome.damage);
}
EXPORT(scaledWidth) uint32_t scaledWidth()
{
    return outcome.scaledWidth;
}
EXPORT(scaledHeight) uint32_t scaledHeight()
{
    return outcome.scaledHeight;
}

// Saves width x height indices and 256 colours (red, green, blue) as the
// CUT file at path and its PAL file.
EXPORT(encode)
int32_t encode(const char *path, uint32_t width, uint32_t height, const uint8_t *indices,
               const uint8_t *colours)
{
    releasePixels();
    return cutkitSaveFrom(path, width, height, indices, width,
                          reinterpret_cast<const uint8_t(*)[3]>(colours), 0);
}

EXPORT(width) uint32_t width()
{
    return outcome.description.width;
}
EXPORT(height) uint32_t height()
{
    return outcome.description.height;
}
EXPORT(complete) int32_t complete()
{
    return outcome.description.recordsEndWithinFile;
}
EXPORT(trailingBytes) double trailingBytes()
{
    return static_cast<double>(outcome.description.trailingBytes);
}
EXPORT(pixels) const uint8_t *pixels()
{
    return outcome.pixels;
}
EXPORT(rows) uint32_t rows()
{
    return outcome.rows;
}
// Frees the decoded rows once they are copied out.
EXPORT(releaseRows) void releaseRows()
{
    releasePixels();
}

EXPORT(colours) const uint8_t *colours()
{
    return &outcome.palette.colours[0][0];
}
EXPORT(paletteSource) int32_t paletteSource()
{
    return outcome.palette.source;
}
EXPORT(palettePathFound) const char *palettePathFound()
{
    return outcome.palette.path;
}
EXPORT(paletteText) const char *paletteText()
{
    cutkitPaletteText(&outcome.palette, outcome.text, sizeof outcome.text);
    return outcome.text;
}
EXPORT(resultText) const char *resultText(int32_t result, int32_t saving)
{
    cutkitResultText(result, saving, outcome.text, sizeof outcome.text);
    return outcome.text;
}
// Indexes count pixels of samples as every host of the kit does (channels
// 1 for grey levels, 3 or 4 for colours; bits 8 or 16, big-endian), into
// indices read back through pixels() and colours through indexedColours().
// Returns 1, or 0 with refusalText(0) saying why.
EXPORT(indexSamples)
int32_t indexSamples(const uint8_t *samples, uint32_t count, uint32_t channels, uint32_t bits,
                     int32_t transparentLevel)
{
    releasePixels();
    outcome.indexing = CutkitIndexing{};
    outcome.pixels = static_cast<uint8_t *>(malloc(count != 0 ? count : 1));
    if (outcome.pixels == nullptr)
        return RESULT_NO_MEMORY;
    outcome.capacity = count;
    outcome.rows = 0;
    return channels == 1 ? cutkitIndexGrey(&outcome.indexing, samples, count, bits,
                                           transparentLevel, outcome.pixels)
                         : cutkitIndexColours(&outcome.indexing, samples, count, channels, bits,
                                              outcome.pixels);
}
EXPORT(indexedColours) const uint8_t *indexedColours()
{
    return &outcome.indexing.colours[0][0];
}
EXPORT(refusalText) const char *refusalText(int32_t refusal)
{
    cutkitRefusalText(refusal != 0 ? refusal : outcome.indexing.refusal, outcome.text,
                      sizeof outcome.text);
    return outcome.text;
}

// Where the rows of the last decode ended (or, after describe, the
// records), and why: the result (1 when whole), the row, and the words.
EXPORT(damageCode) int32_t damageCode()
{
    return outcome.damage.result;
}
EXPORT(damageRow) uint32_t damageRow()
{
    return outcome.damage.row;
}
EXPORT(damageText) const char *damageText()
{
    cutkitDamageText(&outcome.damage, outcome.text, sizeof outcome.text);
    return outcome.text;
}
EXPORT(rowsHeld) uint32_t rowsHeld()
{
    return outcome.held.row;
}
EXPORT(heldText) const char *heldText()
{
    cutkitDamageText(&outcome.held, outcome.text, sizeof outcome.text);
    return outcome.text;
}
// Why a picture of width x height may not be held whole, by the kit's
// limit, or null when it may.
EXPORT(sizeRefusal) const char *sizeRefusal(uint32_t width, uint32_t height)
{
    if (cutkitCheckSize(width, height, 0) == RESULT_SUCCESS)
        return nullptr;
    cutkitSizeText(width, height, 0, outcome.text, sizeof outcome.text);
    return outcome.text;
}
// Why the last decode was refused for its size, or null when it was not.
EXPORT(sizeText) const char *sizeText()
{
    return outcome.tooLarge ? sizeRefusal(outcome.description.width, outcome.description.height)
                            : nullptr;
}
// The PAL path of an image path, or null when the rule gives none.
EXPORT(palettePath) const char *palettePath(const char *imagePath)
{
    return cutkitPalettePath(imagePath, outcome.palettePath) ? outcome.palettePath : nullptr;
}
// The bytes a save created at path (their count in createdSize), or null.
EXPORT(createdFile) const uint8_t *createdFile(const char *path)
{
    const std::vector<uint8_t> *bytes = memoryFileCreated(path);
    return bytes != nullptr ? bytes->data() : nullptr;
}
EXPORT(createdSize) uint32_t createdSize(const char *path)
{
    const std::vector<uint8_t> *bytes = memoryFileCreated(path);
    return bytes != nullptr ? static_cast<uint32_t>(bytes->size()) : 0;
}
