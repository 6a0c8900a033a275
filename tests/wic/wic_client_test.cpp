// A program that decodes pictures through the Windows Imaging Component, as
// Windows programs do, with the CUT codec registered (regsvr32, or the
// installer). What WIC gives is held to the host kit's own load of the same
// file.
//
//   CUTFILTER_EXAMPLES=Z:/path/to/examples wic_client_tests.exe
#include <windows.h>

#include <wincodec.h>

#include <cutfilter/host.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The codec's class and container format (hosts/wic/codec.h).
constexpr CLSID CLSID_CutDecoder = {
    0xfc3e9c28, 0xc924, 0x4f64, {0x92, 0x02, 0xbe, 0xc3, 0xd6, 0x4d, 0x02, 0xd3}};
constexpr GUID GUID_ContainerFormatCut = {
    0x4d6709f8, 0xd6c7, 0x471e, {0xbc, 0x25, 0xa9, 0xfc, 0xcc, 0xf9, 0x8f, 0x05}};

using Bytes = std::vector<uint8_t>;

// Owns one COM reference and releases it when it goes out of scope. operator& gives the raw slot
// to functions that return an interface through a pointer, and p is passed where an interface is
// an argument. It must not be copied, because each copy would call Release. Those local to a test
// body are gone before TearDown ends COM.
template <class T> struct Com {
    T *p = nullptr;
    ~Com()
    {
        if (p != nullptr)
            p->Release();
    }
    T **operator&() { return &p; }
    T *operator->() const { return p; }
};

std::string examples()
{
    // An unset variable gives an empty result, which SetUp turns into a failure before any test
    // body runs.
    const char *folder = getenv("CUTFILTER_EXAMPLES");
    return folder != nullptr ? folder : "";
}

std::wstring wide(const std::string &text)
{
    // Each char becomes one wchar_t with no code page conversion, so the paths have to be ASCII.
    return std::wstring(text.begin(), text.end());
}

Bytes readBytes(const std::string &path)
{
    // Binary mode keeps Windows from translating line ends and from taking a 0x1A byte for the end
    // of the file.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// A folder of the test's own under the system's temporary folder.
struct Folder {
    std::string path;
    Folder()
    {
        char temporary[MAX_PATH + 1];
        char unique[MAX_PATH + 1];
        GetTempPathA(sizeof temporary, temporary);
        // With 0 as its number the function finds an unused name and creates an empty file under
        // it. That file must go before a folder can take the name.
        GetTempFileNameA(temporary, "wic", 0, unique);
        DeleteFileA(unique);
        CreateDirectoryA(unique, nullptr);
        path = unique;
    }
    ~Folder()
    {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            // The search also returns "." and "..", on which DeleteFileA just fails. Subfolders
            // are not entered, so tests should put plain files here.
            do
                DeleteFileA((path + "\\" + found.cFileName).c_str());
            while (FindNextFileA(search, &found));
            // The search handle is closed first, since an open one keeps the folder in use;
            // RemoveDirectoryA also needs the folder to be empty.
            FindClose(search);
        }
        RemoveDirectoryA(path.c_str());
    }
    std::string file(const std::string &name) const { return path + "\\" + name; }
};

// What the kit loads from a file: the indices and the colours as WIC gives
// them (0xAARRGGBB).
struct Expected {
    uint32_t width = 0, height = 0;
    Bytes indices;
    std::vector<WICColor> colours;
};

Expected kitLoad(const std::string &path)
{
    Expected expected;
    CutkitDescription description;
    // EXPECT is used because ASSERT returns from a function without a value, and this one returns
    // the picture.
    EXPECT_EQ(cutkitDescribe(path.c_str(), &description, nullptr), RESULT_SUCCESS) << path;
    expected.width = description.width;
    expected.height = description.height;
    // The product is taken in size_t, as two 32-bit factors could otherwise overflow.
    expected.indices.resize(size_t{description.width} * description.height);
    CutkitPalette palette;
    CutkitDamage damage;
    // The row stride equals the width, so the indices lie without gaps and can be compared with a
    // WIC copy made the same way.
    EXPECT_EQ(cutkitLoadInto(path.c_str(), description.width, description.height,
                             expected.indices.data(), description.width, &palette, &damage, 0),
              RESULT_SUCCESS);
    // Red, green and blue go below an opaque alpha: 12, 34, 56 in hexadecimal become 0xFF123456.
    for (auto &colour : palette.colours)
        expected.colours.push_back(0xFF000000u | WICColor{colour[0]} << 16 |
                                   WICColor{colour[1]} << 8 | colour[2]);
    return expected;
}

