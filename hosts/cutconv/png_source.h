// A PNG opened for conversion to CUT: checked to hold only what CUT stores
// exactly, with its 256-colour palette, and its rows handed out in order as
// 8-bit palette indices. Memory stays proportional to the width, except for
// interlaced PNGs, which libpng can only deliver whole, and for pictures
// read whole, which take at most WHOLE_MOST bytes.
#ifndef CUTCONV_PNG_SOURCE_H
#define CUTCONV_PNG_SOURCE_H

#include <cutfilter/host.h>

#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

// Memory for a picture read whole: mapped on its own, not zeroed first, in
// huge pages where the system gives them (a page fault a 2 MiB rather than
// a 4 KiB).
class WholeBuffer {
  public:
    WholeBuffer() = default;
    WholeBuffer(const WholeBuffer &) = delete;
    WholeBuffer &operator=(const WholeBuffer &) = delete;
    ~WholeBuffer() { release(); }
    bool allocate(size_t size);
    void release();
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

  private:
    uint8_t *data_ = nullptr;
    void *mapped_ = nullptr;
    size_t size_ = 0, mappedSize_ = 0;
};

class PngSource {
  public:
    PngSource();
    ~PngSource();
    PngSource(const PngSource &) = delete;
    PngSource &operator=(const PngSource &) = delete;

    // The most a picture read whole may take, file and rows.
    static constexpr size_t WHOLE_MOST = 24 << 20;

    // Opens the file and checks it; on refusal error() says why. Without
    // whole, every picture goes through libpng.
    bool open(const std::string &path, bool whole = true);
    // The next row as palette indices (width bytes); false on a read error.
    bool nextRow(uint8_t *indices);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    PaletteColor *palette() { return palette_; }
    const std::string &error() const { return error_; }

    struct Decoder; // libpng's state for one pass over the file

  private:
    enum class Kind { Indices, Grey8, Grey16, Colour8, Colour16 };

    bool openWhole();
    bool nextWholeRow(uint8_t *indices);
    bool startPass();
    void setUpIndexed(bool hasTrns);
    void setUpGrey(int depth, bool hasTrns);
    void setUpColour(int colourType, int depth, bool hasTrns);
    bool readRaw(uint8_t *raw);
    bool analyse();
    bool checkPixels(const uint8_t *raw);
    bool indexRow(const uint8_t *raw, uint8_t *indices);
    bool toIndices(const uint8_t *raw, uint8_t *indices);

    std::string path_;
    std::unique_ptr<Decoder> decoder_;
    Kind kind_ = Kind::Indices;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    size_t rowBytes_ = 0;
    bool interlaced_ = false;
    std::vector<uint8_t> wholeImage_; // interlaced PNGs only
    bool whole_ = false;              // read whole, rows unfiltered as they go
    WholeBuffer inflated_;            // then: the filtered rows
    uint32_t nextRow_ = 0;
    std::vector<uint8_t> raw_;
    PaletteColor palette_[256] = {};
    // Transparency as the file declares it, to be checked against the pixels.
    std::vector<uint8_t> indexAlpha_; // per palette index
    bool hasTransparentGrey_ = false;
    uint32_t transparentGrey_ = 0; // at the row's sample depth
    // Grey levels and colours as the kit indexes them, found on the first
    // pass and checked again on the second.
    CutkitIndexing indexing_ = {};
    std::vector<uint8_t> scratch_;
    std::string error_;
};

#endif
