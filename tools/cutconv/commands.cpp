// The three conversions of cutconv, each through the filter's entry points.
#include "tools/cutconv/cutconv.h"
#include "tools/cutconv/outputs.h"
#include "tools/cutconv/png_source.h"

#include "boundary/codepage.h"
#include "boundary/core.h"
#include "host/bitmap.h"
#include "host/fields.h"
#include "pal/pal.h"

#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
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

std::string systemError(int error)
{
    return strerror(error);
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
// A file that cannot be opened gets its reason in *openError.
int32_t describe(const std::string &path, FileInfo *info, std::string *openError)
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

// Where the colours of a load came from. The filter attaches the PAL
// file's palette, or, when it cannot open the PAL file, the host core's
// fallback (which marks the bitmap), or nothing when the file it opened is
// not a palette file.
struct PaletteStatus {
    enum Kind { Used, NoFile, Unusable, NameTooLong } kind;
    std::string palPath;
    std::string why; // for Unusable
};

PaletteStatus paletteStatusOf(const std::string &imagePath, const Bitmap &bitmap)
{
    const std::string palPath = palettePathOf(imagePath);
    if (palPath.empty())
        return {PaletteStatus::NameTooLong, "", ""};
    if (bitmap.palette != nullptr && !bitmapPaletteIsFallback(&bitmap))
        return {PaletteStatus::Used, palPath, ""};
    if (!pathExists(palPath))
        return {PaletteStatus::NoFile, palPath, ""};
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

// The PNG being written from the rows of a load.
struct PngSink {
    FILE *file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string message;
    uint32_t width = 0;
    uint32_t height = 0;
    Progress *progress = nullptr;
};

void onPngError(png_structp png, png_const_charp message)
{
    static_cast<PngSink *>(png_get_error_ptr(png))->message = message;
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Rows go straight from the filter into libpng; the palette is in place
// before the first row arrives, and the host core gives its colours (the
// grey ramp when none is attached).
int32_t FLT_CALL writePngRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t,
                             int32_t rowIndex, int32_t, void *)
{
    PngSink *sink = static_cast<PngSink *>(hostContext);
    if (setjmp(png_jmpbuf(sink->png)))
        return HOST_FAILED;
    if (rowIndex == 0) {
        PaletteColor colors[256] = {};
        coreGetColors(bitmap, 0, 256, colors);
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

// Checks every output before any work: none may be or name a folder, and
// without -f none may exist. Returns EXIT_OK or the failure.
int checkTargets(const std::vector<std::string> &targets, const Options &options)
{
    for (const std::string &target : targets) {
        const std::string unusable = unusableTarget(target);
        if (!unusable.empty())
            return fail(target, unusable);
        if (!options.force && pathExists(target))
            return fail(target, alreadyExists());
    }
    return EXIT_OK;
}

// Letters for temporary names that must be short.
std::string randomLetters(size_t count)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937 generator{std::random_device{}()};
    std::string letters;
    for (size_t i = 0; i < count; ++i)
        letters += LETTERS[generator() % (sizeof LETTERS - 1)];
    return letters;
}

// The temporary CUT file and the PAL file that the filter will write beside
// it: the temporary's own PAL name must be free too, and must fit the PAL
// path rule wherever the final PAL name does. Hidden ".cutconv-" names are
// used where they fit; in folders so deep that they do not, the temporary's
// base name is no longer than the output's ("." and random letters, or one
// random letter for a one-letter name).
bool reserveCutPair(const std::string &output, const std::string &palOutput, PendingOutput *cut,
                    PendingOutput *pal, std::string *reason)
{
    const std::string folder = std::filesystem::path(palOutput).parent_path().string();
    const std::string prefix = folder.empty() ? "" : folder + "/";
    const size_t baseLength = palOutput.size() - prefix.size() - 4; // without ".PAL"
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!cut->reserveBeside(output, ".cut")) {
            *reason = "cannot create a temporary file: " + systemError(errno);
            return false;
        }
        std::string palTemporary = palettePathOf(cut->temporary());
        if (palTemporary.empty()) {
            cut->release();
            std::string base = baseLength >= 2 ? randomLetters(baseLength - 1) : randomLetters(1);
            if (baseLength >= 2)
                base.insert(base.begin(), '.');
            if (!cut->reserveExactly(prefix + base + ".cut", output)) {
                if (errno == EEXIST)
                    continue;
                *reason = "cannot create a temporary file: " + systemError(errno);
                return false;
            }
            palTemporary = palettePathOf(cut->temporary());
        }
        if (pal->reserveExactly(palTemporary, palOutput))
            return true;
        const int error = errno;
        cut->release();
        if (error != EEXIST) {
            *reason = "cannot create a temporary PAL file: " + systemError(error);
            return false;
        }
    }
    *reason = "cannot find a free temporary name";
    return false;
}

} // namespace