std::vector<WICColor> greyRamp()
{
    std::vector<WICColor> ramp;
    // Index and level are the same number, so entry 128 is 0xFF808080.
    for (WICColor level = 0; level < 256; ++level)
        ramp.push_back(0xFF000000u | level << 16 | level << 8 | level);
    return ramp;
}

// Every test gets a fresh imaging factory. Opening goes through the factory's own choice of
// decoder, so a passing test also shows that the codec is registered and recognised.
class Wic : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(examples().empty()) << "CUTFILTER_EXAMPLES names the examples folder";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWICImagingFactory, reinterpret_cast<void **>(&factory)),
                  S_OK);
    }
    void TearDown() override
    {
        // The factory has to be released while COM is still initialised on this thread.
        if (factory != nullptr)
            factory->Release();
        CoUninitialize();
    }

    HRESULT open(const std::string &path, IWICBitmapDecoder **decoder)
    {
        // The null argument states no preferred vendor, which leaves WIC to pick a decoder by the
        // file's content.
        return factory->CreateDecoderFromFilename(wide(path).c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, decoder);
    }

    // The frame's size, format, colours and pixels against what is expected.
    void expectFrame(IWICBitmapDecoder *decoder, const Expected &expected,
                     const std::vector<WICColor> &colours)
    {
        // A failed ASSERT here leaves this helper but not the test that called it, which carries
        // on with its next statement.
        GUID container;
        ASSERT_EQ(decoder->GetContainerFormat(&container), S_OK);
        EXPECT_TRUE(IsEqualGUID(container, GUID_ContainerFormatCut));
        UINT frames = 0;
        ASSERT_EQ(decoder->GetFrameCount(&frames), S_OK);
        EXPECT_EQ(frames, 1u);
        Com<IWICBitmapFrameDecode> frame;
        ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
        UINT width = 0, height = 0;
        ASSERT_EQ(frame->GetSize(&width, &height), S_OK);
        EXPECT_EQ(width, expected.width);
        EXPECT_EQ(height, expected.height);
        WICPixelFormatGUID format;
        ASSERT_EQ(frame->GetPixelFormat(&format), S_OK);
        EXPECT_TRUE(IsEqualGUID(format, GUID_WICPixelFormat8bppIndexed));
        Com<IWICPalette> palette;
        ASSERT_EQ(factory->CreatePalette(&palette), S_OK);
        // CopyPalette fills an existing palette object rather than returning one, so the factory
        // makes it beforehand.
        ASSERT_EQ(frame->CopyPalette(palette.p), S_OK);
        std::vector<WICColor> got(256);
        UINT count = 0;
        ASSERT_EQ(palette->GetColors(256, got.data(), &count), S_OK);
        EXPECT_EQ(count, 256u);
        EXPECT_EQ(got, colours);
        Bytes pixels(size_t{width} * height);
        // A null rectangle asks for the whole picture, and a stride equal to the width packs it
        // just as kitLoad does.
        ASSERT_EQ(frame->CopyPixels(nullptr, width, UINT(pixels.size()), pixels.data()), S_OK);
        EXPECT_EQ(pixels, expected.indices);
    }

    IWICImagingFactory *factory = nullptr;
};

