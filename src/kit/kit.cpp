// The host kit (<cutfilter/host.h>): the host side of the filter, once. It
// reaches the format only through fltInfo, fltLoad and fltSave, and the host
// through core.h. Of the stand-in core it knows the mark that core's
// fallback leaves on a bitmap (src/core/fields.h), which it reads only to
// tell the grey ramp from a PAL file's colours, and it shares the core's
// lookup of names ignoring case (src/core/names.h).
#include <cutfilter/host.h>

#include "src/core/fields.h"
#include "src/core/grey_ramp.h"
#include "src/core/names.h"
#include "src/filter/core_calls.h"
#include "src/filter/le16.h"
#include "src/filter/pal/pal.h"
#include "src/filter/platform/codepage.h"

#include <errno.h>
#include <stdio.h>
#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#endif
#if !defined(_WIN32) && !defined(__wasi__)
#include <unistd.h>
#endif
#include <string.h>
#include <string>
#include <system_error>
#include <vector>

namespace {

static_assert(CUTKIT_PATH_SIZE == PAL_PATH_SIZE, "the kit's PAL path size is the rule's");

size_t writeText(const std::string &words, char *text, size_t size)
{
    if (size > 0)
        snprintf(text, size, "%s", words.c_str());
    return words.size();
}

// Every result code, as a load and as a save report it.
struct ResultWords {
    int32_t code;
    const char *load;
    const char *save;
};

constexpr ResultWords RESULT_WORDS[] = {
    {RESULT_NO_MEMORY, "out of memory", "out of memory"},
    {RESULT_BAD_LINE, "damaged line record", "damaged line record"},
    {RESULT_BAD_FORMAT, "not a CUT file, or damaged",
     "the image cannot be stored as CUT (a row could not be read or is too long for a line "
     "record)"},
    {RESULT_OPEN_FAILED, "cannot open or create", "cannot open or create, or write in full"},
    {RESULT_BAD_DEPTH, "only 8-bit palette images can be saved",
     "only 8-bit palette images can be saved"},
    {CUTKIT_STOPPED, "stopped by the host", "stopped: a row could not be given"},
};

// What every text about a picture without its PAL file's colours ends with.
constexpr const char *GREY_RAMP_WORDS = " (grey ramp)";

std::string openWords(int openError)
{
    if (openError == 0)
        return "cannot open";
    return "cannot open: " + std::generic_category().message(openError);
}

std::string problemWords(const CutkitPalette &palette)
{
    if (palette.problem == CUTKIT_PROBLEM_NOT_REGULAR)
        return "not a regular file";
    if (palette.problem == CUTKIT_PROBLEM_NOT_PALETTE)
        return "not a PAL file, or damaged";
    if (palette.problem == CUTKIT_PROBLEM_DANGLING)
        return "a symbolic link to nothing";
    return openWords(palette.openError);
}

// The name under which the filter is given a file. The PAL path rule has a
// limit of its own (260 bytes, as on Windows), and a path beyond it would
// leave the PAL file beside the picture unfound. Where a folder can be named
// through a descriptor of it (Linux's /proc/self/fd/N), such a path is given
// as /proc/self/fd/N/NAME, short enough for the rule, which names the same
// file; the descriptor is held as long as the name.
class FilterName {
  public:
    explicit FilterName(const char *path) : name_(path)
    {
#if defined(__linux__)
        char composed[PAL_PATH_SIZE];
        if (palettePathFor(path, systemLeadBytes(), composed))
            return;
        const char *slash = strrchr(path, '/');
        const std::string folder = slash == nullptr ? "." : std::string(path, slash + 1 - path);
        folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0)
            return;
        const std::string shortName = "/proc/self/fd/" + std::to_string(folder_) + "/" +
                                      (slash == nullptr ? path : slash + 1);
        if (!palettePathFor(shortName.c_str(), systemLeadBytes(), composed))
            return;
        outside_ = slash == nullptr ? "" : folder;
        inside_ =
            shortName.substr(0, shortName.size() - strlen(slash == nullptr ? path : slash + 1));
        name_ = shortName;
#endif
    }
    ~FilterName()
    {
#if defined(__linux__)
        if (folder_ >= 0)
            close(folder_);
#endif
    }
    FilterName(const FilterName &) = delete;
    FilterName &operator=(const FilterName &) = delete;

    const char *get() const
    {
        return name_.c_str();
    }
    // A path under the short name, as the caller's folder names it.
    std::string outside(const std::string &inside) const
    {
        if (inside_.empty() || inside.compare(0, inside_.size(), inside_) != 0)
            return inside;
        return outside_ + inside.substr(inside_.size());
    }

  private:
    std::string name_;
    std::string inside_, outside_; // the short folder prefix, and the caller's
#if defined(__linux__)
    int folder_ = -1;
#endif
};

// The state of one load, for the row callback.
struct Load {
    uint32_t width;
    uint32_t height;
    CutkitRowFunction rows;
    void *context;
    CutkitPalette *palette;
    bool coloursTaken = false;
};

