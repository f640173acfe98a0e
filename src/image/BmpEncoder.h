#pragma once

#include "image/RawImage.h"

#include <QByteArray>

namespace ombrix {

// Size of the BMP file made from a raw picture: a 54-byte header and a picture's pixels as three
// grey bytes each.
constexpr qsizetype kBmpFileSize = 54 + kImageSize * 3; // 1769526

// The 24-bit uncompressed BMP file of a raw picture, bottom row first; pixels beyond the given
// bytes are black and bytes beyond one picture are not read.
QByteArray createBMPData(const QByteArray& raw);

} // namespace ombrix
