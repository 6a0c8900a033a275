// Writing and reading small PNG files for the converter's tests.
#ifndef CUTFILTER_PNG_FILES_H
#define CUTFILTER_PNG_FILES_H

#include <memory>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace pngfiles {

using Bytes = std::vector<uint8_t>;

// Turns plain sample arrays into PNG files through libpng, reads PNG files back as indices and RGB
// bytes, and assembles by hand a PNG whose header need not match its data. A Picture goes into
// write, which packs its samples into rows; read fills a Read from a path. The functions share no
// state. A libpng error jumps back to the setjmp in write or read, which then reports it through
// its return value.
struct Picture {
    uint32_t width = 0, height = 0;
    int colourType = PNG_COLOR_TYPE_PALETTE;
    int depth = 8;
    bool interlaced = false;
    int filters = 0; // PNG_FILTER_* to use, or 0 for libpng's choice
    // One value per sample (unpacked; 16-bit samples as 0-65535), row-major.
    std::vector<uint32_t> samples;
    std::vector<png_color> palette;
    Bytes paletteAlpha; // tRNS of an indexed picture
    bool hasTransparentValue = false;
    png_color_16 transparentValue = {}; // tRNS of a grey or RGB picture
};

// Samples per pixel. Grey and indexed pictures both take the default, one sample.
inline int channels(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// picture.samples must hold width * channels * height values, because the packing loop reads that
// many.
inline bool write(const std::string &path, const Picture &picture)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, picture.width, picture.height, picture.depth, picture.colourType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture.filters != 0)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, picture.filters);
    if (!picture.palette.empty())
        png_set_PLTE(png, info, picture.palette.data(), int(picture.palette.size()));
    // The alpha list may be shorter than the palette; PNG treats the remaining entries as opaque.
    if (!picture.paletteAlpha.empty())
        png_set_tRNS(png, info, picture.paletteAlpha.data(), int(picture.paletteAlpha.size()),
                     nullptr);
    if (picture.hasTransparentValue)
        png_set_tRNS(png, info, nullptr, 0, const_cast<png_color_16 *>(&picture.transparentValue));
    png_write_info(png, info);
    const int perPixel = channels(picture.colourType);
    // Rounds up to whole bytes, as each PNG row starts on a byte boundary: 3 grey pixels of 4 bits
    // need (12 + 7) / 8 = 2 bytes.
    const size_t rowBytes = (size_t(picture.width) * perPixel * picture.depth + 7) / 8;
    std::vector<Bytes> rows(picture.height, Bytes(rowBytes, 0));
    for (uint32_t r = 0; r < picture.height; ++r) {
        for (uint32_t s = 0; s < picture.width * perPixel; ++s) {
            const uint32_t value = picture.samples[size_t(r) * picture.width * perPixel + s];
            if (picture.depth == 16) {
                // PNG stores 16-bit samples with the high byte first.
                rows[r][2 * s] = uint8_t(value >> 8);
                rows[r][2 * s + 1] = uint8_t(value);
            } else if (picture.depth == 8) {
                rows[r][s] = uint8_t(value);
            } else {
                const uint32_t bit = s * picture.depth;
                // Below 8 bits the leftmost sample takes the highest bits. At depth 2, sample 1
                // starts at bit 2, so a value of 3 shifts by 8 - 2 - 2 = 4 and adds 0x30. The OR
                // relies on rows starting as zeros and on values that fit the depth.
                rows[r][bit / 8] |= uint8_t(value << (8 - picture.depth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (Bytes &row : rows)
        pointers.push_back(row.data());
    // Takes the whole image at once and makes the Adam7 passes itself, so interlaced pictures need
    // no extra loop here.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed
    // write.
    return fclose(file) == 0;
}

// ok is set last, after the whole image has been read. pixels stays empty unless the file is an
// 8-bit indexed PNG, while rgb is filled for each kind.
struct Read {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int colourType = 0, depth = 0, paletteSize = 0;
    std::vector<png_color> palette;
    Bytes pixels; // the indices of an 8-bit indexed PNG
    Bytes rgb;    // every pixel as 8-bit red, green, blue
};

inline Read read(const std::string &path)
{
    Read result;
    // Closes the file on each return path, including the one taken after a libpng error.
    std::unique_ptr<FILE, int (*)(FILE *)> owned(fopen(path.c_str(), "rb"), fclose);
    FILE *file = owned.get();
    if (file == nullptr)
        return result;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        // A fresh Read drops any size or palette already gathered, leaving ok false.
        return Read{};
    }
    png_init_io(png, file);
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.colourType = png_get_color_type(png, info);
    result.depth = png_get_bit_depth(png, info);
    if (result.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries;
        png_get_PLTE(png, info, &entries, &result.paletteSize);
        // Copies the entries, because libpng owns the array and frees it with the info struct.
        result.palette.assign(entries, entries + result.paletteSize);
    }
    const bool indexed8 = result.colourType == PNG_COLOR_TYPE_PALETTE && result.depth == 8;
    if (!indexed8) {
        // Brings the other formats to 8-bit RGB: expanding turns palettes into colours, small grey
        // samples into bytes and tRNS into alpha, then the low halves of 16-bit samples and the
        // alpha are dropped, and grey is tripled. That is why perPixel is 3 below.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_strip_alpha(png);
        png_set_gray_to_rgb(png);
    }
    // Must come before the update call; it lets png_read_image run all the passes of an interlaced
    // file.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int perPixel = indexed8 ? 1 : 3;
    Bytes &target = indexed8 ? result.pixels : result.rgb;
    target.resize(size_t(result.width) * result.height * perPixel);
    std::vector<png_bytep> rows;
    // The row pointers aim into target, so it must keep its size until the image is read.
    for (uint32_t r = 0; r < result.height; ++r)
        rows.push_back(target.data() + size_t(r) * result.width * perPixel);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    // Looks up the colours of an indexed image; an index past the palette becomes black. For other
    // formats pixels is empty and the loop does nothing, as rgb was read directly.
    for (uint8_t index : result.pixels) {
        const png_color colour =
            index < result.palette.size() ? result.palette[index] : png_color{};
        result.rgb.insert(result.rgb.end(), {colour.red, colour.green, colour.blue});
    }
    result.ok = true;
    return result;
}

// A PNG whose header claims width x height pixels but whose image data is a
// few bytes: what a crafted file looks like. A private ancillary chunk of
// padding bytes, which readers skip, can make the file as large as wanted.
inline Bytes claimingPng(uint32_t width, uint32_t height, int depth, int colourType,
                         bool interlaced, size_t padding = 0)
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Appends one chunk: length, type, data, CRC, with both numbers high byte first. The length
    // counts the data alone, but the CRC covers the type too, so the empty IEND has length 0 and a
    // CRC over four bytes.
    const auto chunk = [&png](const char *type, const Bytes &data) {
        const uint32_t length = static_cast<uint32_t>(data.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<uint8_t>(length >> shift));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<uint8_t>(crc >> shift));
    };
    Bytes header;
    for (uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(static_cast<uint8_t>(value >> shift));
    header.insert(header.end(),
                  {uint8_t(depth), uint8_t(colourType), 0, 0, uint8_t(interlaced ? 1 : 0)});
    chunk("IHDR", header);
    // An indexed PNG needs its palette before the image data; six bytes make two entries.
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        chunk("PLTE", Bytes(6, 0x80));
    if (padding != 0)
        chunk("paDd", Bytes(padding, 0));
    Bytes zeros(64, 0), compressed(128);
    uLongf size = static_cast<uLongf>(compressed.size());
    // On entry size is the room in the buffer, on return the bytes used, hence the resize. The
    // stream inflates to 64 bytes whatever width and height claim.
    compress(compressed.data(), &size, zeros.data(), static_cast<uLong>(zeros.size()));
    compressed.resize(size);
    chunk("IDAT", compressed);
    chunk("IEND", {});
    return png;
}

} // namespace pngfiles

#endif