void takeColours(Bitmap *bitmap, CutkitPalette *palette)
{
    PaletteColor colours[256];
    for (uint32_t i = 0; i < 256; ++i)
        colours[i] = greyRampColor(i);
    if (bitmap->palette != nullptr)
        coreGetColors(bitmap, 0, 256, colours);
    for (int i = 0; i < 256; ++i) {
        palette->colours[i][0] = colours[i].red;
        palette->colours[i][1] = colours[i].green;
        palette->colours[i][2] = colours[i].blue;
    }
}

int32_t FLT_CALL deliverRow(void *hostContext, Bitmap *bitmap, const uint8_t *row, uint32_t,
                            int32_t rowIndex, int32_t, void *)
{
    Load *load = static_cast<Load *>(hostContext);
    if (!load->coloursTaken) {
        takeColours(bitmap, load->palette);
        load->coloursTaken = true;
    }
    // Only rows of the picture the caller expects, whatever the filter hands.
    const bool sized = load->width != 0;
    if (rowIndex < 0 || (sized && static_cast<uint32_t>(rowIndex) >= load->height))
        return CUTKIT_STOPPED;
    const int goOn =
        sized ? load->rows(load->context, static_cast<uint32_t>(rowIndex), row, load->width)
              : load->rows(load->context, static_cast<uint32_t>(rowIndex), nullptr, 0);
    return goOn ? RESULT_SUCCESS : CUTKIT_STOPPED;
}

// Where the colours of the finished load came from. The filter gives the
// bitmap a palette from the PAL file, leaves it without one when the file
// opened but is no palette file, or asks the core's fallback when the file
// could not be opened; why it could not is asked of the core once more.
void findSource(const FilterName &image, const Bitmap &bitmap, CutkitPalette *palette)
{
    char composed[PAL_PATH_SIZE];
    if (!palettePathFor(image.get(), systemLeadBytes(), composed)) {
        palette->source = CUTKIT_PALETTE_NAME_TOO_LONG;
        return;
    }
    std::string found;
    if (!findIgnoringCase(composed, &found, &palette->caseMatches))
        found = composed;
    // As the caller names it; the name alone when that is too long to keep.
    std::string shown = image.outside(found);
    if (shown.size() >= sizeof palette->path)
        shown = shown.substr(shown.rfind('/') + 1);
    snprintf(palette->path, sizeof palette->path, "%s", shown.c_str());
    if (bitmap.palette != nullptr && !bitmapPaletteIsFallback(&bitmap)) {
        palette->source = CUTKIT_PALETTE_FILE;
        return;
    }
    palette->source = CUTKIT_PALETTE_UNUSABLE;
    if (bitmap.palette == nullptr) {
        palette->problem = CUTKIT_PROBLEM_NOT_PALETTE;
        return;
    }
    // Asked again of the entry the load took: the name composed, or the one
    // that matched it ignoring case.
    errno = 0;
    FileHandle file = coreOpen(found.c_str(), CORE_OPEN_READ, CORE_PERMISSION_READ);
    const int error = errno;
    if (!coreOpenFailed(file)) {
        coreClose(file); // there now, but not when the load looked
        palette->problem = CUTKIT_PROBLEM_CANNOT_OPEN;
    } else if ((error == ENOENT || error == ENOTDIR) && !entryExists(found.c_str())) {
        palette->source = CUTKIT_PALETTE_NO_FILE;
    } else if (error == ENOENT) {
        palette->problem = CUTKIT_PROBLEM_DANGLING; // the entry is there: a link to nothing
    } else if (error == EINVAL) {
        palette->problem = CUTKIT_PROBLEM_NOT_REGULAR;
    } else {
        palette->problem = CUTKIT_PROBLEM_CANNOT_OPEN;
        palette->openError = error;
    }
}

// The row routines of a save, over the caller's row source.
struct Save {
    CutkitRowSource rows;
    void *context;
    uint32_t width;
    bool stopped = false;
};

int32_t FLT_CALL startRows(Bitmap *bitmap, void **rowState, int32_t, void **userData,
                           uint8_t **rowBuffer, int32_t, void *, void *, void **rowExtra)
{
    *rowBuffer = static_cast<uint8_t *>(coreAlloc(bitmap->width));
    *rowState = *userData;
    *rowExtra = nullptr;
    return *rowBuffer != nullptr ? RESULT_SUCCESS : RESULT_NO_MEMORY;
}

int32_t FLT_CALL fetchRow(Bitmap *, void *rowState, uint8_t *rowBuffer, int32_t rowIndex, int32_t,
                          void *, void *, void *, void *)
{
    Save *save = static_cast<Save *>(rowState);
    if (rowIndex < 0 ||
        !save->rows(save->context, static_cast<uint32_t>(rowIndex), rowBuffer, save->width)) {
        save->stopped = true;
        return CUTKIT_STOPPED;
    }
    return RESULT_SUCCESS;
}

int32_t FLT_CALL finishRows(Bitmap *, void **, void **, uint8_t **rowBuffer, void **)
{
    coreFree(*rowBuffer);
    *rowBuffer = nullptr;
    return RESULT_SUCCESS;
}

