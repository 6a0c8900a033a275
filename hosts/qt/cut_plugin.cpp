// The Qt image format plugin for Dr. Halo CUT images, for Qt 5 and Qt 6: a
// host of the CUT filter through the host kit. QImage, QImageReader and
// QImageWriter then read and write "cut" like any other format.
//
// Reading gives Format_Indexed8: the file's indices, with its 256 colours
// as the colour table. A device that is a file read by its name finds the
// PAL file beside it as the kit does (as on Windows, ignoring case); any
// other device (a QBuffer, a network reply) is read from a private copy of
// the bytes its line records cover, in the grey ramp. The image's text
// "Palette" says where the colours came from, in the kit's words. CUT has
// no magic number: a device is taken for CUT on its content only when the
// filter accepts the whole file and its line records end within it, and
// then only a file named *.cut, or data without a name that no other
// format recognises.
//
// Writing takes an image of at most 256 colours, in any format, without
// transparency that a pixel uses, and writes it exactly: to a file, the CUT
// file and its PAL file beside it, through temporaries put in place only
// when the save succeeded; to any other device, the CUT bytes alone.
// What CUT cannot hold is refused, the reason logged as a warning of the
// category "cutfilter" (Qt gives an image handler no error text of its own).
#include "hosts/qt/cut_image.h"

#include <QBuffer>
#include <QFile>
#include <QFileDevice>
#include <QHash>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <QVariant>
#include <memory>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

Q_LOGGING_CATEGORY(cutLog, "cutfilter")

constexpr int HEADER_SIZE = 6;

// The path of the file a device reads, when it is that file.
QString pathOf(QIODevice *device)
{
    auto *file = qobject_cast<QFileDevice *>(device);
    if (file == nullptr || file->fileName().isEmpty())
        return QString();
    const QByteArray name = QFile::encodeName(file->fileName());
    struct stat byName, byHandle;
    if (file->handle() < 0 || stat(name.constData(), &byName) != 0 ||
        fstat(file->handle(), &byHandle) != 0 || byName.st_dev != byHandle.st_dev ||
        byName.st_ino != byHandle.st_ino || !S_ISREG(byName.st_mode))
        return QString();
    return file->fileName();
}

// A header that can be CUT's.
bool plausibleHeader(const QByteArray &header)
{
    if (header.size() < HEADER_SIZE)
        return false;
    const auto *b = reinterpret_cast<const uint8_t *>(header.constData());
    return (b[0] | b[1]) != 0 && (b[2] | b[3]) != 0 && b[4] == 0 && b[5] == 0;
}

// The bytes of a CUT file that a device holds from its position: the header
// and the line records as their counts walk them, up to the first count of
// 0 or the end of the data, so a copy of them loads as the file would (its
// damage included) and costs no more than what the walk covers. Empty when
// the header is not CUT's. The device is left where the walk ended.
QByteArray recordBytes(QIODevice *device)
{
    QByteArray bytes = device->read(HEADER_SIZE);
    if (!plausibleHeader(bytes))
        return QByteArray();
    const auto *header = reinterpret_cast<const uint8_t *>(bytes.constData());
    const int height = header[2] | header[3] << 8;
    for (int row = 0; row < height; ++row) {
        const QByteArray count = device->read(2);
        bytes += count;
        if (count.size() < 2)
            break;
        const auto *n = reinterpret_cast<const uint8_t *>(count.constData());
        const qint64 size = n[0] | n[1] << 8;
        if (size == 0)
            break;
        const QByteArray record = device->read(size);
        bytes += record;
        if (record.size() < size)
            break;
    }
    return bytes;
}

} // namespace

class CutHandler : public QImageIOHandler {
  public:
    // With the format known (a name *.cut, or asked for), a file the filter
    // describes, even one cut short: its load then says what is wrong.
    bool canRead() const override
    {
        if (device() == nullptr || !plausibleHeader(device()->peek(HEADER_SIZE)) ||
            !const_cast<CutHandler *>(this)->describe(true, false))
            return false;
        setFormat("cut");
        return true;
    }

