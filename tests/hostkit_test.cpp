// The host kit on real files, through the shared libraries and the stand-in
// host core: descriptions, sized loads, where the colours came from, saves,
// and the words for every result.
#include "tests/support/fixtures.h"
#include "tests/support/tempdir.h"
#include <cutfilter/host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <errno.h>
#include <filesystem>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using fixtures::Bytes;
using fixtures::cutFile;

namespace {

// Runs the host kit's functions on small CUT and PAL files and compares pixels, palettes, damage
// reports and wording with values worked out by hand. Tests that touch files do so in a temporary
// folder of their own. A load hands its rows to collect, which stores them in a Rows object passed
// as the context; a save takes its rows from giveRow, whose pixels are x + rowIndex, so a saved
// picture can be checked by loading it back. Many loading tests start from threeRows, whole or cut
// short, and their expected damage follows from where its records end.
struct Rows {
    std::vector<Bytes> rows;
    // Kept apart from the pixels because an unsized load delivers rows with no pixels, and the
    // order must still be checked.
    std::vector<uint32_t> indices;
    // Number of rows after which collect asks for a stop; a negative value lets the load run to
    // its end.
    int stopAfter = -1;
};

// The row is stored before the decision to stop, so with stopAfter = 2 the second call returns 0
// and two rows are kept. The pixels are copied, which leaves Rows independent of the caller's
// buffer. A width of 0 stores an empty row.
int collect(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    Rows *rows = static_cast<Rows *>(context);
    rows->indices.push_back(rowIndex);
    rows->rows.emplace_back(row, row + width);
    return rows->stopAfter < 0 || static_cast<int>(rows->rows.size()) < rows->stopAfter;
}

std::string paletteText(const CutkitPalette &palette)
{
    char text[512];
    cutkitPaletteText(&palette, text, sizeof text);
    return text;
}

// 4 x 3 with a run, a literal and a short row.
const Bytes threeRows =
    cutFile(4, 3, {{0x84, 0x05, 0x00}, {0x02, 0x01, 0x02, 0x82, 0x03, 0x00}, {0x81, 0x09, 0x00}});

TEST(HostKit, DescribesGoodDamagedAndTrailingFiles)
{
    TempDir dir;
    Bytes trailing = threeRows;
    trailing.insert(trailing.end(), {1, 2, 3});
    // 23 of 24 bytes: the last record's count is whole, but one byte it announces is missing. The
    // description still succeeds and reports this through recordsEndWithinFile instead of through
    // its result.
    const Bytes cutInLastRecord(threeRows.begin(), threeRows.end() - 1);
    const struct {
        const char *name;
        Bytes bytes;
        int32_t result;
        bool within;
        int64_t trailingBytes;
    } cases[] = {
        {"whole", threeRows, RESULT_SUCCESS, true, 0},
        {"trailing bytes", trailing, RESULT_SUCCESS, true, 3},
        {"records run past the end", cutInLastRecord, RESULT_SUCCESS, false, 0},
        {"a record missing", cutFile(4, 3, {{0x84, 0x05, 0x00}}), RESULT_BAD_FORMAT, false, 0},
        {"reserved word set", cutFile(4, 3, {}, 1), RESULT_BAD_FORMAT, false, 0},
        {"too short for a header", Bytes{4, 0, 3}, RESULT_BAD_FORMAT, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("a.cut"), c.bytes);
        CutkitDescription description;
        ASSERT_EQ(cutkitDescribe(dir.file("a.cut").c_str(), &description, nullptr), c.result);
        // A refused file has no description worth comparing, so the fields are checked for
        // accepted files alone.
        if (c.result != RESULT_SUCCESS)
            continue;
        EXPECT_EQ(description.width, 4u);
        EXPECT_EQ(description.height, 3u);
        EXPECT_EQ(description.fileSize, static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(description.recordsEndWithinFile, c.within ? 1 : 0);
        EXPECT_EQ(description.trailingBytes, c.trailingBytes);
    }
    int openError = 0;
    CutkitDescription description;
    // The third argument receives the errno of a failed open. The calls above pass null for it, so
    // it is optional.
    EXPECT_EQ(cutkitDescribe(dir.file("absent.cut").c_str(), &description, &openError),
              RESULT_OPEN_FAILED);
    EXPECT_EQ(openError, ENOENT);
}

TEST(HostKit, LoadsRowsOfTheExpectedSizeOnly)
{
    TempDir dir;
    const std::string path = dir.file("a.cut");
    writeBytes(path, threeRows);
    Rows rows;
    CutkitPalette palette;
    ASSERT_EQ(cutkitLoad(path.c_str(), 4, 3, collect, &rows, &palette), RESULT_SUCCESS);
    // The first record is a run of four 5s. The second is the literals 1, 2 and a run of two 3s.
    // The third gives a single 9, and the pixels it does not reach keep the values of the row
    // above: 9, 2, 3, 3.
    EXPECT_EQ(rows.rows, (std::vector<Bytes>{{5, 5, 5, 5}, {1, 2, 3, 3}, {9, 2, 3, 3}}));
    EXPECT_EQ(rows.indices, (std::vector<uint32_t>{0, 1, 2}));

    // Replaced since it was described: another size is refused before a row.
    for (const auto &size : {std::pair<uint32_t, uint32_t>{5, 3}, {4, 2}}) {
        Rows none;
        EXPECT_EQ(cutkitLoad(path.c_str(), size.first, size.second, collect, &none, &palette),
                  RESULT_BAD_FORMAT);
        EXPECT_TRUE(none.rows.empty());
        // A refusal for size also leaves the palette marked as not read, so a caller can tell this
        // from a PAL file that was looked for and not found.
        EXPECT_EQ(palette.source, CUTKIT_PALETTE_NOT_READ);
    }
    // The row function stops the load.
    Rows stopping;
    stopping.stopAfter = 2;
    EXPECT_EQ(cutkitLoad(path.c_str(), 4, 3, collect, &stopping, &palette), CUTKIT_STOPPED);
    EXPECT_EQ(stopping.rows.size(), 2u);
    // Unsized: rows are counted, with no pixels.
    Rows counted;
    // A size of 0 x 0 stands for no expectation, so the file's own size is not compared. The row
    // function gets a width of 0, which is why three empty rows are expected.
    EXPECT_EQ(cutkitLoad(path.c_str(), 0, 0, collect, &counted, &palette), RESULT_SUCCESS);
    EXPECT_EQ(counted.indices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(counted.rows, std::vector<Bytes>(3));
    // Damage: the rows before it, then the filter's code.
    writeBytes(path, cutFile(4, 3, {{0x84, 0x05, 0x00}, {0x85, 0x05, 0x00}, {0x84, 0x05, 0x00}}));
    Rows damaged;
    EXPECT_EQ(cutkitLoad(path.c_str(), 4, 3, collect, &damaged, &palette), RESULT_BAD_LINE);
    EXPECT_EQ(damaged.rows.size(), 1u);
}

std::string damageText(const CutkitDamage &damage)
{
    char text[256];
    cutkitDamageText(&damage, text, sizeof text);
    return text;
}

TEST(HostKit, RescuesTheRowsOfACutShortFileAtEveryLength)
{
    TempDir dir;
    const std::string path = dir.file("a.cut");
    const std::vector<Bytes> expected = {{5, 5, 5, 5}, {1, 2, 3, 3}, {9, 2, 3, 3}};
    // The records of threeRows end at bytes 11, 19 and 24.
    const size_t recordEnds[] = {11, 19, 24};
    // Starts at 6, a header with no records, and grows a byte at a time to the whole 24, so cuts
    // inside a count, inside a record and exactly between records are all tried.
    for (size_t length = 6; length <= threeRows.size(); ++length) {
        SCOPED_TRACE(length);
        writeBytes(path, Bytes(threeRows.begin(), threeRows.begin() + ptrdiff_t(length)));
        // A record is held when its last byte is in the file. At length 18 just the first end, 11,
        // has been reached, so held is 1; at 19 it becomes 2.
        uint32_t held = 0;
        for (size_t end : recordEnds)
            held += end <= length ? 1 : 0;
        CutkitDescription description;
        CutkitDamage described;
        // Succeeds even with no record held: a sound header is enough here, and the number of
        // usable rows is reported in the damage instead.
        ASSERT_EQ(cutkitDescribeHeld(path.c_str(), &description, &described, nullptr),
                  RESULT_SUCCESS);
        EXPECT_EQ(described.row, held);
        EXPECT_EQ(described.cutShort, held < 3 ? 1 : 0);
        EXPECT_EQ(description.width, 4u);
        EXPECT_EQ(description.height, 3u);
        EXPECT_EQ(description.recordsEndWithinFile, held == 3 ? 1 : 0);
        EXPECT_EQ(description.fileSize, int64_t(length));
        // Where the held records end: where the first one missing begins.
        EXPECT_EQ(description.recordsEnd, held == 0 ? 6 : int64_t(recordEnds[held - 1]));

        Rows rows;
        CutkitPalette palette;
        CutkitDamage damage;
        ASSERT_EQ(cutkitLoadRescued(path.c_str(), 4, 3, collect, &rows, &palette, &damage, 1),
                  RESULT_SUCCESS);
        // Describing and loading must agree on the damage, so that a host can announce it before
        // it loads the picture.
        EXPECT_EQ(damageText(damage), damageText(described));
        std::vector<Bytes> rescued(expected.begin(), expected.begin() + held);
        // A rescue still delivers the full height: the rows that are missing come as index 0, in
        // order and at full width.
        rescued.resize(3, Bytes(4, 0));
        EXPECT_EQ(rows.rows, rescued);
        EXPECT_EQ(rows.indices, (std::vector<uint32_t>{0, 1, 2}));
        EXPECT_EQ(damage.row, held);
        EXPECT_EQ(damage.height, 3u);
        // Reached at length 24 alone. At 23 bytes the last record is incomplete, so the rescue
        // counts two rows.
        if (held == 3) {
            EXPECT_EQ(damage.result, RESULT_SUCCESS);
            EXPECT_EQ(damageText(damage), "");
        } else {
            EXPECT_EQ(damage.cutShort, 1);
            EXPECT_EQ(damageText(damage), "cut short at row " + std::to_string(held) + " of 3");
            // Without the rescue the load ends there, with the same damage.
            Rows ended;
            CutkitDamage same;
            // The last argument, 0, turns the rescue off. The rows before the damage still arrive,
            // but no filler rows follow and the result is a failure.
            EXPECT_NE(cutkitLoadRescued(path.c_str(), 4, 3, collect, &ended, &palette, &same, 0),
                      RESULT_SUCCESS);
            EXPECT_EQ(ended.rows.size(), held);
            EXPECT_EQ(damageText(same), damageText(damage));
        }
    }
}

TEST(HostKit, LoadsIntoTheCallersMemoryWithItsStride)
{
    TempDir dir;
    const std::string path = dir.file("a.cut");
    writeBytes(path, threeRows);
    // The filler shows whether the two bytes between the end of one row and the start of the next
    // are left alone.
    Bytes memory(6 * 3, 0xEE); // a stride of 6 for rows of 4
    CutkitPalette palette;
    CutkitDamage damage;
    ASSERT_EQ(cutkitLoadInto(path.c_str(), 4, 3, memory.data(), 6, &palette, &damage, 0),
              RESULT_SUCCESS);
    EXPECT_EQ(memory,
              (Bytes{5, 5, 5, 5, 0xEE, 0xEE, 1, 2, 3, 3, 0xEE, 0xEE, 9, 2, 3, 3, 0xEE, 0xEE}));
    EXPECT_EQ(damage.result, RESULT_SUCCESS);
    EXPECT_EQ(palette.source, CUTKIT_PALETTE_NO_FILE);
    // Cut short: rescued rows of index 0, or the rows left as they were.
    writeBytes(path, Bytes(threeRows.begin(), threeRows.begin() + 19));
    // Separate buffers, because the two loads differ in the third row: the rescue clears it to 0,
    // while the plain load leaves the filler in it.
    Bytes rescued(12, 0xEE), ended(12, 0xEE);
    ASSERT_EQ(cutkitLoadInto(path.c_str(), 4, 3, rescued.data(), 4, &palette, &damage, 1),
              RESULT_SUCCESS);
    EXPECT_EQ(rescued, (Bytes{5, 5, 5, 5, 1, 2, 3, 3, 0, 0, 0, 0}));
    EXPECT_EQ(damageText(damage), "cut short at row 2 of 3");
    EXPECT_EQ(cutkitLoadInto(path.c_str(), 4, 3, ended.data(), 4, &palette, &damage, 0),
              RESULT_BAD_LINE);
    EXPECT_EQ(ended, (Bytes{5, 5, 5, 5, 1, 2, 3, 3, 0xEE, 0xEE, 0xEE, 0xEE}));
    // A stride shorter than a row is refused before anything is written.
    EXPECT_EQ(cutkitLoadInto(path.c_str(), 4, 3, ended.data(), 3, &palette, &damage, 1),
              RESULT_BAD_FORMAT);
}

// Rows anywhere: each where its pointer says, in any order in memory.
TEST(HostKit, LoadsIntoRowsWhereverTheyAre)
{
    TempDir dir;
    const std::string path = dir.file("a.cut");
    writeBytes(path, threeRows);
    Bytes memory(3 * 5, 0xEE);
    // Picture row 0 goes to offset 10, row 1 to offset 0 and row 2 to offset 5. Slots are five
    // bytes for rows of four, so one filler byte follows each row and would show a write past its
    // end.
    uint8_t *const rows[3] = {memory.data() + 10, memory.data(), memory.data() + 5};
    CutkitPalette palette;
    CutkitDamage damage;
    ASSERT_EQ(cutkitLoadIntoRows(path.c_str(), 4, 3, rows, &palette, &damage, 0), RESULT_SUCCESS);
    EXPECT_EQ(memory, (Bytes{1, 2, 3, 3, 0xEE, 9, 2, 3, 3, 0xEE, 5, 5, 5, 5, 0xEE}));
    writeBytes(path, Bytes(threeRows.begin(), threeRows.begin() + 19));
    ASSERT_EQ(cutkitLoadIntoRows(path.c_str(), 4, 3, rows, &palette, &damage, 1), RESULT_SUCCESS);
    // The file now ends after its second record, so the missing row is picture row 2. Its zeros
    // land at offset 5, in the middle of the memory, because the pointers decide the place.
    EXPECT_EQ(memory, (Bytes{1, 2, 3, 3, 0xEE, 0, 0, 0, 0, 0xEE, 5, 5, 5, 5, 0xEE}));
    EXPECT_EQ(damageText(damage), "cut short at row 2 of 3");
    EXPECT_EQ(cutkitLoadIntoRows(path.c_str(), 4, 3, nullptr, &palette, &damage, 1),
              RESULT_BAD_FORMAT);
}

// The palette alone: as a load finds it, or the load's refusal.
TEST(HostKit, FindsThePaletteALoadWouldUse)
{
    TempDir dir;
    const std::string path = dir.file("a.cut");
    writeBytes(path, threeRows);
    CutkitPalette palette;
    ASSERT_EQ(cutkitLoadPalette(path.c_str(), 4, 3, &palette), RESULT_SUCCESS);
    EXPECT_EQ(palette.source, CUTKIT_PALETTE_NO_FILE);
    uint8_t colours[256][3] = {};
    // A single component differs from 0, so reading back 77 at the same place shows that both the
    // index and the order of the components survive the PAL file.
    colours[2][2] = 77;
    Bytes indices(12, 2);
    // Writes a.PAL next to the picture as well, which turns the palette source from no file into a
    // file for the next lookup. The picture stays 4 x 3, so the size given below still matches.
    ASSERT_EQ(cutkitSaveFrom(path.c_str(), 4, 3, indices.data(), 4, colours, 0), RESULT_SUCCESS);
    ASSERT_EQ(cutkitLoadPalette(path.c_str(), 4, 3, &palette), RESULT_SUCCESS);
    EXPECT_EQ(palette.source, CUTKIT_PALETTE_FILE);
    EXPECT_EQ(palette.colours[2][2], 77);
    // A wrong size is refused as a load would refuse it, even though the PAL file itself is
    // usable.
    EXPECT_EQ(cutkitLoadPalette(path.c_str(), 5, 3, &palette), RESULT_BAD_FORMAT);
}

TEST(HostKit, MakesASmallerPictureFromTheRowsAsTheyCome)
{
    TempDir dir;
    const std::string path = dir.file("a.cut");
    // 8 x 6 grey levels (no PAL file: the grey ramp), made 4 x 2: each pixel
    // the mean of 2 x 3 samples of its block.
    std::vector<Bytes> records;
    for (int y = 0; y < 6; ++y) {
        Bytes row(8);
        // The levels rise by 5 from pixel to pixel and end at 47 * 5 = 235, so they fit in a byte,
        // and no two blocks have the same mean.
        for (int x = 0; x < 8; ++x)
            row[x] = uint8_t((x + 8 * y) * 5);
        records.push_back(fixtures::literalRecord(row));
    }
    writeBytes(path, cutFile(8, 6, records));
    Bytes rgb(2 * 14, 0xEE); // 4 pixels a row, in rows of 14 bytes
    CutkitPalette palette;
    CutkitDamage damage;
    ASSERT_EQ(cutkitLoadScaled(path.c_str(), 8, 6, 4, 2, rgb.data(), 14, &palette, &damage),
              RESULT_SUCCESS);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            // The expected value is worked out from the formula that made the picture. For the
            // first block the samples are 0, 5, 40, 45, 80 and 85, in all 255; (255 + 3) / 6 gives
            // 43, the mean of 42.5 rounded to the nearest level.
            int sum = 0;
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    sum += (2 * x + dx + 8 * (3 * y + dy)) * 5;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(rgb[y * 14 + 3 * x + c], (sum + 3) / 6) << x << "," << y;
        }
        EXPECT_EQ(rgb[y * 14 + 12], 0xEE); // past the row's pixels: left alone
    }
    // Only smaller, and into rows that hold the pixels.
    EXPECT_EQ(cutkitLoadScaled(path.c_str(), 8, 6, 9, 2, rgb.data(), 27, &palette, &damage),
              RESULT_BAD_FORMAT);
    // Four RGB pixels need 12 bytes, one more than this stride.
    EXPECT_EQ(cutkitLoadScaled(path.c_str(), 8, 6, 4, 2, rgb.data(), 11, &palette, &damage),
              RESULT_BAD_FORMAT);
}

TEST(HostKit, RescuesTheRowsBeforeDamageAndRefusesWhatItCannotRescue)
{
    TempDir dir;
    const std::string path = dir.file("a.cut");
    const struct {
        const char *name;
        Bytes bytes;
        uint32_t width, height;
        int32_t result; // of the rescuing load
        // rowsHeld counts records by their length, without decoding them; rowsKept counts the rows
        // decoded before the damage. A run too long for its row is held but not kept, hence 3 and
        // 1 in the first case. An empty record ends the count itself, hence 1 and 1 in the second.
        uint32_t rowsKept, rowsHeld;
        const char *words; // of the damage, or of the refusal
    } cases[] = {
        {"an undecodable record",
         cutFile(4, 3, {{0x84, 0x05, 0x00}, {0x85, 0x05, 0x00}, {0x84, 0x05, 0x00}}), 4, 3,
         RESULT_SUCCESS, 1, 3, "damaged at row 1 of 3: damaged line record"},
        {"an empty record", cutFile(4, 3, {{0x84, 0x05, 0x00}, {}, {0x84, 0x05, 0x00}}), 4, 3,
         RESULT_SUCCESS, 1, 1, "damaged at row 1 of 3: damaged line record"},
        {"the first record damaged", cutFile(4, 3, {{0x85, 0x05, 0x00}}), 4, 3, RESULT_SUCCESS, 0,
         1, "damaged at row 0 of 3: damaged line record"},
        {"reserved word set", cutFile(4, 3, {{0x84, 0x05, 0x00}}, 1), 4, 3, RESULT_BAD_FORMAT, 0, 0,
         "not a CUT file, or damaged"},
        {"another size than expected", threeRows, 4, 2, RESULT_BAD_FORMAT, 0, 3,
         "not a CUT file, or damaged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, c.bytes);
        CutkitDescription description;
        CutkitDamage held;
        // This call is given no expected size, so the case with the wrong height still reports its
        // three records here and is refused by the load alone.
        const int32_t described = cutkitDescribeHeld(path.c_str(), &description, &held, nullptr);
        EXPECT_EQ(held.row, c.rowsHeld);
        // The one case that holds nothing has its reserved word set, which makes the header bad.
        // No held rows is not by itself a refusal: a header alone is described with success in the
        // test of every length.
        EXPECT_EQ(described, c.rowsHeld > 0 ? RESULT_SUCCESS : RESULT_BAD_FORMAT);
        Rows rows;
        CutkitPalette palette;
        CutkitDamage damage;
        const int32_t result = cutkitLoadRescued(path.c_str(), c.width, c.height, collect, &rows,
                                                 &palette, &damage, 1);
        ASSERT_EQ(result, c.result);
        if (result != RESULT_SUCCESS) {
            EXPECT_TRUE(rows.rows.empty());
            char words[256];
            cutkitResultText(result, 0, words, sizeof words);
            EXPECT_STREQ(words, c.words);
            continue;
        }
        ASSERT_EQ(rows.rows.size(), c.height);
        for (uint32_t row = 0; row < c.height; ++row)
            EXPECT_EQ(rows.rows[row], row < c.rowsKept ? Bytes(4, 5) : Bytes(4, 0)) << row;
        EXPECT_EQ(damage.row, c.rowsKept);
        // Damage in a record's content is not reported as a cut, even where later records are
        // missing too, as in the third case: the load meets the undecodable record first.
        EXPECT_EQ(damage.cutShort, 0);
        EXPECT_EQ(damageText(damage), c.words);
    }
    // The row function still stops a rescue, in the rows of index 0 too.
    writeBytes(path, Bytes(threeRows.begin(), threeRows.begin() + 11));
    Rows stopping;
    // One record is held, so the second row delivered is already a filler row, and the stop
    // happens there.
    stopping.stopAfter = 2;
    CutkitPalette palette;
    CutkitDamage damage;
    EXPECT_EQ(cutkitLoadRescued(path.c_str(), 4, 3, collect, &stopping, &palette, &damage, 1),
              CUTKIT_STOPPED);
    EXPECT_EQ(stopping.rows.size(), 2u);
}

std::string refusalText(int32_t refusal)
{
    char text[128];
    cutkitRefusalText(refusal, text, sizeof text);
    return text;
}

TEST(HostKit, IndexesColoursInOrderOfFirstAppearanceAndRefusesWhatCutCannotHold)
{
    // A 16-bit sample reduces exactly when its two bytes are equal: 0x1212 becomes 0x12, while
    // 0x12FF is refused. This is decided before transparency: alpha 0xFFFE is too wide, whereas
    // 0xFEFE reduces to 0xFE and is then refused as not opaque.
    const struct {
        const char *name;
        Bytes pixels;
        uint32_t channels, bits;
        int32_t refusal;
        Bytes indices; // when taken
    } cases[] = {
        {"RGB", {9, 9, 9, 1, 2, 3, 9, 9, 9, 0, 0, 0}, 3, 8, 0, {0, 1, 0, 2}},
        {"RGBA, opaque", {1, 2, 3, 255, 4, 5, 6, 255}, 4, 8, 0, {0, 1}},
        {"RGBA, one pixel not opaque",
         {1, 2, 3, 255, 4, 5, 6, 254},
         4,
         8,
         CUTKIT_REFUSED_TRANSPARENCY,
         {}},
        {"16-bit RGB that is 8-bit", {0x12, 0x12, 0, 0, 0xFF, 0xFF}, 3, 16, 0, {0}},
        {"16-bit RGB that is not", {0x12, 0xFF, 0, 0, 0xFF, 0xFF}, 3, 16, CUTKIT_REFUSED_WIDE, {}},
        {"16-bit alpha 0xFFFE", {1, 1, 2, 2, 3, 3, 0xFF, 0xFE}, 4, 16, CUTKIT_REFUSED_WIDE, {}},
        {"16-bit alpha 0xFEFE",
         {1, 1, 2, 2, 3, 3, 0xFE, 0xFE},
         4,
         16,
         CUTKIT_REFUSED_TRANSPARENCY,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CutkitIndexing indexing = {};
        // Three channels of 8 bits make 3 bytes a pixel, four of 16 bits make 8.
        const size_t pixelBytes = c.channels * c.bits / 8;
        const uint32_t count = uint32_t(c.pixels.size() / pixelBytes);
        Bytes indices(c.pixels.size()); // room to spare
        EXPECT_EQ(cutkitIndexColours(&indexing, c.pixels.data(), count, c.channels, c.bits,
                                     indices.data()),
                  c.refusal == 0 ? 1 : 0);
        EXPECT_EQ(indexing.refusal, c.refusal);
        if (c.refusal == 0) {
            EXPECT_EQ(Bytes(indices.begin(), indices.begin() + count), c.indices);
        }
    }
    // Colours carry on from row to row: 256 of them fit, a 257th does not.
    CutkitIndexing indexing = {};
    Bytes row(3 * 128), indices(128);
    for (uint32_t half = 0; half < 2; ++half) {
        for (uint32_t i = 0; i < 128; ++i) {
            // Red runs from 0 to 255 over the two halves, so no colour repeats and a pixel's
            // expected index equals its red value.
            row[3 * i] = uint8_t(half * 128 + i);
            row[3 * i + 1] = uint8_t(i * 7); // not in order of red
            row[3 * i + 2] = 0;
        }
        ASSERT_EQ(cutkitIndexColours(&indexing, row.data(), 128, 3, 8, indices.data()), 1);
        for (uint32_t i = 0; i < 128; ++i)
            EXPECT_EQ(indices[i], half * 128 + i);
    }
    EXPECT_EQ(indexing.count, 256u);
    EXPECT_EQ(indexing.colours[200][0], 200);
    // Colour 200 is pixel 72 of the second half; 72 * 7 = 504, which is 248 in a byte.
    EXPECT_EQ(indexing.colours[200][1], uint8_t(72 * 7));
    // The first pixel repeats colour 5, whose green is 5 * 7 = 35. The second is new and would be
    // the 257th.
    const uint8_t again[] = {5, 35, 0, 1, 1, 1};
    uint8_t two[2];
    EXPECT_EQ(cutkitIndexColours(&indexing, again, 2, 3, 8, two), 0);
    EXPECT_EQ(two[0], 5); // an old colour still has its index
    EXPECT_EQ(indexing.refusal, CUTKIT_REFUSED_COLOURS);
    // The count of 1 passes the old colour alone, which has an index. The call fails all the same
    // because the refusal stays in the indexing.
    EXPECT_EQ(cutkitIndexColours(&indexing, again, 1, 3, 8, two), 0); // refused for good
    EXPECT_EQ(refusalText(CUTKIT_REFUSED_COLOURS),
              "has more than 256 colours, more than a CUT palette holds");
    EXPECT_EQ(refusalText(CUTKIT_REFUSED_TRANSPARENCY), "has transparency, which CUT cannot store");
    EXPECT_EQ(refusalText(CUTKIT_REFUSED_WIDE),
              "has 16-bit samples that do not reduce to 8 bits exactly");
}

TEST(HostKit, IndexesGreyLevelsAsThemselvesOverTheGreyRamp)
{
    CutkitIndexing grey = {};
    const uint8_t levels[] = {7, 0, 255, 7};
    uint8_t indices[4];
    ASSERT_EQ(cutkitIndexGrey(&grey, levels, 4, 8, -1, indices), 1);
    EXPECT_EQ(Bytes(indices, indices + 4), (Bytes{7, 0, 255, 7}));
    // The whole ramp is entered at once, although the pixels use three levels, so that a grey
    // level can serve as its own index.
    EXPECT_EQ(grey.count, 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(grey.colours[i][1], i);
    const uint8_t wide[] = {0x12, 0x12, 0x12, 0x00};
    CutkitIndexing exact = {};
    EXPECT_EQ(cutkitIndexGrey(&exact, wide, 1, 16, -1, indices), 1);
    EXPECT_EQ(indices[0], 0x12);
    // The second sample is 0x1200: its bytes differ, so 8 bits cannot hold it exactly. The
    // indexing had accepted a sample before, which does not prevent a later refusal.
    EXPECT_EQ(cutkitIndexGrey(&exact, wide + 2, 1, 16, -1, indices), 0);
    EXPECT_EQ(exact.refusal, CUTKIT_REFUSED_WIDE);
    CutkitIndexing keyed = {};
    // The fifth argument names the grey level that counts as transparent, and -1 means there is
    // none. Level 255 occurs among the pixels, so the picture has transparency.
    EXPECT_EQ(cutkitIndexGrey(&keyed, levels, 4, 8, 255, indices), 0);
    EXPECT_EQ(keyed.refusal, CUTKIT_REFUSED_TRANSPARENCY);
    CutkitIndexing unused = {};
    EXPECT_EQ(cutkitIndexGrey(&unused, levels, 4, 8, 9, indices), 1); // a key no pixel uses
}

TEST(HostKit, SaysWhereTheColoursCameFrom)
{
    TempDir dir;
    const std::string image = dir.file("cat.cut");
    writeBytes(image, threeRows);
    const Bytes pal = fixtures::palFile(fixtures::distinctColors());
    // caseMatches counts the names that differ from cat.PAL in case alone, and is 0 when the exact
    // name exists, whatever else lies beside it. A FIFO is among the cases because an ordinary
    // open for reading would wait there for a writer; the load has to find out what the file is
    // without hanging.
    const struct {
        const char *name;
        std::function<void()> setUp;
        CutkitPaletteSource source;
        CutkitPaletteProblem problem;
        std::string file; // the PAL file reported
        int caseMatches;
        std::string words;
    } cases[] = {
        {"the PAL file", [&] { writeBytes(dir.file("cat.PAL"), pal); }, CUTKIT_PALETTE_FILE,
         CUTKIT_PROBLEM_NONE, "cat.PAL", 0, "palette " + dir.file("cat.PAL")},
        {"in lower case", [&] { writeBytes(dir.file("cat.pal"), pal); }, CUTKIT_PALETTE_FILE,
         CUTKIT_PROBLEM_NONE, "cat.pal", 1, "palette " + dir.file("cat.pal")},
        {"in upper case", [&] { writeBytes(dir.file("CAT.PAL"), pal); }, CUTKIT_PALETTE_FILE,
         CUTKIT_PROBLEM_NONE, "CAT.PAL", 1, "palette " + dir.file("CAT.PAL")},
        {"two case variants: the first in byte order",
         [&] {
             // This one is a good palette and Cat.Pal is not, yet Cat.Pal is reported, since C
             // comes before c in byte order. The choice goes by name alone, and an unusable first
             // match does not lead on to the second.
             writeBytes(dir.file("cat.pal"), pal);
             writeBytes(dir.file("Cat.Pal"), Bytes(16, 0));
         },
         CUTKIT_PALETTE_UNUSABLE, CUTKIT_PROBLEM_NOT_PALETTE, "Cat.Pal", 2,
         "palette " + dir.file("Cat.Pal") +
             " (first of 2 names that differ only in case) is not usable: not a PAL file, or "
             "damaged (grey ramp)"},
        {"the exact name among case variants",
         [&] {
             // CAT.PAL would come first in byte order and is not a palette, so a good result shows
             // that the exact name is tried ahead of the search ignoring case.
             writeBytes(dir.file("cat.PAL"), pal);
             writeBytes(dir.file("CAT.PAL"), Bytes(16, 0));
         },
         CUTKIT_PALETTE_FILE, CUTKIT_PROBLEM_NONE, "cat.PAL", 0, "palette " + dir.file("cat.PAL")},
        {"none", [] {}, CUTKIT_PALETTE_NO_FILE, CUTKIT_PROBLEM_NONE, "cat.PAL", 0,
         "no palette file " + dir.file("cat.PAL") + " (grey ramp)"},
        {"not a palette file", [&] { writeBytes(dir.file("cat.PAL"), Bytes(2048, 7)); },
         CUTKIT_PALETTE_UNUSABLE, CUTKIT_PROBLEM_NOT_PALETTE, "cat.PAL", 0,
         "palette " + dir.file("cat.PAL") +
             " is not usable: not a PAL file, or damaged (grey ramp)"},
        {"a folder", [&] { std::filesystem::create_directory(dir.file("cat.PAL")); },
         CUTKIT_PALETTE_UNUSABLE, CUTKIT_PROBLEM_NOT_REGULAR, "cat.PAL", 0,
         "palette " + dir.file("cat.PAL") + " is not usable: not a regular file (grey ramp)"},
        {"a FIFO", [&] { mkfifo(dir.file("cat.PAL").c_str(), 0600); }, CUTKIT_PALETTE_UNUSABLE,
         CUTKIT_PROBLEM_NOT_REGULAR, "cat.PAL", 0,
         "palette " + dir.file("cat.PAL") + " is not usable: not a regular file (grey ramp)"},
        {"a symbolic link to nothing, by another case",
         [&] { symlink("nowhere", dir.file("cat.pal").c_str()); }, CUTKIT_PALETTE_UNUSABLE,
         CUTKIT_PROBLEM_DANGLING, "cat.pal", 1,
         "palette " + dir.file("cat.pal") +
             " is not usable: a symbolic link to nothing (grey ramp)"},
        {"a symbolic link loop", [&] { symlink("cat.PAL", dir.file("cat.PAL").c_str()); },
         CUTKIT_PALETTE_UNUSABLE, CUTKIT_PROBLEM_CANNOT_OPEN, "cat.PAL", 0,
         "palette " + dir.file("cat.PAL") + " is not usable: cannot open: " + strerror(ELOOP) +
             " (grey ramp)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Spellings left over from the case before would change the matches. remove_all is used
        // because one of the cases makes a folder, and it removes a symbolic link itself without
        // following it.
        for (const char *name : {"cat.PAL", "cat.pal", "CAT.PAL", "Cat.Pal"})
            std::filesystem::remove_all(dir.file(name));
        c.setUp();
        Rows rows;
        CutkitPalette palette;
        // Success in each case: a missing or unusable palette does not fail a load, it just brings
        // the grey ramp.
        ASSERT_EQ(cutkitLoad(image.c_str(), 4, 3, collect, &rows, &palette), RESULT_SUCCESS);
        EXPECT_EQ(palette.source, c.source);
        EXPECT_EQ(palette.problem, c.problem);
        EXPECT_EQ(std::string(palette.path), dir.file(c.file));
        EXPECT_EQ(palette.caseMatches, c.caseMatches);
        EXPECT_EQ(paletteText(palette), c.words);
        const bool coloured = c.source == CUTKIT_PALETTE_FILE;
        EXPECT_EQ(palette.colours[200][0], 200);
        // Red is 200 in both the PAL file and the grey ramp, so green is what tells them apart: 55
        // from the file, 200 from the ramp.
        EXPECT_EQ(palette.colours[200][1], coloured ? 55 : 200);
    }

    // A folder so deep that no PAL path fits the rule: the kit still looks
    // beside the picture, and names what it found by its name alone.
    std::string deep = dir.path().string();
    // Adds folders with names of 60 characters until the path alone has at least 270, so it is the
    // path that is too long and not a single name.
    while (deep.size() < 270)
        deep += "/" + std::string(60, 'd');
    std::filesystem::create_directories(deep);
    writeBytes(deep + "/cat.cut", threeRows);
    Rows rows;
    CutkitPalette palette;
    ASSERT_EQ(cutkitLoad((deep + "/cat.cut").c_str(), 4, 3, collect, &rows, &palette),
              RESULT_SUCCESS);
    EXPECT_EQ(palette.source, CUTKIT_PALETTE_NO_FILE);
    EXPECT_EQ(paletteText(palette), "no palette file cat.PAL (grey ramp)");
    // A name that is too long for the rule on its own.
    const std::string named = dir.file(std::string(250, 'n') + ".cut");
    writeBytes(named, threeRows);
    ASSERT_EQ(cutkitLoad(named.c_str(), 4, 3, collect, &rows, &palette), RESULT_SUCCESS);
    EXPECT_EQ(palette.source, CUTKIT_PALETTE_NAME_TOO_LONG);
    EXPECT_EQ(paletteText(palette), "no palette file: its name would be too long (grey ramp)");
    char unnamed[128];
    cutkitUnnamedText(unnamed, sizeof unnamed);
    EXPECT_STREQ(unnamed, "read from data without a file name: no palette file (grey ramp)");
    // Starts out filled so that the empty string below proves that the failed call clears its
    // output.
    char palPath[CUTKIT_PATH_SIZE] = "x";
    EXPECT_EQ(cutkitPalettePath((deep + "/cat.cut").c_str(), palPath), 0);
    EXPECT_STREQ(palPath, "");
    EXPECT_EQ(cutkitPalettePath("a/b.c.cut", palPath), 1);
    // The last extension alone is replaced; the earlier dot belongs to the name.
    EXPECT_STREQ(palPath, "a/b.c.PAL");
}

// The context points to the row at which to stop, and returning 0 is the request to do so. With 3,
// rows 0 to 2 are given first, so a save has already begun; -1 matches no row. For the usual 33 x
// 5 picture the largest pixel is 32 + 4 = 36.
int giveRow(void *context, uint32_t rowIndex, uint8_t *row, uint32_t width)
{
    const int *stopAt = static_cast<const int *>(context);
    if (static_cast<int>(rowIndex) == *stopAt)
        return 0;
    for (uint32_t x = 0; x < width; ++x)
        row[x] = static_cast<uint8_t>(x + rowIndex);
    return 1;
}

TEST(HostKit, AFolderListedOnceIsListedAgainWhenItChanges)
{
    // The lookup ignoring case keeps the listing of a folder that has not
    // changed for a while, and reads it again once it has.
    TempDir dir;
    writeBytes(dir.file("cat.cut"), threeRows);
    writeBytes(dir.file("CAT.pal"), fixtures::palFile(fixtures::distinctColors()));
    sleep(3); // the folder's timestamps now lie well in the past
    Rows rows;
    CutkitPalette palette;
    ASSERT_EQ(cutkitLoad(dir.file("cat.cut").c_str(), 4, 3, collect, &rows, &palette),
              RESULT_SUCCESS);
    EXPECT_EQ(palette.caseMatches, 1);
    EXPECT_STREQ(palette.path, dir.file("CAT.pal").c_str());
    // Changes the folder after a load has listed it. A listing kept from then would still count
    // one match.
    writeBytes(dir.file("Cat.pal"), fixtures::palFile(fixtures::distinctColors()));
    ASSERT_EQ(cutkitLoad(dir.file("cat.cut").c_str(), 4, 3, collect, &rows, &palette),
              RESULT_SUCCESS);
    EXPECT_EQ(palette.caseMatches, 2);
    EXPECT_STREQ(palette.path, dir.file("CAT.pal").c_str()); // still the first in byte order
    std::filesystem::remove(dir.file("CAT.pal"));
    // The name chosen so far is gone. An outdated listing would lead to a file that no longer
    // exists, so both the count and the path must follow the folder.
    ASSERT_EQ(cutkitLoad(dir.file("cat.cut").c_str(), 4, 3, collect, &rows, &palette),
              RESULT_SUCCESS);
    EXPECT_EQ(palette.caseMatches, 1);
    EXPECT_STREQ(palette.path, dir.file("Cat.pal").c_str());
}

// Replacing a pair: a failed or stopped save leaves both old files as they
// were and no temporary; a save that succeeds replaces both and keeps the
// replaced files' mode.
TEST(HostKit, ASaveReplacingAPairLeavesItWholeUnlessItSucceeds)
{
    TempDir dir;
    const std::string path = dir.file("pair.cut");
    // Neither is a valid file, and none is needed: the old pair is compared byte for byte after
    // the failed save and simply replaced by the good one.
    const Bytes oldCut = {1, 2, 3}, oldPal = {4, 5};
    writeBytes(path, oldCut);
    writeBytes(dir.file("pair.PAL"), oldPal);
    chmod(path.c_str(), 0640);
    uint8_t colours[256][3] = {};
    colours[7][0] = 200;
    // Sorted because a directory iterator promises no order. Comparing the full list also catches
    // a temporary file under any name; P comes before c, so the PAL file is first.
    const auto listing = [&dir] {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Three rows are taken before the stop, so the save is interrupted while it is writing and not
    // refused at the start.
    int stopAt = 3;
    EXPECT_EQ(cutkitSaveReplacing(path.c_str(), 33, 5, giveRow, &stopAt, colours), CUTKIT_STOPPED);
    EXPECT_EQ(readBytes(path), oldCut);
    EXPECT_EQ(readBytes(dir.file("pair.PAL")), oldPal);
    EXPECT_EQ(listing(), (std::vector<std::string>{"pair.PAL", "pair.cut"}));

    stopAt = -1;
    ASSERT_EQ(cutkitSaveReplacing(path.c_str(), 33, 5, giveRow, &stopAt, colours), RESULT_SUCCESS);
    EXPECT_EQ(listing(), (std::vector<std::string>{"pair.PAL", "pair.cut"}));
    Rows rows;
    CutkitPalette palette;
    ASSERT_EQ(cutkitLoad(path.c_str(), 33, 5, collect, &rows, &palette), RESULT_SUCCESS);
    // The last pixel of the last row, 32 + 4, shows that the new picture is complete.
    EXPECT_EQ(rows.rows[4][32], 36);
    EXPECT_EQ(palette.colours[7][0], 200);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    // A new pair in a folder that is not there: nothing is made.
    EXPECT_EQ(cutkitSaveReplacing(dir.file("no/new.cut").c_str(), 3, 1, giveRow, &stopAt, colours),
              RESULT_OPEN_FAILED);
}

// A save from memory writes what a save from a row source does, and,
// replacing, keeps the old pair when it is refused.
TEST(HostKit, SavesFromMemoryAsFromRows)
{
    TempDir dir;
    uint8_t colours[256][3] = {};
    // 36 is the highest index the picture uses, so the colour belongs to a pixel that is really
    // there.
    colours[36][1] = 99;
    int stopAt = -1;
    ASSERT_EQ(cutkitSave(dir.file("rows.cut").c_str(), 33, 5, giveRow, &stopAt, colours),
              RESULT_SUCCESS);
    Bytes indices(40 * 5, 0xEE); // a stride of 40 for rows of 33
    for (uint32_t r = 0; r < 5; ++r)
        for (uint32_t x = 0; x < 33; ++x)
            indices[r * 40 + x] = uint8_t(x + r);
    // The second round finds the pair written by the first, so it replaces existing files where
    // the first creates them.
    for (const int replacing : {0, 1}) {
        SCOPED_TRACE(replacing);
        const std::string path = dir.file("memory.cut");
        ASSERT_EQ(cutkitSaveFrom(path.c_str(), 33, 5, indices.data(), 40, colours, replacing),
                  RESULT_SUCCESS);
        EXPECT_EQ(readBytes(path), readBytes(dir.file("rows.cut")));
        EXPECT_EQ(readBytes(dir.file("memory.PAL")), readBytes(dir.file("rows.PAL")));
        // A stride of 32 cannot hold rows of 33. The file is still the same afterwards in both
        // modes, so the refusal comes before an existing picture is opened for writing.
        EXPECT_EQ(cutkitSaveFrom(path.c_str(), 33, 5, indices.data(), 32, colours, replacing),
                  RESULT_BAD_FORMAT);
        EXPECT_EQ(readBytes(path), readBytes(dir.file("rows.cut")));
    }
}

TEST(HostKit, SavesWhatItLoadsBack)
{
    TempDir dir;
    const std::string path = dir.file("saved.cut");
    uint8_t colours[256][3];
    // The three components follow different formulas, so a swap or shift of components in the PAL
    // file would show in the comparison.
    for (int i = 0; i < 256; ++i)
        colours[i][0] = uint8_t(i), colours[i][1] = uint8_t(i / 2),
        colours[i][2] = uint8_t(255 - i);
    int stopAt = -1;
    ASSERT_EQ(cutkitSave(path.c_str(), 33, 5, giveRow, &stopAt, colours), RESULT_SUCCESS);
    Rows rows;
    CutkitPalette palette;
    ASSERT_EQ(cutkitLoad(path.c_str(), 33, 5, collect, &rows, &palette), RESULT_SUCCESS);
    for (uint32_t r = 0; r < 5; ++r)
        for (uint32_t x = 0; x < 33; ++x)
            ASSERT_EQ(rows.rows[r][x], x + r);
    EXPECT_EQ(palette.source, CUTKIT_PALETTE_FILE);
    EXPECT_EQ(memcmp(palette.colours, colours, sizeof colours), 0);

    stopAt = 3;
    EXPECT_EQ(cutkitSave(dir.file("stopped.cut").c_str(), 33, 5, giveRow, &stopAt, colours),
              CUTKIT_STOPPED);
    EXPECT_EQ(cutkitSave(dir.file("empty.cut").c_str(), 0, 5, giveRow, &stopAt, colours),
              RESULT_BAD_FORMAT);
    // Row 3 is not asked for in a picture one row high, so stopAt has no effect and the missing
    // folder decides the result.
    EXPECT_EQ(cutkitSave(dir.file("no/folder.cut").c_str(), 3, 1, giveRow, &stopAt, colours),
              RESULT_OPEN_FAILED);
    // A PAL file that cannot be made (a folder has its name): the save fails,
    // and the CUT file it had made is gone again.
    std::filesystem::create_directory(dir.file("new.PAL"));
    // Back to no stop, so that the PAL file's name is the cause of this failure and not the row
    // source.
    stopAt = -1;
    EXPECT_EQ(cutkitSave(dir.file("new.cut").c_str(), 33, 5, giveRow, &stopAt, colours),
              RESULT_OPEN_FAILED);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.cut")));
    // Cleaning up after the failure must not remove what the save did not make.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("new.PAL")));
    // Stopped by its rows: neither file it made is left.
    stopAt = 3;
    EXPECT_EQ(cutkitSave(dir.file("part.cut").c_str(), 33, 5, giveRow, &stopAt, colours),
              CUTKIT_STOPPED);
    EXPECT_FALSE(std::filesystem::exists(dir.file("part.cut")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("part.PAL")));
}

TEST(HostKit, FindsAndWritesThePalFileBesideAPictureWhosePathIsTooLongForTheRule)
{
    TempDir dir;
    const std::string folder = dir.file(std::string(120, 'd') + "/" + std::string(120, 'e'));
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/cat.cut";
    // Guards the premise of the test: if the path were shorter, the ordinary rule would find the
    // PAL file and the checks below would show nothing about long paths.
    ASSERT_GT(path.size(), 260u);
    uint8_t colours[256][3];
    for (int i = 0; i < 256; ++i)
        colours[i][0] = uint8_t(i), colours[i][1] = 7, colours[i][2] = uint8_t(89 + i);
    int stopAt = -1;
    ASSERT_EQ(cutkitSave(path.c_str(), 33, 5, giveRow, &stopAt, colours), RESULT_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(folder + "/cat.PAL"));
    char palPath[1024];
    // Returns the length of the PAL file's path. It equals the picture's because .cut and .PAL are
    // equally long.
    EXPECT_EQ(cutkitPaletteFile(path.c_str(), palPath, sizeof palPath), path.size());
    EXPECT_EQ(std::string(palPath), folder + "/cat.PAL");
    // The PAL file is read, also by another case, and named by its own name.
    for (const char *name : {"cat.PAL", "cat.pal"}) {
        SCOPED_TRACE(name);
        if (std::string(name) != "cat.PAL")
            std::filesystem::rename(folder + "/cat.PAL", folder + "/" + name);
        Rows rows;
        CutkitPalette palette;
        ASSERT_EQ(cutkitLoad(path.c_str(), 33, 5, collect, &rows, &palette), RESULT_SUCCESS);
        EXPECT_EQ(palette.source, CUTKIT_PALETTE_FILE);
        EXPECT_EQ(memcmp(palette.colours, colours, sizeof colours), 0);
        // The file's name without its folder, although the load did open it there: the full path
        // is too long to be reported.
        EXPECT_STREQ(palette.path, name);
    }
    // A name too long even alone gets no PAL file.
    EXPECT_EQ(cutkitPaletteFile((folder + "/" + std::string(300, 'n') + ".cut").c_str(), palPath,
                                sizeof palPath),
              0u);
    EXPECT_STREQ(palPath, "");
}

TEST(HostKit, HasWordsForEveryResult)
{
    const struct {
        int32_t code;
        // The same code can need other words after a save than after a load: a bad format then
        // concerns the image that was given, and a failed open may also be an incomplete write.
        int saving;
        const char *words;
    } cases[] = {
        {RESULT_SUCCESS, 0, "ok"},
        {RESULT_NO_MEMORY, 0, "out of memory"},
        {RESULT_BAD_LINE, 0, "damaged line record"},
        {RESULT_BAD_FORMAT, 0, "not a CUT file, or damaged"},
        {RESULT_BAD_FORMAT, 1,
         "the image cannot be stored as CUT (a row could not be read or is too long for a line "
         "record)"},
        {RESULT_OPEN_FAILED, 0, "cannot open or create"},
        {RESULT_OPEN_FAILED, 1, "cannot open or create, or write in full"},
        {RESULT_BAD_DEPTH, 1, "only 8-bit palette images can be saved"},
        {CUTKIT_STOPPED, 0, "stopped by the host"},
        {-3, 0, "stopped with code -3"},
    };
    for (const auto &c : cases) {
        char text[200];
        // The length is that of the full text without its terminator, which lets a caller see
        // whether its buffer was large enough.
        const size_t length = cutkitResultText(c.code, c.saving, text, sizeof text);
        EXPECT_STREQ(text, c.words);
        EXPECT_EQ(length, strlen(c.words));
    }
    for (const auto &open :
         {std::make_pair(ENOENT, "cannot open: " + std::string(strerror(ENOENT))),
          std::make_pair(0, std::string("cannot open"))}) {
        char text[200];
        cutkitOpenText(open.first, text, sizeof text);
        EXPECT_EQ(text, open.second);
    }
    // Room for five characters and the terminator. The text is cut to damag, while the returned
    // length is still 19.
    char small[6];
    EXPECT_EQ(cutkitResultText(RESULT_BAD_LINE, 0, small, sizeof small),
              strlen("damaged line record"));
    EXPECT_STREQ(small, "damag");
}

TEST(HostKit, RefusesPicturesLargerThanTheLimit)
{
    const struct {
        uint32_t width, height;
        // The most pixels allowed, with 0 for the default of 89478485. The limit itself is still
        // accepted, one pixel more is not. The last case multiplies the two largest 32-bit sizes:
        // the product fits in 64 bits, but in 32 it would wrap to 1 and pass a small limit.
        uint64_t limit;
        int32_t result;
    } cases[] = {
        {65535, 65535, 0, RESULT_NO_MEMORY}, // what a 196 KB file can claim
        {16384, 16384, 0, RESULT_NO_MEMORY},
        {9459, 9459, 0, RESULT_SUCCESS}, // 89,472,681 pixels, just under the default
        {89478485, 1, 0, RESULT_SUCCESS},
        {89478486, 1, 0, RESULT_NO_MEMORY},
        {65535, 65535, 65535ull * 65535, RESULT_SUCCESS}, // a host may raise it
        {640, 480, 640 * 480 - 1, RESULT_NO_MEMORY},      // or lower it
        {0xFFFFFFFFu, 0xFFFFFFFFu, UINT64_MAX, RESULT_SUCCESS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cutkitCheckSize(c.width, c.height, c.limit), c.result)
            << c.width << " x " << c.height << " within " << c.limit;
    char text[200];
    // A limit of 0 is not printed as such; the text names the default that it stands for.
    cutkitSizeText(65535, 65535, 0, text, sizeof text);
    EXPECT_STREQ(text, "the picture is 65535 \u00d7 65535, larger than this program's limit of "
                       "89478485 pixels");
    cutkitSizeText(640, 480, 1000, text, sizeof text);
    EXPECT_STREQ(text, "the picture is 640 \u00d7 480, larger than this program's limit of 1000 "
                       "pixels");
}

} // namespace
