// The cutconv binary, run on files the tests make.
#include "tests/support/fixtures.h"
#include "tests/support/png_files.h"
#include "tests/support/small_disk.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using fixtures::Bytes;
using pngfiles::Picture;

namespace {

// Drives the cutconv binary from outside and judges it by its exit status, its two output streams
// and the files it leaves. The helpers build PNG pictures and CUT files, sound or damaged in a
// chosen way; the fixture runs command lines through the shell and lists folders. Inputs and
// outputs under test go in one folder, captured output and helper files in another, so that a
// listing shows what the converter left. Tests of signals and closed pipes spawn the binary
// directly. Tests of failing system calls run it under the FILE_FAULTS preload library, steered by
// environment variables.
struct Outcome {
    // The exit code of the shell that ran the command, or -1 if that shell did not exit normally.
    // Tests that have cutconv killed expect 128 plus the signal number here, which is how a shell
    // reports it: 137 for SIGKILL.
    int status;
    std::string out, err;
};

// GoogleTest makes a new fixture object for each test, so both folders are made anew each time and
// tests do not see one another's files.
class Cutconv : public ::testing::Test {
  protected:
    // Runs a shell command line with no input, capturing what it prints.
    Outcome runShell(const std::string &commandLine)
    {
        const std::string out = logs.file("stdout"), err = logs.file("stderr");
        // The parentheses make the redirections cover the whole line, including a leading ulimit
        // or umask and a second command after a semicolon. A redirection inside the line still
        // wins over these, which is how tests send standard output to /dev/full or feed a list on
        // standard input. Settings such as umask end with this shell and do not reach the test
        // process.
        const std::string command = "(" + commandLine + ") >" + out + " 2>" + err + " </dev/null";
        const int raw = std::system(command.c_str());
        const Bytes outBytes = readBytes(out), errBytes = readBytes(err);
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                       std::string(outBytes.begin(), outBytes.end()),
                       std::string(errBytes.begin(), errBytes.end())};
    }
    Outcome run(const std::string &arguments)
    {
        // The arguments are pasted into a shell command unquoted. A path with a space, a quote or
        // a byte the shell treats specially must be quoted by the caller, or passed in a list
        // file.
        return runShell(std::string(CUTCONV_PATH) + " " + arguments);
    }
    std::string at(const std::string &name) const { return dir.file(name); }
    // Everything in the working folder (or another), to show what a command
    // left behind.
    std::vector<std::string> listing(const std::filesystem::path &folder = {}) const
    {
        // Names starting with a dot are listed too, so a forgotten temporary makes an exact
        // comparison fail. Subfolders appear by name only; what they hold has to be listed
        // separately.
        std::vector<std::string> names;
        for (const auto &entry :
             std::filesystem::directory_iterator(folder.empty() ? dir.path() : folder))
            names.push_back(entry.path().filename().string());
        // A directory iterator gives no fixed order. Sorting by bytes puts capitals before small
        // letters, so expected lists have small.PAL before small.cut.
        std::sort(names.begin(), names.end());
        return names;
    }

    // dir holds what the command under test reads and writes. logs holds the captured streams and
    // any helper input that must not show up in listing().
    TempDir dir, logs;
};

// w x h samples from a pattern with `colours` distinct values.
std::vector<uint32_t> pattern(uint32_t width, uint32_t height, uint32_t colours)
{
    // One value per pixel, row by row, kept below the number of colours by the modulo. With 256
    // colours row 0 begins 0 0 0 7 7 7 and row 1 begins 5 6 7 15, so a picture has runs as well as
    // changing neighbours.
    std::vector<uint32_t> values;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            values.push_back(((x / 3) * 7 + y * 5 + (x * y) % 4) % colours);
    return values;
}

Picture indexed(uint32_t width, uint32_t height, int depth)
{
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.depth = depth;
    // The palette gets an entry for each value the depth can hold: 2 for depth 1, 256 for depth 8.
    // Entry 1 is 3, 254, 0x54. The green part alone differs from entry to entry, so a wrong index
    // shows as a wrong colour.
    const uint32_t colours = 1u << depth;
    picture.samples = pattern(width, height, colours);
    for (uint32_t i = 0; i < colours; ++i)
        picture.palette.push_back(png_color{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i ^ 0x55)});
    return picture;
}

Picture grey(uint32_t width, uint32_t height, int depth)
{
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.depth = depth;
    picture.colourType = PNG_COLOR_TYPE_GRAY;
    // At 16 bits only 256 levels are used, not 65536. Multiplying by 257 then repeats the byte,
    // 0x12 becoming 0x1212, so each sample reduces to 8 bits without loss. A test that wants an
    // inexact sample changes one afterwards.
    const uint32_t levels = depth == 16 ? 256 : 1u << depth;
    picture.samples = pattern(width, height, levels);
    if (depth == 16)
        for (uint32_t &sample : picture.samples)
            sample *= 257;
    return picture;
}

// colours distinct opaque colours; 16-bit samples are exact multiples of 257.
Picture colour(uint32_t width, uint32_t height, int colourType, int depth, uint32_t colours)
{
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.depth = depth;
    picture.colourType = colourType;
    const int perPixel = pngfiles::channels(colourType);
    const uint32_t scale = depth == 16 ? 257 : 1;
    for (uint32_t value : pattern(width, height, colours)) {
        // The low byte of the value sets red and blue, the rest sets green. Value 0 gives 0, 3,
        // 255 and value 256 gives 0, 100, 255, so the 257th colour differs from the first in green
        // alone, yet is a colour of its own.
        const uint32_t rgb[3] = {value & 0xFF, (value >> 8) * 97 + 3, 255 - (value & 0xFF)};
        // With grey and alpha the value itself is the level, so colours must not exceed 256 here.
        // Alpha is full, as it is for RGBA below; tests make a pixel translucent by overwriting
        // its alpha sample.
        if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
            picture.samples.insert(picture.samples.end(), {value * scale, 255 * scale});
            continue;
        }
        for (int c = 0; c < 3; ++c)
            picture.samples.push_back(rgb[c] * scale);
        if (perPixel == 4)
            picture.samples.push_back(255 * scale);
    }
    return picture;
}

// Each picture goes from PNG to CUT and back, and the colours are compared with the first PNG as
// the test's own reader sees it. The palette travels in the PAL file written beside mid.cut; were
// it lost, the way back would fall to the grey ramp and the coloured cases would differ.
TEST_F(Cutconv, RoundTripsEveryKindOfPngItAccepts)
{
    Picture interlaced = indexed(33, 17, 8);
    interlaced.interlaced = true;
    // Each of the row filters, which the 8-bit indexed and grey pictures
    // read whole undo themselves.
    const auto filtered = [](Picture picture, int filter) {
        picture.filters = filter;
        return picture;
    };
    Picture unusedTransparency = grey(20, 9, 8);
    unusedTransparency.hasTransparentValue = true;
    // The samples of this 20 x 9 pattern are at most 6 * 7 + 8 * 5 + 3 = 85, so level 254 does not
    // occur. Declaring a transparent level is thus accepted as long as no pixel uses it; the
    // refusal test below has the case where one does.
    unusedTransparency.transparentValue.gray = 254; // no pixel has it
    const struct {
        const char *name;
        Picture picture;
    } cases[] = {
        {"indexed 8", indexed(70, 13, 8)},
        {"indexed 8, Sub", filtered(indexed(70, 13, 8), PNG_FILTER_SUB)},
        {"indexed 8, Up", filtered(indexed(70, 13, 8), PNG_FILTER_UP)},
        {"indexed 8, Average", filtered(indexed(70, 13, 8), PNG_FILTER_AVG)},
        {"indexed 8, Paeth", filtered(indexed(70, 13, 8), PNG_FILTER_PAETH)},
        {"grey 8, every filter", filtered(grey(40, 12, 8), PNG_ALL_FILTERS)},
        {"grey 8, Paeth", filtered(grey(40, 12, 8), PNG_FILTER_PAETH)},
        {"indexed 4", indexed(31, 7, 4)},
        {"indexed 2", indexed(9, 5, 2)},
        {"indexed 1", indexed(17, 3, 1)},
        {"interlaced indexed", interlaced},
        {"grey 8", grey(40, 12, 8)},
        {"grey 4", grey(15, 4, 4)},
        {"grey 1", grey(13, 6, 1)},
        {"grey 16, exact", grey(12, 5, 16)},
        {"grey with an unused transparent level", unusedTransparency},
        {"RGB, 256 colours", colour(60, 60, PNG_COLOR_TYPE_RGB, 8, 256)},
        {"RGBA, opaque", colour(23, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, 100)},
        {"grey + alpha", colour(8, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 8, 30)},
        {"RGB 16, exact", colour(11, 4, PNG_COLOR_TYPE_RGB, 16, 40)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pngfiles::write(at("in.png"), c.picture));
        const pngfiles::Read original = pngfiles::read(at("in.png"));
        // -f is needed because in.png, mid.cut, mid.PAL and out.png keep their names from one case
        // to the next; without it the second case would be refused as already existing.
        Outcome toCut = run("from-png -f " + at("in.png") + " " + at("mid.cut"));
        ASSERT_EQ(toCut.status, 0) << toCut.err;
        Outcome toPng = run("to-png -f " + at("mid.cut") + " " + at("out.png"));
        ASSERT_EQ(toPng.status, 0) << toPng.err;
        const pngfiles::Read back = pngfiles::read(at("out.png"));
        ASSERT_TRUE(back.ok);
        // Whatever the input's depth and colour type, the PNG made from a CUT file is 8-bit
        // indexed with a full palette of 256 entries.
        EXPECT_EQ(back.colourType, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(back.depth, 8);
        EXPECT_EQ(back.paletteSize, 256);
        EXPECT_EQ(back.width, c.picture.width);
        EXPECT_EQ(back.height, c.picture.height);
        EXPECT_EQ(back.rgb, original.rgb);
        if (c.picture.colourType == PNG_COLOR_TYPE_PALETTE) {
            // Indices and the palette as they were, padded with black.
            for (size_t p = 0; p < back.pixels.size(); ++p)
                ASSERT_EQ(back.pixels[p], c.picture.samples[p]) << p;
            EXPECT_EQ(back.palette[1].red, c.picture.palette[1].red);
            if (c.picture.palette.size() < 256) {
                // The last entry is past the end of a 1, 2 or 4 bit palette. A sum of 0 means that
                // all three bytes are 0, as they cannot be negative.
                const png_color padding = back.palette[255];
                EXPECT_EQ(padding.red + padding.green + padding.blue, 0);
            }
        }
        if (c.picture.colourType == PNG_COLOR_TYPE_GRAY) {
            // Indices are the grey levels, the palette the grey ramp.
            for (size_t p = 0; p < back.pixels.size(); ++p)
                ASSERT_EQ(back.pixels[p], back.rgb[3 * p]) << p;
            // Entry 77 is looked at even for the 1-bit picture, whose two levels cannot use it: a
            // grey picture gets the whole ramp, not just the levels it has.
            EXPECT_EQ(back.palette[77].red, 77);
            EXPECT_EQ(back.palette[77].blue, 77);
        }
    }
}

// Pins the file format byte for byte, where the round trip above would also pass if writer and
// reader shared a mistake. After the 6-byte header each row is a 16-bit little-endian count and
// that many bytes. Row 0 has count 4: the run 84 05, which is 0x80 + 4 pixels of value 5, then two
// zero bytes. Row 1 has count 6: the token 04, its four pixels and one zero byte.
TEST_F(Cutconv, WritesTheExactBytesOfASmallPicture)
{
    // 4 x 2: rows 05 05 05 05 and 01 02 03 04.
    Picture picture;
    picture.width = 4;
    picture.height = 2;
    picture.samples = {5, 5, 5, 5, 1, 2, 3, 4};
    for (int i = 0; i < 6; ++i)
        picture.palette.push_back(
            png_color{uint8_t(0x30 + i), uint8_t(0x20 + i), uint8_t(0x10 + i)});
    ASSERT_TRUE(pngfiles::write(at("small.png"), picture));
    // No output is named, so both names come from the input's: small.cut and small.PAL beside it.
    ASSERT_EQ(run("from-png " + at("small.png")).status, 0);
    EXPECT_EQ(readBytes(at("small.cut")),
              (Bytes{0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x84, 0x05,
                     0x00, 0x00, 0x06, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00}));
    const Bytes pal = readBytes(at("small.PAL"));
    ASSERT_EQ(pal.size(), 2048u);
    EXPECT_EQ(Bytes(pal.begin(), pal.begin() + 8), (Bytes{'A', 'H', 0xE3, 0, 0, 0, 0x0A, 0}));
    // Palette entries start at byte 40, and each is three 16-bit little-endian values, red, green
    // and blue, 6 bytes in all. Entry 0 of the picture, 0x30 0x20 0x10, is therefore 30 00 20 00
    // 10 00, and entry 1 follows at byte 46.
    EXPECT_EQ(Bytes(pal.begin() + 40, pal.begin() + 52),
              (Bytes{0x30, 0, 0x20, 0, 0x10, 0, 0x31, 0, 0x21, 0, 0x11, 0}));
    // The picture has six colours, so byte 40 + 6 * 6 = 76 is where the seventh entry begins, the
    // first one that is padding.
    EXPECT_EQ(Bytes(pal.begin() + 40 + 6 * 6, pal.begin() + 46 + 6 * 6), Bytes(6, 0)); // padding
    EXPECT_EQ(listing(), (std::vector<std::string>{"small.PAL", "small.cut", "small.png"}));
}

// Every picture here is a kind that the round trip accepts, spoilt by as little as one sample or
// one palette entry. The conversion must be exact or not happen at all, and the reason must name
// the input.
TEST_F(Cutconv, RefusesWhatCutCannotHoldAndWritesNothing)
{
    Picture tooMany = colour(60, 60, PNG_COLOR_TYPE_RGB, 8, 257);
    Picture translucent = colour(5, 5, PNG_COLOR_TYPE_RGB_ALPHA, 8, 3);
    // RGBA has four samples a pixel, so index 4 * 1 + 3 = 7 is the alpha of the second pixel.
    translucent.samples[7] = 128; // pixel 1's alpha
    Picture transparentIndex = indexed(6, 2, 2);
    transparentIndex.paletteAlpha = {255, 0}; // index 1 is used
    Picture transparentGrey = grey(6, 2, 8);
    transparentGrey.hasTransparentValue = true;
    // The transparent level is copied from a pixel of the picture, so it is surely in use.
    transparentGrey.transparentValue.gray = uint16_t(transparentGrey.samples[3]);
    Picture inexact = grey(4, 4, 16);
    // A sample that is a multiple of 257 stops being one when 1 is added, so its two bytes no
    // longer agree.
    inexact.samples[5] += 1;
    Picture inexactColour = colour(4, 4, PNG_COLOR_TYPE_RGB, 16, 4);
    // Sample 2 is the blue of the first pixel, 255 * 257 = 0xFFFF. Flipping one bit makes it
    // 0xFFEF, whose high and low bytes differ, so no 8-bit value stands for it.
    inexactColour.samples[2] ^= 0x10;
    const struct {
        const char *name;
        Picture picture;
        const char *reason;
    } cases[] = {
        {"257 colours", tooMany, "has more than 256 colours"},
        {"translucent pixel", translucent, "has transparency"},
        {"transparent index in use", transparentIndex, "has transparency"},
        {"transparent grey in use", transparentGrey, "has transparency"},
        {"16-bit grey that does not reduce", inexact,
         "has 16-bit samples that do not reduce to 8 bits exactly"},
        {"16-bit colour that does not reduce", inexactColour,
         "has 16-bit samples that do not reduce to 8 bits exactly"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pngfiles::write(at("in.png"), c.picture));
        const Outcome refused = run("from-png " + at("in.png"));
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(at("in.png") + ": " + c.reason), std::string::npos)
            << refused.err;
        // The input alone is left: no CUT file, no PAL file and no temporary, although the refusal
        // of some pictures depends on pixels that have to be read first.
        EXPECT_EQ(listing(), (std::vector<std::string>{"in.png"}));
    }
    // Nine bytes are more than the eight of a PNG signature, so it is the content that is wrong
    // here and not the length.
    writeBytes(at("in.png"), {'n', 'o', 't', ' ', 'p', 'n', 'g', '!', '!'});
    const Outcome notPng = run("from-png " + at("in.png"));
    EXPECT_EQ(notPng.status, 1);
    EXPECT_NE(notPng.err.find("not a PNG file"), std::string::npos);
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.png"}));
}

