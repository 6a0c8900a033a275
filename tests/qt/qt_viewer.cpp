// A real Qt image viewer, as small as one can be: a window that shows the
// image file it is given, opened by name through whatever image format
// plugins Qt finds. Once shown, it grabs what the window shows and exits 0
// when that is, pixel for pixel, the picture of the reference file (a PNG).
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc != 3)
        return 2;
    QLabel viewer;
    viewer.setPixmap(QPixmap(QString::fromLocal8Bit(argv[1])));
    viewer.setContentsMargins(0, 0, 0, 0);
    viewer.show();
    int status = 1;
    QTimer::singleShot(300, [&] {
        const QImage shown = viewer.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage expected =
            QImage(QString::fromLocal8Bit(argv[2])).convertToFormat(QImage::Format_RGB32);
        status =
            !expected.isNull() && shown.copy(0, 0, expected.width(), expected.height()) == expected
                ? 0
                : 1;
        if (status != 0)
            std::fprintf(stderr, "the window shows %d x %d, not the picture of %s\n", shown.width(),
                         shown.height(), argv[2]);
        application.quit();
    });
    application.exec();
    return status;
}
