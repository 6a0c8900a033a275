// The three conversions of cutconv, each through the filter's entry points.
#include "hosts/cutconv/cutconv.h"
#include "hosts/cutconv/cutfile.h"
#include "hosts/cutconv/outputs.h"
#include "hosts/cutconv/png_source.h"
#include "hosts/cutconv/png_writer.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// mkstemp makes files only the user can read; outputs get the usual mode.
// The process's umask, read once before any thread starts: reading it means
// setting it, which must not happen while other threads create files.
const mode_t processUmask = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}();

void giveUsualMode(const std::string &path)
{
    chmod(path.c_str(), 0666 & ~processUmask);
}

// The PNG being written from the rows of a load.
struct PngSink {
    PngWriter writer;
    PngSettings settings;
    FILE *file = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowsWritten = 0;
    Progress *progress = nullptr;
    const CutkitPalette *palette = nullptr;
};

// The PNG's header and palette: the colours the kit gives before the first
// row (the grey ramp when there is no PAL file).
bool beginPng(PngSink *sink)
{
    return sink->writer.begin(sink->file, sink->width, sink->height, sink->palette->colours,
                              sink->settings);
}

// Rows go straight from the filter into the PNG writer.
int writePngRow(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    PngSink *sink = static_cast<PngSink *>(context);
    if (rowIndex >= sink->height || width != sink->width)
        return 0;
    if (rowIndex == 0 && !beginPng(sink))
        return 0;
    if (!sink->writer.row(row))
        return 0;
    sink->rowsWritten = rowIndex + 1;
    sink->progress->row(sink->rowsWritten);
    return 1;
}

// What --partial keeps of a damaged file: the rows that decoded, then rows
// of index 0 (which the kit gives), and a text chunk that says so.
bool finishPartialPng(PngSink *sink, const CutkitDamage &damage)
{
    std::string text = "cutconv --partial: " + damageText(damage) + "; rows 0 to " +
                       std::to_string(damage.row) + " (not included) recovered, the rest index 0";
    if (damage.row == 0)
        text = "cutconv --partial: " + damageText(damage) + "; no row recovered, all index 0";
    return sink->writer.finish(text);
}

bool finishPng(PngSink *sink)
{
    return sink->writer.finish("");
}

// The PNG being read into the rows of a save.
struct PngFeed {
    PngSource *source;
    Progress *progress;
    uint32_t nextRow = 0;
};

int feedRow(void *context, uint32_t rowIndex, uint8_t *row, uint32_t)
{
    PngFeed *feed = static_cast<PngFeed *>(context);
    if (rowIndex != feed->nextRow || !feed->source->nextRow(row))
        return 0;
    feed->progress->row(++feed->nextRow);
    return 1;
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

// The temporary CUT file, the name under which the filter writes it, and
// the temporary PAL file that the filter will write beside it (free before
// the save, so nothing of the user's is overwritten). Both temporaries are
// hidden ".cutconv-XXXXXX" names made with O_EXCL, so they can never be
// another output's target nor an existing file. In folders so deep that the
// hidden PAL name would break the PAL path rule's lengths, the filter is
// given the folder through its descriptor, "/proc/self/fd/N/", a short
// prefix that names the same folder.
struct CutPair {
    PendingOutput cut, pal;
    std::string filterName;
    int folder = -1;

    CutPair() = default;
    CutPair(const CutPair &) = delete;
    CutPair &operator=(const CutPair &) = delete;
    ~CutPair()
    {
        if (folder >= 0)
            close(folder);
    }
};

bool reserveCutPair(const std::string &output, const std::string &palOutput, CutPair *pair,
                    std::string *reason)
{
    const std::string folder = std::filesystem::path(output).parent_path().string();
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!pair->cut.reserveBeside(output, ".cut")) {
            *reason = "cannot create a temporary file: " + systemError(errno);
            return false;
        }
        pair->filterName = pair->cut.temporary();
        std::string palName = palettePathOf(pair->filterName);
        if (palName.empty()) {
            if (pair->folder < 0)
                pair->folder =
                    open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            const std::string shortPrefix = "/proc/self/fd/" + std::to_string(pair->folder) + "/";
            pair->filterName = shortPrefix + pair->cut.temporary().substr(prefix.size());
            struct stat status;
            if (pair->folder < 0 || stat(shortPrefix.c_str(), &status) != 0) {
                *reason = "cannot create a temporary PAL file: its name is too long for the PAL "
                          "path rule, and the folder cannot be named through /proc/self/fd: " +
                          systemError(errno);
                return false;
            }
            palName = palettePathOf(pair->filterName);
        }
        // The same name in the output's own folder.
        const std::string palTemporary = prefix + palName.substr(palName.rfind('/') + 1);
        if (pair->pal.reserveExactly(palTemporary, palOutput))
            return true;
        const int error = errno;
        pair->cut.release();
        if (error != EEXIST) {
            *reason = "cannot create a temporary PAL file: " + systemError(error);
            return false;
        }
    }
    *reason = "cannot find a free temporary name";
    return false;
}

} // namespace