// The CUT and PAL files are one output: if either name is taken, neither is written. The steps
// build on each other, so their order matters.
TEST_F(Cutconv, NeverOverwritesWithoutForce)
{
    ASSERT_TRUE(pngfiles::write(at("a.png"), indexed(8, 8, 8)));
    writeBytes(at("a.cut"), {1, 2, 3});
    Outcome refused = run("from-png " + at("a.png"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(at("a.cut") + ": already exists"), std::string::npos);
    EXPECT_EQ(readBytes(at("a.cut")), (Bytes{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(at("a.PAL")));

    // Its PAL file counts as an output too.
    std::filesystem::remove(at("a.cut"));
    writeBytes(at("a.PAL"), {9});
    refused = run("from-png " + at("a.png"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(at("a.PAL") + ": already exists"), std::string::npos);
    EXPECT_EQ(readBytes(at("a.PAL")), (Bytes{9}));
    EXPECT_FALSE(std::filesystem::exists(at("a.cut")));

    // With --force the old PAL file is replaced and a.cut is made again. The to-png half of the
    // test below reads that a.cut, so this run has to succeed first.
    EXPECT_EQ(run("from-png --force " + at("a.png")).status, 0);
    EXPECT_EQ(readBytes(at("a.PAL")).size(), 2048u);

    // The input picture is overwritten with two bytes, which then stand in the way of to-png's
    // default output name. They must survive the refusal and give way to a real PNG only under -f.
    writeBytes(at("a.png"), {7, 7});
    refused = run("to-png " + at("a.cut"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(at("a.png") + ": already exists"), std::string::npos);
    EXPECT_EQ(readBytes(at("a.png")), (Bytes{7, 7}));
    EXPECT_EQ(run("to-png -f " + at("a.cut")).status, 0);
    EXPECT_TRUE(pngfiles::read(at("a.png")).ok);
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.PAL", "a.cut", "a.png"}));
}

TEST_F(Cutconv, AFailedConversionLeavesNoOutput)
{
    std::vector<Bytes> records;
    for (int r = 0; r < 4; ++r)
        records.push_back(fixtures::literalRecord(Bytes(10, uint8_t(r))));
    Bytes cut = fixtures::cutFile(10, 4, records);
    // A row of 10 pixels is a 2-byte count, a token, 10 pixels and a zero, 14 bytes. So 6 + 2 * 14
    // + 2 = 36 is the token of row 2. The value 0x7F announces 127 literal pixels where the record
    // has 10, while rows 0 and 1 before it stay good.
    cut[6 + 2 * 14 + 2] = 0x7F; // row 2's literal runs past its record
    writeBytes(at("bad.cut"), cut);
    const Outcome damaged = run("to-png " + at("bad.cut"));
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find(at("bad.cut") + ": damaged at row 2 of 4: damaged line record"),
              std::string::npos)
        << damaged.err;

    // The header and the first record: the file ends before the second.
    writeBytes(at("short.cut"), Bytes(cut.begin(), cut.begin() + 20));
    // Twenty bytes are the 6 of the header and the 14 of row 0, so not even the count of row 1 is
    // there. The report says cut short rather than damaged, with the row that is lacking.
    const Outcome truncated = run("to-png " + at("short.cut"));
    EXPECT_EQ(truncated.status, 1);
    EXPECT_NE(truncated.err.find(at("short.cut") + ": cut short at row 1 of 4"), std::string::npos)
        << truncated.err;
    EXPECT_FALSE(std::filesystem::exists(at("short.png")));

    const Outcome missing = run("to-png " + at("none.cut"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(at("none.cut") + ": cannot open"), std::string::npos);
    EXPECT_EQ(listing(), (std::vector<std::string>{"bad.cut", "short.cut"}));
}

TEST_F(Cutconv, WithoutPalFileTheGreyRampIsUsed)
{
    // The record is a literal token of 3, the three pixels 0, 100 and 255, and the closing zero.
    // No PAL file is written, so index 100 must come out as the colour 100, 100, 100.
    writeBytes(at("g.cut"), fixtures::cutFile(3, 1, {{0x03, 0, 100, 255, 0x00}}));
    ASSERT_EQ(run("to-png -q " + at("g.cut")).status, 0);
    const pngfiles::Read png = pngfiles::read(at("g.png"));
    EXPECT_EQ(png.pixels, (Bytes{0, 100, 255}));
    EXPECT_EQ(png.rgb, (Bytes{0, 0, 0, 100, 100, 100, 255, 255, 255}));
}

// One run gets good and bad files mixed. Descriptions go to standard output in the order of the
// command line, errors to standard error, and the files after an unreadable one are still
// described. An unusable palette is part of the description, while bad.cut and missing.cut turn
// the status to 1.
TEST_F(Cutconv, InfoReportsEveryFile)
{
    writeBytes(at("with.cut"), fixtures::cutFile(5, 2, {{0x85, 1, 0}, {0x85, 2, 0}}));
    writeBytes(at("with.PAL"), fixtures::palFile(fixtures::distinctColors()));
    writeBytes(at("without.cut"), fixtures::cutFile(7, 1, {{0x87, 1, 0}}));
    writeBytes(at("odd.cut"), fixtures::cutFile(7, 1, {{0x87, 1, 0}}));
    writeBytes(at("odd.PAL"), Bytes(100, 0));
    writeBytes(at("bad.cut"), fixtures::cutFile(5, 2, {}, 3));
    // bad.cut stands between two good files, so the description of without.cut shows that the run
    // went on after the error.
    const Outcome info = run("info " + at("with.cut") + " " + at("bad.cut") + " " +
                             at("without.cut") + " " + at("odd.cut") + " " + at("missing.cut"));
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out, at("with.cut") + ": 5 x 2, 8 bits per pixel, palette " + at("with.PAL") +
                            "\n" + at("without.cut") +
                            ": 7 x 1, 8 bits per pixel, no palette file " + at("without.PAL") +
                            " (grey ramp)\n" + at("odd.cut") +
                            ": 7 x 1, 8 bits per pixel, palette " + at("odd.PAL") +
                            " is not usable: not a PAL file, or damaged (grey ramp)\n");
    EXPECT_NE(info.err.find(at("bad.cut") + ": not a CUT file"), std::string::npos);
    EXPECT_NE(info.err.find(at("missing.cut") + ": cannot open"), std::string::npos);
    EXPECT_EQ(run("info " + at("with.cut")).status, 0);
}

TEST_F(Cutconv, APalFileNamedInAnotherCaseGivesItsColours)
{
    // As unpacked from a Windows archive: cat.cut beside cat.pal or CAT.PAL.
    for (const std::string pal : {"cat.pal", "CAT.PAL"}) {
        SCOPED_TRACE(pal);
        // The folder is emptied so that cat.pal from the first round is not still beside CAT.PAL
        // in the second, which would leave open which one was read.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        writeBytes(at("cat.cut"), fixtures::cutFile(3, 1, {{0x03, 0, 100, 255, 0x00}}));
        writeBytes(at(pal), fixtures::palFile(fixtures::distinctColors()));
        const std::string said = at("cat.cut") + ": 3 x 1, 8 bits per pixel, palette " + at(pal);
        // The report gives the name as it is in the folder, not the .PAL form that the converter
        // writes itself.
        EXPECT_EQ(run("info " + at("cat.cut")).out, said + "\n");
        EXPECT_EQ(run("check " + at("cat.cut")).out,
                  at("cat.cut") + ": ok, 3 x 1, palette " + at(pal) + "\n");
        ASSERT_EQ(run("to-png -q " + at("cat.cut")).status, 0);
        const pngfiles::Read png = pngfiles::read(at("cat.png"));
        const auto colours = fixtures::distinctColors();
        // Pixel 1 has index 100 and pixel 2 index 255. Position 3 * 1 is the red of pixel 1 and 3
        // * 2 + 1 the green of pixel 2, so two entries far apart in the palette are checked.
        EXPECT_EQ(png.rgb[3 * 1], colours[100].red);
        EXPECT_EQ(png.rgb[3 * 2 + 1], colours[255].green);
    }
}

// Status 2 is for a command line that makes no sense, status 1 for work that failed. The test
// makes none of the files it names, so a 2 here means that the arguments themselves were turned
// down.
TEST_F(Cutconv, UsageErrors)
{
    const char *wrong[] = {"",
                           "info",
                           "to-png",
                           "to-png a.cut b.cut",
                           "from-png a.png b.png",
                           "convert x",
                           "info -z x",
                           "from-png",
                           "to-png -j 0 a.cut",
                           "info -d out a.cut",
                           "check --partial a.cut"};
    for (const char *arguments : wrong) {
        SCOPED_TRACE(arguments);
        const Outcome usage = run(arguments);
        EXPECT_EQ(usage.status, 2);
        EXPECT_NE(usage.err.find("cutconv --help"), std::string::npos);
    }
    const Outcome help = run("--help");
    // Asked for, the help is a result: it goes to standard output with status 0. After a usage
    // error only a pointer to it appears, on standard error.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: cutconv info [--json] [-j N] FILE..."), std::string::npos);
    const Outcome version = run("--version");
    EXPECT_EQ(version.status, 0);
    // rfind with start position 0 can match only at the beginning, so this asks whether the text
    // starts with the program's name.
    EXPECT_EQ(version.out.rfind("cutconv ", 0), 0u);
}

TEST_F(Cutconv, NoProgressWhenStderrIsNotATerminal)
{
    // 1200 x 1000: over a million pixels.
    std::vector<Bytes> records(1000, fixtures::literalRecord(Bytes(1200, 3)));
    writeBytes(at("big.cut"), fixtures::cutFile(1200, 1000, records));
    // The PAL file is needed for the check below: without one the converter would warn about the
    // grey ramp, and standard error would not be empty for a reason that has nothing to do with
    // progress.
    writeBytes(at("big.PAL"), fixtures::palFile(fixtures::distinctColors()));
    const Outcome converted = run("to-png " + at("big.cut"));
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(converted.err, "");
}

TEST_F(Cutconv, ProgressOnATerminalForLargeImagesOnly)
{
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script(1) is needed to give cutconv a terminal";
    std::vector<Bytes> records(1000, fixtures::literalRecord(Bytes(1200, 3)));
    writeBytes(at("big.cut"), fixtures::cutFile(1200, 1000, records));
    // 0xE4 is 0x80 + 100, a run filling the 100-pixel row. The picture has 10,000 pixels against
    // the 1,200,000 of the big one, so it is the one that must stay silent.
    writeBytes(at("small.cut"), fixtures::cutFile(100, 100, std::vector<Bytes>(100, {0xE4, 1, 0})));
    // script runs the command on a pseudo-terminal and copies what it shows.
    const auto onTerminal = [&](const std::string &arguments) {
        // The pseudo-terminal takes both of cutconv's streams, and script copies them to its
        // standard output, so progress written to standard error is found in out. The command is
        // wrapped in single quotes, so the arguments must not contain one.
        return runShell("script -qec '" + std::string(CUTCONV_PATH) + " " + arguments +
                        "' /dev/null")
            .out;
    };
    const std::string shown = onTerminal("to-png " + at("big.cut"));
    EXPECT_NE(shown.find(at("big.cut") + ": rows 1000 of 1000 (100%)"), std::string::npos) << shown;
    // -f matters here: big.png exists since the run before, and a refused conversion would show no
    // progress either, which would make the check pass without testing -q.
    EXPECT_EQ(onTerminal("to-png -f -q " + at("big.cut")).find("rows"), std::string::npos);
    EXPECT_EQ(onTerminal("to-png " + at("small.cut")).find("rows"), std::string::npos);
}

// A 10 x 4 picture with a PAL file of distinct colours.
void writeSmallCut(const std::string &cutPath, const std::string &palPath)
{
    // Row r is filled with index 9 * r, so the rows hold 0, 9, 18 and 27. An empty palPath leaves
    // the picture without a PAL file.
    std::vector<Bytes> records;
    for (int r = 0; r < 4; ++r)
        records.push_back(fixtures::literalRecord(Bytes(10, uint8_t(r * 9))));
    writeBytes(cutPath, fixtures::cutFile(10, 4, records));
    if (!palPath.empty())
        writeBytes(palPath, fixtures::palFile(fixtures::distinctColors()));
}

// info and the conversion must agree on the palette. The same words are expected from info on
// standard output and from to-png as a warning, and the colours in the PNG must be those that the
// words promise. A missing or unusable palette does not fail either command.
TEST_F(Cutconv, ThePaletteReportedIsTheOneTheReaderRead)
{
    writeSmallCut(at("good.cut"), at("good.PAL"));
    writeSmallCut(at("none.cut"), "");
    writeSmallCut(at("dangling.cut"), "");
    // gone.PAL is never made, so the link exists but leads nowhere. It has to be told apart from
    // having no PAL file, as the user did put something there.
    ASSERT_EQ(symlink(at("gone.PAL").c_str(), at("dangling.PAL").c_str()), 0);
    writeSmallCut(at("damaged.cut"), "");
    writeBytes(at("damaged.PAL"), Bytes(100, 0));
    const struct {
        const char *name;
        std::string said; // after "8 bits per pixel, "
        bool greyRamp;
    } cases[] = {
        {"good", "palette " + at("good.PAL"), false},
        {"none", "no palette file " + at("none.PAL") + " (grey ramp)", true},
        {"dangling",
         "palette " + at("dangling.PAL") + " is not usable: a symbolic link to nothing (grey ramp)",
         true},
        {"damaged",
         "palette " + at("damaged.PAL") + " is not usable: not a PAL file, or damaged (grey ramp)",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = at(std::string(c.name) + ".cut");
        const Outcome info = run("info " + cut);
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.out, cut + ": 10 x 4, 8 bits per pixel, " + c.said + "\n");

        const Outcome toPng = run("to-png " + cut + " " + at("out.png"));
        EXPECT_EQ(toPng.status, 0);
        // Both sides are truth values: the warning must be there if the grey ramp was used and
        // must be absent if the PAL file was.
        EXPECT_EQ(toPng.err.find(cut + ": warning: " + c.said + "\n") != std::string::npos,
                  c.greyRamp)
            << toPng.err;
        const pngfiles::Read png = pngfiles::read(at("out.png"));
        ASSERT_TRUE(png.ok);
        const fixtures::Rgb colour = fixtures::distinctColors()[9];
        const bool palColours =
            png.palette[9].red == colour.red && png.palette[9].green == colour.green;
        EXPECT_EQ(palColours, !c.greyRamp);
        if (c.greyRamp) {
            // Entry 9 of the grey ramp is 9, 9, 9, which adds up to 27.
            EXPECT_EQ(png.palette[9].red + png.palette[9].green + png.palette[9].blue, 27);
        }
        EXPECT_EQ(run("to-png -q -f " + cut + " " + at("out.png")).err, "");
        // The next case converts to the same name without -f and would be refused if this file
        // stayed.
        std::filesystem::remove(at("out.png"));
    }
}

// Someone who names the PAL file as the output by mistake must not lose it. The name is judged
// before anything is written, and -f, which permits replacing files, does not lift that rule.
TEST_F(Cutconv, ToPngNeverWritesOverItsInputsPalFile)
{
    writeSmallCut(at("own.cut"), at("own.PAL"));
    const Bytes palette = readBytes(at("own.PAL"));
    // An output that is not a .png name is a usage error; one that is names
    // no PAL file.
    for (const char *force : {"", "-f "}) {
        const Outcome refused =
            run("to-png " + std::string(force) + at("own.cut") + " " + at("own.PAL"));
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("does not end in .png"), std::string::npos) << refused.err;
        EXPECT_EQ(readBytes(at("own.PAL")), palette);
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"own.PAL", "own.cut"}));
}

TEST_F(Cutconv, AFailedPlacementLeavesTheUsersFilesAsTheyWere)
{
    ASSERT_TRUE(pngfiles::write(at("in.png"), indexed(8, 8, 8)));
    const Bytes oldPal = {1, 2, 3};
    writeBytes(at("out.PAL"), oldPal);
    // A folder has the output's name. -f allows a file to be replaced but not a folder, and this
    // must be noticed before out.PAL is touched, or the old picture's palette would be gone with
    // no new picture to show for it.
    std::filesystem::create_directory(at("out.cut"));
    Outcome refused = run("from-png -f " + at("in.png") + " " + at("out.cut"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(at("out.cut") + ": is a folder"), std::string::npos) << refused.err;
    EXPECT_EQ(readBytes(at("out.PAL")), oldPal);

    std::filesystem::create_directory(at("sub"));
    // The trailing slash makes this a path with no file name, so it is a usage error with status
    // 2. A folder whose name does end in .cut gets past that rule and fails with status 1 when it
    // is found to be a folder.
    refused = run("from-png -f " + at("in.png") + " " + at("sub") + "/");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("does not end in .cut"), std::string::npos) << refused.err;
    std::filesystem::create_directory(at("folder.cut"));
    refused = run("from-png -f " + at("in.png") + " " + at("folder.cut"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(at("folder.cut") + ": is a folder"), std::string::npos)
        << refused.err;
    EXPECT_EQ(listing(),
              (std::vector<std::string>{"folder.cut", "in.png", "out.PAL", "out.cut", "sub"}));
    EXPECT_TRUE(std::filesystem::is_empty(at("sub")));
}

// The PAL file is put in place first, so a failure at the CUT file comes when the old palette has
// already been replaced. The old one must then return, or the old picture would be left with the
// new picture's colours.
TEST_F(Cutconv, APalFileReplacedBeforeTheCutFileFailsIsPutBack)
{
    // A file with something mounted on it cannot be renamed over (EBUSY),
    // which only shows when the CUT file is being put in place.
    ASSERT_TRUE(pngfiles::write(at("in.png"), indexed(8, 8, 8)));
    const Bytes oldPal = {1, 2, 3}, oldCut = {4, 5};
    writeBytes(at("out.PAL"), oldPal);
    writeBytes(at("out.cut"), oldCut);
    writeBytes(logs.file("other"), {9});
    // The bind mount covers out.cut with another file. The file can be looked at and checked as
    // usual, and only renaming onto it fails, at the last step. Mounting needs privileges, so the
    // test is skipped where it is not allowed.
    if (mount(logs.file("other").c_str(), at("out.cut").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount a file (needs root): " << strerror(errno);
    const Outcome failed = run("from-png -f " + at("in.png") + " " + at("out.cut"));
    // This has to come before the files are read back: while the mount is there, out.cut shows the
    // other file's byte 9 and not the user's 4 and 5. MNT_DETACH takes the mount away from the
    // folder at once even if something still uses it.
    umount2(at("out.cut").c_str(), MNT_DETACH);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(at("out.cut") + ": "), std::string::npos) << failed.err;
    EXPECT_EQ(readBytes(at("out.PAL")), oldPal);
    EXPECT_EQ(readBytes(at("out.cut")), oldCut);
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.png", "out.PAL", "out.cut"}));
}

// A small PNG whose tEXt chunk, after IHDR, claims length bytes.
Bytes textChunkClaiming(uint32_t length)
{
    // A valid start is needed so that the chunk is reached at all: the signature and the header
    // chunk of a 7 x 5 grey picture come first.
    Bytes png = pngfiles::claimingPng(7, 5, 8, PNG_COLOR_TYPE_GRAY, false);
    // A PNG chunk opens with its length, highest byte first, and its type. Only four bytes of text
    // follow, so for a larger claim the reader would have to run through the rest of the file and
    // past its end.
    const Bytes text = {uint8_t(length >> 24),
                        uint8_t(length >> 16),
                        uint8_t(length >> 8),
                        uint8_t(length),
                        't',
                        'E',
                        'X',
                        't',
                        'C',
                        'o',
                        'm',
                        0};
    // The signature has 8 bytes and the header chunk 4 + 4 + 13 + 4 = 25, so the next chunk starts
    // at 33.
    png.insert(png.begin() + 33, text.begin(), text.end()); // after IHDR
    return png;
}

// Small files that announce huge pictures or chunks. The converter must compare the claim with the
// file's size before setting memory aside: 65535 x 65535 pixels of 8 bytes would be about 34 GB.
// Memory is limited for the run, so an attempt to hold such a picture would fail in another way
// than with the reasons listed.
TEST_F(Cutconv, ACraftedPngIsRefusedCheaplyAndNeverKillsTheConverter)
{
    const struct {
        const char *name;
        Bytes png;
        const char *reason;
    } cases[] = {
        {"interlaced indexed, 65535 x 65535",
         pngfiles::claimingPng(65535, 65535, 8, PNG_COLOR_TYPE_PALETTE, true), "too short"},
        {"interlaced 16-bit RGBA, 65535 x 65535",
         pngfiles::claimingPng(65535, 65535, 16, PNG_COLOR_TYPE_RGB_ALPHA, true), "too short"},
        {"16-bit RGBA, 65535 x 65535",
         pngfiles::claimingPng(65535, 65535, 16, PNG_COLOR_TYPE_RGB_ALPHA, false), "too short"},
        {"interlaced 1-bit grey, 40000 x 40000",
         pngfiles::claimingPng(40000, 40000, 1, PNG_COLOR_TYPE_GRAY, true), "too short"},
        {"indexed, 3000 x 3000",
         pngfiles::claimingPng(3000, 3000, 8, PNG_COLOR_TYPE_PALETTE, false), "damaged PNG"},
        {"a text chunk of 1.9 GB in 80 bytes", textChunkClaiming(0x73524742),
         "damaged PNG: a chunk claims more bytes than the file holds"},
    };
#if defined(CUTFILTER_SANITIZED)
    const std::string limit = ""; // the sanitizers reserve address space of their own
#else
    const std::string limit = "ulimit -v 400000; "; // 400 MB: no whole image fits
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(at("crafted.png"), c.png);
        // The status that runShell returns is that of the last command, echo, so cutconv's own
        // status is read from the printed text.
        const Outcome refused =
            runShell(limit + CUTCONV_PATH + " from-png " + at("crafted.png") + "; echo status $?");
        EXPECT_NE(refused.out.find("status 1"), std::string::npos) << refused.out << refused.err;
        EXPECT_NE(refused.err.find(at("crafted.png") + ": "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
        EXPECT_EQ(listing(), (std::vector<std::string>{"crafted.png"}));
    }
}

TEST_F(Cutconv, AnInterlacedPngAboveTheLimitIsRefusedWithTheReason)
{
    // 16384 x 16384 16-bit RGBA would be 2 GiB held whole, more pixels than
    // the kit allows; the file is large enough that its data could be that
    // long.
    writeBytes(at("huge.png"), pngfiles::claimingPng(16384, 16384, 16, PNG_COLOR_TYPE_RGB_ALPHA,
                                                     true, size_t(3) << 20));
    // The "too short" refusal must not come first here. Deflate shrinks data about 1032 times at
    // best, so 3 MiB could unpack to some 3 GiB, more than the 2 GiB needed. What remains is the
    // pixel count: 16384 * 16384 = 268435456, about three times the limit.
    const Outcome refused = run("from-png " + at("huge.png"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(at("huge.png") + ": the picture is 16384 \u00d7 16384, larger than "
                                                "this program's limit of 89478485 pixels (held "
                                                "whole, as it is interlaced"),
              std::string::npos)
        << refused.err;
}

TEST_F(Cutconv, AFullDiskFailsTheConversionAndLeavesNothing)
{
    ASSERT_TRUE(pngfiles::write(at("in.png"), colour(120, 100, PNG_COLOR_TYPE_RGB, 8, 200)));
    writeSmallCut(at("in.cut"), at("in.PAL"));
    // One, two and three pages of 4096 bytes are free, while the picture needs 12,000 pixels and a
    // 2048-byte PAL file. The disk thus fills at different points of writing the pair, and each
    // time both files must be gone afterwards.
    for (size_t freeBytes : {size_t(4096), size_t(8192), size_t(12288)}) {
        SCOPED_TRACE(freeBytes);
        SmallDisk disk(freeBytes);
        if (!disk.available())
            GTEST_SKIP() << disk.reason();
        const Outcome toCut = run("from-png " + at("in.png") + " " + disk.file("out.cut"));
        EXPECT_EQ(toCut.status, 1) << toCut.err;
        EXPECT_NE(toCut.err.find("write in full"), std::string::npos) << toCut.err;
        // .filler belongs to the small disk itself, so seeing it alone means that the converter
        // left neither an output nor a temporary.
        EXPECT_EQ(listing(disk.file("")), (std::vector<std::string>{".filler"}));
    }
    // The PNG of a noisy picture does not fit in two pages either.
    std::vector<Bytes> records;
    for (int r = 0; r < 100; ++r) {
        Bytes row(120);
        for (int x = 0; x < 120; ++x)
            row[x] = uint8_t((x * 131 + r * 71) ^ (x * r));
        records.push_back(fixtures::literalRecord(row));
    }
    writeBytes(at("noise.cut"), fixtures::cutFile(120, 100, records));
    // If no small disk can be made, GTEST_SKIP in the loop above has already left the test, so
    // this line is reached only where disks work.
    SmallDisk disk(8192);
    const Outcome toPng = run("to-png -q " + at("noise.cut") + " " + disk.file("out.png"));
    EXPECT_EQ(toPng.status, 1);
    EXPECT_NE(toPng.err.find("No space left on device"), std::string::npos) << toPng.err;
    EXPECT_EQ(listing(disk.file("")), (std::vector<std::string>{".filler"}));
}

// Starts cutconv with the test's own signal dispositions (a shell would
// start a background job with SIGINT ignored).
pid_t startCutconv(const std::vector<std::string> &arguments, const std::string &errPath)
{
    // posix_spawn wants pointers to char but does not write through them. They point into the
    // caller's strings, which live until the call returns, and the list must end with a null
    // pointer.
    std::vector<char *> argv{const_cast<char *>(CUTCONV_PATH)};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // The child takes over the test's environment and, with no attributes given, its signal mask.
    // The caller has to wait for the process returned; interruptWhenWriting does that.
    posix_spawn(&pid, CUTCONV_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool holdsTemporary(const std::filesystem::path &folder)
{
    // The converter's temporaries start with this prefix and sit in the folder of the output, so
    // looking there tells whether writing has begun.
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".cutconv-", 0) == 0)
            return true;
    return false;
}

// Sends the signal once the converter's temporary files exist, and tells
// how the converter ended.
int interruptWhenWriting(pid_t pid, int signal, const std::filesystem::path &folder)
{
    // Polls every 5 ms, 2000 times at most, so a converter that makes no temporary holds the test
    // up for about 10 seconds. The signal is then sent anyway, and the caller's check of the
    // result decides.
    for (int wait = 0; wait < 2000 && !holdsTemporary(folder); ++wait)
        usleep(5000);
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal that ended the process comes back as a positive number and an exit code as zero or
    // a negative one. A converter that caught SIGINT and left with status 2 would give -2, not the
    // 2 of SIGINT itself.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

// A FIFO named like the PAL file: loads go on in the grey ramp and say why.
TEST_F(Cutconv, APalFileThatIsAFifoIsNotWaitedFor)
{
    writeSmallCut(at("in.cut"), at("in.PAL"));
    // writeSmallCut has made a regular PAL file under this name, and mkfifo fails on a name that
    // is taken.
    std::filesystem::remove(at("in.PAL"));
    ASSERT_EQ(mkfifo(at("in.PAL").c_str(), 0600), 0);
    for (const char *command : {"info", "check", "to-png"}) {
        SCOPED_TRACE(command);
        const std::string output = std::string(command) == "to-png" ? " " + at("in.png") : "";
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here. If
        // cutconv did wait, timeout would end it after 20 seconds with a status other than 0,
        // instead of the test hanging.
        const Outcome outcome = runShell("timeout 20 " + std::string(CUTCONV_PATH) + " " + command +
                                         " " + at("in.cut") + output);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // info and check give the palette on standard output, to-png as a warning on standard
        // error, so the two are searched together.
        EXPECT_NE((outcome.out + outcome.err).find("in.PAL is not usable: not a regular file"),
                  std::string::npos)
            << outcome.out << outcome.err;
    }
}

TEST_F(Cutconv, AReportThatCannotBeWrittenFailsTheRun)
{
    writeSmallCut(at("in.cut"), at("in.PAL"));
    for (const std::string &arguments :
         std::vector<std::string>{"info " + at("in.cut"), "check " + at("in.cut"),
                                  "check --json " + at("in.cut"), "--version"}) {
        SCOPED_TRACE(arguments);
        // Each write to /dev/full fails with "No space left on device". The files are sound and
        // the work succeeds, yet a report that did not reach its reader must not end with status
        // 0, not even that of --version.
        const Outcome outcome =
            runShell(std::string(CUTCONV_PATH) + " " + arguments + " >/dev/full");
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(
            outcome.err.find("cutconv: standard output: cannot write: No space left on device"),
            std::string::npos)
            << outcome.err;
    }
}

// A closed pipe on stderr (cutconv ... 2>&1 | head -1) and the file size
// limit (ulimit -f) make writes fail; they never end cutconv with its
// temporaries left.
TEST_F(Cutconv, AClosedPipeOrTheFileSizeLimitLeavesNothingBehind)
{
    std::filesystem::create_directories(dir.path() / "out");
    std::vector<std::string> arguments = {"to-png", "-j", "4", "-d", at("out")};
    for (const char *name : {"a", "b", "c", "d"}) {
        // No PAL files: each conversion warns on stderr.
        writeBytes(at(std::string(name) + ".cut"),
                   fixtures::cutFile(
                       300, 200, std::vector<Bytes>(200, fixtures::literalRecord(Bytes(300, 7)))));
        arguments.push_back(at(std::string(name) + ".cut"));
    }
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With the read end closed before the converter starts, its very first warning meets a broken
    // pipe. By default that raises SIGPIPE, which would end the process at once.
    close(ends[0]);
    std::vector<char *> argv{const_cast<char *>(CUTCONV_PATH)};
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, CUTCONV_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is no longer needed; the child has its own as standard
    // error.
    close(ends[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit is asked for, not a certain status. What counts is that all four pictures
    // are there although none of the warnings could be delivered.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    std::vector<std::string> outputs;
    for (const auto &entry : std::filesystem::directory_iterator(at("out")))
        outputs.push_back(entry.path().filename().string());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"a.png", "b.png", "c.png", "d.png"}));

    // 8 KiB: the PNG and the CUT file below outgrow it, the PAL file does not.
    ASSERT_TRUE(pngfiles::write(at("in.png"), indexed(200, 200, 8)));
    std::vector<Bytes> noise;
    for (int r = 0; r < 200; ++r) {
        Bytes row(300);
        for (int x = 0; x < 300; ++x)
            row[x] = uint8_t(((x + 300u * r) * 2654435761u) >> 24);
        noise.push_back(fixtures::literalRecord(row));
    }
    // The noisy input goes in the logs folder, so that the listing below need not mention it. Its
    // 60,000 pixels hardly compress, so the PNG surely meets the limit.
    writeBytes(logs.file("noise.cut"), fixtures::cutFile(300, 200, noise));
    for (const std::string &command :
         std::vector<std::string>{"to-png " + logs.file("noise.cut") + " " + at("big.png"),
                                  "from-png " + at("in.png") + " " + at("big.cut"),
                                  "from-png -j 4 -d " + at("out") + " " + at("in.png")}) {
        SCOPED_TRACE(command);
        // The limit holds in this one shell. Passing it raises SIGXFSZ, which ends a process that
        // does not ignore or handle it; the test wants an ordinary failure with status 1 and a
        // message instead.
        const Outcome outcome =
            runShell("ulimit -f 8; " + std::string(CUTCONV_PATH) + " " + command);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_NE(outcome.err.find("cannot"), std::string::npos) << outcome.err;
    }
    // big.PAL would have fitted under the limit but must be missing as well: a palette without its
    // picture is not a result.
    EXPECT_EQ(listing(),
              (std::vector<std::string>{"a.cut", "b.cut", "c.cut", "d.cut", "in.png", "out"}));
    EXPECT_FALSE(holdsTemporary(at("out")));
    EXPECT_FALSE(std::filesystem::exists(at("out/in.cut")) ||
                 std::filesystem::exists(at("out/in.PAL")));
}

TEST_F(Cutconv, AnInterruptedConversionRemovesItsTemporaries)
{
    // from-png reads a PNG from a pipe that stops halfway, so the signal
    // surely arrives while the outputs are being written.
    Picture picture = indexed(1000, 1000, 8);
    for (size_t p = 0; p < picture.samples.size(); ++p)
        picture.samples[p] = uint32_t((p * 2654435761u) >> 24);
    // The whole PNG is kept in the logs folder; only a FIFO will bear the name in.png that the
    // converter is given.
    ASSERT_TRUE(pngfiles::write(logs.file("whole.png"), picture));
    const Bytes whole = readBytes(logs.file("whole.png"));
    // to-png of a noisy picture that takes a while to compress.
    std::vector<Bytes> records;
    Bytes row(8000);
    for (int r = 0; r < 3000; ++r) {
        for (int x = 0; x < 8000; ++x)
            row[x] = uint8_t(((x + 8000u * r) * 2654435761u) >> 24);
        records.push_back(fixtures::literalRecord(row));
    }
    writeBytes(logs.file("big.cut"), fixtures::cutFile(8000, 3000, records));
    writeBytes(logs.file("big.PAL"), fixtures::palFile(fixtures::distinctColors()));

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(mkfifo(at("in.png").c_str(), 0600), 0);
        const pid_t fromPng =
            startCutconv({"from-png", at("in.png"), at("out.cut")}, logs.file("err"));
        // Opening the FIFO for writing waits until cutconv has opened it for reading, so from here
        // on the converter is running and has its input.
        const int feed = open(at("in.png").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        // Half the file is far more than a pipe holds, so this returns only once cutconv has read
        // most of it. Since feed stays open, the converter sees no end of file and waits for the
        // rest, which keeps its temporaries in place for the signal.
        ASSERT_EQ(write(feed, whole.data(), whole.size() / 2), ssize_t(whole.size() / 2));
        // The result must be the signal itself. The converter cleans up and still ends by the
        // signal, so that a calling shell can tell an interruption from a failure.
        EXPECT_EQ(interruptWhenWriting(fromPng, signal, dir.path()), signal);
        close(feed);
        std::filesystem::remove(at("in.png"));
        EXPECT_EQ(listing(), std::vector<std::string>{});

        const pid_t toPng =
            startCutconv({"to-png", logs.file("big.cut"), at("out.png")}, logs.file("err"));
        // Here nothing holds the converter back. The test relies on 24 million noisy pixels taking
        // long enough to compress for the signal to arrive in between.
        EXPECT_EQ(interruptWhenWriting(toPng, signal, dir.path()), signal);
        EXPECT_EQ(listing(), std::vector<std::string>{});
    }
}

int temporariesIn(const std::filesystem::path &folder)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().rfind(".cutconv-", 0) == 0 ? 1 : 0;
    return count;
}

// Many files at once: 150 conversions each hold a CUT and a PAL temporary
// while they wait for the rest of their input (a FIFO fed half a PNG), and
// an interrupt then removes all 300.
TEST_F(Cutconv, AnInterruptedLargeBatchRemovesEveryTemporary)
{
    constexpr int FILES = 150;
    ASSERT_TRUE(pngfiles::write(logs.file("whole.png"), indexed(100, 100, 8)));
    const Bytes whole = readBytes(logs.file("whole.png"));
    std::filesystem::create_directories(dir.path() / "in");
    std::filesystem::create_directories(dir.path() / "out");
    // As many jobs as files, so that all the conversions are open at once. With fewer, the others
    // would wait for a job that never comes free, since no input is complete.
    std::vector<std::string> arguments = {"from-png", "-j", std::to_string(FILES), "-d", at("out")};
    std::vector<int> feeds;
    for (int i = 0; i < FILES; ++i) {
        const std::string input = at("in/" + std::to_string(i) + ".png");
        ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        // Opened for both reading and writing, a FIFO does not wait for a partner on Linux. The
        // test then holds a reading end itself, so the write below works before cutconv exists:
        // half of this small PNG fits in the pipe's buffer. The open descriptor also keeps the
        // converter from seeing the end of its input.
        feeds.push_back(open(input.c_str(), O_RDWR)); // never waits for the reader
        ASSERT_GE(feeds.back(), 0);
        ASSERT_EQ(write(feeds.back(), whole.data(), whole.size() / 2), ssize_t(whole.size() / 2));
        arguments.push_back(input);
    }
    const pid_t pid = startCutconv(arguments, logs.file("err"));
    // Waits up to 20 seconds for all 300 temporaries. Sending the signal earlier would test a
    // smaller number than intended.
    for (int wait = 0; wait < 4000 && temporariesIn(at("out")) < 2 * FILES; ++wait)
        usleep(5000);
    EXPECT_EQ(temporariesIn(at("out")), 2 * FILES);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    for (int feed : feeds)
        close(feed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_EQ(temporariesIn(at("out")), 0);
}

TEST_F(Cutconv, OutputsInDeepFoldersGetTemporariesThatFitThePalPathRule)
{
    // Folders of 241 to 254 bytes hold a.PAL within the rule's 260 bytes, but
    // not ".cutconv-XXXXXX.PAL".
    std::string deep = dir.path().string();
    // Each step adds a slash and up to 40 letters, the last step just enough to reach 250 bytes:
    // from 230 it adds the slash and 19 letters. Then a.PAL makes a path of 256 bytes, within the
    // rule, while a temporary with a 19-byte name would make 270.
    while (deep.size() < 250)
        deep += "/" + std::string(std::min<size_t>(40, 249 - deep.size()), 'd');
    ASSERT_TRUE(std::filesystem::create_directories(deep));
    ASSERT_TRUE(pngfiles::write(at("in.png"), indexed(9, 5, 8)));
    for (const char *name : {"a", "abc"}) {
        SCOPED_TRACE(name);
        const std::string output = deep + "/" + name + ".cut";
        const Outcome converted = run("from-png " + at("in.png") + " " + output);
        ASSERT_EQ(converted.status, 0) << converted.err;
        EXPECT_EQ(readBytes(deep + "/" + name + ".PAL").size(), 2048u);
        // An empty standard error shows that the PAL file was found and read at this depth; a
        // missing or unusable one would have brought the grey ramp warning.
        EXPECT_EQ(run("to-png " + output + " " + at(std::string(name) + ".png")).err, "");
    }
    size_t entries = 0;
    // A name starting with a dot counts as 100, so the total is 4 only if there are four visible
    // files and no hidden one.
    for (const auto &entry : std::filesystem::directory_iterator(deep))
        entries += entry.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(entries, 4u); // a.cut, a.PAL, abc.cut, abc.PAL

    // A batch of one-letter names there, at once and over existing outputs:
    // no job's temporary may be another job's output.
    const std::string names = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string inputs;
    std::filesystem::create_directories(dir.path() / "in");
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string input = at("in/" + names.substr(i, 1) + ".png");
        // Picture i is 3 + i pixels wide, from 3 to 38, so the width tells which input an output
        // was made from.
        ASSERT_TRUE(pngfiles::write(input, indexed(uint32_t(3 + i), 2, 8)));
        inputs += " " + input;
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Sixteen jobs at once write names one letter long, where short temporary names could meet
        // another job's output. From the second round on every output exists already, so old files
        // are being replaced at the same time.
        const Outcome batch = run("from-png -q -f -j 16 -d " + deep + inputs);
        ASSERT_EQ(batch.status, 0) << batch.err;
        for (size_t i = 0; i < names.size(); ++i) {
            const Bytes cut = readBytes(deep + "/" + names.substr(i, 1) + ".cut");
            ASSERT_GE(cut.size(), 2u) << names[i];
            // Byte 0 of a CUT file is the low byte of its width, and no width here is above 255,
            // so this one byte identifies the picture.
            EXPECT_EQ(cut[0], 3 + i) << names[i] << ".cut holds another file's picture";
            EXPECT_TRUE(std::filesystem::exists(deep + "/" + names.substr(i, 1) + ".PAL"));
        }
    }
    entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(deep))
        entries += entry.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(entries, 2 * names.size() + 2); // abc.cut and abc.PAL too ("a" is one of the batch)
}

// An 8-row picture whose row r is r + x (mod 256); rows from damagedRow on
// are broken the given way.
enum class Damage { None, LiteralPastRecord, ZeroCount, NoTerminator, Truncated };

// Without the last two arguments all eight rows are good. Damage to a record's own bytes is done
// before the file is put together; damage to a count or to the length of the file needs the
// finished file and the position of the row in it.
Bytes picture8(uint16_t width, int damagedRow = -1, Damage damage = Damage::None)
{
    std::vector<Bytes> records;
    for (int r = 0; r < 8; ++r) {
        Bytes row(width);
        for (uint16_t x = 0; x < width; ++x)
            row[x] = uint8_t(r + x);
        records.push_back(fixtures::literalRecord(row));
    }
    // A record is a token, the pixels and a zero. The token 0x7F announces 127 pixels, more than
    // the narrow pictures in these tests have in a row.
    if (damagedRow >= 0 && damage == Damage::LiteralPastRecord)
        records[damagedRow][0] = 0x7F;
    if (damagedRow >= 0 && damage == Damage::NoTerminator)
        records[damagedRow].back() = 0x33;
    Bytes file = fixtures::cutFile(width, 8, records);
    // Finds the count of the damaged row: 6 bytes of header, then 2 bytes of count and the record
    // for each row before it. At width 9 a record has 11 bytes, so row 5 starts at 6 + 5 * 13 =
    // 71.
    size_t at = 6;
    for (int r = 0; r < damagedRow; ++r)
        at += 2 + records[r].size();
    if (damagedRow >= 0 && damage == Damage::ZeroCount)
        file[at] = file[at + 1] = 0;
    // The count survives and half of the record with it: 5 of 11 bytes at width 9. The row is
    // announced but cannot be read.
    if (damagedRow >= 0 && damage == Damage::Truncated)
        file.resize(at + 2 + records[damagedRow].size() / 2);
    return file;
}

// Outputs in place whose folder cannot be synced: the run fails, and the
// previous files kept until then are gone, every one of them; alone, and
// in a batch, whose outputs are placed together.
TEST_F(Cutconv, AFolderThatCannotBeSyncedLeavesNoKeptCopies)
{
    ASSERT_TRUE(pngfiles::write(at("in.png"), indexed(9, 5, 8)));
    ASSERT_TRUE(pngfiles::write(at("other.png"), indexed(4, 3, 8)));
    for (const std::string &inputs :
         {at("in.png") + " " + at("out.cut"),
          "-d " + at("") + " " + at("in.png") + " " + at("other.png")}) {
        SCOPED_TRACE(inputs);
        // The single conversion writes out.cut and out.PAL, the batch names its outputs after the
        // inputs. Only the first pair gets earlier files in its way, and those are what the
        // converter sets aside while it replaces them.
        const std::string first = inputs[0] == '-' ? "in" : "out";
        writeBytes(at(first + ".cut"), Bytes{1, 2, 3});
        writeBytes(at(first + ".PAL"), Bytes{4, 5, 6});
        // The variables before the program reach that program only. The sanitizer's runtime
        // expects to be loaded ahead of other libraries and objects to a preloaded one;
        // verify_asan_link_order=0 turns that check off and means nothing to an ordinary build.
        const Outcome outcome = runShell(
            "FOLDER_FSYNC_FAILS=1 LD_PRELOAD=" + std::string(FILE_FAULTS) +
            " ASAN_OPTIONS=verify_asan_link_order=0 " + CUTCONV_PATH + " from-png -q -f " + inputs);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("its folder could not be synced: Input/output error"),
                  std::string::npos)
            << outcome.err;
        for (const std::string &name : listing())
            EXPECT_NE(name[0], '.') << name << " was left behind";
        // The status is 1, yet the new palette stays: by the time the folder is synced, the files
        // are already in place.
        EXPECT_EQ(readBytes(at(first + ".PAL")).size(), 2048u);
        for (const char *name :
             {"out.cut", "out.PAL", "in.cut", "in.PAL", "other.cut", "other.PAL"})
            std::filesystem::remove(at(name));
    }
}

// A batch whose file system cannot be synced: no output is placed, each
// conversion fails with the reason, the files there were stay, and nothing
// is left behind.
TEST_F(Cutconv, ABatchThatCannotBeMadeDurableFailsAndPlacesNothing)
{
    ASSERT_TRUE(pngfiles::write(at("a.png"), indexed(9, 5, 8)));
    ASSERT_TRUE(pngfiles::write(at("b.png"), indexed(4, 3, 8)));
    writeBytes(at("a.cut"), Bytes{1, 2, 3});
    // With the sync of the whole file system failing, neither conversion may touch its target. a
    // had a CUT file, which must keep its three bytes, and b had nothing, so it must still have
    // nothing.
    const Outcome outcome =
        runShell("SYNCFS_FAILS=1 LD_PRELOAD=" + std::string(FILE_FAULTS) +
                 " ASAN_OPTIONS=verify_asan_link_order=0 " + CUTCONV_PATH + " from-png -f -d " +
                 at("") + " " + at("a.png") + " " + at("b.png"));
    EXPECT_EQ(outcome.status, 1);
    for (const char *name : {"a.PAL", "b.PAL"}) // each conversion's first output
        EXPECT_NE(outcome.err.find(at(name) + ": cannot write: Input/output error"),
                  std::string::npos)
            << outcome.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.cut", "a.png", "b.png"}));
    EXPECT_EQ(readBytes(at("a.cut")), (Bytes{1, 2, 3}));
}

// A file replaced by a larger one between its description and its load (the
// shim renames the other file onto it at its second open) is refused.
TEST_F(Cutconv, AFileReplacedWhileItLoadsIsRefused)
{
    // The replacement is 500 x 300 where the description said 4 x 3. A load that went by the first
    // description would meet rows far wider than the space it had planned.
    std::vector<Bytes> wide(300, fixtures::literalRecord(Bytes(500, 9)));
    const Bytes small = fixtures::cutFile(4, 3, std::vector<Bytes>(3, Bytes{0x84, 0x05, 0x00}));
    for (const char *command : {"to-png", "check"}) {
        SCOPED_TRACE(command);
        // Both files are written again for each command, since the swap of the first round has
        // used up b.cut.
        writeBytes(at("a.cut"), small);
        writeBytes(at("b.cut"), fixtures::cutFile(500, 300, wide));
        const std::string swap = "SWAP_PATH=" + at("a.cut") + " SWAP_FROM=" + at("b.cut") +
                                 " SWAP_AT=2 LD_PRELOAD=" + FILE_FAULTS +
                                 " ASAN_OPTIONS=verify_asan_link_order=0 ";
        const std::string output = std::string(command) == "to-png" ? " " + at("a.png") : "";
        const Outcome outcome =
            runShell(swap + CUTCONV_PATH + " " + command + " " + at("a.cut") + output);
        // The swap is a rename, so b.cut disappears when it happens. If it is still there, the
        // file was not opened a second time and the rest of the test would prove nothing.
        EXPECT_FALSE(std::filesystem::exists(at("b.cut"))) << "the swap did not happen";
        EXPECT_EQ(outcome.status, 1) << outcome.out;
        // to-png fails on stderr; check reports the damage on stdout.
        EXPECT_NE((outcome.out + outcome.err).find("not a CUT file"), std::string::npos)
            << outcome.err;
        EXPECT_EQ(outcome.err.find("AddressSanitizer"), std::string::npos) << outcome.err;
        EXPECT_FALSE(std::filesystem::exists(at("a.png")));
    }
}

// A disk that fills while the stripes of a large picture are written, at
// each stripe in turn: the conversion fails and leaves nothing.
TEST_F(Cutconv, ADiskThatFillsAtAnyStripeLeavesNothing)
{
    // 1100 x 1000 of noise: about 1 MiB of rows, four stripes that barely
    // compress.
    std::vector<Bytes> records;
    // A fixed start value gives the same picture in each run. The pixel is the top byte of the
    // state, because the low bits of such a generator repeat after few steps and would compress
    // well.
    uint32_t state = 7;
    for (int r = 0; r < 1000; ++r) {
        Bytes row(1100);
        for (uint8_t &pixel : row) {
            state = state * 1103515245u + 12345u;
            pixel = uint8_t(state >> 24);
        }
        records.push_back(fixtures::literalRecord(row));
    }
    writeBytes(at("noise.cut"), fixtures::cutFile(1100, 1000, records));
    // Four equal stripes of 1,100,000 bytes are about 268 KiB each, so the sizes fall one in each
    // stripe: 16 KiB in the first, 300 in the second, 560 in the third and 820 in the fourth.
    for (size_t freeBytes :
         {size_t(16) << 10, size_t(300) << 10, size_t(560) << 10, size_t(820) << 10}) {
        SCOPED_TRACE(freeBytes);
        SmallDisk disk(freeBytes);
        if (!disk.available())
            GTEST_SKIP() << disk.reason();
        const Outcome toPng =
            run("to-png -q --threads 4 " + at("noise.cut") + " " + disk.file("out.png"));
        EXPECT_EQ(toPng.status, 1);
        EXPECT_NE(toPng.err.find("No space left on device"), std::string::npos) << toPng.err;
        EXPECT_EQ(listing(disk.file("")), (std::vector<std::string>{".filler"}));
    }
}

// Runs the same steps with one job and with eight. A file that fails must not stop the others,
// files in the way are kept, and the status is 1 if even one failed.
TEST_F(Cutconv, ABatchConvertsWhatItCanAndReportsEveryFailureOnce)
{
    for (const char *jobs : {"-j 1", "-j 8"}) {
        SCOPED_TRACE(jobs);
        // The second round needs the folder as the first one found it, or the PNG files already
        // made would be in its way.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path() / "out");
        const std::vector<std::string> good = {"a.cut", "b.cut", "c.cut"};
        for (const std::string &name : good)
            writeBytes(at(name), picture8(11));
        writeBytes(at("damaged.cut"), picture8(11, 3, Damage::LiteralPastRecord));
        writeBytes(at("c.png"), {1, 2, 3}); // in the way, beside its input
        writeBytes(at("out/b.png"), {4, 5, 6});
        // Beside the inputs: c.png exists and is kept.
        Outcome batch = run(std::string(jobs) + " to-png " + at("a.cut") + " " + at("b.cut") + " " +
                            at("c.cut") + " " + at("damaged.cut") + " " + at("missing.cut"));
        EXPECT_EQ(batch.status, 1);
        EXPECT_TRUE(pngfiles::read(at("a.png")).ok);
        EXPECT_TRUE(pngfiles::read(at("b.png")).ok);
        EXPECT_EQ(readBytes(at("c.png")), (Bytes{1, 2, 3}));
        EXPECT_FALSE(std::filesystem::exists(at("damaged.png")));
        EXPECT_FALSE(std::filesystem::exists(at("missing.png")));
        for (const std::string &failed :
             {at("c.png") + ": already exists", at("damaged.cut") + ": damaged at row 3 of 8",
              at("missing.cut") + ": cannot open"}) {
            // The second search starts one character after the first hit, so each failure has to
            // appear, and only once, however many jobs were reporting.
            const size_t first = batch.err.find(failed);
            EXPECT_NE(first, std::string::npos) << failed << "\n" << batch.err;
            EXPECT_EQ(batch.err.find(failed, first + 1), std::string::npos) << failed;
        }
        EXPECT_NE(batch.err.find("converted 2 of 5 files; 3 failed"), std::string::npos)
            << batch.err;
        // Into a folder, with -d: out/b.png exists and is kept.
        batch = run(std::string(jobs) + " to-png -d " + at("out") + " " + at("a.cut") + " " +
                    at("b.cut"));
        EXPECT_EQ(batch.status, 1);
        EXPECT_TRUE(pngfiles::read(at("out/a.png")).ok);
        EXPECT_EQ(readBytes(at("out/b.png")), (Bytes{4, 5, 6}));
        batch = run(std::string(jobs) + " -f -q to-png -d " + at("out") + " " + at("a.cut") + " " +
                    at("b.cut"));
        EXPECT_EQ(batch.status, 0) << batch.err;
        // -q silences the palette warnings and the closing count as well as progress. Nothing
        // failed, so nothing is said.
        EXPECT_EQ(batch.err, "");
        EXPECT_TRUE(pngfiles::read(at("out/b.png")).ok);
        // And back: every PNG of the folder to CUT in another.
        std::filesystem::create_directories(dir.path() / "back");
        batch = run(std::string(jobs) + " from-png -d " + at("back") + " " + at("out/a.png") + " " +
                    at("out/b.png"));
        EXPECT_EQ(batch.status, 0) << batch.err;
        EXPECT_EQ(readBytes(at("back/a.PAL")).size(), 2048u);
        ASSERT_EQ(run("-q to-png " + at("back/b.cut")).status, 0);
        // After PNG to CUT and back the indices must match pixel for pixel, not only the colours
        // they stand for.
        EXPECT_EQ(pngfiles::read(at("back/b.png")).pixels, pngfiles::read(at("out/b.png")).pixels);
    }
}

TEST_F(Cutconv, OutputsOfABatchGetTheUsualMode)
{
    // Picture i is p<i>.cut; its output p<i>.png.
    const auto named = [this](int i, const char *extension) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'p');
        name += extension;
        return at(name);
    };
    std::string inputs;
    for (int i = 0; i < 48; ++i) {
        writeBytes(named(i, ".cut"), picture8(30));
        inputs += ' ';
        inputs += named(i, ".cut");
    }
    // New files normally get 0666 less the umask, here 0640. A temporary is usually made readable
    // by its owner alone, so the mode has to be set on purpose, and the umask is one setting that
    // all 16 jobs share.
    ASSERT_EQ(
        runShell("umask 027; " + std::string(CUTCONV_PATH) + " -q -j 16 to-png" + inputs).status,
        0);
    for (int i = 0; i < 48; ++i) {
        struct stat status;
        ASSERT_EQ(stat(named(i, ".png").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u) << i;
    }
}

TEST_F(Cutconv, TwoInputsNeverWriteOneOutput)
{
    std::filesystem::create_directories(dir.path() / "one");
    std::filesystem::create_directories(dir.path() / "two");
    std::filesystem::create_directories(dir.path() / "out");
    // The widths 5 and 7 tell the two pictures apart once they are converted.
    writeBytes(at("one/x.cut"), picture8(5));
    writeBytes(at("two/x.cut"), picture8(7));
    Outcome clash = run("to-png -d " + at("out") + " " + at("one/x.cut") + " " + at("two/x.cut"));
    EXPECT_EQ(clash.status, 1);
    // The input named later gives way, and the message names both inputs and the output they
    // share. The first is still converted, as the width below shows.
    EXPECT_NE(clash.err.find(at("two/x.cut") + ": not converted: its output would be " +
                             at("out/x.png") + ", which " + at("one/x.cut") + " also converts to"),
              std::string::npos)
        << clash.err;
    EXPECT_EQ(pngfiles::read(at("out/x.png")).width, 5u);
    // The same input twice has one output, so the second mention is refused even under -f. The
    // third file lands in a folder of its own and is converted as usual.
    clash = run("to-png -f " + at("one/x.cut") + " " + at("one/x.cut") + " " + at("two/x.cut"));
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find(at("one/x.cut") + ": not converted"), std::string::npos) << clash.err;
    EXPECT_EQ(pngfiles::read(at("two/x.png")).width, 7u);
}

