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
        // Made smaller (never larger) to fit, by the kit, as the rows come:
        // memory is the thumbnail's, whatever the picture's size.
        QSize fitted = size;
        if (size.width() > request.targetSize().width() ||
            size.height() > request.targetSize().height())
            fitted = size.scaled(request.targetSize(), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        if (!cutqt::sizeAllowed(fitted, &why))
            return KIO::ThumbnailResult::fail();
        if (fitted != size) {
            QImage rgb(fitted, QImage::Format_RGB888);
            CutkitPalette colours;
            CutkitDamage ended;
            if (rgb.isNull() ||
                cutkitLoadScaled(name.constData(), description.width, description.height,
                                 uint32_t(fitted.width()), uint32_t(fitted.height()), rgb.bits(),
                                 size_t(rgb.bytesPerLine()), &colours, &ended) != RESULT_SUCCESS)
                return KIO::ThumbnailResult::fail();
            return KIO::ThumbnailResult::pass(rgb.convertToFormat(QImage::Format_RGB32));
        }
        QImage indexed(size, QImage::Format_Indexed8);
        if (indexed.isNull() || !cutqt::loadIndexed(name, &indexed, &palette, &damage, &why))
            return KIO::ThumbnailResult::fail();
        return KIO::ThumbnailResult::pass(indexed.convertToFormat(QImage::Format_RGB32));
    }
};

K_PLUGIN_CLASS_WITH_JSON(CutThumbnailCreator, "cut_thumbnail.json")

#include "cut_thumbnail.moc"
