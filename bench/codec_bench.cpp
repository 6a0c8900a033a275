// Speed of the line codec and of whole loads and saves, each beside its
// baseline in the same run: memcpy and memset of the same pixel bytes, and
// the codec as it was before its vector paths (bench/previous_codec.cpp),
// for the codec, on each of its compiled variants the processor runs; the
// I/O floor (one read or write of the whole file, each row copied once) for
// loads and saves; and libpng on the same picture. Saves go to a fresh file
// every iteration (the previous one removed outside the timed region).
//
// Pictures are 4096 x 4096, of three kinds: noise (no two neighbours
// equal), typical (runs of 1 to 48 pixels mixed with single pixels) and flat
// (long runs). bench/ratios.py turns the JSON output into the table of ratios.
#include "bench/previous_codec.h"
#include "src/core/bitmap.h"
#include "src/filter/cut/cut.h"
#include "src/filter/cut/variants.h"
#include <cutfilter/core.h>

#include <benchmark/benchmark.h>
#include <png.h>

#include <filesystem>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t SIDE = 4096;
const char *const KINDS[] = {"noise", "typical", "flat"};

Bytes makePicture(int kind)
{
    Bytes pixels(size_t(SIDE) * SIDE);
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (uint32_t r = 0; r < SIDE; ++r) {
        uint8_t *row = pixels.data() + size_t(r) * SIDE;
        if (kind == 0) {
            for (uint32_t x = 0; x < SIDE; ++x)
                row[x] = static_cast<uint8_t>((x > 0 ? row[x - 1] : r) + 1 + (next() >> 16) % 200);
        } else {
            const uint32_t longest = kind == 1 ? 48 : 4096;
            for (uint32_t x = 0; x < SIDE;) {
                const uint32_t length =
                    kind == 1 && (next() >> 16) % 3 == 0 ? 1 : 1 + (next() >> 8) % longest;
                const uint8_t value = static_cast<uint8_t>(next() >> 24);
                for (uint32_t i = 0; i < length && x < SIDE; ++i)
                    row[x++] = value;
            }
        }
    }
    return pixels;
}

struct Picture {
    Bytes pixels;
    std::vector<Bytes> records;
    std::string cutPath, pngPath;
    size_t cutSize = 0;
};

std::string scratchFolder()
{
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "cutbench-XXXXXX").string();
        return std::string(mkdtemp(pattern.data()));
    }();
    return folder;
}

void writePng(const std::string &path, const Bytes &pixels);

Picture &picture(int kind)
{
    static Picture pictures[3];
    Picture &p = pictures[kind];
    if (!p.pixels.empty())
        return p;
    p.pixels = makePicture(kind);
    Bytes out(3 * SIDE + 1);
    Bytes file = {uint8_t(SIDE), uint8_t(SIDE >> 8), uint8_t(SIDE), uint8_t(SIDE >> 8), 0, 0};
    for (uint32_t r = 0; r < SIDE; ++r) {
        uint32_t length = 0;
        encodeCutLine(p.pixels.data() + size_t(r) * SIDE, SIDE, out.data(), uint32_t(out.size()),
                      &length);
        p.records.emplace_back(out.begin(), out.begin() + length);
        file.push_back(uint8_t(length));
        file.push_back(uint8_t(length >> 8));
        file.insert(file.end(), out.begin(), out.begin() + length);
    }
    p.cutPath = scratchFolder() + "/" + KINDS[kind] + ".cut";
    p.pngPath = scratchFolder() + "/" + KINDS[kind] + ".png";
    FILE *cut = fopen(p.cutPath.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), cut);
    fclose(cut);
    p.cutSize = file.size();
    writePng(p.pngPath, p.pixels);
    return p;
}

void setBytes(benchmark::State &state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * SIDE * SIDE);
}

// --- the line codec beside memcpy and memset --------------------------------