// A folder reached through a symbolic link is the same folder: outputs that
// meet there collide, and one input named both ways is converted once.
TEST_F(Cutconv, OutputsThatMeetThroughASymlinkedFolderCollide)
{
    std::filesystem::create_directories(dir.path() / "pics");
    // The link is relative, so it leads to the pics folder beside it. Comparing the paths as text
    // would find no clash between pics/scan.png and alias/scan.png.
    std::filesystem::create_directory_symlink("pics", dir.path() / "alias");
    writeBytes(at("pics/scan.cut"), picture8(5));
    writeBytes(at("pics/scan.CUT"), picture8(7));
    writeBytes(at("other.cut"), picture8(9));
    const struct {
        const char *second;
        std::string message;
    } cases[] = {
        {"alias/scan.CUT", at("alias/scan.CUT") + ": not converted: its output would be " +
                               at("alias/scan.png") + ", which " + at("pics/scan.cut") +
                               " also converts to"},
        {"alias/scan.cut", at("alias/scan.cut") + ": not converted: it is the same file as " +
                               at("pics/scan.cut") + ", named twice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        // Removed so that the picture found afterwards is surely the work of this run; its width 5
        // is that of scan.cut, the input named first.
        std::filesystem::remove(at("pics/scan.png"));
        const Outcome outcome =
            run("to-png -q -f " + at("pics/scan.cut") + " " + at(c.second) + " " + at("other.cut"));
        EXPECT_EQ(outcome.status, 1);
        // The whole of standard error is compared: one line for the clash, and nothing about
        // other.cut, which is converted.
        EXPECT_EQ(outcome.err, "cutconv: " + c.message + "\n");
        EXPECT_EQ(pngfiles::read(at("pics/scan.png")).width, 5u);
    }
}

TEST_F(Cutconv, InputsComeFromAListOfAnyPaths)
{
    // A space, a line break and a tab would split these names in an unquoted command line, so they
    // are given in files.
    const std::vector<std::string> names = {"with space.cut", "new\nline.cut", "tab\there.cut"};
    std::string nulList, lineList;
    for (const std::string &name : names) {
        writeBytes(at(name), picture8(4));
        nulList += at(name) + std::string(1, '\0');
    }
    writeBytes(logs.file("list0"), Bytes(nulList.begin(), nulList.end()));
    std::filesystem::create_directories(dir.path() / "out");
    // -0 makes a zero byte the end of each path. A path cannot contain that byte, so even the name
    // with a line break arrives whole.
    Outcome listed = run("-q to-png -0 --files-from " + logs.file("list0") + " -d " + at("out"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const std::string &name : names)
        EXPECT_TRUE(pngfiles::read(at("out/" + name.substr(0, name.size() - 4) + ".png")).ok)
            << name;
    // From standard input, one path a line.
    lineList = at("with space.cut") + "\n" + at("tab\there.cut") + "\n";
    writeBytes(logs.file("lines"), Bytes(lineList.begin(), lineList.end()));
    // The dash reads the list from standard input, one path a line, which is why the name with a
    // line break is left out of this one.
    listed = runShell(std::string(CUTCONV_PATH) + " check - < '" + logs.file("lines") + "'");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(at("with space.cut") + ": ok, 4 x 8"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(at("tab\there.cut") + ": ok"), std::string::npos) << listed.out;
}

// Covers the first row, the last one and two between. The row reported must be the one that was
// damaged, and unlike a file that cannot be read at all, a damaged one is reported on standard
// output.
TEST_F(Cutconv, CheckNamesTheRowWhereTheDamageStarts)
{
    const struct {
        const char *name;
        int row;
        Damage damage;
    } cases[] = {
        {"literal past its record", 0, Damage::LiteralPastRecord},
        {"zero count", 5, Damage::ZeroCount},
        {"no terminator", 7, Damage::NoTerminator},
        {"cut short", 2, Damage::Truncated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(at("bad.cut"), picture8(9, c.row, c.damage));
        const Outcome checked = run("check " + at("bad.cut"));
        EXPECT_EQ(checked.status, 1);
        const std::string where = " at row " + std::to_string(c.row) + " of 8";
        EXPECT_EQ(checked.out, at("bad.cut") +
                                   (c.damage == Damage::Truncated
                                        ? ": cut short" + where
                                        : ": damaged" + where + ": damaged line record") +
                                   "\n");
    }
    // Bytes after the last record are worth a note but are no damage. The status of 1 further down
    // comes from text.cut alone, as the closing count confirms.
    Bytes trailing = picture8(9);
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    writeBytes(at("trailing.cut"), trailing);
    writeBytes(at("trailing.PAL"), fixtures::palFile(fixtures::distinctColors()));
    writeBytes(at("plain.cut"), picture8(9));
    writeBytes(at("text.cut"), {'h', 'i', '!', '\n'});
    const Outcome checked =
        run("-j 1 check " + at("trailing.cut") + " " + at("plain.cut") + " " + at("text.cut"));
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out,
              at("trailing.cut") + ": ok, 9 x 8, palette " + at("trailing.PAL") +
                  "; note: 5 bytes after the last line record, which the filter ignores\n" +
                  at("plain.cut") + ": ok, 9 x 8, no palette file " + at("plain.PAL") +
                  " (grey ramp)\n");
    EXPECT_NE(checked.err.find(at("text.cut") + ": not a CUT file"), std::string::npos)
        << checked.err;
    EXPECT_NE(checked.err.find("checked 3 files; 1 is damaged or unreadable"), std::string::npos);
}

TEST_F(Cutconv, JsonLinesCarryEveryField)
{
    // Asks for a JSON description of the program file itself, which is surely there. It does not
    // matter what comes of it, only whether the converter says that it has no JSON support.
    if (run("info --json " + std::string(CUTCONV_PATH)).err.find("without JSON support") !=
        std::string::npos)
        GTEST_SKIP() << "cutconv was built without nlohmann-json";
    writeBytes(at("good.cut"), picture8(9));
    writeBytes(at("good.PAL"), fixtures::palFile(fixtures::distinctColors()));
    writeBytes(at("bad.cut"), picture8(9, 4, Damage::ZeroCount));
    // The byte 0xFF occurs in no UTF-8 text, and JSON strings are Unicode, so the exact name has
    // to travel in the extra field pathBytes as hexadecimal digits.
    writeBytes(at("odd\xff.cut"), picture8(3));
    writeBytes(at("odd\xff.PAL"), Bytes(10, 0));
    const std::string script = logs.file("check.py");
    // The script gets the file of lines, the working folder and the schema as its arguments. It
    // expects the lines in the order good, bad, odd, missing. An assertion that fails ends it
    // before it prints the word checked. The schema is consulted only where the Python module for
    // it is installed.
    const std::string checks = R"(import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
fields = ["path", "width", "height", "bitsPerPixel", "palette", "result", "rowsDecoded", "damagedRow", "trailingBytes"]
good, bad, odd, missing = lines
# The fields reports relied on stay first, as they were; new ones follow.
assert list(good) == fields + ["format", "sha256", "status"], list(good)
assert good["width"] == 9 and good["height"] == 8 and good["bitsPerPixel"] == 8
assert list(good["palette"]) == ["path", "status", "reason", "pairing", "sha256", "format"], good["palette"]
assert [good["palette"][k] for k in ("path", "status", "reason")] == [sys.argv[2] + "/good.PAL", "used", None]
assert good["result"] == {"code": 1, "message": "ok"} and good["rowsDecoded"] == 8 and good["damagedRow"] is None
assert good["trailingBytes"] == 0
assert bad["result"]["code"] == -7, bad
assert bad["result"]["message"] == "damaged at row 4 of 8: damaged line record", bad
assert bad["rowsDecoded"] == 4 and bad["damagedRow"] == 4 and bad["palette"]["status"] == "none"
assert bad["width"] == 9 and bad["trailingBytes"] == 0
assert bytes.fromhex(odd["pathBytes"]) == (sys.argv[2] + "/odd").encode() + b"\xff.cut", odd
assert bytes.fromhex(odd["palette"]["pathBytes"]) == (sys.argv[2] + "/odd").encode() + b"\xff.PAL", odd
assert "pathBytes" not in good["palette"], good
assert odd["palette"]["status"] == "unusable" and odd["palette"]["reason"] == "not a PAL file, or damaged"
assert missing["result"]["code"] == -14 and missing["width"] is None and missing["palette"] is None
try:
    import jsonschema  # python3-jsonschema: every line against the report's schema
except ImportError:
    jsonschema = None
if jsonschema is not None:
    schema = json.load(open(sys.argv[3]))
    for line in lines:
        jsonschema.Draft202012Validator(schema).validate(line)
print("checked")
)";
    writeBytes(script, Bytes(checks.begin(), checks.end()));
    const Outcome checked = run("-j 1 check --json " + at("good.cut") + " " + at("bad.cut") + " '" +
                                at("odd\xff.cut") + "' " + at("missing.cut"));
    EXPECT_EQ(checked.status, 1);
    writeBytes(logs.file("lines.json"), Bytes(checked.out.begin(), checked.out.end()));
    const Outcome parsed = runShell("/usr/bin/python3 " + script + " " + logs.file("lines.json") +
                                    " " + dir.path().string() + " " + REPORT_SCHEMA);
    EXPECT_EQ(parsed.out, "checked\n") << parsed.err << checked.out;

    const Outcome info = run("info --json " + at("good.cut"));
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\"palette\":{\"path\":\"" + at("good.PAL") + "\",\"status\":\"used\""),
              std::string::npos)
        << info.out;
    // info does not decode the rows, so it must not claim to have counted them.
    EXPECT_EQ(info.out.find("rowsDecoded"), std::string::npos);
}