// Opens path to read; a failure leaves the system's error number in
// *openError, when it is not null (0 when the host core gave none).
FileHandle openToRead(const char *path, int *openError)
{
    errno = 0;
    FileHandle file = coreOpen(path, CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (coreOpenFailed(file) && openError != nullptr)
        *openError = errno;
    return file;
}

// The header a rescue needs: width and height not 0, the reserved word 0,
// as the filter checks it. The file is left at its first line record.
bool readGoodHeader(FileHandle file, uint32_t *width, uint32_t *height)
{
    uint8_t header[6];
    if (coreSeek(file, 0, CORE_SEEK_START) != 0 || !coreReadAll(file, header, sizeof header))
        return false;
    *width = readLe16(header);
    *height = readLe16(header + 2);
    return *width != 0 && *height != 0 && readLe16(header + 4) == 0;
}

// The bytes of the file from where it is to its end (the core has no size
// query); the file is left at its end.
int64_t bytesToEnd(FileHandle file)
{
    uint8_t buffer[4096];
    int64_t size = 0;
    for (uint32_t got; (got = coreRead(file, buffer, sizeof buffer)) > 0;)
        size += got;
    return size;
}

// The line records wholly in a file of fileSize bytes, from the first one
// (where the file is): those before the first record that is empty or runs
// past the end. *cutShort says which of the two ended them; *heldEnd, when
// not null, gets the offset where the held records end (where the first
// record not held begins).
uint32_t countHeldRecords(FileHandle file, uint32_t height, int64_t fileSize, bool *cutShort,
                          int64_t *heldEnd = nullptr)
{
    int64_t end = 6;
    *cutShort = false;
    uint32_t row = 0;
    for (; row < height; ++row) {
        uint8_t count[2];
        if (!coreReadAll(file, count, sizeof count)) {
            *cutShort = true;
            break;
        }
        const uint16_t bytes = readLe16(count);
        const int64_t next = end + 2 + int64_t{bytes};
        if (bytes == 0 || next > fileSize || coreSeek(file, bytes, CORE_SEEK_CURRENT) != next) {
            *cutShort = bytes != 0;
            break;
        }
        end = next;
    }
    if (heldEnd != nullptr)
        *heldEnd = end;
    return row;
}

// A colour's index among those found, adding it when new: -1 for a 257th.
// The lookup is open addressing over 512 slots, keyed by the colour with a
// mark that the slot is taken.
int indexOfColour(CutkitIndexing *indexing, uint32_t rgb)
{
    constexpr uint32_t TAKEN = 1u << 24;
    uint32_t slot = (rgb * 2654435761u) >> 23; // 9 bits
    for (;; slot = (slot + 1) & 511) {
        const uint32_t key = indexing->reservedKeys[slot];
        if (key == (rgb | TAKEN))
            return indexing->reservedIndices[slot];
        if (key != 0)
            continue;
        if (indexing->count == 256)
            return -1;
        const uint32_t index = indexing->count++;
        indexing->reservedKeys[slot] = rgb | TAKEN;
        indexing->reservedIndices[slot] = static_cast<uint8_t>(index);
        indexing->colours[index][0] = static_cast<uint8_t>(rgb >> 16);
        indexing->colours[index][1] = static_cast<uint8_t>(rgb >> 8);
        indexing->colours[index][2] = static_cast<uint8_t>(rgb);
        return static_cast<int>(index);
    }
}

int refuse(CutkitIndexing *indexing, int32_t refusal)
{
    indexing->refusal = refusal;
    return 0;
}

// The rows of a rescuing load, counted as they pass to the caller.
struct Rescue {
    CutkitRowFunction rows;
    void *context;
    uint32_t given = 0;
};

int passRow(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    Rescue *rescue = static_cast<Rescue *>(context);
    if (!rescue->rows(rescue->context, rowIndex, row, width))
        return 0;
    rescue->given = rowIndex + 1;
    return 1;
}

// The caller's memory of a load into it.
struct Target {
    uint8_t *indices;
    size_t rowBytes;
};

int storeRow(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    const Target *target = static_cast<const Target *>(context);
    memcpy(target->indices + rowIndex * target->rowBytes, row, width);
    return 1;
}

// A picture made smaller as its rows come: each output pixel is the mean of
// up to SCALE_SAMPLES x SCALE_SAMPLES input pixels spread evenly over its
// block; input rows that no output row samples are passed over.
constexpr uint32_t SCALE_SAMPLES = 4;

struct Scaling {
    const CutkitPalette *palette;
    uint8_t *rgb;
    size_t rowBytes;
    uint32_t outputWidth;
    uint32_t samplesX, samplesY;
    std::vector<uint32_t> columns;   // samplesX input columns a output column
    std::vector<int32_t> outputRows; // the output row an input row samples, or -1
    std::vector<uint32_t> sums;      // red, green, blue of the output row being made
    uint32_t taken = 0;              // its sample rows so far
};

uint32_t samplesAlong(uint32_t input, uint32_t output)
{
    const uint32_t each = input / output;
    return each < 1 ? 1 : each > SCALE_SAMPLES ? SCALE_SAMPLES : each;
}

// The input position of sample s of output position at, at the centre of
// its share of the block.
uint32_t samplePosition(uint32_t at, uint32_t s, uint32_t samples, uint32_t input, uint32_t output)
{
    const uint64_t twice = (uint64_t(at) * samples + s) * 2 + 1;
    return static_cast<uint32_t>(twice * input / (uint64_t(output) * samples * 2));
}

int scaleRow(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t)
{
    Scaling *scaling = static_cast<Scaling *>(context);
    const int32_t target = scaling->outputRows[rowIndex];
    if (target < 0)
        return 1;
    uint32_t *sums = scaling->sums.data();
    const uint32_t *columns = scaling->columns.data();
    for (uint32_t x = 0; x < scaling->outputWidth; ++x)
        for (uint32_t s = 0; s < scaling->samplesX; ++s) {
            const uint8_t *colour = scaling->palette->colours[row[*columns++]];
            sums[3 * x] += colour[0];
            sums[3 * x + 1] += colour[1];
            sums[3 * x + 2] += colour[2];
        }
    if (++scaling->taken < scaling->samplesY)
        return 1;
    uint8_t *out = scaling->rgb + size_t(target) * scaling->rowBytes;
    const uint32_t count = scaling->samplesX * scaling->samplesY;
    for (uint32_t i = 0; i < 3 * scaling->outputWidth; ++i) {
        out[i] = static_cast<uint8_t>((sums[i] + count / 2) / count);
        sums[i] = 0;
    }
    scaling->taken = 0;
    return 1;
}

} // namespace

