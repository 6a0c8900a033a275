// Small builders for the CUT and PAL bytes the tests feed the filter.
#ifndef CUTFILTER_FIXTURES_H
#define CUTFILTER_FIXTURES_H

#include <stdint.h>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<uint8_t>;

inline void putU16(Bytes &bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// A CUT header followed by one line record per entry of records (each
// record without its count, which is prepended).
inline Bytes cutFile(uint16_t width, uint16_t height, const std::vector<Bytes> &records,
                     uint16_t reserved = 0)
{
    Bytes bytes;
    putU16(bytes, width);
    putU16(bytes, height);
    putU16(bytes, reserved);
    for (const Bytes &record : records) {
        putU16(bytes, static_cast<uint16_t>(record.size()));
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

// A row as literals of at most 127 pixels, then the terminator: a valid
// record that is not what the filter's encoder would write.
inline Bytes literalRecord(const Bytes &row)
{
    Bytes record;
    for (size_t at = 0; at < row.size(); at += 127) {
        const size_t n = row.size() - at < 127 ? row.size() - at : 127;
        record.push_back(static_cast<uint8_t>(n));
        record.insert(record.end(), row.begin() + at, row.begin() + at + n);
    }
    record.push_back(0);
    return record;
}

struct Rgb {
    uint16_t red, green, blue;
};

// File offset of PAL entry `index` under the blocking rule.
inline size_t palEntryOffset(unsigned index)
{
    // Blocks hold 78, 85, 85 and 8 entries.
    if (index < 78)
        return 40 + 6 * index;
    index -= 78;
    return 512 * (1 + index / 85) + 6 * (index % 85);
}

// A PAL file holding the given 256 words per channel, laid out by hand.
inline Bytes palFile(const std::vector<Rgb> &colors, uint8_t fileType = 0x0A, uint8_t subtype = 0)
{
    Bytes bytes(2048, 0);
    bytes[0] = 'A';
    bytes[1] = 'H';
    bytes[2] = 0xE3;
    bytes[6] = fileType;
    bytes[7] = subtype;
    for (unsigned i = 0; i < colors.size(); ++i) {
        const size_t at = palEntryOffset(i);
        const uint16_t words[3] = {colors[i].red, colors[i].green, colors[i].blue};
        for (int w = 0; w < 3; ++w) {
            bytes[at + 2 * w] = static_cast<uint8_t>(words[w]);
            bytes[at + 2 * w + 1] = static_cast<uint8_t>(words[w] >> 8);
        }
    }
    return bytes;
}

// 256 distinct colours, none of them grey: entry i is (i, 255 - i, i ^ 0x5A).
inline std::vector<Rgb> distinctColors()
{
    std::vector<Rgb> colors;
    for (unsigned i = 0; i < 256; ++i)
        colors.push_back(Rgb{uint16_t(i), uint16_t(255 - i), uint16_t(i ^ 0x5A)});
    return colors;
}

} // namespace fixtures

#endif