TEST_F(Wic, TheSampleDecodesWithItsPalFile)
{
    const std::string sample = examples() + "/sample.cut";
    const Expected expected = kitLoad(sample);
    // The offsets into the expected indices below are worked out with a width of 640.
    ASSERT_EQ(expected.width, 640u);
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(open(sample, &decoder), S_OK);
    expectFrame(decoder.p, expected, expected.colours);
    // If the sample's colours were a grey ramp, the check above could pass without the PAL file
    // having been read.
    EXPECT_NE(expected.colours, greyRamp());

    // A part of it, into rows longer than its own; and what CopyPixels refuses.
    Com<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
    // The rectangle starts at column 17 and row 33 and is 101 pixels wide and 7 high, so it covers
    // rows 33 to 39.
    const WICRect part = {17, 33, 101, 7};
    const UINT stride = 128;
    // The fill value shows which bytes the copy left alone: 27 at the end of every 128-byte row.
    Bytes rows(stride * 7, 0xEE);
    ASSERT_EQ(frame->CopyPixels(&part, stride, UINT(rows.size()), rows.data()), S_OK);
    for (int y = 0; y < 7; ++y) {
        // Row y of the part begins at index (33 + y) * 640 + 17 of the whole picture, which is
        // 21137 for y = 0.
        EXPECT_EQ(memcmp(&rows[size_t(y) * stride], &expected.indices[(33 + y) * 640 + 17], 101), 0)
            << "row " << y;
        EXPECT_EQ(rows[size_t(y) * stride + 101], 0xEE) << "written past the rectangle";
    }
    // 600 + 41 = 641, one pixel past the right edge.
    const WICRect outside = {600, 0, 41, 1};
    EXPECT_EQ(frame->CopyPixels(&outside, 64, 64, rows.data()), E_INVALIDARG);
    // A stride of 100 cannot hold a row of 101 pixels.
    EXPECT_EQ(frame->CopyPixels(&part, 100, UINT(rows.size()), rows.data()), E_INVALIDARG);
    // Seven rows need at least 6 * 128 + 101 = 869 bytes, and only 768 are offered.
    EXPECT_EQ(frame->CopyPixels(&part, stride, stride * 6, rows.data()),
              WINCODEC_ERR_INSUFFICIENTBUFFER);
    double x = 0, y = 0;
    ASSERT_EQ(frame->GetResolution(&x, &y), S_OK);
    EXPECT_EQ(x, 96.0);
    EXPECT_EQ(y, 96.0);
    // The picture is a single frame, so index 1 is already out of range.
    EXPECT_EQ(decoder->GetFrame(1, &frame), E_INVALIDARG);
}

TEST_F(Wic, ConvertsTo32BitBgraAsProgramsAsk)
{
    const std::string sample = examples() + "/sample.cut";
    const Expected expected = kitLoad(sample);
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(open(sample, &decoder), S_OK);
    Com<IWICBitmapFrameDecode> frame;
    ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
    Com<IWICBitmapSource> converted;
    ASSERT_EQ(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, &converted), S_OK);
    // Bytes in the order B, G, R, A read as a little-endian 32-bit number give 0xAARRGGBB, the
    // layout of WICColor, so pixels and palette entries compare directly.
    std::vector<uint32_t> bgra(size_t{expected.width} * expected.height);
    ASSERT_EQ(converted->CopyPixels(nullptr, expected.width * 4, UINT(bgra.size() * 4),
                                    reinterpret_cast<BYTE *>(bgra.data())),
              S_OK);
    size_t wrong = 0;
    // Mismatches are counted and checked once, so a wrong conversion gives one message instead of
    // one for every pixel.
    for (size_t i = 0; i < bgra.size(); ++i)
        wrong += bgra[i] != expected.colours[expected.indices[i]];
    EXPECT_EQ(wrong, 0u);
}

TEST_F(Wic, FindsTheirPalFileIgnoringCaseOrGivesTheGreyRamp)
{
    const std::string sample = examples() + "/sample.cut";
    const Expected expected = kitLoad(sample);
    // Declared before the decoders and so destroyed after them, when they no longer hold files in
    // the folder.
    Folder folder;
    writeBytes(folder.file("lower.cut"), readBytes(sample));
    writeBytes(folder.file("lower.pal"), readBytes(examples() + "/sample.PAL"));
    // This copy shares the folder with lower.pal, so the grey ramp expected for it also shows that
    // another picture's colours are not picked up.
    writeBytes(folder.file("alone.cut"), readBytes(sample));
    {
        Com<IWICBitmapDecoder> decoder;
        ASSERT_EQ(open(folder.file("lower.cut"), &decoder), S_OK);
        expectFrame(decoder.p, expected, expected.colours);
    }
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(open(folder.file("alone.cut"), &decoder), S_OK);
    expectFrame(decoder.p, expected, greyRamp());
}

