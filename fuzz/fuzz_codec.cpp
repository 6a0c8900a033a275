// Encode then decode of an arbitrary row, on every variant of the codec the
// processor runs: the encoder writes exactly the reference codec's bytes,
// refuses only a record that does not fit its buffer, and the row comes back.
#include "src/filter/cut/cut.h"
#include "src/filter/cut/variants.h"
#include "tests/support/reference_codec.h"

#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <vector>

static void checkVariant(const std::vector<uint8_t> &pixels, uint16_t width, uint32_t capacity,
                         const std::vector<uint8_t> &expected)
{
    std::vector<uint8_t> out(capacity);
    uint32_t length = 0;
    if (!encodeCutLine(pixels.data(), width, out.data(), capacity, &length)) {
        if (expected.size() <= capacity)
            abort();
        return;
    }
    if (length != expected.size() || length > cutRecordBound(width) ||
        !std::equal(expected.begin(), expected.end(), out.begin()))
        abort();
    std::vector<uint8_t> record(out.begin(), out.begin() + length);
    std::vector<uint8_t> row(width, 0);
    if (!decodeCutLine(record.data(), static_cast<uint16_t>(length), row.data(), width) ||
        row != pixels)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 0xFFFF)
        return 0;
    const uint16_t width = static_cast<uint16_t>(size);
    const std::vector<uint8_t> pixels(data, data + size);
    const uint32_t wanted = 3u * width + 1;
    const uint32_t capacity = wanted < CORE_ALLOC_MAX ? wanted : CORE_ALLOC_MAX;
    const std::vector<uint8_t> expected = reference::encode(pixels.data(), width);
    for (CodecVariant variant : CODEC_VARIANTS) {
        if (!codecVariantSupported(variant))
            continue;
        useCodecVariant(variant);
        checkVariant(pixels, width, capacity, expected);
    }
    return 0;
}
