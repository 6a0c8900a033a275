// The Qt image format plugin as Qt programs use it: through QImage,
// QImageReader and QImageWriter, with the built plugin on QT_PLUGIN_PATH,
// headless. Built for each Qt version.
#include "tests/support/fixtures.h"
#include "tests/support/tempdir.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

using fixtures::Bytes;

namespace {

// Builds CUT files from fixtures, opens or writes them through Qt's image classes, and compares
// the outcome with cutconv, run as a separate program, or with the pixel formula of rowsOf.
// Messages are checked through the shared list of warnings, which a test clears before it installs
// keepWarning around a single read or write. The message handler, TMPDIR and Qt's allocation limit
// belong to the whole process, so a test that changes one puts it back for the tests after it.
QString q(const std::string &path)
{
    return QString::fromStdString(path);
}

// Pixel (x, y) has index (7x + 3y) % 256, a formula the tests repeat to know what a reader must
// return: (2, 1) gives 17. Neighbours differ, so a shifted row or column is noticed.
std::vector<Bytes> rowsOf(uint32_t width, uint32_t height)
{
    std::vector<Bytes> records;
    for (uint32_t y = 0; y < height; ++y) {
        Bytes row(width);
        for (uint32_t x = 0; x < width; ++x)
            row[x] = uint8_t((x * 7 + y * 3) % 256);
        records.push_back(fixtures::literalRecord(row));
    }
    return records;
}

Bytes pictureFile(uint32_t width, uint32_t height)
{
    return fixtures::cutFile(width, height, rowsOf(width, height));
}

// What cutconv makes of the file, as Qt reads the PNG.
QImage asCutconvSeesIt(const std::string &cut, const std::string &png)
{
    // The quotes keep spaces in a path from splitting the command. A non-zero status becomes a
    // null image, which expectSamePicture reports as a failure.
    const std::string command =
        std::string(CUTCONV_PATH) + " to-png -q -f '" + cut + "' '" + png + "'";
    if (system(command.c_str()) != 0)
        return QImage();
    return QImage(q(png));
}

// What cutconv to-png --partial keeps of a damaged file, and its words for
// where the damage is.
QImage asCutconvRescuesIt(const std::string &cut, const std::string &png, QString *words)
{
    // popen hands over standard output alone, so standard error is joined to it to catch the
    // message.
    const std::string command =
        std::string(CUTCONV_PATH) + " to-png --partial -f '" + cut + "' '" + png + "' 2>&1";
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr)
        return QImage();
    std::string printed;
    char buffer[512];
    // Read to the end before pclose, so that cutconv can finish writing and no part of the message
    // is lost.
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, out)) > 0;)
        printed.append(buffer, got);
    pclose(out);
    // "cutconv: CUT: WORDS; PNG holds the rows before it (--partial)"
    const std::string prefix = "cutconv: " + cut + ": ";
    const std::string suffix = "; " + png + " holds the rows before it (--partial)";
    // The end of the message is found first and then the last prefix before it, so earlier lines
    // with the same prefix are skipped. If either is absent the image is null and words stays as
    // it was; the exit status is not consulted.
    const size_t end = printed.find(suffix);
    const size_t at = end == std::string::npos ? end : printed.rfind(prefix, end);
    if (at == std::string::npos || end == std::string::npos)
        return QImage();
    *words = QString::fromStdString(printed.substr(at + prefix.size(), end - at - prefix.size()));
    return QImage(q(png));
}

// Compares indices as well as colours: the same colours in another palette order would pass the
// RGB comparison alone. A failed ASSERT leaves this function but not the test that called it.
void expectSamePicture(const QImage &got, const QImage &expected)
{
    ASSERT_FALSE(got.isNull());
    ASSERT_FALSE(expected.isNull());
    EXPECT_EQ(got.format(), QImage::Format_Indexed8);
    ASSERT_EQ(got.size(), expected.size());
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x)
            ASSERT_EQ(got.pixelIndex(x, y), expected.pixelIndex(x, y)) << x << "," << y;
    EXPECT_TRUE(got.convertToFormat(QImage::Format_RGB32) ==
                expected.convertToFormat(QImage::Format_RGB32));
}

TEST(QtPlugin, QtListsTheFormat)
{
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("cut"));
    EXPECT_TRUE(QImageWriter::supportedImageFormats().contains("cut"));
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-dr-halo-cut"));
}