TEST_F(Wic, AStreamWithoutANameGivesTheGreyRamp)
{
    const std::string sample = examples() + "/sample.cut";
    const Expected expected = kitLoad(sample);
    Bytes bytes = readBytes(sample);
    Com<IWICStream> stream;
    ASSERT_EQ(factory->CreateStream(&stream), S_OK);
    // The stream reads straight from the vector without copying it, so the vector must stay alive
    // and unchanged while the stream is used.
    ASSERT_EQ(stream->InitializeFromMemory(bytes.data(), DWORD(bytes.size())), S_OK);
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                               &decoder),
              S_OK);
    // A memory stream carries no path from which a PAL file could be found, so the pixels match
    // the kit's load but the colours do not.
    expectFrame(decoder.p, expected, greyRamp());
}

TEST_F(Wic, DamagedAndTruncatedFilesGiveWicErrors)
{
    Bytes sample = readBytes(examples() + "/sample.cut");
    Folder folder;
    // Half of the sample keeps the header whole but breaks off within the picture.
    Bytes truncated(sample.begin(), sample.begin() + sample.size() / 2);
    writeBytes(folder.file("truncated.cut"), truncated);
    // A first record whose run goes past the row.
    Bytes damaged = {4, 0, 2, 0, 0, 0, 3, 0, 0x86, 5, 0, 3, 0, 0x84, 5, 0};
    // The picture is 4 x 2. Its first record, 86 05 00, asks for a run of six pixels in a row of
    // four, while the second, 84 05 00, fits exactly.
    writeBytes(folder.file("damaged.cut"), damaged);
    for (const char *name : {"truncated.cut", "damaged.cut"}) {
        Com<IWICBitmapDecoder> decoder;
        const HRESULT result = open(folder.file(name), &decoder);
        EXPECT_EQ(result, WINCODEC_ERR_BADIMAGE) << name << std::hex << " 0x" << result;
    }
    // Through the codec's class directly, as a program that names its decoder does.
    Com<IWICBitmapDecoder> direct;
    // Creating the class by name skips WIC's search, so the result below is the codec's own
    // answer.
    ASSERT_EQ(CoCreateInstance(CLSID_CutDecoder, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IWICBitmapDecoder, reinterpret_cast<void **>(&direct)),
              S_OK);
    Com<IWICStream> stream;
    ASSERT_EQ(factory->CreateStream(&stream), S_OK);
    ASSERT_EQ(stream->InitializeFromMemory(damaged.data(), DWORD(damaged.size())), S_OK);
    EXPECT_EQ(direct->Initialize(stream.p, WICDecodeMetadataCacheOnDemand), WINCODEC_ERR_BADIMAGE);
    // Bytes 4 and 5 are a letter and a space where a CUT header has zeros, so the refusal is for a
    // bad header and not for a bad image as above.
    Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
    // A new decoder is made, since the first has already been initialised with a stream.
    Com<IWICBitmapDecoder> another;
    ASSERT_EQ(CoCreateInstance(CLSID_CutDecoder, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IWICBitmapDecoder, reinterpret_cast<void **>(&another)),
              S_OK);
    Com<IWICStream> textStream;
    ASSERT_EQ(factory->CreateStream(&textStream), S_OK);
    ASSERT_EQ(textStream->InitializeFromMemory(text.data(), DWORD(text.size())), S_OK);
    EXPECT_EQ(another->Initialize(textStream.p, WICDecodeMetadataCacheOnDemand),
              WINCODEC_ERR_BADHEADER);
}

TEST_F(Wic, AHugeClaimIsRefusedAtOnce)
{
    // 65535 x 65535 in a few bytes: three rows that each repeat the one
    // above, as far as the file goes.
    Bytes claim = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    // Every row is a count of 1 and a single zero byte, so the whole file is 6 + 3 * 3 = 15 bytes.
    for (int row = 0; row < 3; ++row)
        claim.insert(claim.end(), {1, 0, 0});
    Folder folder;
    writeBytes(folder.file("huge.cut"), claim);
    Com<IWICBitmapDecoder> decoder;
    const HRESULT result = open(folder.file("huge.cut"), &decoder);
    // 65535 * 65535 is 4294836225 pixels. The expected error is about that size and not about the
    // rows the file lacks.
    EXPECT_EQ(result, E_OUTOFMEMORY) << std::hex << "0x" << result;
}

