// A picture made smaller as the host kit makes thumbnails: each output
// pixel the mean of up to 4 x 4 input pixels at the centres of the even
// shares of its block, rounded. Written out here on its own, from a whole
// picture, for the thumbnail tests to hold the plugin to.
#ifndef CUTFILTER_TESTS_SAMPLED_H
#define CUTFILTER_TESTS_SAMPLED_H

#include <QImage>
#include <QSize>

#include <algorithm>

inline QImage sampledDown(const QImage &whole, const QSize &size)
{
    const QImage rgb = whole.convertToFormat(QImage::Format_RGB32);
    const int samplesX = std::clamp(rgb.width() / size.width(), 1, 4);
    const int samplesY = std::clamp(rgb.height() / size.height(), 1, 4);
    auto at = [](int out, int s, int samples, int in, int outs) {
        return int((qint64(out * samples + s) * 2 + 1) * in / (qint64(outs) * samples * 2));
    };
    QImage made(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            int sums[3] = {0, 0, 0};
            for (int sy = 0; sy < samplesY; ++sy)
                for (int sx = 0; sx < samplesX; ++sx) {
                    const QRgb pixel = rgb.pixel(at(x, sx, samplesX, rgb.width(), size.width()),
                                                 at(y, sy, samplesY, rgb.height(), size.height()));
                    sums[0] += qRed(pixel), sums[1] += qGreen(pixel), sums[2] += qBlue(pixel);
                }
            const int count = samplesX * samplesY;
            made.setPixel(x, y,
                          qRgb((sums[0] + count / 2) / count, (sums[1] + count / 2) / count,
                               (sums[2] + count / 2) / count));
        }
    return made;
}

#endif
