// What from-png would gain from libdeflate: the image data of indexed
// 4096 x 4096 PNGs (as cutconv writes them, level 6, one zlib stream)
// inflated by zlib as libpng does it (streaming, 8 KiB of input at a time,
// into one row's worth of output) beside libdeflate's one call over the
// whole gathered stream into the whole image. Both verify the Adler-32.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <stdint.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t SIDE = 4096;
const char *const KINDS[] = {"noise", "typical", "flat"};

// The unfiltered rows of a picture: a filter byte 0, then the indices.
Bytes rowsOf(int kind)
{
    Bytes rows;
    rows.reserve(size_t(SIDE) * (SIDE + 1));
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (uint32_t r = 0; r < SIDE; ++r) {
        rows.push_back(0);
        for (uint32_t x = 0; x < SIDE;) {
            const uint32_t run = kind == 0 ? 1 : kind == 1 ? 1 + next() % 48 : 256 + next() % 1024;
            const uint8_t value = static_cast<uint8_t>(next() >> 24);
            for (uint32_t k = 0; k < run && x < SIDE; ++k, ++x)
                rows.push_back(kind == 0 ? static_cast<uint8_t>(next() >> 24) : value);
        }
    }
    return rows;
}

struct Stream {
    Bytes rows, packed;
};

const Stream &streamOf(int kind)
{
    static Stream streams[3];
    Stream &s = streams[kind];
    if (s.packed.empty()) {
        s.rows = rowsOf(kind);
        uLongf size = compressBound(s.rows.size());
        s.packed.resize(size);
        compress2(s.packed.data(), &size, s.rows.data(), s.rows.size(), 6);
        s.packed.resize(size);
    }
    return s;
}

void zlibStreaming(benchmark::State &state)
{
    const Stream &s = streamOf(static_cast<int>(state.range(0)));
    Bytes row(SIDE + 1);
    for (auto _ : state) {
        z_stream z = {};
        inflateInit(&z);
        size_t at = 0, produced = 0;
        int status = Z_OK;
        while (status == Z_OK) {
            if (z.avail_in == 0) {
                const size_t part = std::min<size_t>(8192, s.packed.size() - at);
                z.next_in = const_cast<uint8_t *>(s.packed.data() + at);
                z.avail_in = static_cast<uInt>(part);
                at += part;
            }
            z.next_out = row.data();
            z.avail_out = static_cast<uInt>(row.size());
            status = inflate(&z, Z_NO_FLUSH);
            produced += row.size() - z.avail_out;
            benchmark::DoNotOptimize(row.data());
        }
        inflateEnd(&z);
        if (status != Z_STREAM_END || produced != s.rows.size())
            state.SkipWithError("zlib did not inflate the stream");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.rows.size()));
    state.SetLabel(KINDS[state.range(0)]);
}

void libdeflateWhole(benchmark::State &state)
{
    const Stream &s = streamOf(static_cast<int>(state.range(0)));
    Bytes rows(s.rows.size());
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t got = 0;
        if (libdeflate_zlib_decompress(d, s.packed.data(), s.packed.size(), rows.data(),
                                       rows.size(), &got) != LIBDEFLATE_SUCCESS ||
            got != rows.size())
            state.SkipWithError("libdeflate did not inflate the stream");
        benchmark::DoNotOptimize(rows.data());
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.rows.size()));
    state.SetLabel(KINDS[state.range(0)]);
}

void kinds(benchmark::internal::Benchmark *b)
{
    for (int kind = 0; kind < 3; ++kind)
        b->Arg(kind);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(zlibStreaming)->Apply(kinds);
BENCHMARK(libdeflateWhole)->Apply(kinds);

} // namespace

BENCHMARK_MAIN();