// Arguments: the picture's kind, and the codec: 0 the previous one, else
// 1 + the variant.
bool useCodec(benchmark::State &state)
{
    if (state.range(1) == 0)
        return true;
    const CodecVariant variant = CODEC_VARIANTS[state.range(1) - 1];
    if (!codecVariantSupported(variant)) {
        state.SkipWithError("variant not supported here");
        return false;
    }
    useCodecVariant(variant);
    return true;
}

// Loads and saves run on the variant the filter itself would choose.
void useBestCodec()
{
    for (CodecVariant variant : CODEC_VARIANTS)
        if (codecVariantSupported(variant))
            useCodecVariant(variant);
}

void decodeRows(benchmark::State &state)
{
    Picture &p = picture(int(state.range(0)));
    if (!useCodec(state))
        return;
    const auto decode = state.range(1) == 0 ? previousDecodeCutLine : decodeCutLine;
    Bytes row(SIDE);
    for (auto _ : state) {
        for (const Bytes &record : p.records)
            decode(record.data(), uint16_t(record.size()), row.data(), SIDE);
        benchmark::DoNotOptimize(row.data());
    }
    setBytes(state);
}

void encodeRows(benchmark::State &state)
{
    Picture &p = picture(int(state.range(0)));
    if (!useCodec(state))
        return;
    const auto encode = state.range(1) == 0 ? previousEncodeCutLine : encodeCutLine;
    Bytes out(3 * SIDE + 1);
    for (auto _ : state) {
        for (uint32_t r = 0; r < SIDE; ++r) {
            uint32_t length;
            encode(p.pixels.data() + size_t(r) * SIDE, SIDE, out.data(), uint32_t(out.size()),
                   &length);
            benchmark::DoNotOptimize(length);
        }
    }
    setBytes(state);
}

void memcpyRows(benchmark::State &state)
{
    Picture &p = picture(0);
    Bytes row(SIDE);
    for (auto _ : state) {
        for (uint32_t r = 0; r < SIDE; ++r) {
            memcpy(row.data(), p.pixels.data() + size_t(r) * SIDE, SIDE);
            benchmark::ClobberMemory();
        }
    }
    setBytes(state);
}

void memsetRows(benchmark::State &state)
{
    Bytes row(SIDE);
    for (auto _ : state) {
        for (uint32_t r = 0; r < SIDE; ++r) {
            memset(row.data(), int(r), SIDE);
            benchmark::ClobberMemory();
        }
    }
    setBytes(state);
}

// --- fltLoad and fltSave through the real host core, beside the floor ------

void loadOn(benchmark::State &state, bool baseline)
{
    Picture &p = picture(int(state.range(0)));
    if (baseline)
        useCodecVariant(CodecVariant::Baseline);
    else
        useBestCodec();
    Bitmap bitmap;
    hostBitmapCreate(&bitmap, SIDE, SIDE, 8);
    for (auto _ : state) {
        LoadRequest request;
        hostLoadRequest(&request, p.cutPath.c_str(), &bitmap, hostStoreRow, nullptr);
        if (fltLoad(&request) != RESULT_SUCCESS)
            state.SkipWithError("load failed");
        coreFree(bitmap.palette);
        bitmap.palette = nullptr;
    }
    hostBitmapRelease(&bitmap);
    setBytes(state);
}

void loadFile(benchmark::State &state)
{
    loadOn(state, false);
}

// The same on the baseline codec, which is what the WebAssembly module
// runs (bench/wasm_decode.mjs compares the two).
void loadFileBaseline(benchmark::State &state)
{
    loadOn(state, true);
}

// The floor of a load: the file read in one call, each row copied once.
void loadFloor(benchmark::State &state)
{
    Picture &p = picture(int(state.range(0)));
    Bytes file(p.cutSize);
    Bitmap bitmap;
    hostBitmapCreate(&bitmap, SIDE, SIDE, 8);
    for (auto _ : state) {
        FILE *in = fopen(p.cutPath.c_str(), "rb");
        if (fread(file.data(), 1, file.size(), in) != file.size())
            state.SkipWithError("read failed");
        fclose(in);
        for (uint32_t r = 0; r < SIDE; ++r)
            memcpy(hostBitmapRow(&bitmap, int32_t(r)), p.pixels.data() + size_t(r) * SIDE, SIDE);
        benchmark::ClobberMemory();
    }
    hostBitmapRelease(&bitmap);
    setBytes(state);
}