TEST(QtPlugin, ImagesOpenAsCutconvConvertsThem)
{
    TempDir dir;
    const std::string sample = dir.file("sample.cut");
    // The picture is copied together with its PAL file, since the palette is looked for beside the
    // picture, and the PNG made for comparison then lands in the temporary folder too.
    std::filesystem::copy_file(SAMPLE, sample);
    std::filesystem::copy_file(std::filesystem::path(SAMPLE).replace_extension(".PAL"),
                               dir.file("sample.PAL"));
    expectSamePicture(QImage(q(sample)), asCutconvSeesIt(sample, dir.file("sample.png")));
    EXPECT_TRUE(QImage(q(sample)).text("Palette").startsWith("palette "));

    // Most cases get this palette, under names whose case does not always match the picture's:
    // lower.cut goes with lower.pal and upper.cut with UPPER.PAL.
    const Bytes pal = fixtures::palFile(fixtures::distinctColors());
    const struct {
        const char *name;
        uint32_t width, height;
        const char *palName; // nullptr: no PAL file
    } cases[] = {
        {"wide", 9, 1, "wide.PAL"},   {"tall", 1, 9, "tall.PAL"},   {"odd", 13, 7, "odd.PAL"},
        {"lower", 5, 3, "lower.pal"}, {"upper", 5, 3, "UPPER.PAL"}, {"grey", 6, 2, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = dir.file(std::string(c.name) + ".cut");
        writeBytes(cut, pictureFile(c.width, c.height));
        if (c.palName != nullptr)
            writeBytes(dir.file(c.palName), pal);
        const QImage image(q(cut));
        expectSamePicture(image, asCutconvSeesIt(cut, dir.file(std::string(c.name) + ".png")));
        // Index 200 tells the two palettes apart: the PAL file gives 200, 55 and 200 ^ 0x5A = 146,
        // the grey ramp 200 three times.
        EXPECT_EQ(image.color(200),
                  c.palName != nullptr ? qRgb(200, 55, 200 ^ 0x5A) : qRgb(200, 200, 200));
    }
}

TEST(QtPlugin, TheSizeIsKnownBeforeAnyRowIsRead)
{
    TempDir dir;
    const std::string cut = dir.file("s.cut");
    Bytes data = pictureFile(300, 20);
    data.erase(data.end() - 40, data.end()); // its last row cannot be decoded
    writeBytes(cut, data);
    QImageReader reader(q(cut));
    // Asked before read, so the answer has to come from the header and cannot depend on the
    // damaged last row.
    EXPECT_EQ(reader.size(), QSize(300, 20));
    EXPECT_EQ(reader.imageFormat(), QImage::Format_Indexed8);
    // The rows it holds, the last one index 0.
    const QImage read = reader.read();
    ASSERT_EQ(read.size(), QSize(300, 20));
    // The last whole row still has its pattern: 2093 + 54 = 2147, and 2147 % 256 = 99.
    EXPECT_EQ(read.pixelIndex(299, 18), (299 * 7 + 18 * 3) % 256);
    // The pattern would give 102 here, so 0 shows that the row was left blank and not filled with
    // a neighbour or half decoded.
    EXPECT_EQ(read.pixelIndex(299, 19), 0);
}

TEST(QtPlugin, ContentDecidesOnlyForNamesOfCutFiles)
{
    TempDir dir;
    writeBytes(dir.file("c.cut"), pictureFile(7, 3));
    writeBytes(dir.file("c.png"), pictureFile(7, 3));
    QImageReader named(q(dir.file("c.cut")));
    // Qt now ignores the file's extension and asks the plugins about the content. Both files hold
    // the same bytes, so the name is all that can make the difference.
    named.setDecideFormatFromContent(true);
    EXPECT_EQ(named.read().size(), QSize(7, 3));
    QImageReader other(q(dir.file("c.png")));
    other.setDecideFormatFromContent(true);
    EXPECT_TRUE(other.read().isNull());
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
TEST(QtPlugin, TheReadersAllocationLimitHolds)
{
    TempDir dir;
    writeBytes(dir.file("big.cut"), pictureFile(2000, 1000)); // 2 MB of indices
    // The limit is the process's, for every reader.
    const int usualLimit = QImageReader::allocationLimit();
    // The limit is in megabytes, and the 2,000,000 bytes of indices exceed 1. The second read,
    // under the usual limit, shows that nothing else was wrong with the file.
    QImageReader::setAllocationLimit(1);
    EXPECT_TRUE(QImageReader(q(dir.file("big.cut"))).read().isNull());
    QImageReader::setAllocationLimit(usualLimit);
    QImageReader usual(q(dir.file("big.cut")));
    EXPECT_EQ(usual.read().size(), QSize(2000, 1000));
}
#endif

// Kept outside the tests because Qt's message handler is a plain function and cannot carry a list
// of its own.
QStringList warnings;
// While it is installed nothing is printed, and messages other than warnings are dropped.
void keepWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings << message;
}

TEST(QtPlugin, AHugeClaimIsRefusedInTheKitsWords)
{
    // 65535 x 65535 in 196 KB, every record a lone terminator: valid, and
    // 4 GiB of indices.
    TempDir dir;
    Bytes bomb = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    // Each record is a count of 1, low byte first, and the terminator it covers: 3 bytes for a row
    // of 65535 pixels. The file is 6 + 65535 * 3 = 196,611 bytes long.
    for (int row = 0; row < 0xFFFF; ++row)
        bomb.insert(bomb.end(), {1, 0, 0});
    writeBytes(dir.file("bomb.cut"), bomb);
    QImageReader reader(q(dir.file("bomb.cut")));
    // The size is still reported; the refusal comes with the read.
    EXPECT_EQ(reader.size(), QSize(65535, 65535));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const int usualLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(0); // the kit's limit, not Qt's, refuses it
#endif
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
    EXPECT_TRUE(reader.read().isNull());
    qInstallMessageHandler(previous);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QImageReader::setAllocationLimit(usualLimit);
#endif
    // The whole list is compared, so a second warning would fail the test as well. 65535 * 65535
    // is 4,294,836,225 pixels, far above the limit named.
    EXPECT_EQ(warnings, QStringList(q(dir.file("bomb.cut")) +
                                    QString::fromUtf8(": the picture is 65535 \u00d7 65535, larger "
                                                      "than this program's limit of 89478485 "
                                                      "pixels")));
}

TEST(QtPlugin, DamagedAndCutShortFilesGiveTheirRowsAndLogWhereTheyEnd)
{
    TempDir dir;
    const Bytes good = pictureFile(6, 3);
    std::vector<Bytes> bad;
    // Each length from the bare header of 6 bytes up to one byte short of the whole file, so the
    // cut falls once at each place in the records.
    for (size_t n = 6; n < good.size(); ++n)
        bad.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    Bytes terminator = good;
    // The first record starts after the 6-byte header with a 2-byte count, low byte first, and its
    // terminator is the last byte counted. A count of 8 would put it at byte 6 + 2 + 8 - 1 = 15.
    terminator[6 + 2 + (good[6] | good[7] << 8) - 1] = 0x05;
    bad.push_back(terminator);
    Bytes zeroCount = good;
    // A count of 0 leaves no room even for a terminator, so the damage is at the first row.
    zeroCount[6] = zeroCount[7] = 0;
    bad.push_back(zeroCount);
    const std::string cut = dir.file("bad.cut"), png = dir.file("bad.png");
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        writeBytes(cut, bad[i]);
        QString words;
        // cutconv runs on the same bytes first and supplies both the rows and the words that the
        // plugin must match.
        const QImage expected = asCutconvRescuesIt(cut, png, &words);
        // As CUT (other plugins, such as KDE's TGA, may take such bytes).
        QImageReader reader(q(cut), "cut");
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
        const QImage got = reader.read();
        qInstallMessageHandler(previous);
        expectSamePicture(got, expected);
        // Joining the warnings makes an extra one fail the comparison, just as a missing one does.
        EXPECT_EQ(warnings.join("\n").toStdString(), (q(cut) + ": " + words).toStdString());
        EXPECT_TRUE(words.startsWith("cut short at row ") || words.startsWith("damaged at row "))
            << words.toStdString();
    }
    // Without a whole header there is no CUT file to rescue.
    for (size_t n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        writeBytes(cut, Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)));
        EXPECT_TRUE(QImageReader(q(cut), "cut").read().isNull());
    }
}

