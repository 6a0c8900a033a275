// The PAL path rule.
#include "src/filter/pal/pal.h"
#include "tests/support/cp932.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string palPath(const std::string &imagePath, LeadByteTable leadBytes = nullptr)
{
    char out[PAL_PATH_SIZE];
    if (!palettePathFor(imagePath.c_str(), leadBytes, out)) {
        EXPECT_EQ(out[0], '\0');
        return "<none>";
    }
    return out;
}

TEST(PalPath, ReplacesTheExtension)
{
    const struct {
        const char *image, *pal;
    } cases[] = {
        {"C:\\pics\\cat.cut", "C:\\pics\\cat.PAL"},
        {"cat", "cat.PAL"},
        {"dir.old/cat", "dir.old/cat.PAL"},
        {"a/b.c.cut", "a/b.c.PAL"},
        {"C:cat.cut", "C:cat.PAL"},
        {".cut", ".PAL"},
        {"a/", "a/.PAL"},
        {"", ".PAL"},
        {"c", "c.PAL"},
        {"x:", "x:.PAL"},
        {"a\\b/c.d\\e", "a\\b/c.d\\e.PAL"},
        {"/abs/image.CUT", "/abs/image.PAL"},
        {"C:.cut", "C:.PAL"},
        {"a.b/", "a.b/.PAL"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(palPath(c.image), c.pal) << c.image;
}

TEST(PalPath, TrailBytesAreNotSeparatorsOrDots)
{
    LeadBytes932 cp932;
    // 0x95 0x5C is one character whose trail byte is '\\'; 0x81 0x2E has '.'.
    EXPECT_EQ(palPath("dir\\\x95\\name.cut", cp932.table), "dir\\\x95\\name.PAL");
    EXPECT_EQ(palPath("\x95\\file", cp932.table), "\x95\\file.PAL");
    EXPECT_EQ(palPath("name\x81.", cp932.table), "name\x81..PAL");
    // Without the table the same bytes split where they fall.
    EXPECT_EQ(palPath("name\x81.", nullptr), "name\x81.PAL");
    EXPECT_EQ(palPath("\x95\\file", nullptr), "\x95\\file.PAL");
}

TEST(PalPath, ALeadByteAtTheEndStopsAtTheTerminator)
{
    LeadBytes932 cp932;
    // The byte after the terminator is a '.' that must never be seen.
    const char image[] = "a.b\x95\0.x";
    char out[PAL_PATH_SIZE];
    ASSERT_TRUE(palettePathFor(image, cp932.table, out));
    EXPECT_STREQ(out, "a.PAL");
    EXPECT_EQ(palPath("dir/\x95", cp932.table), "dir/\x95.PAL");
}

TEST(PalPath, RefusesWhatWouldNotFit)
{
    const std::string part255(255, 'x');
    const std::string part256(256, 'x');
    // 251 + ".PAL" + terminator: exactly 256 bytes; 255 + 4 = 259 fits too.
    EXPECT_EQ(palPath(part255 + ".cut"), part255 + ".PAL");
    EXPECT_EQ(palPath(part256 + ".cut"), "<none>");
    EXPECT_EQ(palPath(part256 + "/a.cut"), "<none>"); // directory of 257 bytes
    EXPECT_EQ(palPath(std::string(253, 'd') + "/a.cut"), std::string(253, 'd') + "/a.PAL");
    EXPECT_EQ(palPath(std::string(254, 'd') + "/a.cut"), "<none>"); // 261 bytes
    // Parts within their limits, together longer than the buffer.
    EXPECT_EQ(palPath(std::string(200, 'd') + "/" + std::string(100, 'b') + ".cut"), "<none>");
    // 2 + 253 + 4 + 1 = 260: the largest path that fits.
    const std::string largest = "C:" + std::string(100, 'd') + "/" + std::string(152, 'b');
    EXPECT_EQ(palPath(largest + ".cut"), largest + ".PAL");
    EXPECT_EQ(palPath(largest + "b.cut"), "<none>");
}

} // namespace
