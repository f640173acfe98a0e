/*
 * Tests the raw-picture helpers. decodeHexPairs reads text two characters at a time, with CR LF
 * and combined accents as single characters. normalizedImageData pads with the last byte or cuts
 * to kImageSize. createImageFromData builds a 768×768 grey image and leaves the input's hex text
 * in the folder named by OMBRIX_SCRATCH_DIR. createBMPData lays out a 24-bit, bottom-up BMP, and
 * createImageFiles writes PNG and BMP files. Pixels are checked with two independent decoders,
 * Qt's image reader and ImageMagick, and the last test plants symbolic links in the scratch folder
 * to check that files are replaced, never written through.
 */
#include "image/BmpEncoder.h"
#include "image/ImageFiles.h"
#include "image/RawImage.h"

#include "../support/ConsoleCapture.h"
#include "ImageTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::test;
using ombrix::testsupport::ConsoleCapture;

namespace {

// Each int is cut to a char, so 0xFF is stored as the byte 0xFF whatever the sign of char.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// An unreadable or missing file reads as empty, so comparisons fail instead of throwing.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads an unsigned little-endian value at a byte offset; there is no bounds check, so offset + 4
// must lie within data.
quint32 le32(const QByteArray& data, int offset)
{
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

// As le32 for two bytes; offset + 2 must lie within data.
quint16 le16(const QByteArray& data, int offset)
{
    return qFromLittleEndian<quint16>(data.constData() + offset);
}

// Points the scratch folder at a temporary one for the test's life.
class ScratchFolder {
public:
    // dir is built before this body runs, so its path is already valid. The destructor unsets the
    // variable rather than restoring an earlier value.
    ScratchFolder() { qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(dir.path())); }
    ~ScratchFolder() { qunsetenv("OMBRIX_SCRATCH_DIR"); }
    QString file(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

} // namespace

TEST(HexPairs, DecodeByThePairRule)
{
    const struct {
        QString text;
        QByteArray expected;
    } cases[] = {
        {"00FF7f", bytes({0x00, 0xFF, 0x7F})},
        {"+A", bytes({10})},
        {"-0", bytes({0})},
        {"-1", {}},
        {"G0", {}},
        {"0 ", {}},
        {"ABC", bytes({0xAB})},                   // a last single character is ignored
        {"A", {}},
        {"", {}},
        {"AB" "X1" "CD", bytes({0xAB, 0xCD})},    // a rejected pair is skipped whole
        {"ABX12C", bytes({0xAB, 0x2C})},          // one stray character shifts the pairing
        {"AB\r\nCD", bytes({0xAB})},              // CR LF is one character: "\r\nC" and "D"
        {"AB\nCD", bytes({0xAB})},                // "\nC" rejected, "D" alone
        {QString::fromUtf8("AB\xC3\xA9" "1CD"), bytes({0xAB, 0xCD})}, // "é1" is no byte
        {QString::fromUtf8("Ae\xCC\x81" "BC"), bytes({0xBC})},        // "Aé" (combining) is no byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeHexPairs(c.text), c.expected) << c.text.toStdString();
}

TEST(HexPairs, WholePictureRoundTrips)
{
    const QByteArray picture = testPicture();
    // Both lowercase and uppercase hex decode back to the same picture.
    EXPECT_EQ(decodeHexPairs(QString::fromLatin1(picture.toHex())), picture);
    EXPECT_EQ(decodeHexPairs(QString::fromLatin1(picture.toHex().toUpper())), picture);
}

TEST(Normalisation, PadsWithTheLastByteOrCuts)
{
    // Empty input becomes a full picture of mid grey, 128.
    const QByteArray empty = normalizedImageData({});
    EXPECT_EQ(empty, QByteArray(kImageSize, char(128)));

    const QByteArray shortData = testPicture(kImageSize - 2);
    const QByteArray padded = normalizedImageData(shortData);
    ASSERT_EQ(padded.size(), kImageSize);
    EXPECT_EQ(padded.left(kImageSize - 2), shortData);
    // The last two bytes repeat the input's last byte.
    EXPECT_EQ(padded.right(2), QByteArray(2, shortData.back()));

    QByteArray longData = testPicture();
    longData.append(char(0x42));
    // One byte too many: the picture is cut back to exactly kImageSize.
    EXPECT_EQ(normalizedImageData(longData), testPicture());
}

TEST(CreateImageFromData, BuildsThePictureAndLeavesItsHexText)
{
    ScratchFolder scratch;
    ConsoleCapture console;
    const QByteArray data = testPicture(kImageSize - 2);
    // Two bytes short, so the image's last two pixels take the value of data's last byte.
    const QImage image = createImageFromData(data);

    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(image.size(), QSize(768, 768));
    EXPECT_EQ(qGray(image.pixel(0, 0)), uchar(data[0]));
    // Pixel (x, y) comes from byte y × 768 + x: (5, 1) is byte 773.
    EXPECT_EQ(qGray(image.pixel(5, 1)), uchar(data[768 + 5]));
    EXPECT_EQ(qGray(image.pixel(767, 767)), uchar(data.back())); // padded with the last byte
    // The dump holds the input as given, in uppercase hex, not the padded picture.
    EXPECT_EQ(readAll(scratch.file("main_app_data.txt")), data.toHex().toUpper());

    const QString dump = scratch.file("main_app_data.txt");
    EXPECT_EQ(console.lines(), (QStringList{
                                   "🚨🚨🚨 APPDELEGATE createImageFromData() CALLED! 🚨🚨🚨",
                                   "💾 Saved main app data to " + dump,
                                   "",
                                   "🖼️ Creating image from 589822 bytes",
                                   "📊 Input data size: 589822 bytes",
                                   "📊 Expected size: 589824 bytes",
                                   "⚠️ Missing 2 bytes, padding with last byte value",
                                   "✅ Final image data size: 589824 bytes",
                                   "✅ Created image using EXACT test simple method",
                               }));
    console.clear();
    // A single surplus byte is enough to trigger the truncation message.
    createImageFromData(testPicture(kImageSize + 1));
    EXPECT_TRUE(console.contains("⚠️ Extra bytes, truncating to 589824"));
}

TEST(CreateImageFromData, AMissingScratchFolderIsNeitherCreatedNorAnError)
{
    QTemporaryDir parent;
    const QString missing = parent.filePath("vorel");
    // The folder named here does not exist and must stay absent after the call.
    qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(missing));
    ConsoleCapture console;
    const QImage image = createImageFromData({});
    qunsetenv("OMBRIX_SCRATCH_DIR");

    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(qGray(image.pixel(100, 100)), 128); // empty input: mid grey
    EXPECT_FALSE(QFileInfo::exists(missing));
    // The console still names the file path even though the folder is missing.
    EXPECT_TRUE(console.contains("💾 Saved main app data to " + missing + "/main_app_data.txt"));
}

// The BMP file of a picture, its header read field by field and its pixels decoded by Qt's image
// reader and by ImageMagick.
TEST(Bmp, HeaderAndPixelsDecodeToThePicture)
{
    const QByteArray picture = testPicture();
    // 54 header bytes plus 768 × 768 × 3 = 1769472 pixel bytes give 1769526. A row of 2304 bytes
    // is a multiple of 4, so there is no row padding.
    const QByteArray file = createBMPData(picture);
    ASSERT_EQ(file.size(), 1769526);
    EXPECT_EQ(file.left(2), "BM");
    EXPECT_EQ(le32(file, 2), 1769526u);
    EXPECT_EQ(le32(file, 6), 0u);
    // Offset 10 is where the pixels start, right after the 14-byte file header and the 40-byte
    // info header.
    EXPECT_EQ(le32(file, 10), 54u);
    EXPECT_EQ(le32(file, 14), 40u);
    EXPECT_EQ(le32(file, 18), 768u);
    // A positive height means rows are stored bottom-up.
    EXPECT_EQ(le32(file, 22), 768u);
    EXPECT_EQ(le16(file, 26), 1u);
    EXPECT_EQ(le16(file, 28), 24u);
    EXPECT_EQ(le32(file, 30), 0u);
    // Offset 34 is the pixel data size. Offsets 38 to 50 hold the resolutions and palette counts,
    // all zero. The top-left pixel sits in the last stored row, at 54 + 767 × 2304 = 1767222.
    EXPECT_EQ(le32(file, 34), 1769472u);
    for (int offset : {38, 42, 46, 50})
        EXPECT_EQ(le32(file, offset), 0u) << offset;
    // The top-left pixel is stored in the last row of the file.
    EXPECT_EQ(file.mid(1767222, 3), QByteArray(3, picture[0]));

    QTemporaryDir dir;
    const QString path = dir.filePath("picture.bmp");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();

    QByteArray format;
    EXPECT_EQ(greyLevelsFromQt(path, &format), picture);
    EXPECT_EQ(format, "bmp");
    // ImageMagick must recognise the file as BMP3 with 768 × 768 pixels.
    EXPECT_EQ(identify(path), "BMP3 768 768");
    EXPECT_EQ(greyLevelsFromImageMagick(path), picture);
}

TEST(Bmp, ShortEmptyAndLongInputs)
{
    // One byte short: createBMPData fills the gap with zero, not with the last byte. The
    // bottom-right pixel lies in the first stored row, at 54 + 767 × 3 = 2355, and its neighbour
    // at x = 766 lies at 2352.
    const QByteArray shortFile = createBMPData(testPicture(kImageSize - 1));
    ASSERT_EQ(shortFile.size(), 1769526);
    EXPECT_EQ(shortFile.mid(2355, 3), QByteArray(3, '\0')); // the missing bottom-right pixel is black
    EXPECT_EQ(shortFile.mid(2352, 3), QByteArray(3, testPicture()[kImageSize - 2]));

    const QByteArray emptyFile = createBMPData({});
    ASSERT_EQ(emptyFile.size(), 1769526);
    EXPECT_EQ(emptyFile.mid(54), QByteArray(1769472, '\0'));

    QByteArray longer = testPicture();
    // 600000 bytes of input: bytes beyond kImageSize do not change the file.
    longer.append(QByteArray(600000 - kImageSize, char(0x55)));
    EXPECT_EQ(createBMPData(longer), createBMPData(testPicture()));

    QTemporaryDir dir;
    // Both decoders must see the zero fill: the short file reads as the picture plus a zero, and
    // the empty file reads as all zero.
    for (const auto& [name, file, expected] :
         {std::tuple{"short.bmp", shortFile, testPicture(kImageSize - 1) + QByteArray(1, '\0')},
          std::tuple{"empty.bmp", emptyFile, QByteArray(kImageSize, '\0')}}) {
        const QString path = dir.filePath(name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file);
        out.close();
        EXPECT_EQ(greyLevelsFromQt(path), expected) << name;
        EXPECT_EQ(greyLevelsFromImageMagick(path), expected) << name;
    }
}

// A short picture is completed with its last byte, as the display completes it: one rule for
// what is shown, what is written and what is sent.
TEST(ImageFiles, PngAndBmpFilesDecodeToTheBytesCompletedAsTheDisplayDoes)
{
    ScratchFolder scratch;
    ConsoleCapture console;
    // 1541 bytes short, so the last row and part of the one above it are padding.
    const QByteArray shortPicture = testPicture(kImageSize - 768 * 2 - 5);
    const QString png = scratch.file("received_image.png");
    const QString bmp = scratch.file("received_image.bmp");
    // Unlike createBMPData alone, the files must match normalizedImageData, which pads with the
    // last byte.
    createImageFiles(shortPicture, png, bmp);

    const QByteArray expected = normalizedImageData(shortPicture);
    // Confirms the padded tail really ends with the input's last byte.
    ASSERT_EQ(expected.right(1), shortPicture.right(1));
    const QImage shown = createImageFromData(shortPicture);
    // A 768-byte grey row is a multiple of 4, so Qt stores the rows without gaps and constBits()
    // spans exactly kImageSize bytes.
    ASSERT_EQ(QByteArray(reinterpret_cast<const char*>(shown.constBits()), kImageSize), expected);
    QByteArray format;
    EXPECT_EQ(greyLevelsFromQt(png, &format), expected);
    EXPECT_EQ(format, "png");
    EXPECT_EQ(identify(png), "PNG 768 768");
    EXPECT_EQ(greyLevelsFromImageMagick(png), expected);
    EXPECT_EQ(greyLevelsFromQt(bmp, &format), expected);
    EXPECT_EQ(format, "bmp");
    EXPECT_EQ(identify(bmp), "BMP3 768 768");
    EXPECT_EQ(greyLevelsFromImageMagick(bmp), expected);
    EXPECT_TRUE(console.contains("✅ Saved PNG: " + png));
    EXPECT_TRUE(console.contains("✅ Saved BMP for Tavelle: " + bmp));
}

// Anybody may create the scratch folder and plant links in it: a link at a file's name is
// replaced, never written through, and a linked folder is not written into at all.
TEST(ImageFiles, PlantedLinksAreNeverFollowed)
{
    QTemporaryDir root;
    const QString victim = root.filePath("victim.txt");
    QFile victimFile(victim);
    ASSERT_TRUE(victimFile.open(QIODevice::WriteOnly));
    victimFile.write("precious");
    victimFile.close();

    const QString scratch = root.filePath("vorel");
    ASSERT_TRUE(QDir().mkpath(scratch));
    const QString png = scratch + "/received_image.png";
    // The PNG's name is taken in advance by a link to the victim file.
    ASSERT_TRUE(QFile::link(victim, png));
    createImageFiles(testPicture(), png, scratch + "/received_image.bmp");
    EXPECT_EQ(readAll(victim), "precious");
    // The link has been replaced by a regular file holding the picture.
    EXPECT_FALSE(QFileInfo(png).isSymLink());
    EXPECT_EQ(greyLevelsFromQt(png), testPicture());

    const QString victimFolder = root.filePath("private");
    ASSERT_TRUE(QDir().mkpath(victimFolder));
    const QString linkedScratch = root.filePath("linked");
    // Here the scratch folder itself is a link to another folder.
    ASSERT_TRUE(QFile::link(victimFolder, linkedScratch));
    createImageFiles(testPicture(), linkedScratch + "/received_image.png", linkedScratch + "/received_image.bmp");
    // Nothing at all, hidden entries included, may appear in the linked-to folder.
    EXPECT_TRUE(QDir(victimFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    // No temporary file is left behind either.
    EXPECT_EQ(QDir(scratch).entryList(QDir::Files | QDir::Hidden).size(), 2);
}
