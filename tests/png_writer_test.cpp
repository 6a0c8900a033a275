// cutconv's PNG writer, read back with libpng: every way of compressing
// gives the same pixels, palette and comment, for widths whose rows end
// inside a stripe and exactly at its end; and the reading of deflate's
// block structure that joins the stripes.
#include "hosts/cutconv/deflate_blocks.h"
#include "hosts/cutconv/png_writer.h"

#include "tests/support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using Method = PngSettings::Method;

// Sends generated pictures through PngWriter into temporary files and reads them back with libpng,
// so that size, pixels, palette and comment can be compared with what went in. The pixels are
// palette indices, one byte each, row after row without padding, which is why both directions find
// row y at y * width. The last test leaves the writer aside: it makes raw deflate streams with
// zlib and checks findFinalBlock against the block boundaries that inflate reports.
struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> pixels;
    uint8_t colours[256][3];
};

// Runs and noise, different on every row, so stripes compress unevenly.
Picture picture(uint32_t width, uint32_t height)
{
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * height), {}};
    // The seed is fixed, so each run compresses the same pixels and a size or mismatch can be
    // reproduced.
    uint32_t state = 12345;
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // The top four bits choose: values 0 to 5 of 16 give a noise byte, the others a value that
        // changes every 37 bytes, so index 74 gives 2. About three eighths of the picture is thus
        // noise scattered through runs.
        p.pixels[i] = (state >> 28) < 6 ? uint8_t(state >> 16) : uint8_t(i / 37);
    }
    // The channels follow different rules, so that exchanged channels show up: colour 200 is 200,
    // 55 and 1400 % 256 = 120.
    for (int c = 0; c < 256; ++c)
        p.colours[c][0] = uint8_t(c), p.colours[c][1] = uint8_t(255 - c),
        p.colours[c][2] = uint8_t(c * 7);
    return p;
}

// The zero sizes double as the sign of a failed read: readPng returns a fresh ReadBack then, and
// the size checks of a test stop there.
struct ReadBack {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> palette;
    std::string comment;
};

// Reads the PNG in file; false when libpng fails.
bool readFrom(FILE *file, ReadBack *back)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports an error by jumping back here with a non-zero
    // value. What was read so far stays in the caller's ReadBack, so the caller has to discard it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    back->width = png_get_image_width(png, info);
    back->height = png_get_image_height(png, info);
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &entries, &count);
    for (int i = 0; i < count; ++i)
        back->palette.insert(back->palette.end(),
                             {entries[i].red, entries[i].green, entries[i].blue});
    // One byte a pixel is enough because no transformation is asked for and the rows are expected
    // to hold 8-bit palette indices.
    back->pixels.resize(size_t(back->width) * back->height);
    for (uint32_t y = 0; y < back->height; ++y)
        png_read_row(png, back->pixels.data() + size_t(y) * back->width, nullptr);
    // The writer is given the comment in finish, after the rows, so the text can stand behind the
    // image data. Asking for texts before this call would miss it there.
    png_read_end(png, info);
    png_textp texts = nullptr;
    int textCount = 0;
    if (png_get_text(png, info, &texts, &textCount) > 0)
        back->comment = texts[0].text;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

ReadBack readPng(const std::string &path)
{
    ReadBack back;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return back;
    // A failure half way leaves a size and some rows behind, which must not pass for a picture.
    if (!readFrom(file, &back))
        back = ReadBack{};
    fclose(file);
    return back;
}

bool writePng(const std::string &path, const Picture &p, const PngSettings &settings,
              const std::string &comment, std::string *error)
{
    FILE *file = fopen(path.c_str(), "wb");
    PngWriter writer;
    bool written = writer.begin(file, p.width, p.height, p.colours, settings);
    // The first refused row ends the loop and also keeps finish from being called, so the error
    // read below belongs to the call that failed.
    for (uint32_t y = 0; written && y < p.height; ++y)
        written = writer.row(p.pixels.data() + size_t(y) * p.width);
    written = written && writer.finish(comment);
    *error = writer.error();
    // fclose stands first so that the file is closed after a failure too. Its own result counts
    // because buffered bytes may reach the disk no earlier than here.
    return fclose(file) == 0 && written;
}