TEST(QtPlugin, BytesWithoutAFileAreReadInTheGreyRamp)
{
    const Bytes data = pictureFile(8, 3);
    QByteArray bytes(reinterpret_cast<const char *>(data.data()), int(data.size()));
    // A QBuffer has no file name, so there is no folder in which a PAL file could be looked for.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "cut");
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(8, 3));
    EXPECT_EQ(image.color(77), qRgb(77, 77, 77));
    EXPECT_TRUE(image.text("Palette").contains("grey ramp"));
    EXPECT_EQ(image.pixelIndex(2, 1), (2 * 7 + 1 * 3) % 256);
}

// A private folder is made only for bytes that come from no named file,
// and goes with the reader.
TEST(QtPlugin, ANamedFileIsReadWithoutAPrivateFolder)
{
    TempDir dir, temporaries;
    const std::string path = dir.file("named.cut");
    writeBytes(path, pictureFile(8, 3));
    // Whether TMPDIR was set is remembered apart from its value, since an unset and an empty
    // variable both read as empty. The end of the test must restore the right one of the two.
    const bool wasSet = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray before = qgetenv("TMPDIR");
    // The new folder starts empty and the picture lies in another one, so whatever is listed there
    // was made during the reads.
    qputenv("TMPDIR", QByteArray::fromStdString(temporaries.path().string()));
    std::vector<std::string> whileNamed, whileBytes;
    const auto listing = [&temporaries] {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(temporaries.path()))
            names.push_back(entry.path().filename().string());
        return names;
    };
    {
        QImageReader reader(q(path));
        EXPECT_FALSE(reader.read().isNull());
        // Listed inside the block, while the reader still exists; after its end a private folder
        // would be gone and go unnoticed.
        whileNamed = listing();
    }
    {
        const Bytes data = pictureFile(8, 3);
        QByteArray bytes(reinterpret_cast<const char *>(data.data()), int(data.size()));
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "cut");
        EXPECT_FALSE(reader.read().isNull());
        whileBytes = listing();
    }
    // Both readers are gone by now, so anything still listed was left behind.
    const std::vector<std::string> after = listing();
    if (wasSet)
        qputenv("TMPDIR", before);
    else
        qunsetenv("TMPDIR");
    EXPECT_TRUE(whileNamed.empty());
    EXPECT_EQ(whileBytes.size(), 1u);
    EXPECT_TRUE(after.empty());
}