extern "C" {

int32_t cutkitDescribeFile(FileHandle file, CutkitDescription *description)
{
    memset(description, 0, sizeof *description);
    FileInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest request;
    memset(&request, 0, sizeof request);
    request.file = file;
    request.info = &info;
    const int32_t result = fltInfo(&request);
    if (result != RESULT_SUCCESS)
        return result;
    description->width = info.width;
    description->height = info.height;
    const int64_t end = coreSeek(file, 0, CORE_SEEK_CURRENT);
    description->recordsEnd = end;
    // The core has no size query: the file's size is where its bytes end.
    // When the records end within the file (its byte before their end can
    // be read), only the bytes after them are counted; else every byte,
    // from the start.
    int64_t size;
    uint8_t last;
    if (end > 0 && end <= INT32_MAX &&
        coreSeek(file, static_cast<int32_t>(end - 1), CORE_SEEK_START) == end - 1 &&
        coreRead(file, &last, 1) == 1) {
        size = end + bytesToEnd(file);
    } else {
        if (coreSeek(file, 0, CORE_SEEK_START) != 0)
            return RESULT_BAD_FORMAT;
        size = bytesToEnd(file);
    }
    description->fileSize = size;
    description->recordsEndWithinFile =
        description->recordsEnd > 0 && description->recordsEnd <= size ? 1 : 0;
    description->trailingBytes =
        description->recordsEndWithinFile ? size - description->recordsEnd : 0;
    return RESULT_SUCCESS;
}

int32_t cutkitDescribe(const char *path, CutkitDescription *description, int *openError)
{
    memset(description, 0, sizeof *description);
    FileHandle file = openToRead(path, openError);
    if (coreOpenFailed(file))
        return RESULT_OPEN_FAILED;
    const int32_t result = cutkitDescribeFile(file, description);
    coreClose(file);
    return result;
}

int32_t cutkitDescribeHeld(const char *path, CutkitDescription *description, CutkitDamage *held,
                           int *openError)
{
    memset(description, 0, sizeof *description);
    *held = CutkitDamage{RESULT_BAD_FORMAT, 0, 0, 0};
    FileHandle file = openToRead(path, openError);
    if (coreOpenFailed(file))
        return RESULT_OPEN_FAILED;
    int32_t result = cutkitDescribeFile(file, description);
    uint32_t width, height;
    if (result == RESULT_SUCCESS && description->recordsEndWithinFile) {
        *held = CutkitDamage{RESULT_SUCCESS, description->height, description->height, 0};
    } else if (readGoodHeader(file, &width, &height)) {
        // Records that end early, counted from the first.
        const int64_t size = 6 + bytesToEnd(file);
        bool cutShort = false;
        if (coreSeek(file, 6, CORE_SEEK_START) == 6) {
            int64_t heldEnd = 6;
            const uint32_t rows = countHeldRecords(file, height, size, &cutShort, &heldEnd);
            // The code a load gives at that record.
            *held = CutkitDamage{RESULT_BAD_LINE, rows, height, cutShort ? 1 : 0};
            description->width = width;
            description->height = height;
            description->recordsEnd = heldEnd;
            description->fileSize = size;
            description->recordsEndWithinFile = 0;
            description->trailingBytes = 0;
            result = RESULT_SUCCESS;
        }
    }
    coreClose(file);
    return result;
}

int32_t cutkitLoadRescued(const char *path, uint32_t width, uint32_t height, CutkitRowFunction rows,
                          void *context, CutkitPalette *palette, CutkitDamage *damage, int rescue)
{
    *damage = CutkitDamage{RESULT_SUCCESS, height, height, 0};
    Rescue passing{rows, context};
    const int32_t result = cutkitLoad(path, width, height, passRow, &passing, palette);
    if (result == RESULT_SUCCESS || result == CUTKIT_STOPPED || result == RESULT_NO_MEMORY ||
        result == RESULT_OPEN_FAILED || width == 0)
        return result;
    // A file whose header gives the size expected ended at a bad or missing
    // record: cut short when it is the first that runs past the end.
    FileHandle file = coreOpen(path, CORE_OPEN_READ, CORE_PERMISSION_READ);
    if (coreOpenFailed(file))
        return result;
    uint32_t fileWidth, fileHeight;
    bool cutShort = false;
    const bool sameSize =
        readGoodHeader(file, &fileWidth, &fileHeight) && fileWidth == width && fileHeight == height;
    if (sameSize) {
        const int64_t size = 6 + bytesToEnd(file);
        bool endsEarly = false;
        const bool walked = coreSeek(file, 6, CORE_SEEK_START) == 6;
        cutShort = walked && countHeldRecords(file, height, size, &endsEarly) == passing.given &&
                   endsEarly;
    }
    coreClose(file);
    if (!sameSize)
        return result;
    *damage = CutkitDamage{result, passing.given, height, cutShort ? 1 : 0};
    if (!rescue)
        return result;
    const std::string zeros(width, '\0');
    for (uint32_t row = passing.given; row < height; ++row)
        if (!rows(context, row, reinterpret_cast<const uint8_t *>(zeros.data()), width))
            return CUTKIT_STOPPED;
    return RESULT_SUCCESS;
}

int32_t cutkitLoadInto(const char *path, uint32_t width, uint32_t height, uint8_t *indices,
                       size_t rowBytes, CutkitPalette *palette, CutkitDamage *damage, int rescue)
{
    if (rowBytes < width || (indices == nullptr && width != 0)) {
        memset(palette, 0, sizeof *palette);
        palette->source = CUTKIT_PALETTE_NOT_READ;
        *damage = CutkitDamage{RESULT_SUCCESS, height, height, 0};
        return RESULT_BAD_FORMAT;
    }
    Target target{indices, rowBytes};
    return cutkitLoadRescued(path, width, height, storeRow, &target, palette, damage, rescue);
}

namespace {

int storeRowAt(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    memcpy(static_cast<uint8_t *const *>(context)[rowIndex], row, width);
    return 1;
}

struct Source {
    const uint8_t *indices;
    size_t rowBytes;
};

int giveRowFrom(void *context, uint32_t rowIndex, uint8_t *row, uint32_t width)
{
    const Source *source = static_cast<const Source *>(context);
    memcpy(row, source->indices + rowIndex * source->rowBytes, width);
    return 1;
}

} // namespace

namespace {

int stopAtFirstRow(void *, uint32_t, const uint8_t *, uint32_t)
{
    return 0;
}

} // namespace

int32_t cutkitLoadPalette(const char *path, uint32_t width, uint32_t height, CutkitPalette *palette)
{
    const int32_t result = cutkitLoad(path, width, height, stopAtFirstRow, nullptr, palette);
    return result == CUTKIT_STOPPED ? RESULT_SUCCESS : result;
}

int32_t cutkitLoadIntoRows(const char *path, uint32_t width, uint32_t height, uint8_t *const *rows,
                           CutkitPalette *palette, CutkitDamage *damage, int rescue)
{
    if (rows == nullptr && width != 0) {
        memset(palette, 0, sizeof *palette);
        palette->source = CUTKIT_PALETTE_NOT_READ;
        *damage = CutkitDamage{RESULT_SUCCESS, height, height, 0};
        return RESULT_BAD_FORMAT;
    }
    return cutkitLoadRescued(path, width, height, storeRowAt, const_cast<uint8_t **>(rows), palette,
                             damage, rescue);
}

int32_t cutkitSaveFrom(const char *path, uint32_t width, uint32_t height, const uint8_t *indices,
                       size_t rowBytes, const uint8_t colours[256][3], int replacing)
{
    if (indices == nullptr || rowBytes < width)
        return RESULT_BAD_FORMAT;
    Source source{indices, rowBytes};
    return (replacing ? cutkitSaveReplacing : cutkitSave)(path, width, height, giveRowFrom, &source,
                                                          colours);
}

int32_t cutkitLoadScaled(const char *path, uint32_t width, uint32_t height, uint32_t outputWidth,
                         uint32_t outputHeight, uint8_t *rgb, size_t rowBytes,
                         CutkitPalette *palette, CutkitDamage *damage)
{
    if (outputWidth == 0 || outputHeight == 0 || outputWidth > width || outputHeight > height ||
        rowBytes < size_t(3) * outputWidth || rgb == nullptr) {
        memset(palette, 0, sizeof *palette);
        palette->source = CUTKIT_PALETTE_NOT_READ;
        *damage = CutkitDamage{RESULT_SUCCESS, height, height, 0};
        return RESULT_BAD_FORMAT;
    }
    Scaling scaling;
    scaling.palette = palette; // its colours are there before the first row
    scaling.rgb = rgb;
    scaling.rowBytes = rowBytes;
    scaling.outputWidth = outputWidth;
    scaling.samplesX = samplesAlong(width, outputWidth);
    scaling.samplesY = samplesAlong(height, outputHeight);
    scaling.columns.resize(size_t(outputWidth) * scaling.samplesX);
    for (uint32_t x = 0; x < outputWidth; ++x)
        for (uint32_t s = 0; s < scaling.samplesX; ++s)
            scaling.columns[size_t(x) * scaling.samplesX + s] =
                samplePosition(x, s, scaling.samplesX, width, outputWidth);
    scaling.outputRows.assign(height, -1);
    for (uint32_t y = 0; y < outputHeight; ++y)
        for (uint32_t s = 0; s < scaling.samplesY; ++s)
            scaling.outputRows[samplePosition(y, s, scaling.samplesY, height, outputHeight)] =
                int32_t(y);
    scaling.sums.assign(size_t(3) * outputWidth, 0);
    return cutkitLoadRescued(path, width, height, scaleRow, &scaling, palette, damage, 1);
}

size_t cutkitDamageText(const CutkitDamage *damage, char *text, size_t size)
{
    if (damage->result == RESULT_SUCCESS)
        return writeText("", text, size);
    const std::string where =
        " at row " + std::to_string(damage->row) + " of " + std::to_string(damage->height);
    if (damage->cutShort)
        return writeText("cut short" + where, text, size);
    char words[256];
    cutkitResultText(damage->result, 0, words, sizeof words);
    return writeText("damaged" + where + ": " + words, text, size);
}

int32_t cutkitLoad(const char *path, uint32_t width, uint32_t height, CutkitRowFunction rows,
                   void *context, CutkitPalette *palette)
{
    memset(palette, 0, sizeof *palette);
    palette->source = CUTKIT_PALETTE_NOT_READ;
    Bitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    takeColours(&bitmap, palette); // the grey ramp until a palette is read
    if (width > 0xFFFF || height > 0xFFFF || (width == 0) != (height == 0))
        return RESULT_BAD_FORMAT;
    bitmap.width = width;
    bitmap.height = static_cast<int32_t>(height);
    bitmap.bitsPerPixel = 8;
    Load load{width, height, rows, context, palette};
    LoadRequest request;
    memset(&request, 0, sizeof request);
    const FilterName name(path);
    request.fileName = name.get();
    request.bitmap = &bitmap;
    request.rowCallback = deliverRow;
    request.hostContext = &load;
    const int32_t result = fltLoad(&request);
    // The palette is read after the header check and before the first row:
    // a load refused before then read none.
    const bool paletteRead =
        load.coloursTaken || bitmap.palette != nullptr ||
        (result != RESULT_OPEN_FAILED && result != RESULT_BAD_FORMAT && result != RESULT_NO_MEMORY);
    if (paletteRead) {
        if (!load.coloursTaken)
            takeColours(&bitmap, palette);
        findSource(name, bitmap, palette);
    }
    if (bitmap.palette != nullptr)
        coreFree(bitmap.palette); // the palette block is the host's
    return result;
}

int32_t cutkitSave(const char *path, uint32_t width, uint32_t height, CutkitRowSource rows,
                   void *context, const uint8_t colours[256][3])
{
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
        return RESULT_BAD_FORMAT;
    PaletteColor palette[256];
    for (int i = 0; i < 256; ++i)
        palette[i] = PaletteColor{colours[i][2], colours[i][1], colours[i][0], 0};
    Bitmap bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = width;
    bitmap.height = static_cast<int32_t>(height);
    bitmap.bitsPerPixel = 8;
    bitmap.layout = LAYOUT_ROW0_FIRST;
    bitmap.palette = palette;
    Save save{rows, context, width};
    SaveRequest request;
    memset(&request, 0, sizeof request);
    const FilterName name(path);
    request.fileName = name.get();
    request.bitmap = &bitmap;
    request.userData = &save;
    request.rowStart = startRows;
    request.rowFetch = fetchRow;
    request.rowFinish = finishRows;
    // A save that fails part way leaves what it made: the core can create,
    // write and close, but not remove. The kit removes the files that were
    // not there before it (a file that was there has been written over, as
    // the filter's save does: hosts that must keep the old one save to a
    // temporary name and rename it).
    char palPath[CUTKIT_PATH_SIZE];
    const bool palNamed = palettePathFor(name.get(), systemLeadBytes(), palPath);
    const bool cutWasThere = entryExists(name.get());
    const bool palWasThere = !palNamed || entryExists(palPath);
    const int32_t result = fltSave(&request);
#if !defined(_WIN32) && !defined(__wasi__)
    if (result != RESULT_SUCCESS) {
        if (!cutWasThere)
            unlink(name.get());
        if (!palWasThere)
            unlink(palPath);
    }
#else
    (void)cutWasThere, (void)palWasThere;
#endif
    return save.stopped && result != RESULT_SUCCESS ? CUTKIT_STOPPED : result;
}

#if defined(__linux__)
namespace {

// The process's umask, read without changing it (/proc/self/status).
mode_t currentUmask()
{
    FILE *status = fopen("/proc/self/status", "r");
    unsigned mask = 022;
    char line[256];
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "Umask: %o", &mask) == 1)
            break;
    if (status != nullptr)
        fclose(status);
    return static_cast<mode_t>(mask);
}

