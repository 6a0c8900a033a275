// What a Qt program makes of files through the CUT plugin, one JSON line a
// file, for the cross-host table:
//   qt_probe read FILE...      {"width", "height", "rgb": SHA-1 of the RGB
//                               rows, "palette": the "Palette" text,
//                               "warnings": [...]} or {"refused", "warnings"}
//   qt_probe save IN OUT.cut   {"saved": true|false, "warnings": [...]}
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace {

QJsonArray warnings;

void keepWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings.append(message);
}

void print(QJsonObject object)
{
    object["warnings"] = warnings;
    warnings = QJsonArray();
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    qInstallMessageHandler(keepWarning);
    const QString verb = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (verb == QLatin1String("save") && argc == 4) {
        const QImage image(QString::fromLocal8Bit(argv[2]));
        QJsonObject object;
        object["saved"] =
            !image.isNull() && QImageWriter(QString::fromLocal8Bit(argv[3])).write(image);
        print(object);
        return 0;
    }
    if (verb != QLatin1String("read"))
        return 2;
    for (int i = 2; i < argc; ++i) {
        QImageReader reader(QString::fromLocal8Bit(argv[i]));
        const QImage image = reader.read();
        QJsonObject object;
        if (image.isNull()) {
            object["refused"] = true;
        } else {
            const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
            QCryptographicHash hash(QCryptographicHash::Sha1);
            for (int y = 0; y < rgb.height(); ++y)
                hash.addData(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
            object["width"] = rgb.width();
            object["height"] = rgb.height();
            object["rgb"] = QString::fromLatin1(hash.result().toHex());
            object["palette"] = image.text(QStringLiteral("Palette"));
        }
        print(object);
    }
    return 0;
}