// A device of size bytes that start with the given ones, zeros after them,
// that counts what is read from it.
class LongDevice : public QIODevice {
  public:
    // Takes the size it is to claim separately from its bytes, so 64 MiB can be offered without
    // being held in memory.
    LongDevice(const Bytes &start, qint64 size) : start_(start), size_(size) {}
    qint64 size() const override { return size_; }
    qint64 served = 0;

  protected:
    qint64 readData(char *data, qint64 most) override
    {
        // A read is cut at the claimed size, so at the end it returns 0 bytes.
        const qint64 n = std::min(most, size_ - pos());
        for (qint64 i = 0; i < n; ++i) {
            const qint64 at = pos() + i;
            data[i] = at < qint64(start_.size()) ? char(start_[size_t(at)]) : 0;
        }
        // Counts what leaves the device, including what QIODevice reads ahead into its own buffer.
        // The test's bound is therefore wider than the line records alone.
        served += n;
        return n;
    }
    // QIODevice requires this method; -1 refuses any write.
    qint64 writeData(const char *, qint64) override { return -1; }

  private:
    Bytes start_;
    qint64 size_;
};

// Only the bytes that the line records cover are read from a device that is
// no file, and data that is no CUT file gets no private copy: of 64 MiB on
// a device, after a header that is not CUT's, after a count of 0 (a damaged
// file, whose rows are rescued), or after a whole picture, no more is read.
TEST(QtPlugin, ADeviceIsReadNoFurtherThanItsLineRecords)
{
    TempDir temporaries;
    const QByteArray before = qgetenv("TMPDIR");
    const bool wasSet = qEnvironmentVariableIsSet("TMPDIR");
    qputenv("TMPDIR", QByteArray::fromStdString(temporaries.path().string()));
    const qint64 size = qint64(64) << 20;
    // The starts describe a picture of 8 by 3. The first has 1 where a CUT header has 0 in its
    // fifth byte, so it must not open; the second has a proper header and then a count of 0.
    const struct {
        Bytes start;
        bool opens;
    } cases[] = {
        {{8, 0, 3, 0, 1, 0, 2, 0}, false},
        {{8, 0, 3, 0, 0, 0, 0, 0}, true},
        {pictureFile(8, 3), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start.size());
        LongDevice device(c.start, size);
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device, "cut");
        const QImage image = reader.read();
        EXPECT_EQ(image.isNull(), !c.opens);
        if (c.opens) {
            EXPECT_EQ(image.size(), QSize(8, 3));
        } else {
            // Checked while the reader is alive, so a private copy made for refused data would
            // still be there.
            EXPECT_TRUE(std::filesystem::is_empty(temporaries.path()));
        }
        // Less than 1 MiB of the 64 may be served, which a plugin that copied the whole device
        // would exceed.
        EXPECT_LT(device.served, qint64(1) << 20);
    }
    if (wasSet)
        qputenv("TMPDIR", before);
    else
        qunsetenv("TMPDIR");
}