TEST_F(Cutconv, ABigFromPngBatchWithSlowSyncsConvertsEveryFile)
{
    // While one group of conversions is made durable, slowly, the workers
    // go on and hand over more: every temporary they hold at once must
    // find its place in the registry that removes them on an interrupt.
    std::filesystem::create_directory(at("in"));
    std::filesystem::create_directory(at("out"));
    std::string inputs;
    for (int i = 0; i < 300; ++i) {
        const std::string name = at("in/p" + std::to_string(i) + ".png");
        ASSERT_TRUE(pngfiles::write(name, colour(6, 4, PNG_COLOR_TYPE_RGB, 8, 5)));
        inputs += " " + name;
    }
    const Outcome outcome = runShell("SLOW_SYNC_MS=100 LD_PRELOAD=" + std::string(FILE_FAULTS) +
                                     " ASAN_OPTIONS=verify_asan_link_order=0 " + CUTCONV_PATH +
                                     " from-png -j 8 -d " + at("out") + inputs);
    EXPECT_EQ(outcome.status, 0) << outcome.err.substr(0, 2000);
    EXPECT_NE(outcome.err.find("converted 300 of 300 files"), std::string::npos)
        << outcome.err.substr(0, 2000);
    // Each of the 300 pictures gives a CUT and a PAL file. Hidden names count too, so a leftover
    // temporary would raise the number.
    EXPECT_EQ(listing(at("out")).size(), 600u);
}