bool syncFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return synced;
}

} // namespace
#endif

int32_t cutkitSaveReplacing(const char *path, uint32_t width, uint32_t height, CutkitRowSource rows,
                            void *context, const uint8_t colours[256][3])
{
#if defined(__linux__)
    const char *slash = strrchr(path, '/');
    const std::string folder = slash == nullptr ? "" : std::string(path, slash + 1 - path);
    const std::string base = slash == nullptr ? path : slash + 1;
    // The PAL names that the filter's rule gives, worked out on the names
    // within the folder (the rule's length limit is then never in the way).
    char targetPal[CUTKIT_PATH_SIZE], temporaryPal[CUTKIT_PATH_SIZE];
    if (base.empty() || !palettePathFor(base.c_str(), systemLeadBytes(), targetPal))
        return cutkitSave(path, width, height, rows, context, colours);
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = folder + ".cutkit-" + std::to_string(getpid()) + "-XXXXXX.cut";
        const int fd = mkostemps(&temporary[0], 4, O_CLOEXEC);
        if (fd < 0)
            return RESULT_OPEN_FAILED;
        close(fd);
        const std::string name = temporary.substr(folder.size());
        if (palettePathFor(name.c_str(), systemLeadBytes(), temporaryPal) &&
            !entryExists((folder + temporaryPal).c_str()))
            break;
        unlink(temporary.c_str());
        if (attempt == 100)
            return RESULT_OPEN_FAILED;
    }
    const std::string newPal = folder + temporaryPal, oldPal = folder + targetPal;
    int32_t result = cutkitSave(temporary.c_str(), width, height, rows, context, colours);
    // The usual mode, or the mode of the file replaced.
    struct stat status;
    const mode_t usual = 0666 & ~currentUmask();
    chmod(temporary.c_str(), stat(path, &status) == 0 ? status.st_mode & 07777 : usual);
    chmod(newPal.c_str(), stat(oldPal.c_str(), &status) == 0 ? status.st_mode & 07777 : usual);
    if (result == RESULT_SUCCESS && (!syncFile(temporary) || !syncFile(newPal)))
        result = RESULT_OPEN_FAILED;
    // The old PAL file is kept under a link until the picture is in place,
    // to be put back if that fails.
    const std::string keptPal = temporary.substr(0, temporary.size() - 4) + ".old";
    const bool kept = result == RESULT_SUCCESS && link(oldPal.c_str(), keptPal.c_str()) == 0;
    if (result == RESULT_SUCCESS && rename(newPal.c_str(), oldPal.c_str()) != 0)
        result = RESULT_OPEN_FAILED;
    else if (result == RESULT_SUCCESS && rename(temporary.c_str(), path) != 0) {
        result = RESULT_OPEN_FAILED;
        if (kept)
            rename(keptPal.c_str(), oldPal.c_str());
        else
            unlink(oldPal.c_str());
    }
    if (result != RESULT_SUCCESS) {
        unlink(temporary.c_str());
        unlink(newPal.c_str());
    }
    if (kept)
        unlink(keptPal.c_str());
    if (result == RESULT_SUCCESS) {
        const int fd =
            open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    return result;
#else
    return cutkitSave(path, width, height, rows, context, colours);
#endif
}