    // Whether the device holds a whole CUT file (data without a name: and
    // nothing after it); its position is kept.
    static bool canRead(QIODevice *device)
    {
        if (!plausibleHeader(device->peek(HEADER_SIZE)))
            return false;
        CutHandler probe;
        probe.setDevice(device);
        return probe.describe(true, true) && !probe.moreData_;
    }

    bool read(QImage *image) override
    {
        if (!describe(false, false))
            return false;
        QString words, why;
        if (!cutqt::sizeAllowed(size_, &why)) {
            qCWarning(cutLog).noquote() << shownName() + ": " + why;
            return false;
        }
        QImage indexed;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        if (!allocateImage(size_, QImage::Format_Indexed8, &indexed)) {
            qCWarning(cutLog) << "the CUT image is larger than the allocation limit";
            return false;
        }
#else
        indexed = QImage(size_, QImage::Format_Indexed8);
        if (indexed.isNull()) {
            qCWarning(cutLog) << "out of memory for the CUT image";
            return false;
        }
#endif
        QString damage;
        if (!cutqt::loadIndexed(loadPath_, &indexed, &words, &damage, &why)) {
            qCWarning(cutLog).noquote() << shownName() + ": " + why;
            return false;
        }
        // The rows a damaged file holds are shown, and the log says so.
        if (!damage.isEmpty())
            qCWarning(cutLog).noquote() << shownName() + ": " + damage;
        indexed.setText(QStringLiteral("Palette"), private_ ? cutqt::unnamedText() : words);
        *image = indexed;
        device()->seek(device()->pos() + device()->bytesAvailable());
        return true;
    }

    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override
    {
        return option == Size || option == ImageFormat;
    }

    QVariant option(ImageOption option) const override
    {
        if (option == ImageFormat)
            return QImage::Format_Indexed8;
        if (option == Size && const_cast<CutHandler *>(this)->describe(true, false))
            return size_;
        return QVariant();
    }

  private:
    // Describes the device's file with the kit: by its path, or from a
    // private copy of its bytes. quietly: no warning when it is not CUT;
    // whole: its line records must end within it (the check before taking
    // a device for CUT on its content).
    bool describe(bool quietly, bool whole)
    {
        if (described_)
            return true;
        const QString path = pathOf(device());
        if (!path.isEmpty()) {
            loadPath_ = QFile::encodeName(path);
        } else {
            // A private copy of the bytes the line records cover, kept for
            // the load; nothing is copied for data that is no CUT file.
            const qint64 start = device()->pos();
            const QByteArray bytes = recordBytes(device());
            moreData_ = !device()->atEnd();
            device()->seek(start);
            if (bytes.isEmpty()) {
                if (!quietly)
                    qCWarning(cutLog).noquote()
                        << shownName() + ": " + cutqt::resultText(RESULT_BAD_FORMAT, false);
                return false;
            }
            QTemporaryDir *copies = privateFolder();
            if (copies == nullptr)
                return false;
            QFile copy(copies->filePath(QStringLiteral("image.cut")));
            if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size())
                return false;
            copy.close();
            loadPath_ = QFile::encodeName(copy.fileName());
            private_ = true;
        }
        CutkitDescription description;
        CutkitDamage held;
        int openError = 0;
        const int32_t result =
            cutkitDescribeHeld(loadPath_.constData(), &description, &held, &openError);
        if (result != RESULT_SUCCESS || (whole && !description.recordsEndWithinFile)) {
            if (!quietly)
                qCWarning(cutLog).noquote()
                    << shownName() + ": " +
                           cutqt::resultText(result == RESULT_SUCCESS ? RESULT_BAD_FORMAT : result,
                                             false);
            return false;
        }
        size_ = QSize(int(description.width), int(description.height));
        described_ = true;
        return true;
    }

    QString shownName() const
    {
        auto *file = qobject_cast<QFileDevice *>(device());
        return file != nullptr && !file->fileName().isEmpty() ? file->fileName()
                                                              : QStringLiteral("(data)");
    }

    bool described_ = false;
    bool private_ = false;
    bool moreData_ = false; // data without a name goes on after its records
    QByteArray loadPath_;
    QSize size_;
    // The private folder for the bytes of a device that is no named file,
    // made when one is needed; nullptr if it cannot be.
    QTemporaryDir *privateFolder()
    {
        if (!copies_)
            copies_ = std::make_unique<QTemporaryDir>();
        return copies_->isValid() ? copies_.get() : nullptr;
    }

    std::unique_ptr<QTemporaryDir> copies_;
};

