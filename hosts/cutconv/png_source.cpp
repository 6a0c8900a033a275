// PngSource over libpng: one pass reads the header and sets up libpng's
// transforms for the colour type; pictures that need their pixels checked
// take a second pass. Rows come out as palette indices.
//
// The PNGs that need no conversion (8-bit indexed or grey, not interlaced,
// no transparency) and are small enough to hold whole take a shorter way
// where libdeflate is built in: the file is read whole, every chunk's CRC
// checked, the image data inflated in one call, and each row unfiltered as
// it is handed out. Anything unusual, even what libpng would take, goes
// libpng's way instead, so what is refused is refused in libpng's words.
#include "hosts/cutconv/png_source.h"
#include "hosts/cutconv/cutconv.h"

#include <cutfilter/host.h>

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(CUTCONV_LIBDEFLATE)
#include <libdeflate.h>
#endif

struct PngSource::Decoder {
    FILE *file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string message;

    ~Decoder()
    {
        if (png != nullptr)
            png_destroy_read_struct(&png, &info, nullptr);
        if (file != nullptr)
            fclose(file);
    }
};

namespace {

// Deflate compresses at most about 1032 to 1: image data that would need
// more bytes than the file could hold even so is refused before any of it
// is held.
constexpr uint64_t DEFLATE_RATIO_MAX = 1032;

// The most image data the file can hold; unknown (no limit) for a pipe.
uint64_t rawBytesLimit(FILE *file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return UINT64_MAX;
    return uint64_t(status.st_size) * DEFLATE_RATIO_MAX;
}

// libpng allocates an ancillary chunk whole before it reads it: in a
// regular file, every chunk up to IEND must fit in what the file holds, or
// a file of a few bytes that claims a chunk of gigabytes would cost that
// much memory. Read with pread, so the stream's position stays.
bool chunksFit(FILE *file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return true;
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    for (uint64_t at = 8; at + 8 <= size;) {
        uint8_t head[8];
        if (pread(fileno(file), head, 8, static_cast<off_t>(at)) != 8)
            return true; // libpng will say what it finds
        const uint64_t length =
            uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        if (at + 12 + length > size)
            return false;
        if (memcmp(head + 4, "IEND", 4) == 0)
            break;
        at += 12 + length;
    }
    return true;
}

void onPngError(png_structp png, png_const_charp message)
{
    auto *decoder = static_cast<PngSource::Decoder *>(png_get_error_ptr(png));
    decoder->message = message;
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

} // namespace

PngSource::PngSource() = default;
PngSource::~PngSource() = default;

bool PngSource::open(const std::string &path, bool whole)
{
    path_ = path;
    indexing_ = CutkitIndexing{};
    if (whole && openWhole())
        return true;
    if (!startPass())
        return false;
    if (interlaced_) {
        // libpng delivers an interlaced image only whole: keep it, if the
        // kit's limit on whole pictures allows.
        const uint64_t wholeBytes = uint64_t(rowBytes_) * height_;
        if (cutkitCheckSize(width_, height_, 0) != RESULT_SUCCESS || wholeBytes > SIZE_MAX) {
            char words[256];
            cutkitSizeText(width_, height_, 0, words, sizeof words);
            error_ = std::string(words) + " (held whole, as it is interlaced; save it without "
                                          "interlacing)";
            return false;
        }
        Decoder *d = decoder_.get();
        try {
            wholeImage_.resize(static_cast<size_t>(wholeBytes));
        } catch (const std::bad_alloc &) {
            error_ = "out of memory for an interlaced image of " +
                     std::to_string(wholeBytes >> 20) + " MiB";
            return false;
        }
        std::vector<png_bytep> rows(height_);
        for (uint32_t r = 0; r < height_; ++r)
            rows[r] = wholeImage_.data() + size_t(r) * rowBytes_;
        if (setjmp(png_jmpbuf(d->png))) {
            error_ = "damaged PNG: " + d->message;
            return false;
        }
        png_read_image(d->png, rows.data());
        decoder_.reset();
    }
    // Indexed and 8-bit grey pictures without transparency need no look at
    // their pixels; everything else is read once to check it and find its
    // colours, then read again for the save.
    const bool needsLook = !(kind_ == Kind::Indices && indexAlpha_.empty()) &&
                           !(kind_ == Kind::Grey8 && !hasTransparentGrey_);
    if (needsLook && !analyse())
        return false;
    return true;
}

namespace {

#if defined(CUTCONV_LIBDEFLATE)
uint32_t bigEndian(const uint8_t *at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// The file's bytes, if it is a regular file of at most most bytes.
bool readWhole(const std::string &path, size_t most, std::vector<uint8_t> *bytes)
{
    // Not even opened unless it is a regular file: opening a FIFO (a pipe
    // by name) would take a reader from its writer, which libpng then is.
    struct stat named;
    if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return false;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    struct stat status;
    bool read = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<uint64_t>(status.st_size) <= most;
    if (read) {
        bytes->resize(static_cast<size_t>(status.st_size) + 1);
        // One byte more than its size: a file that grew is left to libpng.
        read = fread(bytes->data(), 1, bytes->size(), file) == bytes->size() - 1;
        bytes->pop_back();
    }
    fclose(file);
    return read;
}
#endif

uint8_t paeth(uint8_t left, uint8_t up, uint8_t upLeft)
{
    const int estimate = left + up - upLeft;
    const int toLeft = abs(estimate - left), toUp = abs(estimate - up),
              toUpLeft = abs(estimate - upLeft);
    return toLeft <= toUp && toLeft <= toUpLeft ? left : toUp <= toUpLeft ? up : upLeft;
}

// Undoes a row's filter (one byte a pixel), in place, over the row above
// (zeros above the first).
void unfilter(uint8_t filter, uint8_t *row, const uint8_t *up, size_t width)
{
    switch (filter) {
    case 1:
        for (size_t x = 1; x < width; ++x)
            row[x] = static_cast<uint8_t>(row[x] + row[x - 1]);
        break;
    case 2:
        for (size_t x = 0; x < width; ++x)
            row[x] = static_cast<uint8_t>(row[x] + up[x]);
        break;
    case 3:
        row[0] = static_cast<uint8_t>(row[0] + (up[0] >> 1));
        for (size_t x = 1; x < width; ++x)
            row[x] = static_cast<uint8_t>(row[x] + ((row[x - 1] + up[x]) >> 1));
        break;
    case 4:
        row[0] = static_cast<uint8_t>(row[0] + up[0]);
        for (size_t x = 1; x < width; ++x)
            row[x] = static_cast<uint8_t>(row[x] + paeth(row[x - 1], up[x], up[x - 1]));
        break;
    default:
        break;
    }
}

} // namespace

bool WholeBuffer::allocate(size_t size)
{
    release();
    constexpr size_t HUGE_PAGE = 2 << 20;
    const size_t mapped = (size + 2 * HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void *at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return false;
    mapped_ = at;
    mappedSize_ = mapped;
    // From the first huge page boundary in the mapping.
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(at) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    data_ = reinterpret_cast<uint8_t *>(start);
    size_ = size;
#if defined(MADV_HUGEPAGE)
    madvise(data_, mapped - (start - reinterpret_cast<uintptr_t>(at)), MADV_HUGEPAGE);
#endif
    return true;
}

void WholeBuffer::release()
{
    if (mapped_ != nullptr)
        munmap(mapped_, mappedSize_);
    mapped_ = nullptr;
    data_ = nullptr;
    size_ = mappedSize_ = 0;
}

bool PngSource::openWhole()
{
#if defined(CUTCONV_LIBDEFLATE)
    std::vector<uint8_t> file;
    if (!readWhole(path_, WHOLE_MOST, &file) || file.size() < 8 ||
        png_sig_cmp(file.data(), 0, 8) != 0)
        return false;
    uint32_t width = 0, height = 0;
    int colourType = -1;
    bool palette = false, imageDataEnded = false, ended = false;
    std::vector<std::pair<size_t, size_t>> imageData; // offset, length
    size_t at = 8;
    while (!ended) {
        if (file.size() - at < 12)
            return false;
        const uint32_t length = bigEndian(&file[at]);
        const uint8_t *type = &file[at + 4];
        if (length > 0x7FFFFFFF || file.size() - at - 12 < length ||
            libdeflate_crc32(0, type, length + 4) != bigEndian(type + 4 + length))
            return false;
        const uint8_t *data = type + 4;
        const bool first = at == 8;
        const bool header = memcmp(type, "IHDR", 4) == 0;
        if (first != header)
            return false;
        if (header) {
            // 8 bits, indexed (3) or grey (0), deflate, adaptive filters,
            // not interlaced.
            if (length != 13 || data[8] != 8 || (data[9] != 3 && data[9] != 0) || data[10] != 0 ||
                data[11] != 0 || data[12] != 0)
                return false;
            width = bigEndian(data);
            height = bigEndian(data + 4);
            colourType = data[9];
        } else if (memcmp(type, "PLTE", 4) == 0) {
            if (colourType != 3 || palette || !imageData.empty() || length == 0 ||
                length % 3 != 0 || length > 768)
                return false;
            palette = true;
            for (uint32_t i = 0; i < 256; ++i)
                palette_[i] = i < length / 3
                                  ? PaletteColor{data[3 * i + 2], data[3 * i + 1], data[3 * i], 0}
                                  : PaletteColor{0, 0, 0, 0};
        } else if (memcmp(type, "IDAT", 4) == 0) {
            if (imageDataEnded)
                return false;
            imageData.emplace_back(at + 8, length);
        } else if (memcmp(type, "IEND", 4) == 0) {
            ended = length == 0;
            if (!ended)
                return false;
        } else if ((type[0] & 0x20) == 0 || memcmp(type, "tRNS", 4) == 0) {
            return false; // another critical chunk, or transparency
        }
        imageDataEnded = imageDataEnded || (!imageData.empty() && memcmp(type, "IDAT", 4) != 0);
        at += 12 + length;
    }
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF || imageData.empty() ||
        (colourType == 3 && !palette))
        return false;
    const uint64_t rowsSize = uint64_t(height) * (width + 1);
    if (rowsSize + file.size() > WHOLE_MOST)
        return false;
    // The image data, joined where it is in several chunks.
    std::vector<uint8_t> joined;
    const uint8_t *compressed = file.data() + imageData.front().first;
    size_t compressedSize = imageData.front().second;
    if (imageData.size() > 1) {
        for (const auto &[offset, length] : imageData)
            joined.insert(joined.end(), file.begin() + static_cast<ptrdiff_t>(offset),
                          file.begin() + static_cast<ptrdiff_t>(offset + length));
        compressed = joined.data();
        compressedSize = joined.size();
    }
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    if (inflater == nullptr)
        return false;
    if (!inflated_.allocate(static_cast<size_t>(rowsSize))) {
        libdeflate_free_decompressor(inflater);
        return false;
    }
    size_t usedIn = 0, madeOut = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(inflater, compressed, compressedSize, inflated_.data(),
                                      inflated_.size(), &usedIn, &madeOut);
    libdeflate_free_decompressor(inflater);
    bool taken =
        result == LIBDEFLATE_SUCCESS && usedIn == compressedSize && madeOut == inflated_.size();
    for (uint32_t y = 0; taken && y < height; ++y)
        taken = inflated_.data()[size_t(y) * (width + 1)] <= 4;
    if (!taken) {
        inflated_.release();
        return false;
    }
    if (colourType == 0)
        for (int i = 0; i < 256; ++i)
            palette_[i] = PaletteColor{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    width_ = width;
    height_ = height;
    kind_ = colourType == 3 ? Kind::Indices : Kind::Grey8;
    nextRow_ = 0;
    whole_ = true;
    return true;
#else
    return false;
#endif
}

bool PngSource::nextWholeRow(uint8_t *indices)
{
    if (nextRow_ >= height_) {
        error_ = "no more rows";
        return false;
    }
    const size_t stride = size_t(width_) + 1;
    uint8_t *row = inflated_.data() + nextRow_ * stride;
    if (nextRow_ == 0)
        scratch_.assign(width_, 0);
    unfilter(row[0], row + 1, nextRow_ == 0 ? scratch_.data() : row + 1 - stride, width_);
    memcpy(indices, row + 1, width_);
    ++nextRow_;
    return true;
}

bool PngSource::startPass()
{
    decoder_ = std::make_unique<Decoder>();
    nextRow_ = 0;
    if (interlaced_)
        return true; // rows come from wholeImage_
    Decoder *d = decoder_.get();
    d->file = fopen(path_.c_str(), "rb");
    if (d->file == nullptr) {
        error_ = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    uint8_t signature[8];
    if (fread(signature, 1, 8, d->file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        error_ = "not a PNG file";
        return false;
    }
    if (!chunksFit(d->file)) {
        error_ = "damaged PNG: a chunk claims more bytes than the file holds";
        return false;
    }
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d, onPngError, onPngWarning);
    d->info = d->png != nullptr ? png_create_info_struct(d->png) : nullptr;
    if (d->info == nullptr) {
        error_ = describeLoadResult(RESULT_NO_MEMORY);
        return false;
    }
    if (setjmp(png_jmpbuf(d->png))) {
        error_ = "damaged PNG: " + d->message;
        return false;
    }
    png_init_io(d->png, d->file);
    png_set_sig_bytes(d->png, 8);
    png_set_user_limits(d->png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(d->png, d->info);

    png_uint_32 width, height;
    int depth, colourType, interlace;
    png_get_IHDR(d->png, d->info, &width, &height, &depth, &colourType, &interlace, nullptr,
                 nullptr);
    if (width > 0xFFFF || height > 0xFFFF) {
        error_ = "CUT holds at most 65535 x 65535 pixels; this PNG is " + std::to_string(width) +
                 " x " + std::to_string(height);
        return false;
    }
    width_ = width;
    height_ = height;
    const uint64_t storedRowBytes =
        (uint64_t(width) * png_get_channels(d->png, d->info) * depth + 7) / 8;
    if (uint64_t(height) * storedRowBytes > rawBytesLimit(d->file)) {
        error_ = "damaged PNG: its image data is too short for " + std::to_string(width) + " x " +
                 std::to_string(height) + " pixels";
        return false;
    }
    const bool hasTrns = png_get_valid(d->png, d->info, PNG_INFO_tRNS) != 0;
    indexAlpha_.clear();
    hasTransparentGrey_ = false;
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        setUpIndexed(hasTrns);
    else if (colourType == PNG_COLOR_TYPE_GRAY)
        setUpGrey(depth, hasTrns);
    else
        setUpColour(colourType, depth, hasTrns);
    interlaced_ = interlace != PNG_INTERLACE_NONE;
    if (interlaced_)
        png_set_interlace_handling(d->png);
    png_read_update_info(d->png, d->info);
    rowBytes_ = png_get_rowbytes(d->png, d->info);
    const size_t pixelBytes = kind_ == Kind::Indices || kind_ == Kind::Grey8 ? 1
                              : kind_ == Kind::Grey16                        ? 2
                              : kind_ == Kind::Colour8                       ? 4
                                                                             : 8;
    if (rowBytes_ != pixelBytes * width_) {
        error_ = "unexpected PNG row layout";
        return false;
    }
    raw_.resize(rowBytes_);
    scratch_.resize(width_);
    return true;
}

// Indices as they are; the PLTE colours, black beyond them; tRNS alpha per
// index, to be checked against the pixels.
void PngSource::setUpIndexed(bool hasTrns)
{
    Decoder *d = decoder_.get();
    kind_ = Kind::Indices;
    png_set_packing(d->png);
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(d->png, d->info, &entries, &count);
    for (int i = 0; i < 256; ++i)
        palette_[i] = i < count ? PaletteColor{entries[i].blue, entries[i].green, entries[i].red, 0}
                                : PaletteColor{0, 0, 0, 0};
    if (hasTrns) {
        png_bytep alpha = nullptr;
        int alphaCount = 0;
        png_get_tRNS(d->png, d->info, &alpha, &alphaCount, nullptr);
        indexAlpha_.assign(256, 255);
        for (int i = 0; i < alphaCount && i < 256; ++i)
            indexAlpha_[i] = alpha[i];
    }
}

// Grey levels as indices over the grey ramp; a transparent level to be
// checked against the pixels.
void PngSource::setUpGrey(int depth, bool hasTrns)
{
    Decoder *d = decoder_.get();
    kind_ = depth == 16 ? Kind::Grey16 : Kind::Grey8;
    if (depth < 8)
        png_set_expand_gray_1_2_4_to_8(d->png);
    // Grey levels are the indices, over the grey ramp.
    for (int i = 0; i < 256; ++i)
        palette_[i] = PaletteColor{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    if (hasTrns) {
        png_color_16p grey = nullptr;
        png_get_tRNS(d->png, d->info, nullptr, nullptr, &grey);
        hasTransparentGrey_ = true;
        // Expanded samples are scaled to 0-255, and so is the key.
        transparentGrey_ = depth < 8 ? grey->gray * (255 / ((1u << depth) - 1)) : grey->gray;
    }
}

// RGB, RGBA and grey with alpha, all as RGBA (8 or 16 bits a sample); the
// colours are collected when the pixels are checked.
void PngSource::setUpColour(int colourType, int depth, bool hasTrns)
{
    Decoder *d = decoder_.get();
    kind_ = depth == 16 ? Kind::Colour16 : Kind::Colour8;
    if (hasTrns)
        png_set_tRNS_to_alpha(d->png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(d->png);
    if (!(colourType & PNG_COLOR_MASK_ALPHA) && !hasTrns)
        png_set_add_alpha(d->png, 0xFFFF, PNG_FILLER_AFTER);
}

bool PngSource::readRaw(uint8_t *raw)
{
    if (nextRow_ >= height_) {
        error_ = "no more rows";
        return false;
    }
    if (interlaced_) {
        memcpy(raw, wholeImage_.data() + size_t(nextRow_++) * rowBytes_, rowBytes_);
        return true;
    }
    Decoder *d = decoder_.get();
    if (setjmp(png_jmpbuf(d->png))) {
        error_ = "damaged PNG: " + d->message;
        return false;
    }
    png_read_row(d->png, raw, nullptr);
    ++nextRow_;
    return true;
}

bool PngSource::analyse()
{
    for (uint32_t r = 0; r < height_; ++r)
        if (!readRaw(raw_.data()) || !checkPixels(raw_.data()))
            return false;
    if (kind_ == Kind::Colour8 || kind_ == Kind::Colour16)
        for (int i = 0; i < 256; ++i)
            palette_[i] = PaletteColor{indexing_.colours[i][2], indexing_.colours[i][1],
                                       indexing_.colours[i][0], 0};
    return startPass();
}

// Refuses transparency, 16-bit samples that lose information, and more than
// 256 colours, in the kit's words; the kit numbers the colours in order of
// first appearance.
bool PngSource::checkPixels(const uint8_t *raw)
{
    if (kind_ == Kind::Indices) {
        for (uint32_t x = 0; x < width_; ++x)
            if (!indexAlpha_.empty() && indexAlpha_[raw[x]] != 255) {
                indexing_.refusal = CUTKIT_REFUSED_TRANSPARENCY;
                break;
            }
    } else {
        indexRow(raw, scratch_.data());
    }
    if (indexing_.refusal == 0)
        return true;
    char words[128];
    cutkitRefusalText(indexing_.refusal, words, sizeof words);
    error_ = words;
    return false;
}

// The kit's indices of a row of grey levels or RGBA pixels.
bool PngSource::indexRow(const uint8_t *raw, uint8_t *indices)
{
    const uint32_t bits = kind_ == Kind::Grey16 || kind_ == Kind::Colour16 ? 16 : 8;
    if (kind_ == Kind::Grey8 || kind_ == Kind::Grey16)
        return cutkitIndexGrey(&indexing_, raw, width_, bits,
                               hasTransparentGrey_ ? int32_t(transparentGrey_) : -1, indices);
    return cutkitIndexColours(&indexing_, raw, width_, 4, bits, indices);
}

bool PngSource::toIndices(const uint8_t *raw, uint8_t *indices)
{
    if (kind_ == Kind::Indices || (kind_ == Kind::Grey8 && !hasTransparentGrey_)) {
        memcpy(indices, raw, width_);
        return true;
    }
    // The colours the first pass found, and no more.
    const uint32_t found = indexing_.count;
    if (!indexRow(raw, indices) || indexing_.count != found) {
        error_ = "changed while it was being converted";
        return false;
    }
    return true;
}

bool PngSource::nextRow(uint8_t *indices)
{
    if (whole_)
        return nextWholeRow(indices);
    return readRaw(raw_.data()) && toIndices(raw_.data(), indices);
}
