// For each file named, one line: the format Qt's QImageReader chooses and
// whether it reads the image ("png ok", "tga fails", "- fails"). With and
// without the CUT plugin on QT_PLUGIN_PATH, bench/qt_detection.py compares
// the lines.
#include <QCoreApplication>
#include <QImageReader>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    for (int i = 1; i < argc; ++i) {
        QImageReader reader(QString::fromLocal8Bit(argv[i]));
        const QByteArray format = reader.format();
        const bool read = !reader.read().isNull();
        std::printf("%s %s\n", format.isEmpty() ? "-" : format.constData(), read ? "ok" : "fails");
    }
    return 0;
}