int cutkitIndexColours(CutkitIndexing *indexing, const uint8_t *samples, uint32_t count,
                       uint32_t channels, uint32_t bitsPerSample, uint8_t *indices)
{
    if (indexing->refusal != 0)
        return 0;
    const uint32_t step = bitsPerSample == 16 ? 2 : 1;
    const uint32_t pixelBytes = channels * step;
    uint32_t last = 0xFFFFFFFFu; // runs of one colour look it up once
    int lastIndex = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *pixel = samples + size_t(i) * pixelBytes;
        if (step == 2)
            for (uint32_t sample = 0; sample < channels; ++sample)
                if (pixel[2 * sample] != pixel[2 * sample + 1])
                    return refuse(indexing, CUTKIT_REFUSED_WIDE);
        if (channels == 4 && pixel[3 * step] != 0xFF)
            return refuse(indexing, CUTKIT_REFUSED_TRANSPARENCY);
        const uint32_t rgb =
            uint32_t(pixel[0]) << 16 | uint32_t(pixel[step]) << 8 | uint32_t(pixel[2 * step]);
        if (rgb != last) {
            lastIndex = indexOfColour(indexing, rgb);
            if (lastIndex < 0)
                return refuse(indexing, CUTKIT_REFUSED_COLOURS);
            last = rgb;
        }
        indices[i] = static_cast<uint8_t>(lastIndex);
    }
    return 1;
}