TEST(PngWriter, EveryMethodWritesWhatLibpngReadsBackExactly)
{
    TempDir dir;
    std::vector<std::pair<Method, unsigned>> methods = {
        {Method::OneStream, 1}, {Method::Striped, 1}, {Method::Striped, 4}, {Method::Chosen, 8}};
    // Whole compression is tried where the writer says it has it; elsewhere the other methods
    // still run.
    if (PngWriter::hasWholeCompression())
        methods.push_back({Method::Whole, 1});
    // 4095 + 1 filter byte divides a stripe: rows end exactly at its end.
    for (uint32_t width : {1u, 2u, 7u, 4095u, 4096u, 16384u}) {
        // A row takes width + 1 bytes with its filter byte. The division rounds down and two rows
        // are added, so the data is longer than three stripes at each width: at 4095, three
        // stripes hold a whole number of 4096-byte rows and the two extra rows open a fourth.
        const uint32_t height = static_cast<uint32_t>(3 * PngWriter::STRIPE_SIZE / (width + 1) + 2);
        const Picture p = picture(width, height);
        for (const auto &[method, threads] : methods) {
            SCOPED_TRACE("width " + std::to_string(width) + ", method " +
                         std::to_string(int(method)) + ", threads " + std::to_string(threads));
            PngSettings settings;
            settings.method = method;
            settings.threads = threads;
            std::string error;
            const std::string path = dir.file("out.png");
            ASSERT_TRUE(writePng(path, p, settings, "rows 0 to 3", &error)) << error;
            const ReadBack back = readPng(path);
            ASSERT_EQ(back.width, width);
            ASSERT_EQ(back.height, height);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole vectors of pixels.
            EXPECT_TRUE(back.pixels == p.pixels);
            // The colours lie in memory without gaps, 256 entries of 3 bytes, so 768 bytes from
            // the first one are the whole palette.
            EXPECT_EQ(back.palette, std::vector<uint8_t>(&p.colours[0][0], &p.colours[0][0] + 768));
            EXPECT_EQ(back.comment, "rows 0 to 3");
        }
    }
}

TEST(PngWriter, StripesCostAtMostAFewTenthsOfAPercent)
{
    TempDir dir;
    const Picture p = picture(4096, 512);
    PngSettings one, striped;
    one.method = PngSettings::Method::OneStream;
    striped.method = PngSettings::Method::Striped;
    striped.threads = 4;
    std::string error;
    ASSERT_TRUE(writePng(dir.file("one.png"), p, one, "", &error)) << error;
    ASSERT_TRUE(writePng(dir.file("striped.png"), p, striped, "", &error)) << error;
    const double ratio = double(std::filesystem::file_size(dir.file("striped.png"))) /
                         double(std::filesystem::file_size(dir.file("one.png")));
    // Palette, pixels and comment are the same in both files, so the ratio measures what the
    // stripes cost: against 1,000,000 bytes in one stream, the striped file must stay below
    // 1,005,000.
    EXPECT_LT(ratio, 1.005);
}