namespace {

struct Saved {
    const QImage *indexed;
};

int giveRow(void *context, uint32_t rowIndex, uint8_t *row, uint32_t width)
{
    const QImage *indexed = static_cast<Saved *>(context)->indexed;
    memcpy(row, indexed->constScanLine(static_cast<int>(rowIndex)), width);
    return 1;
}

// The kit's words for what CUT cannot hold.
QString refusal(int32_t refused)
{
    char text[128];
    cutkitRefusalText(refused, text, sizeof text);
    return QStringLiteral("the image ") + QString::fromUtf8(text);
}

// Samples of Qt's 16-bit formats (in the machine's order) as the kit takes
// them: big-endian.
void toBigEndian(const quint16 *samples, int count, uint8_t *bytes)
{
    for (int i = 0; i < count; ++i) {
        bytes[2 * i] = uint8_t(samples[i] >> 8);
        bytes[2 * i + 1] = uint8_t(samples[i]);
    }
}

// The image as indices and 256 colours, exactly, as the kit indexes every
// picture: grey levels as themselves over the grey ramp, colours in order of
// first appearance, 16-bit samples only when 8 bits hold them, no
// transparency. An indexed image keeps its indices. A reason when CUT
// cannot hold it.
QString exactlyIndexed(const QImage &image, QImage *indexed, uint8_t colours[256][3])
{
    if (image.isNull())
        return QStringLiteral("the image is empty");
    if (image.width() > 0xFFFF || image.height() > 0xFFFF)
        return QStringLiteral("CUT holds 1 to 65535 pixels a side; this image is %1 x %2")
            .arg(image.width())
            .arg(image.height());
    *indexed = QImage(image.size(), QImage::Format_Indexed8);
    if (indexed->isNull())
        return cutqt::resultText(RESULT_NO_MEMORY, true);
    memset(colours, 0, 256 * 3);
    const int width = image.width();
    if (image.format() == QImage::Format_Indexed8) {
        const QVector<QRgb> table = image.colorTable();
        for (int y = 0; y < image.height(); ++y) {
            const uchar *row = image.constScanLine(y);
            for (int x = 0; x < width; ++x)
                if (row[x] < table.size() && qAlpha(table[row[x]]) != 255)
                    return refusal(CUTKIT_REFUSED_TRANSPARENCY);
            memcpy(indexed->scanLine(y), row, size_t(width));
        }
        for (int i = 0; i < table.size() && i < 256; ++i) {
            colours[i][0] = uint8_t(qRed(table[i]));
            colours[i][1] = uint8_t(qGreen(table[i]));
            colours[i][2] = uint8_t(qBlue(table[i]));
        }
        return QString();
    }
    const bool grey =
        image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16;
    const bool wide = image.depth() > 32 || image.format() == QImage::Format_Grayscale16;
    const QImage samples =
        grey ? image
             : image.convertToFormat(wide ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);
    const int channels = grey ? 1 : 4;
    std::vector<uint8_t> bigEndian(wide ? size_t(width) * channels * 2 : 0);
    CutkitIndexing indexing = {};
    for (int y = 0; y < samples.height(); ++y) {
        const uint8_t *row = samples.constScanLine(y);
        if (wide) {
            toBigEndian(reinterpret_cast<const quint16 *>(row), width * channels, bigEndian.data());
            row = bigEndian.data();
        }
        uchar *out = indexed->scanLine(y);
        const int taken =
            grey ? cutkitIndexGrey(&indexing, row, uint32_t(width), wide ? 16 : 8, -1, out)
                 : cutkitIndexColours(&indexing, row, uint32_t(width), 4, wide ? 16 : 8, out);
        if (!taken)
            return refusal(indexing.refusal);
    }
    memcpy(colours, indexing.colours, sizeof indexing.colours);
    return QString();
}

} // namespace