// Pictures of other formats made by WIC's own encoders (and a TGA file made
// here), small enough that a BMP's bytes 4 and 5 are 0 as CUT's are: each
// still reaches its own decoder.
Bytes encoded(IWICImagingFactory *factory, const GUID &container)
{
    Com<IWICStream> stream;
    Com<IStream> memory;
    // TRUE makes the stream own its memory, which grows as the encoder writes and is freed with
    // the last reference.
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
    Com<IWICBitmapEncoder> encoder;
    EXPECT_EQ(factory->CreateEncoder(container, nullptr, &encoder), S_OK);
    // The calls below go through the encoder, so a missing one ends the function here with no
    // bytes.
    if (encoder.p == nullptr)
        return {};
    EXPECT_EQ(encoder->Initialize(memory.p, WICBitmapEncoderNoCache), S_OK);
    Com<IWICBitmapFrameEncode> frame;
    EXPECT_EQ(encoder->CreateNewFrame(&frame, nullptr), S_OK);
    EXPECT_EQ(frame->Initialize(nullptr), S_OK);
    EXPECT_EQ(frame->SetSize(4, 3), S_OK);
    // GIF holds palette indices only; the others take colours.
    const bool indexed = IsEqualGUID(container, GUID_ContainerFormatGif);
    // SetPixelFormat takes a pointer it may write another format to, so this is a variable and not
    // the constant itself.
    WICPixelFormatGUID format =
        indexed ? GUID_WICPixelFormat8bppIndexed : GUID_WICPixelFormat24bppBGR;
    EXPECT_EQ(frame->SetPixelFormat(&format), S_OK);
    if (indexed) {
        Com<IWICPalette> palette;
        EXPECT_EQ(factory->CreatePalette(&palette), S_OK);
        // An indexed frame needs its palette before the pixels are written.
        EXPECT_EQ(palette->InitializePredefined(WICBitmapPaletteTypeFixedGray256, FALSE), S_OK);
        EXPECT_EQ(frame->SetPalette(palette.p), S_OK);
    }
    const UINT stride = indexed ? 4 : 4 * 3;
    // Sized for the larger case, three rows of 12 bytes; an indexed picture uses the first 12 of
    // the 36.
    BYTE pixels[4 * 3 * 3];
    for (size_t i = 0; i < sizeof pixels; ++i)
        pixels[i] = BYTE(i * 37);
    EXPECT_EQ(frame->WritePixels(3, stride, stride * 3, pixels), S_OK);
    // The frame must be committed before the encoder, which then completes the file.
    EXPECT_EQ(frame->Commit(), S_OK);
    EXPECT_EQ(encoder->Commit(), S_OK);
    STATSTG status;
    EXPECT_EQ(memory->Stat(&status, STATFLAG_NONAME), S_OK);
    Bytes bytes(size_t(status.cbSize.QuadPart));
    // Encoding leaves the position somewhere in the stream, so it is moved back to the start
    // before reading.
    LARGE_INTEGER start = {};
    memory->Seek(start, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    memory->Read(bytes.data(), ULONG(bytes.size()), &got);
    bytes.resize(got);
    return bytes;
}

TEST_F(Wic, OtherFormatsStillReachTheirOwnDecoders)
{
    Folder folder;
    struct Case {
        const char *name;
        GUID container;
    };
    const Case cases[] = {{"small.bmp", GUID_ContainerFormatBmp},
                          {"small.png", GUID_ContainerFormatPng},
                          {"small.gif", GUID_ContainerFormatGif}};
    for (const Case &c : cases) {
        const Bytes bytes = encoded(factory, c.container);
        // This also guards the reads of bytes 4 and 5 below.
        ASSERT_GT(bytes.size(), 6u) << c.name;
        if (IsEqualGUID(c.container, GUID_ContainerFormatBmp)) {
            // A BMP keeps its file size in bytes 2 to 5, little-endian, so the upper two are 0 for
            // anything under 64 KiB.
            ASSERT_EQ(bytes[4], 0) << "a BMP this small has bytes 4 and 5 at 0";
            ASSERT_EQ(bytes[5], 0);
        }
        writeBytes(folder.file(c.name), bytes);
        Com<IWICBitmapDecoder> decoder;
        ASSERT_EQ(open(folder.file(c.name), &decoder), S_OK) << c.name;
        GUID container;
        ASSERT_EQ(decoder->GetContainerFormat(&container), S_OK);
        EXPECT_TRUE(IsEqualGUID(container, c.container)) << c.name;
    }
    // A TGA file of 2 x 1 pixels, true colour, with the version 2 footer:
    // its bytes 4 and 5 (the colour map's length) are 0 too.
    Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0, 1, 2, 3, 4, 5, 6};
    // The footer starts with two 4-byte offsets, where 0 means that the area is absent.
    const Bytes footer = {0, 0, 0, 0, 0, 0, 0, 0};
    tga.insert(tga.end(), footer.begin(), footer.end());
    const char signature[] = "TRUEVISION-XFILE.";
    // sizeof counts the closing NUL, which is part of the footer: 8 + 18 = 26 bytes.
    tga.insert(tga.end(), signature, signature + sizeof signature);
    writeBytes(folder.file("small.tga"), tga);
    Com<IWICBitmapDecoder> decoder;
    const HRESULT result = open(folder.file("small.tga"), &decoder);
    // Which decoder takes the TGA file is left open, as long as one does and it is not this codec.
    if (SUCCEEDED(result)) {
        GUID container;
        ASSERT_EQ(decoder->GetContainerFormat(&container), S_OK);
        EXPECT_FALSE(IsEqualGUID(container, GUID_ContainerFormatCut)) << "the TGA went to CUT";
    } else {
        ADD_FAILURE() << "no decoder took the TGA file: 0x" << std::hex << result;
    }
}

