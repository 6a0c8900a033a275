// What cutconv learns of a CUT file through the filter.
#ifndef CUTCONV_CUTFILE_H
#define CUTCONV_CUTFILE_H

#include "boundary/core.h"
#include "boundary/records.h"

#include <stdint.h>
#include <string>

// strerror(error).
std::string systemError(int error);
// The PAL path the filter pairs with imagePath, or "" when it would be too long.
std::string palettePathOf(const std::string &imagePath);
// Describes a CUT file with fltInfo, on a handle cutconv opens and closes. A
// file that cannot be opened gets its reason in *openError; *walkedTo gets
// the end of the last line record when the description succeeds.
int32_t describe(const std::string &path, FileInfo *info, std::string *openError,
                 int64_t *walkedTo = nullptr);
// The bitmap record a load of the described file fills.
Bitmap bitmapFor(const FileInfo &info);
// A rowCallback that ends the load at its first row (the palette is in place).
int32_t FLT_CALL stopAtFirstRow(void *, Bitmap *, const uint8_t *, uint32_t, int32_t, int32_t,
                                void *);

// Where the colours of a load came from. The filter attaches the PAL
// file's palette, or, when it cannot open the PAL file, the host core's
// fallback (which marks the bitmap), or nothing when the file it opened is
// not a palette file.
struct PaletteStatus {
    enum Kind { Used, NoFile, Unusable, NameTooLong } kind;
    std::string palPath;
    std::string why; // for Unusable
};

PaletteStatus paletteStatusOf(const std::string &imagePath, const Bitmap &bitmap);
// What is wrong with the palette when it is not the PAL file's.
std::string paletteProblem(const PaletteStatus &status);
// "palette X.PAL", or the problem and "(grey ramp)".
std::string describePalette(const PaletteStatus &status);

#endif
