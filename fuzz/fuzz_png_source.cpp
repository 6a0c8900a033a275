// cutconv's PNG reader (from-png) over arbitrary bytes, in a file as
// from-png opens it. A file it accepts must give every row, or fail with a
// reason; each index must name the colour libpng itself decodes for that
// pixel (for pictures of at most 8 bits a sample, where libpng's simplified
// reader applies no gamma of its own); and a refusal always says why. The
// reader's short way for pictures it reads whole must give what its libpng
// way gives, refusals in the same words.
#include "hosts/cutconv/png_source.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

bool mentions(const uint8_t *data, size_t size, const char *type)
{
    return memmem(data, size, type, 4) != nullptr;
}

// The picture as libpng's simplified reader gives it, 8-bit RGBA, or false
// when libpng refuses it or would change its colours (gamma, colour
// spaces, 16-bit samples).
bool libpngRgba(const uint8_t *data, size_t size, std::vector<uint8_t> *rgba)
{
    for (const char *type : {"gAMA", "sRGB", "iCCP", "cHRM"})
        if (mentions(data, size, type))
            return false;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size))
        return false;
    if ((image.format & PNG_FORMAT_FLAG_LINEAR) != 0 ||
        static_cast<uint64_t>(image.width) * image.height > (1u << 22)) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    rgba->resize(PNG_IMAGE_SIZE(image));
    const bool read = png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr) != 0;
    png_image_free(&image);
    return read;
}

} // namespace

namespace {

// Everything a source gives: its size, palette and rows, or its refusal.
std::string everything(PngSource *source, bool opened)
{
    if (!opened)
        return "refused: " + source->error();
    std::string all = std::to_string(source->width()) + "x" + std::to_string(source->height());
    all.append(reinterpret_cast<const char *>(source->palette()), 256 * sizeof(PaletteColor));
    std::vector<uint8_t> row(source->width());
    for (uint32_t y = 0; y < source->height(); ++y) {
        if (!source->nextRow(row.data()))
            return all + "failed: " + source->error();
        all.append(row.begin(), row.end());
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = memfd_create("fuzz.png", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        PngSource whole, streamed;
        const bool wholeOpened = whole.open(path, true);
        const bool streamedOpened = streamed.open(path, false);
        if (everything(&whole, wholeOpened) != everything(&streamed, streamedOpened))
            abort(); // the two ways disagree
    }
    PngSource source;
    if (!source.open(path)) {
        if (source.error().empty())
            abort(); // refused without a reason
        close(fd);
        return 0;
    }
    const uint32_t width = source.width(), height = source.height();
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
        abort();
    std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
    uint32_t rows = 0;
    for (; rows < height; ++rows)
        if (!source.nextRow(indices.data() + static_cast<size_t>(rows) * width))
            break;
    if (rows < height && source.error().empty())
        abort(); // a row that failed without a reason
    std::vector<uint8_t> rgba;
    if (rows == height && libpngRgba(data, size, &rgba) && rgba.size() == indices.size() * 4) {
        for (size_t i = 0; i < indices.size(); ++i) {
            const PaletteColor &colour = source.palette()[indices[i]];
            const uint8_t *pixel = &rgba[i * 4];
            if (colour.red != pixel[0] || colour.green != pixel[1] || colour.blue != pixel[2] ||
                pixel[3] != 255)
                abort();
        }
    }
    close(fd);
    return 0;
}