// A process's start in clock ticks, as cutconv names its runs by it.
std::string processStart(pid_t pid)
{
    const Bytes stat = readBytes("/proc/" + std::to_string(pid) + "/stat");
    const std::string line(stat.begin(), stat.end());
    // The second field is the program's name in brackets, which may itself hold spaces and
    // brackets. Cutting after the last closing bracket gives a safe starting point at field 3, and
    // dropping 19 more fields reaches field 22, the start time.
    std::string rest = line.substr(line.rfind(')') + 2);
    for (int field = 3; field < 22; ++field)
        rest = rest.substr(rest.find(' ') + 1);
    return rest.substr(0, rest.find(' '));
}

TEST_F(Cutconv, TemporariesOfARunThatEndedAreRemovedAndALiveRunsKept)
{
    writeBytes(at("in.cut"), picture8(9));
    std::filesystem::create_directory(at("out"));
    // A run that has ended: a process that has exited.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    // Until it is waited for, an ended child keeps its process number and would still look present
    // to the converter.
    waitpid(gone, nullptr, 0);
    const std::string ended = ".cutconv-" + std::to_string(gone) + "-12345-";
    // The test itself plays the run that is still going: its process exists and the start time in
    // the name is its real one. A process number alone would not do, since the system hands the
    // numbers out again.
    const std::string live =
        ".cutconv-" + std::to_string(getpid()) + "-" + processStart(getpid()) + "-";
    writeBytes(at("out/" + ended + "aaaaaa.png"), Bytes(10, 1));
    writeBytes(at("out/" + ended + "bbbbbb.PAL"), Bytes(10, 1));
    writeBytes(at("out/" + ended + "cccccc.old"), Bytes(10, 1)); // moved aside: kept
    writeBytes(at("out/kept.png"), Bytes(10, 1));
    // This .old file is a second name for kept.png, which is still in its place, so nothing is
    // lost by removing it. The one ending in cccccc.old may be the only copy of something and has
    // to stay, with a message.
    std::filesystem::create_hard_link(at("out/kept.png"), at("out/" + ended + "dddddd.old"));
    writeBytes(at("out/" + live + "eeeeee.png"), Bytes(10, 1)); // a run still going
    const Outcome outcome = run("to-png -d " + at("out") + " " + at("in.cut"));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The three are the .png, the .PAL and the .old file that is a hard link.
    EXPECT_NE(outcome.err.find("removed 3 temporary files that an earlier cutconv run left"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("kept " + at("out/" + ended + "cccccc.old")), std::string::npos)
        << outcome.err;
    std::vector<std::string> left{ended + "cccccc.old", live + "eeeeee.png", "in.png", "kept.png"};
    // The names contain process numbers, so which of the two hidden ones sorts first changes from
    // run to run.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listing(at("out")), left);
}

TEST_F(Cutconv, AFolderThatCanBeWrittenButNotReadGetsItsFiles)
{
    // As a user (nobody) in a folder of mode 0333: the files are synced
    // and placed; that the folder itself could not be synced is a warning.
    const std::string nobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // Besides root and setpriv it takes a build that the other user can reach and run, which is
    // tried out with --version.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        runShell(nobody + std::string(CUTCONV_PATH) + " --version").status != 0)
        GTEST_SKIP() << "needs root, setpriv, and a build that another user can run";
    char base[] = "/tmp/cutconv-write-only-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string folder = base;
    // mkdtemp makes the folder for its owner alone; the other user has to be able to pass through
    // it.
    chmod(folder.c_str(), 0755);
    std::filesystem::create_directory(folder + "/in");
    std::filesystem::create_directory(folder + "/out");
    writeBytes(folder + "/in/a.cut", picture8(9));
    writeBytes(folder + "/in/b.cut", picture8(9));
    chmod((folder + "/in/a.cut").c_str(), 0644);
    chmod((folder + "/in/b.cut").c_str(), 0644);
    ASSERT_EQ(chown((folder + "/out").c_str(), 65534, 65534), 0);
    // Mode 0333 lets files be created and renamed in the folder but not listed. Syncing a folder
    // needs it opened for reading, which is what fails here.
    chmod((folder + "/out").c_str(), 0333);
    const std::string asNobody = nobody + std::string(CUTCONV_PATH);
    for (const std::string &arguments :
         {" to-png " + folder + "/in/a.cut " + folder + "/out/single.png",
          " to-png -d " + folder + "/out " + folder + "/in/a.cut " + folder + "/in/b.cut"}) {
        SCOPED_TRACE(arguments);
        const Outcome outcome = runShell(asNobody + arguments);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const std::string warning = folder + "/out: warning: cannot be read, so it could not be "
                                             "synced";
        const size_t at = outcome.err.find(warning);
        EXPECT_NE(at, std::string::npos) << outcome.err;
        // The batch puts two files in the folder, yet one warning about that folder is enough.
        EXPECT_EQ(outcome.err.find(warning, at + 1), std::string::npos) << "said more than once";
    }
    chmod((folder + "/out").c_str(), 0755);
    const std::vector<std::string> made = listing(folder + "/out");
    // Cleaned up before the last check, since this folder does not belong to the fixture.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(made, (std::vector<std::string>{"a.png", "b.png", "single.png"}));
}

TEST_F(Cutconv, ARescuedFileInABatchIsCountedOnceAndSaysOnlyWhatHolds)
{
    writeBytes(at("good1.cut"), picture8(9));
    writeBytes(at("good2.cut"), picture8(9));
    writeBytes(at("bad.cut"), picture8(9, 5, Damage::NoTerminator));
    std::filesystem::create_directory(at("out"));
    // The batch's group cannot be made durable; the rescued file, placed
    // alone, can.
    const Outcome outcome = runShell("SYNCFS_FAILS=1 LD_PRELOAD=" + std::string(FILE_FAULTS) +
                                     " ASAN_OPTIONS=verify_asan_link_order=0 " + CUTCONV_PATH +
                                     " to-png --partial -j 1 -d " + at("out") + " " +
                                     at("bad.cut") + " " + at("good1.cut") + " " + at("good2.cut"));
    EXPECT_EQ(outcome.status, 1);
    // The rescued picture is on disk and still counts as a failure, once, beside the two good
    // files that the failed sync kept from being placed.
    EXPECT_NE(outcome.err.find("converted 0 of 3 files; 3 failed"), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(at("out/bad.png") + " holds the rows before it"), std::string::npos)
        << outcome.err;
    EXPECT_TRUE(pngfiles::read(at("out/bad.png")).ok);
    EXPECT_EQ(listing(at("out")), (std::vector<std::string>{"bad.png"}));
}

// 1200 x 1000: over 1 MiB of rows, so compressed in stripes on threads.
Bytes stripedPicture()
{
    std::vector<Bytes> records;
    for (int y = 0; y < 1000; ++y) {
        Bytes record;
        // Twelve runs of 100 pixels make up the 1200 of a row. The value changes with each run and
        // each row: row 0 starts with 1200 mod 256 = 176, then 1100 mod 256 = 76. Rows that differ
        // would show up if a stripe ended in the wrong place.
        for (int left = 1200; left > 0; left -= 100)
            record.insert(record.end(), {uint8_t(0x80 + 100), uint8_t(y + left)});
        record.push_back(0);
        records.push_back(record);
    }
    return fixtures::cutFile(1200, 1000, records);
}

TEST_F(Cutconv, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid)
{
    writeBytes(at("a.cut"), stripedPicture());
    writeBytes(at("b.cut"), stripedPicture());
    ASSERT_EQ(run("to-png -q " + at("a.cut") + " " + at("expected.png")).status, 0);
    // Pixels made without faults are the measure for the later runs: fewer threads may take longer
    // but must not change the picture.
    const Bytes expected = pngfiles::read(at("expected.png")).pixels;
    const std::string faults =
        "LD_PRELOAD=" + std::string(FILE_FAULTS) + " ASAN_OPTIONS=verify_asan_link_order=0 ";
    // None of the threads may start, or just two. In the first case the conversion has to be done
    // without helpers, and it still succeeds with a warning.
    for (const char *started : {"0", "2"}) {
        SCOPED_TRACE(started);
        const Outcome single =
            runShell(faults + "THREADS_START=" + started + " " + CUTCONV_PATH +
                     " to-png --threads 8 -f " + at("a.cut") + " " + at("a.png"));
        EXPECT_EQ(single.status, 0) << single.err;
        // More stripes than threads: the eight asked for are asked of the
        // system.
        EXPECT_NE(single.err.find("warning: only " + std::string(started) +
                                  " of 8 compression threads could start"),
                  std::string::npos)
            << single.err;
        EXPECT_EQ(pngfiles::read(at("a.png")).pixels, expected);
        std::filesystem::create_directory(at("out"));
        const Outcome batch =
            runShell(faults + "THREADS_START=" + started + " " + CUTCONV_PATH +
                     " to-png -j 4 -f -d " + at("out") + " " + at("a.cut") + " " + at("b.cut"));
        EXPECT_EQ(batch.status, 0) << batch.err;
        if (std::string(started) == "0") { // two jobs for two files, or none
            EXPECT_NE(batch.err.find("warning: only 1 of 2 jobs could start"), std::string::npos)
                << batch.err;
        }
        EXPECT_EQ(pngfiles::read(at("out/a.png")).pixels, expected);
        EXPECT_EQ(pngfiles::read(at("out/b.png")).pixels, expected);
        for (const std::string &name : listing())
            EXPECT_NE(name[0], '.') << name << " was left behind";
        for (const std::string &name : listing(at("out")))
            EXPECT_NE(name[0], '.') << name << " was left behind";
    }
}

// The default thread and job counts are the CPUs the process may run on,
// not all the machine has: under taskset -c 0,1 two are asked of the
// system (which here refuses them all, so the count shows in the warning).
TEST_F(Cutconv, DefaultThreadsAreTheCpusTheProcessMayUse)
{
    // With fewer than three CPUs, the two allowed by taskset could not be told from all that the
    // machine has.
    if (std::thread::hardware_concurrency() < 3)
        GTEST_SKIP() << "needs a machine of three CPUs or more";
    std::filesystem::create_directory(at("out"));
    std::string inputs;
    // Three files, so that the two jobs asked for below follow from the CPUs and not from the
    // number of files.
    for (const char *name : {"a", "b", "c"}) {
        writeBytes(at(std::string(name) + ".cut"), stripedPicture());
        inputs += " " + at(std::string(name) + ".cut");
    }
    const std::string faults =
        "LD_PRELOAD=" + std::string(FILE_FAULTS) +
        " ASAN_OPTIONS=verify_asan_link_order=0 THREADS_START=0 taskset -c 0,1 ";
    const Outcome single =
        runShell(faults + CUTCONV_PATH + " to-png " + at("a.cut") + " " + at("a.png"));
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_NE(single.err.find("warning: only 0 of 2 compression threads could start"),
              std::string::npos)
        << single.err;
    const Outcome batch = runShell(faults + CUTCONV_PATH + " to-png -d " + at("out") + inputs);
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_NE(batch.err.find("warning: only 1 of 2 jobs could start"), std::string::npos)
        << batch.err;
}

TEST_F(Cutconv, PartialKeepsTheRowsBeforeTheDamage)
{
    writeBytes(at("bad.cut"), picture8(6, 5, Damage::NoTerminator));
    Outcome converted = run("to-png " + at("bad.cut"));
    EXPECT_EQ(converted.status, 1);
    EXPECT_FALSE(std::filesystem::exists(at("bad.png")));
    converted = run("to-png --partial -q " + at("bad.cut") + " " + at("rescued.png"));
    // A rescue does not turn the failure into a success: the status stays 1 and the damage is
    // reported even with -q.
    EXPECT_EQ(converted.status, 1);
    EXPECT_NE(converted.err.find(at("bad.cut") + ": damaged at row 5 of 8"), std::string::npos)
        << converted.err;
    const pngfiles::Read png = pngfiles::read(at("rescued.png"));
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.height, 8u);
    // Rows 0 to 4 must be the original values r + x, and the rows from the damage on are all index
    // 0. The picture keeps its full height of 8.
    for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t x = 0; x < 6; ++x)
            ASSERT_EQ(png.pixels[r * 6 + x], r < 5 ? uint8_t(r + x) : 0) << r << ", " << x;
    // The note is looked for in the raw bytes of the PNG, so it has to be stored as plain text and
    // not compressed.
    const Bytes raw = readBytes(at("rescued.png"));
    const std::string text(raw.begin(), raw.end());
    EXPECT_NE(text.find("cutconv --partial: damaged at row 5 of 8: damaged line record; rows 0 "
                        "to 5 (not included) recovered, the rest index 0"),
              std::string::npos);
    // A file cut short: the rows it holds, and where it ends; info says so.
    writeBytes(at("short.cut"), picture8(6, 3, Damage::Truncated));
    converted = run("to-png --partial -q " + at("short.cut"));
    EXPECT_EQ(converted.status, 1);
    EXPECT_NE(converted.err.find(at("short.cut") + ": cut short at row 3 of 8; " + at("short.png") +
                                 " holds the rows before it (--partial)"),
              std::string::npos)
        << converted.err;
    const pngfiles::Read rescued = pngfiles::read(at("short.png"));
    ASSERT_TRUE(rescued.ok);
    // Half of row 3 is in the file, but a row that is not complete is not used: it is blank like
    // those after it.
    for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t x = 0; x < 6; ++x)
            ASSERT_EQ(rescued.pixels[r * 6 + x], r < 3 ? uint8_t(r + x) : 0) << r << ", " << x;
    // info notices that the file ends early and describes it all the same, with status 1.
    const Outcome described = run("info " + at("short.cut"));
    EXPECT_EQ(described.status, 1);
    EXPECT_EQ(described.out, at("short.cut") + ": 6 x 8, 8 bits per pixel, no palette file " +
                                 at("short.PAL") + " (grey ramp); cut short at row 3 of 8\n");
    // A file damaged at its first row still gives a picture, all index 0.
    writeBytes(at("first.cut"), picture8(6, 0, Damage::LiteralPastRecord));
    EXPECT_EQ(run("to-png --partial -q " + at("first.cut")).status, 1);
    EXPECT_EQ(pngfiles::read(at("first.png")).pixels, Bytes(48, 0));
}

} // namespace

