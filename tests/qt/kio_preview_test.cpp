// What Dolphin shows: KIO's preview job, through the thumbnail worker of
// kio-extras, which finds the CUT thumbnail plugin by its MIME type. The
// preview of the sample must be cutconv's PNG of it made smaller as the kit
// makes thumbnails.
#include <KFileItem>
#include <KIO/PreviewJob>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include <cstdio>

#include "tests/qt/sampled.h"

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc != 3)
        return 2;
    const QImage whole(QString::fromLocal8Bit(argv[2]));
    const QImage expected =
        sampledDown(whole, whole.size().scaled(QSize(128, 128), Qt::KeepAspectRatio));
    KFileItemList items{KFileItem(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])),
                                  QStringLiteral("image/x-dr-halo-cut"), KFileItem::Unknown)};
    const QStringList plugins = KIO::PreviewJob::availablePlugins();
    auto *job = KIO::filePreview(items, QSize(128, 128), &plugins);
    int status = 1;
    QObject::connect(job, &KIO::PreviewJob::gotPreview,
                     [&](const KFileItem &, const QPixmap &preview) {
                         const QImage got = preview.toImage().convertToFormat(QImage::Format_RGB32);
                         status = got == expected ? 0 : 1;
                         if (status != 0)
                             std::fprintf(stderr, "the preview (%d x %d) is not the picture\n",
                                          got.width(), got.height());
                     });
    QObject::connect(job, &KIO::PreviewJob::failed,
                     [](const KFileItem &) { std::fprintf(stderr, "KIO made no preview\n"); });
    QObject::connect(job, &KJob::result, &application, &QCoreApplication::quit);
    application.exec();
    return status;
}
