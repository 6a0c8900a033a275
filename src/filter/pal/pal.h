// The PAL palette file beside a CUT image: the path rule, the reader and the
// writer. The file layout is described in doc/format.md.
#ifndef CUTFILTER_PAL_H
#define CUTFILTER_PAL_H

#include "src/filter/platform/codepage.h"
#include <cutfilter/records.h>

#include <stdint.h>

// The composed PAL path, terminator included, fits in this many bytes.
constexpr uint32_t PAL_PATH_SIZE = 260;
// The directory and the base name each hold at most this many bytes.
constexpr uint32_t PAL_PART_MAX = 255;

// Derives the PAL path of an image path: drive + directory + base name +
// ".PAL". Returns false, with palPath emptied, when the path would not fit in
// PAL_PATH_SIZE bytes or a part is longer than PAL_PART_MAX: a shortened path
// would name some other file.
bool palettePathFor(const char *imagePath, LeadByteTable leadBytes, char palPath[PAL_PATH_SIZE]);

// Gives the bitmap the palette of the image's PAL file, or the host's
// fallback when there is no PAL file to open. Never fails the load.
void readPalFile(Bitmap *bitmap, const char *imagePath);

// Writes the bitmap's palette as the image's PAL file. Returns
// RESULT_SUCCESS, or RESULT_OPEN_FAILED when the file cannot be created or
// written in full.
int32_t writePalFile(const char *imagePath, Bitmap *bitmap);

#endif
