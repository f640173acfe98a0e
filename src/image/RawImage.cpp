/*
 * Turns the picture's hex text into bytes and the bytes into a grey image. decodeHexPairs reads
 * pairs by code unit when the text is ASCII without CR LF, and otherwise splits it into grapheme
 * clusters first. normalizedImageData forces the data to one picture's size before greyImage
 * copies it into a QImage, and createImageFromData runs these steps in that order with its console
 * report.
 */
#include "image/RawImage.h"

#include "core/Console.h"
#include "image/ImageFiles.h"

#include <QTextBoundaryFinder>

#include <cstring>
#include <vector>

namespace ombrix {

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

// The value of one pair, or -1 when the pair is not an unsigned hexadecimal byte.
int pairValue(QChar first, QChar second)
{
    // Besides two hex digits, "+d" gives d and "-0" gives 0. A "-" with any other digit, or a
    // second character that is no digit, gives -1. Example: "3F" is 63, "+7" is 7, "-5" is -1.
    const int low = hexDigit(second);
    if (low < 0)
        return -1;
    if (first == u'+')
        return low;
    if (first == u'-')
        return low == 0 ? 0 : -1;
    const int high = hexDigit(first);
    return high < 0 ? -1 : high * 16 + low;
}

// True when every code unit is a character of its own: ASCII without a CR LF pair.
bool unitsAreCharacters(QStringView text)
{
    QChar previous;
    // Once a code unit reaches 0x80 or a CR is followed by LF, pairing by code unit would differ
    // from pairing by grapheme, so the slower path is taken.
    for (const QChar c : text) {
        if (c.unicode() >= 0x80 || (c == u'\n' && previous == u'\r'))
            return false;
        previous = c;
    }
    return true;
}

} // namespace

QByteArray decodeHexPairs(QStringView text)
{
    QByteArray bytes;
    bytes.reserve(text.size() / 2);
    // Each code unit is its own character here, so pairs are indexed directly; the condition i + 1
    // < size leaves out an odd last unit.
    if (unitsAreCharacters(text)) {
        for (qsizetype i = 0; i + 1 < text.size(); i += 2) {
            const int value = pairValue(text[i], text[i + 1]);
            if (value >= 0)
                bytes.append(static_cast<char>(value));
        }
        return bytes;
    }
    // Pairs of user-perceived characters; a character of more than one code unit is never a digit.
    std::vector<QStringView> characters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), text.size());
    qsizetype start = 0;
    // Boundaries become views into text, used only within this call; empty spans between equal
    // boundaries are skipped.
    while (finder.toNextBoundary() != -1) {
        if (finder.position() > start)
            characters.push_back(text.sliced(start, finder.position() - start));
        start = finder.position();
    }
    for (std::size_t i = 0; i + 1 < characters.size(); i += 2) {
        const QStringView first = characters[i];
        const QStringView second = characters[i + 1];
        // A cluster of several code units, such as CR LF, still fills its slot, so the pair it
        // belongs to yields no byte and the pairing of what follows is unchanged.
        if (first.size() != 1 || second.size() != 1)
            continue;
        const int value = pairValue(first[0], second[0]);
        if (value >= 0)
            bytes.append(static_cast<char>(value));
    }
    return bytes;
}

QImage greyImage(const QByteArray& raw)
{
    QImage image(kImageWidth, kImageHeight, QImage::Format_Grayscale8);
    if (image.isNull())
        return image;
    // Short data leaves its tail black through the memset. After normalizedImageData, as in
    // createImageFromData, nothing is left to fill.
    const qsizetype covered = std::min(raw.size(), kImageSize);
    // 768 is a multiple of 4, so the image's rows carry no padding: one block copy.
    uchar* pixels = image.bits();
    std::memcpy(pixels, raw.constData(), static_cast<std::size_t>(covered));
    std::memset(pixels + covered, 0, static_cast<std::size_t>(kImageSize - covered));
    return image;
}

QByteArray normalizedImageData(const QByteArray& bytes)
{
    if (bytes.size() >= kImageSize)
        return bytes.left(kImageSize);
    QByteArray data = bytes;
    // Example: 100 bytes ending in 0x40 gain 589724 more bytes of 0x40.
    const char fill = bytes.isEmpty() ? char(128) : bytes.back();
    data.append(kImageSize - bytes.size(), fill);
    return data;
}

QImage createImageFromData(const QByteArray& bytes)
{
    consoleLine(QStringLiteral("🚨🚨🚨 APPDELEGATE createImageFromData() CALLED! 🚨🚨🚨"));
    const QString dump = scratchFile(QStringLiteral("main_app_data.txt"));
    writeScratchFile(dump, bytes.toHex().toUpper());
    consoleLine(QStringLiteral("💾 Saved main app data to %1").arg(dump));

    const qsizetype n = bytes.size();
    consoleLine(QString()); // the blank line before the image's report
    consoleLine(QStringLiteral("🖼️ Creating image from %1 bytes").arg(n));
    consoleLine(QStringLiteral("📊 Input data size: %1 bytes").arg(n));
    consoleLine(QStringLiteral("📊 Expected size: %1 bytes").arg(kImageSize));
    if (n < kImageSize)
        consoleLine(QStringLiteral("⚠️ Missing %1 bytes, padding with last byte value").arg(kImageSize - n));
    else if (n > kImageSize)
        consoleLine(QStringLiteral("⚠️ Extra bytes, truncating to %1").arg(kImageSize));
    const QByteArray data = normalizedImageData(bytes);
    consoleLine(QStringLiteral("✅ Final image data size: %1 bytes").arg(data.size()));

    QImage image = greyImage(data);
    if (image.isNull()) {
        consoleLine(QStringLiteral("❌ Failed to create bitmap"));
        return image;
    }
    consoleLine(QStringLiteral("✅ Created image using EXACT test simple method"));
    return image;
}

} // namespace ombrix