void saveFile(benchmark::State &state)
{
    Picture &p = picture(int(state.range(0)));
    useBestCodec();
    Bitmap bitmap;
    hostBitmapCreate(&bitmap, SIDE, SIDE, 8);
    for (uint32_t r = 0; r < SIDE; ++r)
        memcpy(hostBitmapRow(&bitmap, int32_t(r)), p.pixels.data() + size_t(r) * SIDE, SIDE);
    const std::string path = scratchFolder() + "/saved.cut";
    const std::string palPath = scratchFolder() + "/saved.PAL";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        std::filesystem::remove(palPath);
        state.ResumeTiming();
        SaveRequest request;
        hostSaveRequest(&request, path.c_str(), &bitmap);
        if (fltSave(&request) != RESULT_SUCCESS)
            state.SkipWithError("save failed");
    }
    hostBitmapRelease(&bitmap);
    setBytes(state);
}

// The floor of a save: each row copied once, the file's bytes written in one
// call.
void saveFloor(benchmark::State &state)
{
    Picture &p = picture(int(state.range(0)));
    Bytes file(p.cutSize, 0x11);
    Bytes row(SIDE);
    const std::string path = scratchFolder() + "/floor.cut";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        for (uint32_t r = 0; r < SIDE; ++r) {
            memcpy(row.data(), p.pixels.data() + size_t(r) * SIDE, SIDE);
            benchmark::ClobberMemory();
        }
        FILE *out = fopen(path.c_str(), "wb");
        fwrite(file.data(), 1, file.size(), out);
        fclose(out);
    }
    setBytes(state);
}

// --- libpng on the same picture, as an indexed PNG at its default level -----

void writePng(const std::string &path, const Bytes &pixels)
{
    FILE *file = fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, SIDE, SIDE, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    for (int i = 0; i < 256; ++i)
        palette[i] = png_color{uint8_t(i), uint8_t(i), uint8_t(i)};
    png_set_PLTE(png, info, palette, 256);
    png_write_info(png, info);
    for (uint32_t r = 0; r < SIDE; ++r)
        png_write_row(png, pixels.data() + size_t(r) * SIDE);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

void pngLoad(benchmark::State &state)
{
    Picture &p = picture(int(state.range(0)));
    Bytes pixels(size_t(SIDE) * SIDE);
    for (auto _ : state) {
        FILE *file = fopen(p.pngPath.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        png_read_info(png, info);
        for (uint32_t r = 0; r < SIDE; ++r)
            png_read_row(png, pixels.data() + size_t(r) * SIDE, nullptr);
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void pngSave(benchmark::State &state)
{
    Picture &p = picture(int(state.range(0)));
    const std::string path = scratchFolder() + "/saved.png";
    for (auto _ : state)
        writePng(path, p.pixels);
    setBytes(state);
}

void kinds(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
}

void kindsAndCodecs(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgNames({"kind", "codec"})
        ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(decodeRows)->Apply(kindsAndCodecs);
BENCHMARK(encodeRows)->Apply(kindsAndCodecs);
BENCHMARK(memcpyRows)->Unit(benchmark::kMillisecond);
BENCHMARK(memsetRows)->Unit(benchmark::kMillisecond);
BENCHMARK(loadFile)->Apply(kinds);
BENCHMARK(loadFileBaseline)->Apply(kinds);
BENCHMARK(loadFloor)->Apply(kinds);
BENCHMARK(saveFile)->Apply(kinds);
BENCHMARK(saveFloor)->Apply(kinds);
BENCHMARK(pngLoad)->Apply(kinds);
BENCHMARK(pngSave)->Apply(kinds);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratchFolder());
    return 0;
}