int infoCommand(const std::string &path, const Options &)
{
    FileInfo info = {};
    std::string openError;
    const int32_t result = describe(path, &info, &openError);
    if (result != RESULT_SUCCESS)
        return fail(path, result == RESULT_OPEN_FAILED ? openError : describeLoadResult(result));
    // A load stopped at its first row has already attached the palette.
    Bitmap bitmap = bitmapFor(info);
    LoadRequest request;
    hostLoadRequest(&request, path.c_str(), &bitmap, stopAtFirstRow, nullptr);
    fltLoad(&request);
    const PaletteStatus palette = paletteStatusOf(path, bitmap);
    if (bitmap.palette != nullptr)
        coreFree(bitmap.palette);
    printf("%s: %u x %u, %u bits per pixel, %s\n", path.c_str(), info.width, info.height,
           info.bitsPerPixel, describePalette(palette).c_str());
    return EXIT_OK;
}

int toPngCommand(const std::string &input, const std::string &output, const Options &options)
{
    const std::string inputPal = palettePathOf(input);
    if (sameFile(input, output) || output == input)
        return fail(output, "is the input file");
    if (!inputPal.empty() && (output == inputPal || sameFile(inputPal, output)))
        return fail(output, "is the PAL file of " + input);
    if (checkTargets({output}, options) != EXIT_OK)
        return EXIT_FILE_FAILED;
    FileInfo info = {};
    std::string openError;
    const int32_t described = describe(input, &info, &openError);
    if (described != RESULT_SUCCESS)
        return fail(input, described == RESULT_OPEN_FAILED ? openError
                                                           : describeLoadResult(described));
    PendingOutput png;
    if (!png.reserveBeside(output, ".png"))
        return fail(output, "cannot create a temporary file: " + systemError(errno));

    Progress progress(options, input, info.width, info.height);
    PngSink sink;
    sink.width = info.width;
    sink.height = info.height;
    sink.progress = &progress;
    sink.file = fopen(png.temporary().c_str(), "wb");
    if (sink.file == nullptr)
        return fail(output, "cannot create a temporary file: " + systemError(errno));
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
    const bool flushed = fflush(sink.file) == 0;
    const int flushError = errno;
    const bool closed = fclose(sink.file) == 0 && flushed;
    const int closeError = flushed ? errno : flushError;
    const PaletteStatus palette = paletteStatusOf(input, bitmap);
    if (bitmap.palette != nullptr)
        coreFree(bitmap.palette);
    if (loaded == HOST_FAILED || (loaded == RESULT_SUCCESS && !finished))
        return fail(output, "cannot write PNG: " + sink.message);
    if (loaded != RESULT_SUCCESS)
        return fail(input, describeLoadResult(loaded));
    if (!closed)
        return fail(output, "cannot write: " + systemError(closeError));
    if (palette.kind != PaletteStatus::Used)
        warn(options, input, "using the grey ramp: " + paletteProblem(palette));
    giveUsualMode(png.temporary());
    std::string failedPath, reason;
    if (!placeOutputs({&png}, options.force, &failedPath, &reason))
        return fail(failedPath, reason);
    return EXIT_OK;
}

int fromPngCommand(const std::string &input, const std::string &output, const Options &options)
{
    const std::string palOutput = palettePathOf(output);
    if (palOutput.empty())
        return fail(output, "the name of its PAL file would be too long");
    if (palOutput == output)
        return fail(output, "the CUT file would have the name of its own PAL file");
    if (sameFile(input, output) || sameFile(input, palOutput) || input == output ||
        input == palOutput)
        return fail(input, "would be overwritten by its own conversion");
    if (checkTargets({output, palOutput}, options) != EXIT_OK)
        return EXIT_FILE_FAILED;
    PngSource source;
    if (!source.open(input))
        return fail(input, source.error());

    PendingOutput cut, pal;
    std::string reason;
    if (!reserveCutPair(output, palOutput, &cut, &pal, &reason))
        return fail(output, reason);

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
    giveUsualMode(pal.temporary());
    std::string failedPath;
    if (!placeOutputs({&pal, &cut}, options.force, &failedPath, &reason))
        return fail(failedPath, reason);
    return EXIT_OK;
}