TEST(QtPlugin, WritesRoundTripExactlyAndRefusalsLeaveNoFile)
{
    TempDir dir;
    // 23 * 9 is 207 pixels, so there cannot be more than 256 colours and an exact palette is
    // possible.
    QImage rgb(23, 9, QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            rgb.setPixel(x, y, qRgb((x * 11) % 256, y * 20, (x ^ y) * 8));
    const std::string out = dir.file("out.cut");
    ASSERT_TRUE(QImageWriter(q(out)).write(rgb));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.PAL")));
    const QImage back(q(out));
    ASSERT_FALSE(back.isNull());
    // The file comes back as indices, so it is turned into RGB before the comparison; equality
    // means that no colour was rounded.
    EXPECT_TRUE(back.convertToFormat(QImage::Format_RGB32) == rgb);

    // Red and green depend on x and y alone, so the 1600 pixels have 1600 different colours, too
    // many for a palette.
    QImage many(40, 40, QImage::Format_RGB32);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            many.setPixel(x, y, qRgb(x * 6, y * 6, (x + y) % 256));
    QImage transparent(4, 4, QImage::Format_ARGB32);
    transparent.fill(qRgba(1, 2, 3, 0));
    for (const QImage &refused : {many, transparent}) {
        const std::string path = dir.file("refused.cut");
        EXPECT_FALSE(QImageWriter(q(path)).write(refused));
        // Neither half of the pair may remain: a PAL file alone would be left behind by a write
        // that reported failure.
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(dir.file("refused.PAL")));
    }

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "cut").write(rgb));
    writeBytes(dir.file("bytes.cut"), Bytes(bytes.begin(), bytes.end()));
    // A buffer has no place for a second file, so the palette comes from the first write. That
    // fits because the same image must get the same palette order both times.
    writeBytes(dir.file("bytes.PAL"), readBytes(dir.file("out.PAL")));
    EXPECT_TRUE(QImage(q(dir.file("bytes.cut"))).convertToFormat(QImage::Format_RGB32) == rgb);
}

// A write that fails part way (65535 x 1 with no two equal neighbours: a
// line record too long for its count) over an earlier picture leaves no
// broken CUT file, the earlier PAL file as it was, and no temporary.
TEST(QtPlugin, AFailedWriteLeavesNoBrokenFileAndTheOldPalFile)
{
    TempDir dir;
    const std::string path = dir.file("x.cut");
    QImage small(3, 2, QImage::Format_Indexed8);
    small.setColorCount(256);
    for (int i = 0; i < 256; ++i)
        small.setColor(i, qRgb(i, 255 - i, 7));
    small.fill(5);
    ASSERT_TRUE(QImageWriter(q(path)).write(small));
    // Kept as bytes because the second picture has other colours; had its palette been written,
    // the comparison would show it.
    const Bytes oldPal = readBytes(dir.file("x.PAL"));
    QImage wide(65535, 1, QImage::Format_Indexed8);
    wide.setColorCount(256);
    for (int i = 0; i < 256; ++i)
        wide.setColor(i, qRgb(i, i / 2, 255 - i));
    // Even columns hold 0 to 250 and odd ones 253 to 255, as in 0, 254, 2, 255, so no two
    // neighbours match. Without runs to shorten it, the record outgrows the 65535 bytes that its
    // 16-bit count can express.
    for (int x = 0; x < wide.width(); ++x)
        wide.scanLine(0)[x] = uchar(x % 2 == 0 ? x % 251 : 255 - x % 3);
    EXPECT_FALSE(QImageWriter(q(path)).write(wide));
    EXPECT_EQ(readBytes(dir.file("x.PAL")), oldPal);
    // The whole folder is listed, so a temporary file under any name would be found.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // QImageWriter empties the file before the plugin is asked: the empty
    // file goes, and with it nothing a reader would take for a picture.
    EXPECT_EQ(names, std::vector<std::string>{"x.PAL"});
}

