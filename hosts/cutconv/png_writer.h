// cutconv's PNG writer: an 8-bit indexed PNG from rows given in order, with
// the 256 colours of the CUT file. Rows are written unfiltered (filter 0),
// as libpng writes palette images. The image data is compressed in one of
// three ways, each giving a standard zlib stream:
//
//   whole      libdeflate, one call over all the rows, for pictures whose
//              rows fit WHOLE_LIMIT bytes when the writer has one thread,
//              or SMALL_LIMIT with any number: smaller and faster than zlib;
//   striped    zlib on a pool of threads, stripes of STRIPE_SIZE bytes of
//              rows, each primed with the 32 KiB before it and ended with a
//              sync flush, written in order as they finish; memory is about
//              2 x threads x stripes, whatever the picture's size;
//   oneStream  zlib in one stream on the calling thread (as libpng does; the
//              benchmarks' baseline).
//
// Chunk CRCs and the zlib stream's Adler-32 are computed as the data goes.
#ifndef CUTCONV_PNG_WRITER_H
#define CUTCONV_PNG_WRITER_H

#include <memory>
#include <stdint.h>
#include <stdio.h>
#include <string>

struct PngSettings {
    enum class Method { Chosen, Whole, Striped, OneStream };
    int level = 6;        // 1 fastest to 9 smallest
    unsigned threads = 1; // compression threads for this picture
    // Chosen: whole or striped, by the picture's size and the threads, as
    // above; the others force one (whole needs libdeflate).
    Method method = Method::Chosen;
};

class PngWriter {
  public:
    static constexpr size_t STRIPE_SIZE = 32 * 1024;
    static constexpr size_t WHOLE_LIMIT = 64 * 1024 * 1024;
    static constexpr size_t SMALL_LIMIT = 1024 * 1024;

    PngWriter();
    ~PngWriter();
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    // Writes the signature, IHDR and PLTE to file. False with error() set.
    bool begin(FILE *file, uint32_t width, uint32_t height, const uint8_t colours[256][3],
               const PngSettings &settings);
    // The next row, width palette indices.
    bool row(const uint8_t *indices);
    // After the last row: the end of the image data, a tEXt "Comment" chunk
    // unless comment is empty, and IEND.
    bool finish(const std::string &comment);
    const std::string &error() const;
    // After begin: what the writer had to do otherwise ("only 2 of 8
    // compression threads could start"), or "".
    const std::string &note() const;

    // Whether this build compresses whole pictures with libdeflate.
    static bool hasWholeCompression();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

#endif
