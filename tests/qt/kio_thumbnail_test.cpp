// The KIO thumbnail plugin loaded as KIO's thumbnail worker loads it: by its
// metadata's MIME type, through its plugin factory, then asked for a
// preview of the sample.
#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <KPluginMetaData>

#include <QCoreApplication>
#include <QImage>
#include <QUrl>

#include <gtest/gtest.h>

#include "tests/qt/sampled.h"

namespace {

KIO::ThumbnailCreator *loadCreator()
{
    const KPluginMetaData metadata(QStringLiteral(THUMBNAIL_PLUGIN));
    EXPECT_TRUE(metadata.isValid());
    EXPECT_TRUE(metadata.supportsMimeType(QStringLiteral("image/x-dr-halo-cut")));
    auto result = KPluginFactory::instantiatePlugin<KIO::ThumbnailCreator>(metadata);
    EXPECT_TRUE(result) << result.errorString.toStdString();
    return result.plugin;
}

TEST(KioThumbnail, APreviewShowsTheSampleInItsColours)
{
    KIO::ThumbnailCreator *creator = loadCreator();
    ASSERT_NE(creator, nullptr);
    const KIO::ThumbnailRequest request(QUrl::fromLocalFile(QStringLiteral(SAMPLE)),
                                        QSize(128, 128), QStringLiteral("image/x-dr-halo-cut"), 1.0,
                                        0);
    const KIO::ThumbnailResult result = creator->create(request);
    ASSERT_TRUE(result.isValid());
    // cutconv's PNG of the sample, made smaller as the kit makes thumbnails.
    const QImage expected = sampledDown(QImage(QStringLiteral(EXPECTED_PNG)), QSize(128, 96));
    EXPECT_EQ(result.image().size(), QSize(128, 96));
    EXPECT_TRUE(result.image().convertToFormat(QImage::Format_RGB32) == expected);

    const KIO::ThumbnailRequest missing(QUrl::fromLocalFile(QStringLiteral("/nonexistent.cut")),
                                        QSize(128, 128), QStringLiteral("image/x-dr-halo-cut"), 1.0,
                                        0);
    EXPECT_FALSE(creator->create(missing).isValid());
    delete creator;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