// A CUT file and its PAL file are placed with two renames. A run killed
// between them (or while it undoes a placement that failed) leaves a
// journal, and the next run in that folder finishes the placement, or
// undoes it when a target can no longer be placed, so that a picture never
// keeps the other conversion's colours.
TEST_F(Cutconv, APairHalfPlacedByAKilledRunIsFinishedOrUndoneByTheNext)
{
    ASSERT_TRUE(pngfiles::write(at("old.png"), indexed(8, 8, 8)));
    ASSERT_TRUE(pngfiles::write(at("new.png"), grey(9, 5, 8)));
    // Both pictures are converted undisturbed first. Their bytes are what each outcome is compared
    // with, and the two palettes must differ or a mixed pair could not be recognised.
    std::filesystem::create_directory(at("ref"));
    ASSERT_EQ(run("from-png -d " + at("ref") + " " + at("old.png") + " " + at("new.png")).status,
              0);
    const Bytes oldCut = readBytes(at("ref/old.cut")), oldPal = readBytes(at("ref/old.PAL"));
    const Bytes newCut = readBytes(at("ref/new.cut")), newPal = readBytes(at("ref/new.PAL"));
    ASSERT_NE(oldPal, newPal);

    // previous decides whether old files are replaced or new names made; finished says which of
    // the two outcomes the next run must reach. In both the CUT and PAL files end up belonging
    // together.
    struct Case {
        const char *what;
        bool previous; // a pair was there to be replaced (-f)
        const char *faults;
        bool userFileAfter; // the user makes out.cut before the next run
        bool finished;      // else undone
    };
    // The PAL file is renamed first and the CUT file second. A kill at the first or second rename
    // leaves the new pair complete on disk, so it can be finished. In the fourth case the second
    // rename fails and the kill hits the third, which was to put the old palette back, so the
    // undoing is carried on instead.
    const Case cases[] = {
        {"killed between the renames", true, "RENAME_KILL_AT=2", false, true},
        {"killed before the first rename", true, "RENAME_KILL_AT=1", false, true},
        {"killed between the renames, new names", false, "RENAME_KILL_AT=2", false, true},
        {"killed while undoing a failed rename", true, "RENAME_FAILS_AT=2 RENAME_KILL_AT=3", false,
         false},
        {"a target taken before the next run", false, "RENAME_KILL_AT=2", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(at("out"));
        std::filesystem::create_directory(at("out"));
        if (c.previous) {
            writeBytes(at("out/out.cut"), oldCut);
            writeBytes(at("out/out.PAL"), oldPal);
        }
        const Outcome killed =
            runShell(std::string(c.faults) + " LD_PRELOAD=" + FILE_FAULTS +
                     " ASAN_OPTIONS=verify_asan_link_order=0 " + CUTCONV_PATH + " from-png " +
                     (c.previous ? "-f " : "") + at("new.png") + " " + at("out/out.cut"));
        // 137 proves that the run was killed as planned; one that ended normally would leave
        // nothing to repair.
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const Bytes userFile = {7, 7, 7};
        // The user's new file takes the name the CUT file was meant for. It must not be
        // overwritten, so the palette already placed has to go.
        if (c.userFileAfter)
            writeBytes(at("out/out.cut"), userFile);

        // A command that only describes a file is enough to bring the repair about, and it does so
        // before it reads the picture.
        const Outcome next = run("info " + at("out/out.cut"));
        EXPECT_NE(next.err.find(at("out") + ": warning: " +
                                (c.finished ? "finished placing out.PAL and out.cut"
                                            : "undid the placement of out.PAL and out.cut")),
                  std::string::npos)
            << next.err;
        if (c.finished) {
            EXPECT_EQ(readBytes(at("out/out.cut")), newCut);
            EXPECT_EQ(readBytes(at("out/out.PAL")), newPal);
            EXPECT_EQ(listing(at("out")), (std::vector<std::string>{"out.PAL", "out.cut"}));
        } else if (c.previous) {
            EXPECT_EQ(readBytes(at("out/out.cut")), oldCut);
            EXPECT_EQ(readBytes(at("out/out.PAL")), oldPal);
            EXPECT_EQ(listing(at("out")), (std::vector<std::string>{"out.PAL", "out.cut"}));
        } else {
            EXPECT_NE(next.err.find("(out.cut exists now)"), std::string::npos) << next.err;
            EXPECT_EQ(readBytes(at("out/out.cut")), userFile);
            EXPECT_EQ(listing(at("out")), (std::vector<std::string>{"out.cut"}));
        }
        // Said once: nothing is left for a third run.
        EXPECT_EQ(run("info " + at("out/out.cut")).err.find("placement"), std::string::npos);
    }

    // In a batch, whose group is made durable at once, the same.
    std::filesystem::remove_all(at("out"));
    std::filesystem::create_directory(at("out"));
    std::filesystem::create_directory(at("in"));
    std::filesystem::copy_file(at("new.png"), at("in/out.png"));
    std::filesystem::copy_file(at("old.png"), at("in/zz.png"));
    // One job keeps the order fixed, so the kill falls between the two renames of out. None of the
    // files of zz has been renamed by then, yet they are complete on disk and must be placed too.
    const Outcome killed =
        runShell("RENAME_KILL_AT=2 LD_PRELOAD=" + std::string(FILE_FAULTS) +
                 " ASAN_OPTIONS=verify_asan_link_order=0 " + CUTCONV_PATH + " from-png -j 1 -d " +
                 at("out") + " " + at("in/out.png") + " " + at("in/zz.png"));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    // Both conversions of the group were durable: both are finished.
    const Outcome next = run("info " + at("out/out.cut"));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("finished placing out.PAL and out.cut"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("finished placing zz.PAL and zz.cut"), std::string::npos) << next.err;
    EXPECT_EQ(readBytes(at("out/zz.cut")), oldCut);
    EXPECT_EQ(readBytes(at("out/out.cut")), newCut);
    EXPECT_EQ(readBytes(at("out/out.PAL")), newPal);
    EXPECT_EQ(listing(at("out")),
              (std::vector<std::string>{"out.PAL", "out.cut", "zz.PAL", "zz.cut"}));
}