TEST_F(Wic, QueryCapabilityMakesTheFiltersCheckAndLeavesTheStream)
{
    Com<IWICBitmapDecoder> decoder;
    ASSERT_EQ(CoCreateInstance(CLSID_CutDecoder, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IWICBitmapDecoder, reinterpret_cast<void **>(&decoder)),
              S_OK);
    Bytes sample = readBytes(examples() + "/sample.cut");
    Bytes bmp = encoded(factory, GUID_ContainerFormatBmp);
    const struct {
        Bytes *bytes;
        DWORD capability;
    } cases[] = {{&sample, WICBitmapDecoderCapabilityCanDecodeAllImages}, {&bmp, 0}};
    for (const auto &c : cases) {
        // One decoder answers for both streams in turn, so asking about the first must not tie it
        // to that stream.
        Com<IWICStream> stream;
        ASSERT_EQ(factory->CreateStream(&stream), S_OK);
        ASSERT_EQ(stream->InitializeFromMemory(c.bytes->data(), DWORD(c.bytes->size())), S_OK);
        LARGE_INTEGER three;
        three.QuadPart = 3;
        // The stream is moved away and back, so the query starts at position 0 on a stream that
        // has already been used.
        ASSERT_EQ(stream->Seek(three, STREAM_SEEK_SET, nullptr), S_OK);
        LARGE_INTEGER start = {};
        ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
        // The start value is neither expected answer, so a query that wrote nothing would be
        // noticed even where 0 is expected.
        DWORD capability = 0xFFFF;
        ASSERT_EQ(decoder->QueryCapability(stream.p, &capability), S_OK);
        EXPECT_EQ(capability, c.capability);
        ULARGE_INTEGER at = {};
        LARGE_INTEGER none = {};
        // Seeking by 0 from the current position moves nothing and reports where the query left
        // the stream.
        ASSERT_EQ(stream->Seek(none, STREAM_SEEK_CUR, &at), S_OK);
        EXPECT_EQ(at.QuadPart, 0u);
    }
}

// Run after the codec is removed: none of its keys is left.
TEST(WicRemoved, DISABLED_NoKeyOfTheCodecIsLeft)
{
    // The first key is the class itself, the second its entry among the instances of a category.
    // The test is disabled by name because the keys do exist while the other tests run; it has to
    // be asked for after removal.
    for (const wchar_t *key : {L"CLSID\\{FC3E9C28-C924-4F64-9202-BEC3D64D02D3}",
                               L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\"
                               L"{FC3E9C28-C924-4F64-9202-BEC3D64D02D3}"}) {
        HKEY opened;
        const LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &opened);
        if (status == ERROR_SUCCESS)
            RegCloseKey(opened);
        // The exact code is required, so a key that exists but cannot be opened does not pass for
        // a removed one.
        EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    }
}

} // namespace
