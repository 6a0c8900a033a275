// decodeCutLine over an arbitrary record and width, on every variant of the
// codec the processor runs: the first two bytes give the width, the rest is
// the record. It must accept exactly what the reference codec accepts and
// leave the row as the reference does, pixels the record does not reach
// included. A guard zone after the row shows that nothing is written past
// it; the record is allocated to its exact size so that AddressSanitizer
// sees any read past it.
#include "src/filter/cut/cut.h"
#include "src/filter/cut/variants.h"
#include "tests/support/reference_codec.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {
constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA7;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size - 2 > 0xFFFF)
        return 0;
    const uint16_t width = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (width == 0)
        return 0;
    const std::vector<uint8_t> record(data + 2, data + size);
    // The row holds an earlier row's pixels, as a load's row buffer does.
    static const std::vector<uint8_t> earlier = [] {
        std::vector<uint8_t> pixels(0xFFFF);
        for (size_t x = 0; x < pixels.size(); ++x)
            pixels[x] = static_cast<uint8_t>(x * 29 + 3);
        return pixels;
    }();
    std::vector<uint8_t> expected(earlier.begin(), earlier.begin() + width);
    const bool expectedAccepted = reference::decode(
        record.data(), static_cast<uint32_t>(record.size()), expected.data(), width);
    for (CodecVariant variant : CODEC_VARIANTS) {
        if (!codecVariantSupported(variant))
            continue;
        useCodecVariant(variant);
        std::vector<uint8_t> row(width + GUARD, GUARD_BYTE);
        memcpy(row.data(), earlier.data(), width);
        const bool accepted =
            decodeCutLine(record.data(), static_cast<uint16_t>(record.size()), row.data(), width);
        for (size_t i = width; i < row.size(); ++i)
            if (row[i] != GUARD_BYTE)
                abort();
        if (accepted != expectedAccepted)
            abort();
        if (accepted && !std::equal(expected.begin(), expected.end(), row.begin()))
            abort();
    }
    return 0;
}
