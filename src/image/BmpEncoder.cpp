#include "image/BmpEncoder.h"

#include "image/RawImage.h"

#include <QtEndian>

#include <algorithm>

namespace ombrix {

namespace {

constexpr int kHeaderSize = 54;
constexpr int kRowSize = kImageWidth * 3; // a multiple of 4: rows need no padding

template <typename T>
char* put(char* at, T value)
{
    qToLittleEndian(value, at);
    return at + sizeof(T);
}

} // namespace

QByteArray createBMPData(const QByteArray& raw)
{
    QByteArray file(kBmpFileSize, Qt::Uninitialized);
    char* at = file.data();
    *at++ = 'B';
    *at++ = 'M';
    at = put<quint32>(at, kBmpFileSize);
    at = put<quint32>(at, 0);           // reserved
    at = put<quint32>(at, kHeaderSize); // offset of the pixels
    at = put<quint32>(at, 40);          // size of the information header
    at = put<qint32>(at, kImageWidth);
    at = put<qint32>(at, kImageHeight); // positive: bottom row first
    at = put<quint16>(at, 1);           // colour planes
    at = put<quint16>(at, 24);          // bits per pixel
    at = put<quint32>(at, 0);           // no compression
    at = put<quint32>(at, quint32(kRowSize) * kImageHeight);
    at = put<qint32>(at, 0);            // horizontal resolution
    at = put<qint32>(at, 0);            // vertical resolution
    at = put<quint32>(at, 0);           // colours used
    at = put<quint32>(at, 0);           // important colours

    const auto* source = reinterpret_cast<const uchar*>(raw.constData());
    const qsizetype available = std::min(raw.size(), kImageSize);
    auto* out = reinterpret_cast<uchar*>(at);
    for (int y = kImageHeight - 1; y >= 0; --y) {
        const qsizetype rowStart = qsizetype(y) * kImageWidth;
        for (int x = 0; x < kImageWidth; ++x) {
            const qsizetype i = rowStart + x;
            const uchar v = i < available ? source[i] : 0;
            out[0] = v; // blue, green and red alike: a grey pixel
            out[1] = v;
            out[2] = v;
            out += 3;
        }
    }
    return file;
}

} // namespace ombrix