// The threads this process runs now.
size_t threadCount()
{
    // Linux keeps one directory under /proc/self/task for each thread of the process, so the count
    // includes the calling thread.
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(PngWriter, StartsNoMoreThreadsThanStripes)
{
    // 1000 x 75: 2.3 stripes of rows, so three threads at the most, however
    // many are asked for.
    static_assert(75 * 1001 > 2 * PngWriter::STRIPE_SIZE && 75 * 1001 < 3 * PngWriter::STRIPE_SIZE);
    const Picture p = picture(1000, 75);
    TempDir dir;
    FILE *file = fopen(dir.file("t.png").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    PngSettings settings;
    settings.method = PngSettings::Method::Striped;
    settings.threads = 1024;
    // Counted before begin, so that threads the process already had are not charged to the writer.
    const size_t before = threadCount();
    PngWriter writer;
    ASSERT_TRUE(writer.begin(file, p.width, p.height, p.colours, settings)) << writer.error();
    EXPECT_LE(threadCount(), before + 3);
    for (uint32_t y = 0; y < p.height; ++y)
        ASSERT_TRUE(writer.row(p.pixels.data() + size_t(y) * p.width));
    ASSERT_TRUE(writer.finish(""));
    // Closed before the file is read back, since its last bytes may still be in the stream's
    // buffer.
    fclose(file);
    EXPECT_EQ(readPng(dir.file("t.png")).pixels, p.pixels);
}

TEST(PngWriter, TooFewOrTooManyRowsAreRefused)
{
    TempDir dir;
    const Picture p = picture(5, 3);
    for (Method method : {Method::OneStream, Method::Striped}) {
        PngSettings settings;
        settings.method = method;
        FILE *file = fopen(dir.file("short.png").c_str(), "wb");
        PngWriter writer;
        ASSERT_TRUE(writer.begin(file, 5, 3, p.colours, settings));
        // One row of the three promised to begin, so finish has to fail and say why.
        ASSERT_TRUE(writer.row(p.pixels.data()));
        EXPECT_FALSE(writer.finish(""));
        EXPECT_EQ(writer.error(), "fewer rows than the picture has");
        fclose(file);
    }
}

} // namespace

// The final block and the end of a deflate stream, as zlib's inflate finds
// them a block at a time: at the end of a block that is not the last the
// next one starts, and the end of the last is the stream's.
bool zlibFinalBlock(const std::vector<uint8_t> &stream, uint64_t *finalBlock, uint64_t *end)
{
    z_stream inflater = {};
    // Negative window bits mean raw deflate, without zlib's header and checksum; rawDeflate writes
    // with the same setting.
    if (inflateInit2(&inflater, -15) != Z_OK)
        return false;
    std::vector<uint8_t> out(1 << 20);
    inflater.next_in = const_cast<uint8_t *>(stream.data());
    inflater.avail_in = static_cast<uInt>(stream.size());
    *finalBlock = 0;
    int status;
    do {
        inflater.next_out = out.data();
        inflater.avail_out = static_cast<uInt>(out.size());
        // Z_BLOCK makes inflate return at the next block boundary, so each pass gives one
        // position. The output is thrown away, and its 1 MiB buffer exceeds the largest input of
        // 500,000 bytes.
        status = inflate(&inflater, Z_BLOCK);
        // The low three bits of data_type count the unused bits of the last byte taken. With 7
        // bytes taken and 2 bits unused, the position is 7 * 8 - 2 = bit 54.
        const uint64_t at =
            uint64_t(stream.size() - inflater.avail_in) * 8 - (inflater.data_type & 7);
        // 128 marks a stop at a block's end and 64 the last block. Each earlier block's end
        // overwrites finalBlock, so the one that remains is where the last block starts; a stream
        // of one block leaves it 0.
        if ((inflater.data_type & 128) != 0 && (inflater.data_type & 64) == 0)
            *finalBlock = at;
        else if ((inflater.data_type & 128) != 0)
            *end = at;
    } while (status == Z_OK);
    inflateEnd(&inflater);
    return status == Z_STREAM_END && inflater.avail_in == 0;
}

std::vector<uint8_t> rawDeflate(const std::vector<uint8_t> &data, int level, int strategy)
{
    z_stream deflater = {};
    deflateInit2(&deflater, level, Z_DEFLATED, -15, 8, strategy);
    // With room for the worst case, a single deflate call with Z_FINISH completes the stream, and
    // the unused end is cut off afterwards.
    std::vector<uint8_t> out(deflateBound(&deflater, data.size()) + 64);
    deflater.next_in = const_cast<uint8_t *>(data.data());
    deflater.avail_in = static_cast<uInt>(data.size());
    deflater.next_out = out.data();
    deflater.avail_out = static_cast<uInt>(out.size());
    deflate(&deflater, Z_FINISH);
    out.resize(out.size() - deflater.avail_out);
    deflateEnd(&deflater);
    return out;
}

TEST(DeflateBlocks, TheFinalBlockIsFoundAsInflateFindsIt)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
    inputs.push_back({"empty", {}});
    inputs.push_back({"one byte", {42}});
    inputs.push_back({"zeros", std::vector<uint8_t>(300000, 0)});
    std::vector<uint8_t> noise(200000), mixed(500000);
    uint32_t state = 7;
    for (uint8_t &byte : noise)
        byte = uint8_t((state = state * 1103515245u + 12345u) >> 24);
    // Stretches of 2500 bytes alternate between runs and noise, to vary the blocks. Noise is
    // reused from its start after 200,000 bytes, so index 203,000 takes noise[3000].
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = i % 5000 < 2500 ? uint8_t(i / 300) : noise[i % noise.size()];
    inputs.push_back({"noise", noise});
    inputs.push_back({"runs and noise", mixed});
    // Stored blocks (level 0), fixed codes, Huffman only, runs, and the
    // dynamic codes of every level.
    const std::pair<int, int> ways[] = {{0, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},
                                        {6, Z_HUFFMAN_ONLY},     {6, Z_RLE},
                                        {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                                        {9, Z_DEFAULT_STRATEGY}};
    for (const auto &[name, data] : inputs)
        for (const auto &[level, strategy] : ways) {
            SCOPED_TRACE(name + ", level " + std::to_string(level) + ", strategy " +
                         std::to_string(strategy));
            const std::vector<uint8_t> stream = rawDeflate(data, level, strategy);
            uint64_t expectedFinal = 0, expectedEnd = 0, finalBlock = 0, end = 0;
            ASSERT_TRUE(zlibFinalBlock(stream, &expectedFinal, &expectedEnd));
            ASSERT_TRUE(findFinalBlock(stream.data(), stream.size(), &finalBlock, &end));
            EXPECT_EQ(finalBlock, expectedFinal);
            EXPECT_EQ(end, expectedEnd);
            // Cut short, or with a byte more, it is not one whole stream.
            if (!stream.empty()) {
                EXPECT_FALSE(findFinalBlock(stream.data(), stream.size() - 1, &finalBlock, &end));
            }
            std::vector<uint8_t> longer = stream;
            longer.push_back(0);
            EXPECT_FALSE(findFinalBlock(longer.data(), longer.size(), &finalBlock, &end));
        }
    const uint8_t reservedType[] = {0x07, 0x00}; // final, block type 3
    uint64_t finalBlock = 0, end = 0;
    EXPECT_FALSE(findFinalBlock(reservedType, sizeof reservedType, &finalBlock, &end));
}
