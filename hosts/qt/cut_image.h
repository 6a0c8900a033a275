// Reading a CUT file into a QImage through the host kit, for the Qt hosts
// (the image format plugin and the KIO thumbnailer).
#ifndef CUTFILTER_QT_CUT_IMAGE_H
#define CUTFILTER_QT_CUT_IMAGE_H

#include <cutfilter/host.h>

#include <QImage>
#include <QString>

namespace cutqt {

inline QString resultText(int32_t result, bool saving)
{
    char text[256];
    cutkitResultText(result, saving ? 1 : 0, text, sizeof text);
    return QString::fromUtf8(text);
}

// Whether a picture of size may be held whole, by the kit's limit; why gets
// the kit's words when it may not.
inline bool sizeAllowed(const QSize &size, QString *why)
{
    const uint32_t width = uint32_t(size.width()), height = uint32_t(size.height());
    if (cutkitCheckSize(width, height, 0) == RESULT_SUCCESS)
        return true;
    char text[256];
    cutkitSizeText(width, height, 0, text, sizeof text);
    *why = QString::fromUtf8(text);
    return false;
}

// The kit's words for a picture read from a device that is no file.
inline QString unnamedText()
{
    char text[256];
    cutkitUnnamedText(text, sizeof text);
    return QString::fromUtf8(text);
}

// Loads the CUT file at path into indexed, a Format_Indexed8 image of the
// size the file was described as: its indices, and its 256 colours as the
// colour table. palette gets the kit's words for where they came from. A
// damaged or cut-short file gives the rows before the damage, the rest
// index 0, and damage gets the kit's words for where and why they end (""
// for a whole file); on failure, why gets the reason.
inline bool loadIndexed(const QByteArray &path, QImage *indexed, QString *palette, QString *damage,
                        QString *why)
{
    CutkitPalette colours;
    CutkitDamage ended;
    // Straight into the image's own memory.
    const int32_t result =
        cutkitLoadInto(path.constData(), uint32_t(indexed->width()), uint32_t(indexed->height()),
                       indexed->bits(), size_t(indexed->bytesPerLine()), &colours, &ended, 1);
    if (result != RESULT_SUCCESS) {
        *why = resultText(result, false);
        return false;
    }
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = qRgb(colours.colours[i][0], colours.colours[i][1], colours.colours[i][2]);
    indexed->setColorTable(table);
    char words[CUTKIT_PATH_SIZE + 256];
    cutkitPaletteText(&colours, words, sizeof words);
    *palette = QString::fromUtf8(words);
    cutkitDamageText(&ended, words, sizeof words);
    *damage = QString::fromUtf8(words);
    return true;
}

} // namespace cutqt

#endif
