// The floor for cutconv to-png: a PNG's rows (filter byte and indices, as
// cutconv writes them) compressed by libdeflate at a level, split into as
// many pieces as threads and compressed at once, nothing else. Prints the
// median wall time of the compression alone and the bytes it gave.
//   deflate_floor PNG THREADS LEVEL ROUNDS
#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace {

// Fills rows with each row as a filter byte followed by its packed indices, one row directly after
// the other. False means the file would not open, libpng raised an error, or the width is zero.
bool readRows(const char *path, std::vector<uint8_t> *rows)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error handler is given to libpng, so its errors jump back here and a damaged PNG ends as
    // a plain false.
    if (setjmp(png_jmpbuf(png))) {
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // The zero fill supplies the filter bytes: pixels are read in from offset 1 of each row, so
    // byte 0 stays 0, filter type None. A row of 4096 one-byte indices takes 4097 bytes.
    rows->assign(size_t(height) * (rowBytes + 1), 0);
    for (png_uint_32 y = 0; y < height; ++y)
        png_read_row(png, rows->data() + size_t(y) * (rowBytes + 1) + 1, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return width > 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: deflate_floor PNG THREADS LEVEL ROUNDS\n");
        return 2;
    }
    std::vector<uint8_t> rows;
    if (!readRows(argv[1], &rows)) {
        fprintf(stderr, "deflate_floor: cannot read %s\n", argv[1]);
        return 1;
    }
    const unsigned threads = static_cast<unsigned>(atoi(argv[2]));
    const int level = atoi(argv[3]), rounds = atoi(argv[4]);
    // Rounded up so that the pieces cover every byte: 10 bytes on 4 threads give pieces of 3, 3, 3
    // and 1.
    const size_t piece = (rows.size() + threads - 1) / threads;
    std::vector<libdeflate_compressor *> compressors;
    std::vector<std::vector<uint8_t>> outputs(threads);
    for (unsigned t = 0; t < threads; ++t) {
        compressors.push_back(libdeflate_alloc_compressor(level));
        // The bound for a full piece also covers a shorter last one, and sizing here keeps
        // allocation of the outputs out of the timed part.
        outputs[t].resize(libdeflate_zlib_compress_bound(compressors[t], piece));
    }
    std::vector<double> times;
    size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<size_t> sizes(threads);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // Rounding up can leave late threads nothing: 5 bytes on 4 threads make pieces of
                // 2, so the last would start at 6 and is clamped to an empty range at 5.
                const size_t from = std::min(rows.size(), t * piece);
                const size_t to = std::min(rows.size(), from + piece);
                sizes[t] = libdeflate_zlib_compress(compressors[t], rows.data() + from, to - from,
                                                    outputs[t].data(), outputs[t].size());
            });
        // The clock stops after the slowest piece, and thread creation counts too. Joining also
        // makes sizes readable without a lock, each worker having written only its own element.
        for (std::thread &worker : workers)
            worker.join();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        bytes = 0;
        for (size_t size : sizes)
            bytes += size;
    }
    std::sort(times.begin(), times.end());
    printf("%.2f ms %zu bytes\n", times[times.size() / 2], bytes);
    for (libdeflate_compressor *compressor : compressors)
        libdeflate_free_compressor(compressor);
    return 0;
}