int cutkitIndexGrey(CutkitIndexing *indexing, const uint8_t *levels, uint32_t count,
                    uint32_t bitsPerSample, int32_t transparentLevel, uint8_t *indices)
{
    if (indexing->refusal != 0)
        return 0;
    if (indexing->count == 0) {
        for (uint32_t i = 0; i < 256; ++i)
            indexing->colours[i][0] = indexing->colours[i][1] = indexing->colours[i][2] =
                static_cast<uint8_t>(i);
        indexing->count = 256;
    }
    const bool wide = bitsPerSample == 16;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t level = wide ? levels[2 * i] << 8 | levels[2 * i + 1] : levels[i];
        if (level == transparentLevel)
            return refuse(indexing, CUTKIT_REFUSED_TRANSPARENCY);
        if (wide && levels[2 * i] != levels[2 * i + 1])
            return refuse(indexing, CUTKIT_REFUSED_WIDE);
        indices[i] = wide ? levels[2 * i] : levels[i];
    }
    return 1;
}

size_t cutkitRefusalText(int32_t refusal, char *text, size_t size)
{
    switch (refusal) {
    case CUTKIT_REFUSED_TRANSPARENCY:
        return writeText("has transparency, which CUT cannot store", text, size);
    case CUTKIT_REFUSED_COLOURS:
        return writeText("has more than 256 colours, more than a CUT palette holds", text, size);
    case CUTKIT_REFUSED_WIDE:
        return writeText("has 16-bit samples that do not reduce to 8 bits exactly", text, size);
    default:
        return writeText("", text, size);
    }
}

