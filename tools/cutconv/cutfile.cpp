// What cutconv learns of a CUT file through the filter: its description
// (fltInfo) and where the colours of a load come from.
#include "tools/cutconv/cutfile.h"
#include "tools/cutconv/outputs.h"

#include "boundary/codepage.h"
#include "host/fields.h"
#include "pal/pal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

std::string systemError(int error)
{
    return strerror(error);
}

std::string palettePathOf(const std::string &imagePath)
{
    char path[PAL_PATH_SIZE];
    return palettePathFor(imagePath.c_str(), systemLeadBytes(), path) ? path : "";
}

// Describes a CUT file with fltInfo, on a handle cutconv opens and closes.
// A file that cannot be opened gets its reason in *openError.
int32_t describe(const std::string &path, FileInfo *info, std::string *openError, int64_t *walkedTo)
{
    FileHandle file = coreOpen(path.c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (file == nullptr) { // the stand-in core's only failure value
        *openError = "cannot open: " + systemError(errno);
        return RESULT_OPEN_FAILED;
    }
    InfoRequest request = {};
    request.file = file;
    request.info = info;
    const int32_t result = fltInfo(&request);
    if (walkedTo != nullptr)
        *walkedTo = coreSeek(file, 0, CORE_SEEK_CURRENT);
    coreClose(file);
    return result;
}

// The bitmap record a load of the described file fills.
Bitmap bitmapFor(const FileInfo &info)
{
    Bitmap bitmap = {};
    bitmap.width = info.width;
    bitmap.height = static_cast<int32_t>(info.height);
    bitmap.bitsPerPixel = 8;
    return bitmap;
}

int32_t FLT_CALL stopAtFirstRow(void *, Bitmap *, const uint8_t *, uint32_t, int32_t, int32_t,
                                void *)
{
    return 0;
}

PaletteStatus paletteStatusOf(const std::string &imagePath, const Bitmap &bitmap)
{
    const std::string palPath = palettePathOf(imagePath);
    if (palPath.empty())
        return {PaletteStatus::NameTooLong, "", ""};
    if (bitmap.palette != nullptr && !bitmapPaletteIsFallback(&bitmap))
        return {PaletteStatus::Used, palPath, ""};
    if (!pathExists(palPath))
        return {PaletteStatus::NoFile, palPath, ""};
    struct stat status;
    if (stat(palPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return {PaletteStatus::Unusable, palPath, "not a regular file"};
    if (bitmap.palette == nullptr)
        return {PaletteStatus::Unusable, palPath, "not a PAL file, or damaged"};
    const int fd = open(palPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return {PaletteStatus::Unusable, palPath, "cannot be opened"};
    }
    return {PaletteStatus::Unusable, palPath, "cannot open: " + systemError(errno)};
}

// What is wrong with the palette when it is not the PAL file's.
std::string paletteProblem(const PaletteStatus &status)
{
    switch (status.kind) {
    case PaletteStatus::NoFile:
        return "no palette file " + status.palPath;
    case PaletteStatus::Unusable:
        return "palette " + status.palPath + " is not usable: " + status.why;
    default:
        return "no palette file: its name would be too long";
    }
}

std::string describePalette(const PaletteStatus &status)
{
    if (status.kind == PaletteStatus::Used)
        return "palette " + status.palPath;
    return paletteProblem(status) + " (grey ramp)";
}
