// The three conversions of cutconv, each through the filter's entry points.
#include "tools/cutconv/cutconv.h"
#include "tools/cutconv/outputs.h"
#include "tools/cutconv/png_source.h"

#include "boundary/codepage.h"
#include "boundary/core.h"
#include "host/bitmap.h"
#include "pal/pal.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A rowCallback or row routine that failed on cutconv's side; the filter
// passes it back unchanged.
constexpr int32_t HOST_FAILED = -1000;

std::string systemError()
{
    return strerror(errno);
}

void greyRamp(PaletteColor *colors)
{
    for (int i = 0; i < 256; ++i)
        colors[i] = PaletteColor{uint8_t(i), uint8_t(i), uint8_t(i), 0};
}

// mkstemp makes files only the user can read; outputs get the usual mode.
void giveUsualMode(const std::string &path)
{
    const mode_t mask = umask(0);
    umask(mask);
    chmod(path.c_str(), 0666 & ~mask);
}

std::string palettePathOf(const std::string &imagePath)
{
    char path[PAL_PATH_SIZE];
    return palettePathFor(imagePath.c_str(), systemLeadBytes(), path) ? path : "";
}

// Describes a CUT file with fltInfo, on a handle cutconv opens and closes.
int32_t describe(const std::string &path, FileInfo *info)
{
    FileHandle file = coreOpen(path.c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (coreOpenFailed(file))
        return RESULT_OPEN_FAILED;
    InfoRequest request = {};
    request.file = file;
    request.info = info;
    const int32_t result = fltInfo(&request);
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

// What palette a load of this CUT file gets: a load stopped at its first
// row has already attached it.
std::string describePalette(const std::string &path, const FileInfo &info)
{
    const std::string palPath = palettePathOf(path);
    if (palPath.empty())
        return "no palette file (its name would be too long; grey ramp)";
    Bitmap bitmap = bitmapFor(info);
    LoadRequest request;
    hostLoadRequest(&request, path.c_str(), &bitmap, stopAtFirstRow, nullptr);
    fltLoad(&request);
    const bool attached = bitmap.palette != nullptr;
    if (attached)
        coreFree(bitmap.palette);
    if (!pathExists(palPath))
        return "no palette file " + palPath + " (grey ramp)";
    return attached ? "palette " + palPath : "palette " + palPath + " is not usable (grey ramp)";
}

// The PNG being written from the rows of a load.
struct PngSink {
    FILE *file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string message;
    uint32_t width = 0;
    uint32_t height = 0;
    bool paletteAttached = false;
    Progress *progress = nullptr;
};

void onPngError(png_structp png, png_const_charp message)
{
    static_cast<PngSink *>(png_get_error_ptr(png))->message = message;
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Rows go straight from the filter into libpng; the palette is in place
// before the first row arrives.
int32_t FLT_CALL writePngRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t,
                             int32_t rowIndex, int32_t, void *)
{
    PngSink *sink = static_cast<PngSink *>(hostContext);
    if (setjmp(png_jmpbuf(sink->png)))
        return HOST_FAILED;
    if (rowIndex == 0) {
        PaletteColor colors[256];
        if (bitmap->palette != nullptr)
            memcpy(colors, bitmap->palette, sizeof colors);
        else
            greyRamp(colors);
        sink->paletteAttached = bitmap->palette != nullptr;
        png_color entries[256];
        for (int i = 0; i < 256; ++i)
            entries[i] = png_color{colors[i].red, colors[i].green, colors[i].blue};
        png_set_IHDR(sink->png, sink->info, sink->width, sink->height, 8, PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(sink->png, sink->info, entries, 256);
        png_write_info(sink->png, sink->info);
    }
    png_write_row(sink->png, row);
    sink->progress->row(static_cast<uint32_t>(rowIndex) + 1);
    return RESULT_SUCCESS;
}

bool finishPng(PngSink *sink)
{
    if (setjmp(png_jmpbuf(sink->png)))
        return false;
    png_write_end(sink->png, nullptr);
    return true;
}

// The PNG being read into the rows of a save.
struct PngFeed {
    PngSource *source;
    Progress *progress;
    uint32_t nextRow = 0;
};

int32_t FLT_CALL feedRowStart(Bitmap *bitmap, void **rowState, int32_t, void **userData,
                              uint8_t **rowBuffer, int32_t, void *, void *, void **rowExtra)
{
    *rowBuffer = static_cast<uint8_t *>(malloc(bitmap->width));
    *rowState = *userData;
    *rowExtra = nullptr;
    return *rowBuffer != nullptr ? RESULT_SUCCESS : RESULT_NO_MEMORY;
}

int32_t FLT_CALL feedRowFetch(Bitmap *, void *rowState, uint8_t *rowBuffer, int32_t rowIndex,
                              int32_t, void *, void *, void *, void *)
{
    PngFeed *feed = static_cast<PngFeed *>(rowState);
    if (static_cast<uint32_t>(rowIndex) != feed->nextRow || !feed->source->nextRow(rowBuffer))
        return HOST_FAILED;
    feed->progress->row(++feed->nextRow);
    return RESULT_SUCCESS;
}

int32_t FLT_CALL feedRowFinish(Bitmap *, void **, void **, uint8_t **rowBuffer, void **)
{
    free(*rowBuffer);
    *rowBuffer = nullptr;
    return RESULT_SUCCESS;
}

std::string alreadyExists()
{
    return "already exists (use -f to replace it)";
}

} // namespace

int infoCommand(const std::string &path, const Options &)
{
    FileInfo info = {};
    const int32_t result = describe(path, &info);
    if (result != RESULT_SUCCESS)
        return fail(path, result == RESULT_OPEN_FAILED ? "cannot open: " + systemError()
                                                       : describeLoadResult(result));
    printf("%s: %u x %u, %u bits per pixel, %s\n", path.c_str(), info.width, info.height,
           info.bitsPerPixel, describePalette(path, info).c_str());
    return EXIT_OK;
}

int toPngCommand(const std::string &input, const std::string &output, const Options &options)
{
    if (!options.force && pathExists(output))
        return fail(output, alreadyExists());
    if (sameFile(input, output))
        return fail(output, "is the input file");
    FileInfo info = {};
    const int32_t described = describe(input, &info);
    if (described != RESULT_SUCCESS)
        return fail(input, described == RESULT_OPEN_FAILED ? "cannot open: " + systemError()
                                                           : describeLoadResult(described));
    PendingOutput png;
    if (!png.reserveBeside(output, ".png"))
        return fail(output, "cannot create: " + systemError());

    Progress progress(options, input, info.width, info.height);
    PngSink sink;
    sink.width = info.width;
    sink.height = info.height;
    sink.progress = &progress;
    sink.file = fopen(png.temporary().c_str(), "wb");
    if (sink.file == nullptr)
        return fail(output, "cannot create: " + systemError());
    sink.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onPngError, onPngWarning);
    sink.info = sink.png != nullptr ? png_create_info_struct(sink.png) : nullptr;
    if (sink.info == nullptr) {
        fclose(sink.file);
        return fail(output, describeLoadResult(RESULT_NO_MEMORY));
    }
    png_init_io(sink.png, sink.file);

    Bitmap bitmap = bitmapFor(info);
    LoadRequest request;
    hostLoadRequest(&request, input.c_str(), &bitmap, writePngRow, &sink);
    const int32_t loaded = fltLoad(&request);
    const bool finished = loaded == RESULT_SUCCESS && finishPng(&sink);
    png_destroy_write_struct(&sink.png, &sink.info);
    const bool closed = fclose(sink.file) == 0;
    if (bitmap.palette != nullptr)
        coreFree(bitmap.palette);
    if (loaded == HOST_FAILED || (loaded == RESULT_SUCCESS && !finished))
        return fail(output, "cannot write PNG: " + sink.message);
    if (loaded != RESULT_SUCCESS)
        return fail(input, describeLoadResult(loaded));
    if (!closed)
        return fail(output, "cannot write: " + systemError());
    if (!sink.paletteAttached)
        warn(options, input, "its PAL file is not a usable palette file; using the grey ramp");
    giveUsualMode(png.temporary());
    if (!png.commit(options.force))
        return fail(output, errno == EEXIST ? alreadyExists() : "cannot create: " + systemError());
    return EXIT_OK;
}

int fromPngCommand(const std::string &input, const std::string &output, const Options &options)
{
    const std::string palOutput = palettePathOf(output);
    if (palOutput.empty())
        return fail(output, "the name of its PAL file would be too long");
    if (palOutput == output)
        return fail(output, "the CUT file would have the name of its own PAL file");
    if (sameFile(input, output) || sameFile(input, palOutput))
        return fail(input, "would be overwritten by its own conversion");
    if (!options.force) {
        if (pathExists(output))
            return fail(output, alreadyExists());
        if (pathExists(palOutput))
            return fail(palOutput, alreadyExists());
    }
    PngSource source;
    if (!source.open(input))
        return fail(input, source.error());

    // The temporary CUT name's own PAL name must be free as well.
    PendingOutput cut, pal;
    for (int attempt = 0;; ++attempt) {
        if (!cut.reserveBeside(output, ".cut"))
            return fail(output, "cannot create: " + systemError());
        const std::string palTemporary = palettePathOf(cut.temporary());
        if (!palTemporary.empty() && pal.reserveExactly(palTemporary, palOutput))
            break;
        unlink(cut.temporary().c_str());
        if (attempt == 10)
            return fail(output, "cannot create a temporary PAL file: " + systemError());
    }

    Progress progress(options, input, source.width(), source.height());
    PngFeed feed{&source, &progress};
    Bitmap bitmap = {};
    bitmap.width = source.width();
    bitmap.height = static_cast<int32_t>(source.height());
    bitmap.bitsPerPixel = 8;
    bitmap.layout = LAYOUT_ROW0_FIRST;
    bitmap.palette = source.palette();
    SaveRequest request;
    memset(&request, 0, sizeof request);
    const std::string cutTemporary = cut.temporary();
    request.fileName = cutTemporary.c_str();
    request.bitmap = &bitmap;
    request.userData = &feed;
    request.rowStart = feedRowStart;
    request.rowFetch = feedRowFetch;
    request.rowFinish = feedRowFinish;
    const int32_t saved = fltSave(&request);
    if (saved != RESULT_SUCCESS) {
        if (!source.error().empty())
            return fail(input, source.error());
        return fail(output, describeSaveResult(saved));
    }
    giveUsualMode(cut.temporary());
    if (!pal.commit(options.force))
        return fail(palOutput, errno == EEXIST ? alreadyExists() : "cannot create: " + systemError());
    if (!cut.commit(options.force)) {
        const std::string reason = errno == EEXIST ? alreadyExists() : "cannot create: " + systemError();
        pal.withdraw();
        return fail(output, reason);
    }
    return EXIT_OK;
}
