// PngSource over libpng: one pass reads the header and sets up libpng's
// transforms for the colour type; pictures that need their pixels checked
// take a second pass. Rows come out as palette indices.
#include "hosts/cutconv/png_source.h"
#include "hosts/cutconv/cutconv.h"

#include <cutfilter/host.h>

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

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

bool PngSource::open(const std::string &path)
{
    path_ = path;
    indexing_ = CutkitIndexing{};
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
    return readRaw(raw_.data()) && toIndices(raw_.data(), indices);
}