bool CutHandler::write(const QImage &image)
{
    QImage indexed;
    uint8_t colours[256][3];
    const QString refused = exactlyIndexed(image, &indexed, colours);
    if (!refused.isEmpty()) {
        qCWarning(cutLog).noquote() << shownName() + ": " + refused;
        // QImageWriter made (or emptied) the file before asking: an empty
        // file of ours goes again.
        if (auto *made = qobject_cast<QFile *>(device()); made != nullptr && made->size() == 0)
            made->remove();
        return false;
    }
    // To a file by its name, the kit writes the CUT file and its PAL file
    // there; to any other device, the CUT bytes made in a private folder.
    auto *file = qobject_cast<QFileDevice *>(device());
    const QString path = file != nullptr ? file->fileName() : QString();
    const bool named = !path.isEmpty() && QFile::exists(path);
    QTemporaryDir *copies = named ? nullptr : privateFolder();
    if (!named && copies == nullptr)
        return false;
    const QByteArray target =
        QFile::encodeName(named ? path : copies->filePath(QStringLiteral("image.cut")));
    Saved saved{&indexed};
    // A named file gets the CUT and PAL files only when the whole save
    // succeeded; the PAL file that was there stays if it fails.
    const int32_t result = (named ? cutkitSaveReplacing : cutkitSave)(
        target.constData(), uint32_t(indexed.width()), uint32_t(indexed.height()), giveRow, &saved,
        colours);
    if (result != RESULT_SUCCESS) {
        qCWarning(cutLog).noquote() << shownName() + ": " + cutqt::resultText(result, true);
        // QImageWriter emptied the file before asking: an empty file goes.
        if (named && file->size() == 0)
            QFile::remove(path);
        return false;
    }
    if (named) {
        // The kit wrote the file under the device: what the device has
        // buffered, nothing, must not follow it.
        file->seek(file->size());
        return true;
    }
    QFile made(QString::fromUtf8(target));
    return made.open(QIODevice::ReadOnly) && device()->write(made.readAll()) == made.size();
}

class CutPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "cut.json")

  public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        if (format.toLower() == "cut")
            return Capabilities(CanRead | CanWrite);
        // On content alone: CUT has no magic number, and a plugin that
        // claimed other files would break other formats (Qt asks plugins
        // about content before its own formats). So a named file only when
        // its name is *.cut; data without a name (QImage::fromData, a
        // viewer that reads the file itself) only when its last record ends
        // exactly where the data does, and never a stream that a probe
        // would consume.
        if (!format.isEmpty() || device == nullptr || !device->isOpen() || !device->isReadable())
            return {};
        auto *file = qobject_cast<QFileDevice *>(device);
        const bool named = file != nullptr && !file->fileName().isEmpty();
        if (named ? !file->fileName().endsWith(QLatin1String(".cut"), Qt::CaseInsensitive)
                  : device->isSequential())
            return {};
        return CutHandler::canRead(device) ? Capabilities(CanRead) : Capabilities();
    }

    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const override
    {
        auto *handler = new CutHandler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("cut") : format);
        return handler;
    }
};

#include "cut_plugin.moc"