size_t cutkitResultText(int32_t result, int saving, char *text, size_t size)
{
    if (result == RESULT_SUCCESS)
        return writeText("ok", text, size);
    for (const ResultWords &words : RESULT_WORDS)
        if (words.code == result)
            return writeText(saving ? words.save : words.load, text, size);
    return writeText("stopped with code " + std::to_string(result), text, size);
}

size_t cutkitPaletteText(const CutkitPalette *palette, char *text, size_t size)
{
    std::string path = palette->path;
    if (palette->caseMatches > 1)
        path += " (first of " + std::to_string(palette->caseMatches) +
                " names that differ only in case)";
    std::string words;
    switch (palette->source) {
    case CUTKIT_PALETTE_FILE:
        words = "palette " + path;
        break;
    case CUTKIT_PALETTE_NO_FILE:
        words = "no palette file " + path;
        break;
    case CUTKIT_PALETTE_NAME_TOO_LONG:
        words = "no palette file: its name would be too long";
        break;
    case CUTKIT_PALETTE_NOT_READ:
        words = "no palette read";
        break;
    case CUTKIT_PALETTE_UNUSABLE:
        words = "palette " + path + " is not usable: " + problemWords(*palette);
        break;
    }
    if (palette->source != CUTKIT_PALETTE_FILE)
        words += GREY_RAMP_WORDS;
    return writeText(words, text, size);
}

size_t cutkitUnnamedText(char *text, size_t size)
{
    return writeText(std::string("read from data without a file name: no palette file") +
                         GREY_RAMP_WORDS,
                     text, size);
}

size_t cutkitProblemText(const CutkitPalette *palette, char *text, size_t size)
{
    return writeText(palette->source == CUTKIT_PALETTE_UNUSABLE ? problemWords(*palette) : "", text,
                     size);
}

size_t cutkitOpenText(int openError, char *text, size_t size)
{
    return writeText(openWords(openError), text, size);
}

int32_t cutkitCheckSize(uint32_t width, uint32_t height, uint64_t limit)
{
    const uint64_t pixels = static_cast<uint64_t>(width) * height; // at most 2^64 - 2^33 + 1
    return pixels <= (limit == 0 ? CUTKIT_DEFAULT_PIXEL_LIMIT : limit) ? RESULT_SUCCESS
                                                                       : RESULT_NO_MEMORY;
}

size_t cutkitSizeText(uint32_t width, uint32_t height, uint64_t limit, char *text, size_t size)
{
    return writeText("the picture is " + std::to_string(width) + " \u00d7 " +
                         std::to_string(height) + ", larger than this program's limit of " +
                         std::to_string(limit == 0 ? CUTKIT_DEFAULT_PIXEL_LIMIT : limit) +
                         " pixels",
                     text, size);
}

size_t cutkitPaletteFile(const char *imagePath, char *palPath, size_t size)
{
    const FilterName name(imagePath);
    char composed[PAL_PATH_SIZE];
    if (!palettePathFor(name.get(), systemLeadBytes(), composed)) {
        if (size > 0)
            palPath[0] = '\0';
        return 0;
    }
    return writeText(name.outside(composed), palPath, size);
}

int cutkitPalettePath(const char *imagePath, char *palPath)
{
    return palettePathFor(imagePath, systemLeadBytes(), palPath) ? 1 : 0;
}
}