// cutconv from-png of a PNG: its status and what it printed.
std::pair<int, std::string> cutconvFromPng(const std::string &png, const std::string &cut)
{
    const std::string command =
        std::string(CUTCONV_PATH) + " from-png -f '" + png + "' '" + cut + "' 2>&1";
    FILE *out = popen(command.c_str(), "r");
    std::string printed;
    char buffer[512];
    for (size_t got; out != nullptr && (got = fread(buffer, 1, sizeof buffer, out)) > 0;)
        printed.append(buffer, got);
    const int status = out != nullptr ? pclose(out) : -1;
    return {status, printed};
}

TEST(QtPlugin, WritesTheBytesCutconvWritesAndRefusesWhatItRefuses)
{
    TempDir dir;
    // The pixel function gets the image itself, so a case can write 16-bit samples directly where
    // setPixel would take 8-bit colours.
    auto picture = [](QImage::Format format, int width, int height, auto pixel) {
        QImage image(width, height, format);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixel(&image, x, y);
        return image;
    };
    // Each refusal is the part of the message that both programs share: cutconv puts the PNG's
    // path before it, the plugin the CUT file's path and "the image".
    const struct {
        const char *name;
        QImage image;
        const char *refusal; // the kit's words, or null when both write it
    } cases[] = {
        {"RGB, colours met out of order",
         picture(QImage::Format_RGB32, 4, 3,
                 [](QImage *i, int x, int y) {
                     // The first row takes entries 0, 3, 2 and 1, so the files can be equal only
                     // if both programs order the palette alike.
                     const QRgb colours[] = {qRgb(200, 10, 10), qRgb(0, 0, 0), qRgb(5, 250, 5),
                                             qRgb(30, 30, 240)};
                     i->setPixel(x, y, colours[(x * 3 + y) % 4]);
                 }),
         nullptr},
        {"8-bit grey",
         picture(QImage::Format_Grayscale8, 5, 2,
                 [](QImage *i, int x, int y) { i->scanLine(y)[x] = uchar(x * 50 + y); }),
         nullptr},
        {"16-bit grey that 8 bits hold",
         picture(QImage::Format_Grayscale16, 5, 2,
                 [](QImage *i, int x, int y) {
                     // A 16-bit sample reduces exactly when its two bytes are equal. The multiples
                     // here run up to 5 * 0x1212 = 0x5A5A, which becomes 0x5A.
                     reinterpret_cast<quint16 *>(i->scanLine(y))[x] = quint16(0x1212 * (x + y));
                 }),
         nullptr},
        {"16-bit grey that they do not",
         picture(QImage::Format_Grayscale16, 2, 1,
                 [](QImage *i, int x, int) {
                     // 0x12FF lies between 0x1212 and 0x1313, the values that 0x12 and 0x13 stand
                     // for, so 8 bits cannot hold it.
                     reinterpret_cast<quint16 *>(i->scanLine(0))[x] = x == 0 ? 0x1200 : 0x12FF;
                 }),
         "has 16-bit samples that do not reduce to 8 bits exactly"},
        {"RGBA64, alpha 0xFFFE",
         picture(QImage::Format_RGBA64, 2, 2,
                 [](QImage *i, int x, int y) {
                     // The three colour samples reduce exactly and the alpha does not. The refusal
                     // must therefore speak of 16-bit samples, not of transparency.
                     i->setPixelColor(x, y, QColor::fromRgba64(0x1111, 0x2222, 0x3333, 0xFFFE));
                 }),
         "has 16-bit samples that do not reduce to 8 bits exactly"},
        {"transparency a pixel uses",
         picture(
             QImage::Format_ARGB32, 3, 1,
             [](QImage *i, int x, int) { i->setPixel(x, 0, qRgba(1, 2, 3, x == 1 ? 0 : 255)); }),
         "has transparency, which CUT cannot store"},
        {"257 colours",
         picture(QImage::Format_RGB32, 257, 1,
                 [](QImage *i, int x, int) { i->setPixel(x, 0, qRgb(x & 255, x >> 8, 7)); }),
         "has more than 256 colours, more than a CUT palette holds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = dir.file("in.png"), byCutconv = dir.file("by-cutconv.cut"),
                          byQt = dir.file("by-qt.cut");
        ASSERT_TRUE(c.image.save(q(png), "png"));
        // The same image takes two ways: through a PNG and cutconv here, straight through the
        // plugin below.
        const auto [status, printed] = cutconvFromPng(png, byCutconv);
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
        const bool written = QImageWriter(q(byQt)).write(c.image);
        qInstallMessageHandler(previous);
        if (c.refusal == nullptr) {
            ASSERT_EQ(status, 0) << printed;
            ASSERT_TRUE(written) << warnings.join("\n").toStdString();
            EXPECT_EQ(readBytes(byQt), readBytes(byCutconv));
            EXPECT_EQ(readBytes(dir.file("by-qt.PAL")), readBytes(dir.file("by-cutconv.PAL")));
        } else {
            EXPECT_NE(status, 0);
            EXPECT_NE(printed.find(png + ": " + c.refusal), std::string::npos) << printed;
            EXPECT_FALSE(written);
            EXPECT_EQ(warnings.join("\n").toStdString(),
                      byQt + ": the image " + std::string(c.refusal));
        }
        // The plugin's files go before the next case, so that none is mistaken for a later result.
        // Removing a file that was not written does no harm.
        std::filesystem::remove(byQt);
        std::filesystem::remove(dir.file("by-qt.PAL"));
    }
}

TEST(QtPlugin, OtherFormatsKeepTheirFiles)
{
    TempDir dir;
    QImage image(10, 3, QImage::Format_RGB32);
    image.fill(qRgb(9, 8, 7));
    for (const char *format : {"png", "bmp", "ppm", "jpg"}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string("picture.") + format);
        if (!image.save(q(path), format))
            continue; // a format this Qt cannot write
        QImageReader reader(q(path));
        // Qt calls the format jpeg whichever suffix the file has, hence the exception for jpg.
        EXPECT_EQ(reader.format(), QByteArray(format == std::string("jpg") ? "jpeg" : format));
        EXPECT_FALSE(reader.read().isNull());
    }
    // CUT bytes under another name are not taken on their content alone.
    writeBytes(dir.file("picture.bin"), pictureFile(5, 4));
    EXPECT_NE(QImageReader(q(dir.file("picture.bin"))).format(), QByteArray("cut"));
}

