#pragma once

#include "serial/ReaderWire.h"

#include <QByteArray>
#include <QImage>
#include <QStringView>

namespace ombrix {

// The reader's raw picture: 768 rows of 768 grey bytes (0 black, 255 white), top row first, no
// padding; pixel (x, y) is byte y × 768 + x.
constexpr int kImageWidth = wire::imageWidth;
constexpr int kImageHeight = wire::imageHeight;
constexpr qsizetype kImageSize = qsizetype(kImageWidth) * kImageHeight; // 589824

// Reads text two characters at a time as hexadecimal bytes: two hex digits, "+" and a digit, or
// "-0". Any other pair gives no byte (and so shifts the pairing of what follows); a last single
// character is ignored. Characters are user-perceived ones: a CR LF pair is one.
QByteArray decodeHexPairs(QStringView text);

// A grey image in the raw layout holding the first min(589824, n) bytes; pixels the bytes do not
// reach are black. Null when the image cannot be allocated.
QImage greyImage(const QByteArray& raw);

// Exactly one picture: short data is padded at the end with its last byte (mid grey, 128, when
// there is none), long data keeps its first 589824 bytes.
QByteArray normalizedImageData(const QByteArray& bytes);

// The displayable picture of received image bytes: leaves their hex text in the scratch folder
// for comparison, normalises them and builds the grey image; null when it cannot be built.
QImage createImageFromData(const QByteArray& bytes);

} // namespace ombrix