int toPngCommand(const std::string &input, const std::string &output, const Options &options)
{
    const std::string inputPal = palettePathOf(input);
    if (sameFile(input, output) || output == input)
        return fail(output, "is the input file");
    if (!inputPal.empty() && (output == inputPal || sameFile(inputPal, output)))
        return fail(output, "is the PAL file of " + input);
    if (checkTargets({output}, options) != EXIT_OK)
        return EXIT_FILE_FAILED;
    CutkitDescription info = {};
    CutkitDamage held;
    std::string openError;
    const int32_t described = describe(input, &info, &held, &openError);
    if (described != RESULT_SUCCESS)
        return fail(input,
                    described == RESULT_OPEN_FAILED ? openError : describeLoadResult(described));
    if (held.result != RESULT_SUCCESS && !options.partial)
        return fail(input, damageText(held)); // records that end early: nothing to write
    PendingOutput png;
    if (!png.reserveBeside(output, ".png"))
        return fail(output, "cannot create a temporary file: " + systemError(errno));

    Progress progress(options, input, info.width, info.height);
    PngSink sink;
    sink.width = info.width;
    sink.height = info.height;
    sink.progress = &progress;
    sink.settings = options.png;
    sink.file = fopen(png.temporary().c_str(), "wb");
    if (sink.file == nullptr)
        return fail(output, "cannot create a temporary file: " + systemError(errno));

    CutkitPalette palette;
    sink.palette = &palette;
    CutkitDamage damage;
    const int32_t loaded = cutkitLoadRescued(input.c_str(), info.width, info.height, writePngRow,
                                             &sink, &palette, &damage, options.partial ? 1 : 0);
    const bool damaged = damage.result != RESULT_SUCCESS;
    const bool recovering = damaged && loaded == RESULT_SUCCESS;
    const bool finished = loaded != RESULT_SUCCESS ? false
                          : recovering             ? finishPartialPng(&sink, damage)
                                                   : finishPng(&sink);
    const bool flushed = fflush(sink.file) == 0;
    const int flushError = errno;
    const bool closed = fclose(sink.file) == 0 && flushed;
    const int closeError = flushed ? errno : flushError;
    if (loaded == CUTKIT_STOPPED || (loaded == RESULT_SUCCESS && !finished))
        return fail(output, "cannot write PNG: " + sink.writer.error());
    if (loaded != RESULT_SUCCESS)
        return fail(input, damaged ? damageText(damage) : describeLoadResult(loaded));
    if (!closed)
        return fail(output, "cannot write: " + systemError(closeError));
    if (!paletteFromFile(palette))
        warn(options, input, describePalette(palette));
    // Threads that could not start are said once a run, not once a file.
    static std::atomic<bool> threadsNoted{false};
    if (!sink.writer.note().empty() && !threadsNoted.exchange(true))
        warn(options, output, sink.writer.note());
    giveUsualMode(png.temporary());
    std::string failedPath, reason;
    // A rescued picture is placed at once, even in a batch: its conversion is
    // reported failed, and what it says of its PNG must hold when it says so.
    if (!placeOutputs({&png}, options.force, &failedPath, &reason, recovering))
        return fail(failedPath, reason);
    if (recovering)
        return fail(input,
                    damageText(damage) + "; " + output + " holds the rows before it (--partial)");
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

    CutPair pair;
    std::string reason;
    if (!reserveCutPair(output, palOutput, &pair, &reason))
        return fail(output, reason);
    PendingOutput &cut = pair.cut, &pal = pair.pal;

    Progress progress(options, input, source.width(), source.height());
    PngFeed feed{&source, &progress};
    uint8_t colours[256][3];
    for (int i = 0; i < 256; ++i) {
        colours[i][0] = source.palette()[i].red;
        colours[i][1] = source.palette()[i].green;
        colours[i][2] = source.palette()[i].blue;
    }
    const int32_t saved = cutkitSave(pair.filterName.c_str(), source.width(), source.height(),
                                     feedRow, &feed, colours);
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
