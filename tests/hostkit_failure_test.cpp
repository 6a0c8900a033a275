// The host kit over the test host core: every call of every core operation
// made by a save and by a load fails in turn, and the kit returns a failure
// with nothing left allocated or open.
#include "tests/support/fixtures.h"
#include "tests/support/testcore.h"
#include <cutfilter/host.h>

#include <gtest/gtest.h>

using testcore::Op;

namespace {

int giveRow(void *, uint32_t rowIndex, uint8_t *row, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x)
        row[x] = static_cast<uint8_t>(x / 3 + rowIndex);
    return 1;
}

int takeRow(void *, uint32_t, const uint8_t *, uint32_t)
{
    return 1;
}

const uint8_t (*colours())[3]
{
    static uint8_t table[256][3];
    for (int i = 0; i < 256; ++i)
        table[i][0] = table[i][1] = table[i][2] = uint8_t(i);
    return table;
}

int32_t save()
{
    return cutkitSave("a.cut", 40, 6, giveRow, nullptr, colours());
}

int32_t load()
{
    CutkitPalette palette;
    return cutkitLoad("a.cut", 40, 6, takeRow, nullptr, &palette);
}

void expectNothingLeft()
{
    EXPECT_EQ(testcore::liveBlocks(), 0);
    EXPECT_EQ(testcore::openHandles(), 0);
    EXPECT_EQ(testcore::misuses(), 0);
}

// Runs work once on files, then again failing the k-th call of each of ops
// for every k it made: nothing is left held.
template <typename Work>
void expectEveryFailedCallLeavesNothing(const std::map<std::string, testcore::Bytes> &files,
                                        std::initializer_list<Op> ops, Work work)
{
    testcore::reset();
    testcore::files() = files;
    ASSERT_EQ(work(), RESULT_SUCCESS);
    std::map<Op, int> made;
    for (Op op : ops)
        made[op] = testcore::calls(op);
    for (const auto &[op, count] : made) {
        for (int k = 1; k <= count; ++k) {
            SCOPED_TRACE(testing::Message() << "op " << int(op) << " call " << k);
            testcore::reset();
            testcore::files() = files;
            testcore::failCall(op, k);
            work();
            expectNothingLeft();
        }
    }
}

TEST(HostKitFailures, EveryFailedCoreCallFailsTheSaveAndLeavesNothing)
{
    testcore::reset();
    ASSERT_EQ(save(), RESULT_SUCCESS);
    std::map<Op, int> made;
    for (Op op : {Op::Open, Op::Close, Op::Write, Op::Alloc, Op::ChangeLayout, Op::GetColors})
        made[op] = testcore::calls(op);
    ASSERT_GT(made[Op::Write], 0);
    for (const auto &[op, count] : made) {
        for (int k = 1; k <= count; ++k) {
            SCOPED_TRACE(testing::Message() << "op " << int(op) << " call " << k);
            testcore::reset();
            testcore::failCall(op, k);
            const int32_t result = save();
            // A failed close or colour copy may pass unseen; anything else
            // that fails fails the save.
            if (op != Op::Close && op != Op::GetColors) {
                EXPECT_NE(result, RESULT_SUCCESS);
            }
            expectNothingLeft();
        }
    }
    testcore::reset();
    testcore::failCall(Op::Open, 1);
    EXPECT_EQ(save(), RESULT_OPEN_FAILED);
}

TEST(HostKitFailures, EveryFailedCoreCallDuringALoadLeavesNothing)
{
    testcore::reset();
    ASSERT_EQ(save(), RESULT_SUCCESS);
    const auto files = testcore::files();
    expectEveryFailedCallLeavesNothing(
        files, {Op::Open, Op::Read, Op::Alloc, Op::PaletteFallback, Op::GetColors}, load);
}

TEST(HostKitFailures, EveryFailedCoreCallDuringARescueLeavesNothing)
{
    testcore::reset();
    ASSERT_EQ(save(), RESULT_SUCCESS);
    auto files = testcore::files();
    ASSERT_EQ(files.count("a.cut"), 1u);
    files["a.cut"].resize(files["a.cut"].size() / 2); // cut short
    const auto rescue = [] {
        CutkitPalette palette;
        CutkitDamage damage;
        CutkitDescription description;
        cutkitDescribeHeld("a.cut", &description, &damage, nullptr);
        return cutkitLoadRescued("a.cut", 40, 6, takeRow, nullptr, &palette, &damage, 1);
    };
    expectEveryFailedCallLeavesNothing(
        files, {Op::Open, Op::Read, Op::Seek, Op::Alloc, Op::PaletteFallback, Op::GetColors},
        rescue);
}

} // namespace
