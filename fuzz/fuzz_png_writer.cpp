// cutconv's PNG writer over arbitrary rows and shapes: every method, thread
// count and level the input picks, read back with libpng, which must give
// exactly the rows and the palette written. The input's first bytes choose
// the shape and the settings; the rest are the pixels, repeated as needed.
#include "hosts/cutconv/png_writer.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

using Method = PngSettings::Method;

void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// The picture in file as libpng reads it, or false.
bool readBack(FILE *file, uint32_t width, uint32_t height, std::vector<uint8_t> *pixels,
              std::vector<uint8_t> *palette)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height ||
        png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE ||
        png_get_bit_depth(png, info) != 8)
        abort();
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &entries, &count);
    for (int i = 0; i < count; ++i)
        palette->insert(palette->end(), {entries[i].red, entries[i].green, entries[i].blue});
    pixels->resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        png_read_row(png, pixels->data() + size_t(y) * width, nullptr);
    png_read_end(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    const uint32_t width = 1 + (data[0] | (data[1] & 0x03) << 8); // 1 to 1024
    const uint32_t height = 1 + data[2] % 64;
    PngSettings settings;
    const Method methods[] = {Method::Chosen, Method::Whole, Method::Striped, Method::OneStream};
    settings.method = methods[data[3] % 4];
    settings.threads = 1 + data[4] % 4;
    settings.level = 1 + data[5] % 9;
    const uint8_t *body = data + 6;
    const size_t bodySize = size - 6;
    std::vector<uint8_t> pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = bodySize == 0 ? uint8_t(i) : body[i % bodySize];
    uint8_t colours[256][3];
    for (int c = 0; c < 256; ++c)
        colours[c][0] = uint8_t(c), colours[c][1] = uint8_t(c * 3), colours[c][2] = uint8_t(~c);

    FILE *file = tmpfile();
    if (file == nullptr)
        abort();
    PngWriter writer;
    bool written = writer.begin(file, width, height, colours, settings);
    // Whole needs libdeflate and a picture small enough: refused, not broken.
    if (!written && settings.method == Method::Whole) {
        fclose(file);
        return 0;
    }
    for (uint32_t y = 0; written && y < height; ++y)
        written = writer.row(pixels.data() + size_t(y) * width);
    written = written && writer.finish("fuzz");
    if (!written || fflush(file) != 0)
        abort();
    rewind(file);
    std::vector<uint8_t> back, palette;
    if (!readBack(file, width, height, &back, &palette) || back != pixels ||
        palette.size() != 768 || memcmp(palette.data(), colours, 768) != 0)
        abort();
    fclose(file);
    return 0;
}
