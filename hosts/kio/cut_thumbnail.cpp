// The KIO thumbnail plugin for Dr. Halo CUT images: Dolphin and every KDE
// program that shows previews through KIO draw CUT files in their PAL
// colours. A host of the CUT filter through the host kit, like the Qt image
// format plugin, whose reading it shares.
#include "hosts/qt/cut_image.h"

#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <QFile>

class CutThumbnailCreator : public KIO::ThumbnailCreator {
    Q_OBJECT

  public:
    CutThumbnailCreator(QObject *parent, const QVariantList &args)
        : KIO::ThumbnailCreator(parent, args)
    {
    }

    KIO::ThumbnailResult create(const KIO::ThumbnailRequest &request) override
    {
        const QString path = request.url().toLocalFile();
        if (path.isEmpty())
            return KIO::ThumbnailResult::fail();
        const QByteArray name = QFile::encodeName(path);
        CutkitDescription description;
        CutkitDamage held; // a file cut short gives the rows it holds
        if (cutkitDescribeHeld(name.constData(), &description, &held, nullptr) != RESULT_SUCCESS)
            return KIO::ThumbnailResult::fail();
        const QSize size(int(description.width), int(description.height));
        QString palette, damage, why;
        if (!cutqt::sizeAllowed(size, &why))
            return KIO::ThumbnailResult::fail();
        QImage indexed(size, QImage::Format_Indexed8);
        if (indexed.isNull() || !cutqt::loadIndexed(name, &indexed, &palette, &damage, &why))
            return KIO::ThumbnailResult::fail();
        return KIO::ThumbnailResult::pass(thumbnail(indexed, request.targetSize()));
    }

    // The picture in its colours, scaled down (never up) to fit the size.
    static QImage thumbnail(const QImage &indexed, const QSize &size)
    {
        const QImage rgb = indexed.convertToFormat(QImage::Format_RGB32);
        if (rgb.width() <= size.width() && rgb.height() <= size.height())
            return rgb;
        return rgb.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
};

K_PLUGIN_CLASS_WITH_JSON(CutThumbnailCreator, "cut_thumbnail.json")

#include "cut_thumbnail.moc"
