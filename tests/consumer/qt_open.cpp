// A Qt program with no code of the CUT filter: it opens an image by name,
// as any Qt program does, and prints what Qt made of it.
#include <QCoreApplication>
#include <QImage>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2)
        return 2;
    const QImage image(QString::fromLocal8Bit(argv[1]));
    if (image.isNull())
        return 1;
    const QRgb first = image.pixel(0, 0);
    std::printf("%d x %d, format %d, first pixel %d %d %d\n", image.width(), image.height(),
                int(image.format()), qRed(first), qGreen(first), qBlue(first));
    return 0;
}
