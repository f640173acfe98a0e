#pragma once

#include "image/RawImage.h"

#include "testkit/XSession.h"

#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QProcessEnvironment>
#include <QString>

namespace ombrix::test {

// A raw picture in which neighbouring pixels, rows and the two halves all differ, so that a
// shifted, flipped or cut image never matches it.
inline QByteArray testPicture(qsizetype size = kImageSize)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        const qsizetype x = i % kImageWidth;
        const qsizetype y = i / kImageWidth;
        bytes[i] = static_cast<char>((x * 7 + y * 13 + (x * y >> 9)) & 0xFF);
    }
    return bytes;
}

// The grey levels of an image file as Qt's image reader decodes them, row by row; empty when
// the file cannot be read. format receives the format the reader recognised.
inline QByteArray greyLevelsFromQt(const QString& path, QByteArray* format = nullptr)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    if (format)
        *format = reader.format();
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray levels;
    for (int y = 0; y < grey.height(); ++y)
        levels.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
    return levels;
}

// The same through ImageMagick: "format width height" from identify, and the grey levels from
// convert; empty on failure.
inline QString identify(const QString& path)
{
    bool ok = false;
    const QByteArray out = testsupport::runProgram("identify", {"-format", "%m %w %h", path},
                                                   QProcessEnvironment::systemEnvironment(), &ok);
    return ok ? QString::fromUtf8(out).trimmed() : QString();
}

inline QByteArray greyLevelsFromImageMagick(const QString& path)
{
    bool ok = false;
    const QByteArray out = testsupport::runProgram("convert", {path, "-colorspace", "Gray", "-depth", "8", "gray:-"},
                                                   QProcessEnvironment::systemEnvironment(), &ok);
    return ok ? out : QByteArray();
}

} // namespace ombrix::test