// Data without a name (QImage::fromData, as a viewer that reads the file
// itself hands it over) is CUT when its records walk whole and no other
// format takes it; other formats' data stays theirs.
TEST(QtPlugin, DataWithoutANameIsFoundOnItsContent)
{
    const Bytes cut = pictureFile(8, 3);
    // fromData passes no file name and no format, so the plugin has the bytes alone to judge by.
    const QImage image = QImage::fromData(cut.data(), int(cut.size()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(8, 3));
    EXPECT_EQ(image.pixelIndex(2, 1), (2 * 7 + 1 * 3) % 256);
    // Without a name, only data whose last record ends where it does.
    Bytes cutShort(cut.begin(), cut.end() - 4), more = cut;
    // One byte too many is refused just as 4 too few are, although a file named .cut and cut short
    // would still give its rows.
    more.push_back(0);
    for (const Bytes &data : {cutShort, more})
        EXPECT_TRUE(QImage::fromData(data.data(), int(data.size())).isNull());

    QImage other(10, 3, QImage::Format_RGB32);
    other.fill(qRgb(9, 8, 7));
    for (const char *format : {"png", "bmp", "ppm"}) {
        SCOPED_TRACE(format);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(other.save(&buffer, format));
        // A second buffer starts at the first byte, whereas the one just written stands at its
        // end.
        QBuffer reading(&bytes);
        reading.open(QIODevice::ReadOnly);
        EXPECT_EQ(QImageReader::imageFormat(&reading), QByteArray(format));
        // These formats lose nothing, so the image must come back equal; a reader that took the
        // data for CUT would fail here.
        EXPECT_EQ(QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32), other);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv); // images need no screen
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
