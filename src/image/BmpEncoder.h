#pragma once

#include <QByteArray>

namespace ombrix {

// Size of the BMP file made from a raw picture: a 54-byte header and 768 rows of 768 three-byte
// grey pixels.
constexpr qsizetype kBmpFileSize = 54 + qsizetype(768) * 768 * 3; // 1769526

// The 24-bit uncompressed BMP file of a raw picture, bottom row first; pixels beyond the given
// bytes are black and bytes beyond one picture are not read.
QByteArray createBMPData(const QByteArray& raw);

} // namespace ombrix
