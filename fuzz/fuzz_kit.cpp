// The host kit over an arbitrary CUT file and PAL file, as hosts use it:
// described, loaded with and without the rescue, loaded into memory and at
// a smaller size; and the indexing of arbitrary pixels, against a plain
// numbering of colours by first appearance. The input's first two bytes
// give the CUT file's length; what follows it is the PAL file. Runs over
// the test host core, whose ledger must show everything released.
#include "tests/support/testcore.h"
#include <cutfilter/host.h>

#include <map>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

struct Rows {
    uint32_t width, next = 0;
};

int checkRow(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    Rows *rows = static_cast<Rows *>(context);
    if (rowIndex != rows->next++ || width != rows->width || row == nullptr)
        abort();
    volatile uint8_t last = row[width - 1]; // every pixel is readable
    (void)last;
    return 1;
}

void expectNothingHeld()
{
    if (testcore::openHandles() != 0 || testcore::liveBlocks() != 0 || testcore::misuses() != 0)
        abort();
}

// The picture's pixels as the kit indexes them, held to a numbering of
// colours in order of first appearance written out here.
void checkIndexing(const uint8_t *data, size_t size)
{
    const uint32_t count = static_cast<uint32_t>(size / 4);
    if (count == 0)
        return;
    CutkitIndexing indexing = {};
    std::vector<uint8_t> indices(count);
    const int taken = cutkitIndexColours(&indexing, data, count, 4, 8, indices.data());
    std::map<uint32_t, uint32_t> numbered;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *pixel = data + 4 * i;
        if (pixel[3] != 0xFF) {
            if (taken || indexing.refusal != CUTKIT_REFUSED_TRANSPARENCY)
                abort();
            return;
        }
        const uint32_t rgb = uint32_t(pixel[0]) << 16 | uint32_t(pixel[1]) << 8 | pixel[2];
        const auto found = numbered.emplace(rgb, uint32_t(numbered.size())).first;
        if (numbered.size() > 256) {
            if (taken || indexing.refusal != CUTKIT_REFUSED_COLOURS)
                abort();
            return;
        }
        if (indices[i] != found->second)
            abort();
        const uint8_t *colour = indexing.colours[found->second];
        if (colour[0] != pixel[0] || colour[1] != pixel[1] || colour[2] != pixel[2])
            abort();
    }
    if (!taken || indexing.count != numbered.size())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    testcore::reset();
    size_t cutSize = size >= 2 ? data[0] | data[1] << 8 : 0;
    const uint8_t *cut = data + (size >= 2 ? 2 : size);
    const size_t rest = size >= 2 ? size - 2 : 0;
    cutSize = cutSize < rest ? cutSize : rest;
    testcore::files()["in.cut"].assign(cut, cut + cutSize);
    if (rest > cutSize)
        testcore::files()["in.PAL"].assign(cut + cutSize, cut + rest);

    CutkitDescription description;
    CutkitDamage held, damage;
    CutkitPalette palette;
    const int32_t described = cutkitDescribeHeld("in.cut", &description, &held, nullptr);
    expectNothingHeld();
    if (described == RESULT_SUCCESS &&
        description.width * uint64_t(description.height) <= 1 << 20) {
        const uint32_t width = description.width, height = description.height;
        if (held.row > height || (held.result == RESULT_SUCCESS) != (held.row == height))
            abort();
        for (int rescue = 0; rescue < 2; ++rescue) {
            Rows rows{width};
            const int32_t loaded = cutkitLoadRescued("in.cut", width, height, checkRow, &rows,
                                                     &palette, &damage, rescue);
            expectNothingHeld();
            // A rescue gives every row; damage says where the file's ended.
            if (rescue && loaded == RESULT_SUCCESS && rows.next != height)
                abort();
            if (damage.row > height ||
                (damage.result != RESULT_SUCCESS && damage.row != rows.next && !rescue))
                abort();
        }
        std::vector<uint8_t> whole(size_t(width) * height);
        cutkitLoadInto("in.cut", width, height, whole.data(), width, &palette, &damage, 1);
        expectNothingHeld();
        const uint32_t smallWidth = (width + 2) / 3, smallHeight = (height + 2) / 3;
        std::vector<uint8_t> small(size_t(3) * smallWidth * smallHeight);
        cutkitLoadScaled("in.cut", width, height, smallWidth, smallHeight, small.data(),
                         size_t(3) * smallWidth, &palette, &damage);
        expectNothingHeld();
    }
    checkIndexing(data, size);
    return 0;
}
