#include "core/Text.h"
#include "core/VirtualMainLoop.h"
#include "image/InBandImageReception.h"
#include "serial/SerialCommunicator.h"

#include "../support/ConsoleCapture.h"
#include "../support/SerialDelegateStub.h"
#include "ImageTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::test;
using ombrix::testsupport::ConsoleCapture;

namespace {

// Records the image events the link's delegate receives, in order.
class ImageEvents final : public SerialDelegateStub {
public:
    struct Progress {
        double fraction;
        qint64 count;
    };

    void serialCommunicatorDidReceiveImageData(SerialCommunicator&, double progress, qint64 total) override
    {
        order << QStringLiteral("progress %1 %2").arg(progress).arg(total);
        progress_.push_back({progress, total});
    }
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray& image) override
    {
        order << QStringLiteral("image %1").arg(image.size());
        images.push_back(image);
    }
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString& file) override
    {
        order << QStringLiteral("file ") + file;
    }

    QStringList order;
    std::vector<Progress> progress_;
    std::vector<QByteArray> images;
};

// The text a reader sends for a picture: the start marker, the hex text in lines of 64 digits
// ended by CR LF, and the end marker with its line end.
QString pictureText(const QByteArray& picture, qsizetype lineLength = 64)
{
    const QByteArray hex = picture.toHex().toUpper();
    QString text = QStringLiteral("#GET_IMAGE\r\n");
    for (qsizetype at = 0; at < hex.size(); at += lineLength)
        text += QString::fromLatin1(hex.mid(at, lineLength)) + QStringLiteral("\r\n");
    return text + QStringLiteral("#END\r\n");
}

class InBandImageReceptionTest : public ::testing::Test {
protected:
    void SetUp() override { qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(scratch.path())); }
    void TearDown() override { qunsetenv("OMBRIX_SCRATCH_DIR"); }

    // Hands text to the reception as the link does: begin() with the start marker and what follows
    // it in the first read, take() with each later read while it captures, 1 ms apart. Returns what
    // it gave back as ordinary text, and the text that came after it stopped capturing.
    QString feed(const QString& text, qsizetype chunkSize)
    {
        const qsizetype first = std::max(chunkSize, reception.startMarker().size());
        now += 0.001;
        QString given = reception.begin(text.left(first), now);
        for (qsizetype at = first; at < text.size(); at += chunkSize) {
            const QString chunk = text.mid(at, chunkSize);
            now += 0.001;
            given += reception.isCapturing() ? reception.take(chunk, now) : chunk;
        }
        return given;
    }

    // The same with reads given one by one.
    QString feedReads(const QStringList& reads)
    {
        QString given;
        for (const QString& read : reads) {
            if (reception.isCapturing())
                given += reception.take(read, now);
            else if (read.startsWith(reception.startMarker()))
                given += reception.begin(read, now);
            else
                given += read;
        }
        return given;
    }

    QString logText() const { return logLines.join(u'\n'); }

    QTemporaryDir scratch;
    VirtualMainLoop loop;
    SerialCommunicator link{loop, nullptr};
    ImageEvents events;
    QStringList logLines;
    InBandImageReception reception{loop, link, &events, [this](const QString& line) { logLines << line; }};
    double now = 1000.0;
};

} // namespace

TEST_F(InBandImageReceptionTest, APictureInChunksOfAnySizeIsDeliveredExactlyTwiceThenScansFlowAgain)
{
    const QByteArray picture = testPicture();
    for (const qsizetype chunkSize : {1, 64, 4096}) {
        SCOPED_TRACE(chunkSize);
        events = ImageEvents();
        ConsoleCapture console;
        const QString given = feed(pictureText(picture) + QStringLiteral("4006381333931"), chunkSize);

        EXPECT_EQ(given, "4006381333931");
        EXPECT_FALSE(reception.isCapturing());
        // The synchronous delivery comes first; the posted progress and delivery follow in order.
        ASSERT_EQ(events.order.size(), 1);
        EXPECT_EQ(events.order[0], "image 589824");
        loop.runPending();
        ASSERT_EQ(events.images.size(), 2u);
        EXPECT_EQ(events.images[0], picture);
        EXPECT_EQ(events.images[1], picture);
        ASSERT_GE(events.order.size(), 3);
        EXPECT_EQ(events.order.mid(events.order.size() - 2), (QStringList{"progress 1 589824", "image 589824"}));

        // Progress during the transfer: every change of percentage is reported, counts grow and
        // never exceed the characters sent (a CR LF pair counting as one).
        const qsizetype characters = graphemeCount(pictureText(picture));
        int lastPercent = 0;
        qint64 lastCount = 0;
        for (std::size_t i = 0; i + 1 < events.progress_.size(); ++i) {
            const auto& p = events.progress_[i];
            const int percent = qRound(p.fraction * 100);
            EXPECT_TRUE(percent == lastPercent || percent == lastPercent + 1 || chunkSize > 64) << percent;
            EXPECT_GE(p.count, lastCount); // equal when the LF of a CR LF pair came alone
            EXPECT_LE(p.count, characters);
            EXPECT_TRUE(percent > lastPercent || p.count % 10000 <= 255) << p.count;
            lastPercent = percent;
            lastCount = p.count;
        }
        EXPECT_EQ(lastPercent, 100);
        EXPECT_TRUE(console.contains("🖼️ Téléchargement terminé! Marqueur #END détecté. Traitement de l'image..."));
        EXPECT_TRUE(console.contains("🖼️ Image téléchargée - 100% (589824 bytes)"));
        EXPECT_EQ(console.count("🆘 FALLBACK: Calling delegate synchronously as backup 🆘"), 1);
        EXPECT_EQ(console.count("🚨🚨🚨 CALLING didCompleteImageDownload with 589824 bytes 🚨🚨🚨"), 1);
    }
    // The cleaned hex text is left for comparison.
    QFile dump(scratch.filePath("main_app_data.txt"));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    EXPECT_EQ(dump.readAll(), picture.toHex().toUpper());
}

TEST_F(InBandImageReceptionTest, ProgressCountsCharactersWithCrLfAsOneEvenWhenSplit)
{
    // "#GET_IMAGE" (10), "\r\n" (1), "AB" (2), "\r\n" (1): the pair is split across two reads.
    EXPECT_EQ(reception.begin("#GET_IMAGE\r", now), "");
    EXPECT_EQ(reception.take("\nAB\r", now), "");
    EXPECT_EQ(reception.take("\n", now), "");
    loop.runPending();
    ASSERT_EQ(events.progress_.size(), 2u);
    EXPECT_EQ(events.progress_[0].count, 14); // the CR of the second pair counts once it came
    EXPECT_EQ(events.progress_[1].count, 14);
    EXPECT_EQ(events.progress_[1].fraction, 0.0);
}

TEST_F(InBandImageReceptionTest, ATransferInOneReadCompletesAtOnceWithoutProgress)
{
    ConsoleCapture console;
    EXPECT_EQ(reception.begin("#GET_IMAGE\r\nab CD\r\n+A-0E#END\r\n$VERSION?", now), "$VERSION?");
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    // Spaces and line breaks go, lower case is read, "+A" is 10, "-0" is 0, the odd "E" is ignored.
    EXPECT_EQ(events.order, (QStringList{"image 4", "progress 1 4", "image 4"}));
    EXPECT_EQ(events.images[0], QByteArray::fromHex("ABCD0A00"));
    EXPECT_TRUE(console.contains("🖼️ Complete image data received immediately! Processing..."));
    EXPECT_TRUE(console.contains("🖼️ Dresk-style processing: 4 bytes"));
    EXPECT_TRUE(console.contains("📤 SerialCommunicator (Dresk-style) first 20 bytes: AB CD 0A 00"));
}

// The line end after "#END" belongs to the transfer, even when it comes in later reads; what
// follows it is ordinary text again.
TEST_F(InBandImageReceptionTest, TheLineEndAfterTheEndMarkerIsTakenAcrossReads)
{
    const struct {
        QStringList reads;
        QString given;
    } cases[] = {
        {{"#GET_IMAGE00#END", "\r", "\nSCAN"}, "SCAN"},
        {{"#GET_IMAGE00#E", "ND\r\n", "SCAN"}, "SCAN"},
        {{"#GET_IMAGE00#END\n", "SCAN"}, "SCAN"},
        {{"#GET_IMAGE00#ENDSCAN"}, "SCAN"},
        {{"#GET_IMAGE00#END\r", "\r\n"}, "\r\n"}, // a second line end is text of its own
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feedReads(c.reads), c.given) << c.reads.join('|').toStdString();
        reception.abort();
    }
    // Without a line end the transfer lets go once the line has been quiet for a moment.
    reception.begin("#GET_IMAGE00#END", now);
    EXPECT_TRUE(reception.isCapturing());
    EXPECT_FALSE(reception.isDownloadingImage());
    reception.checkSilence(now + 0.1);
    EXPECT_TRUE(reception.isCapturing());
    reception.checkSilence(now + 0.25);
    EXPECT_FALSE(reception.isCapturing());
}

TEST_F(InBandImageReceptionTest, ASilentTransferEndsAfterFiveSecondsAndDeliversNothing)
{
    ConsoleCapture console;
    const QString text = pictureText(testPicture());
    feed(text.left(text.size() / 2), 4096);
    ASSERT_TRUE(reception.isDownloadingImage());
    reception.checkSilence(now + 4.9);
    EXPECT_TRUE(reception.isCapturing());
    reception.checkSilence(now + 5.0);
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    EXPECT_TRUE(events.images.empty());
    const qsizetype count = graphemeCount(text.left(text.size() / 2));
    EXPECT_TRUE(console.contains(QStringLiteral("⚠️ Image transfer stopped: no data for 5 s after %1 of 1179668 "
                                                "characters; the picture is dropped and received text is handled as "
                                                "scans again")
                                     .arg(count)))
        << console.lines().join('\n').toStdString();
    EXPECT_EQ(logLines, QStringList{QStringLiteral("Image download abandoned: no data for 5 s after %1 characters").arg(count)});
    // A later picture is received whole.
    EXPECT_EQ(feed(pictureText(testPicture()), 4096), "");
    loop.runPending();
    ASSERT_EQ(events.images.size(), 2u);
    EXPECT_EQ(events.images[1], testPicture());
}

TEST_F(InBandImageReceptionTest, ATransferThatStopsAfterNinetyEightPercentIsCompletedFromWhatCame)
{
    ConsoleCapture console;
    const QString text = pictureText(testPicture(), 1179648); // one line: 12 + 1179648 + 1 + 5 characters
    const QString sent = text.left(1156075); // 1156074 characters: the first CR LF counts once
    feed(sent, 4096);
    reception.checkSilence(now + 2.0);
    EXPECT_TRUE(reception.isDownloadingImage()); // still coming: nothing is cut short meanwhile
    reception.checkSilence(now + 5.0);
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    const qsizetype bytes = (1156075 - 12) / 2;
    ASSERT_EQ(events.images.size(), 2u);
    EXPECT_EQ(events.images[0], testPicture().left(bytes));
    EXPECT_TRUE(console.contains("🖼️ Téléchargement terminé! 98% des données reçues (1156074/1179668 caractères). "
                                 "Traitement de l'image..."));
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(InBandImageReceptionTest, APortClosedDuringATransferEndsIt)
{
    ConsoleCapture console;
    reception.begin("#GET_IMAGE\r\n", now);
    reception.take("ABCDEF", now);
    reception.abort();
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    EXPECT_TRUE(events.images.empty());
    EXPECT_TRUE(console.contains("⚠️ Image transfer interrupted: the port closed after 17 of 1179668 characters; the "
                                 "picture is dropped"));
    EXPECT_EQ(logLines, QStringList{"Image download abandoned: port closed after 17 characters"});
}

TEST_F(InBandImageReceptionTest, ATransferLongerThanAnyPictureIsDroppedUpToItsEnd)
{
    ConsoleCapture console;
    reception.begin("#GET_IMAGE\r\n", now);
    const QString block(4096, u'F');
    qsizetype sent = 12;
    while (reception.isDownloadingImage()) {
        EXPECT_EQ(reception.take(block, now), "");
        sent += block.size();
        ASSERT_LE(sent, InBandImageReception::maximumTextLength + 2 * block.size());
    }
    EXPECT_GT(sent, InBandImageReception::maximumTextLength);
    EXPECT_TRUE(reception.isCapturing()); // the rest of it is still swallowed, not typed
    EXPECT_EQ(reception.take(block, now), "");
    EXPECT_EQ(reception.take("FF#E", now), "");
    EXPECT_EQ(reception.take("ND\r\n4006381333931", now), "4006381333931");
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    EXPECT_TRUE(events.images.empty());
    ASSERT_EQ(logLines.size(), 1);
    EXPECT_TRUE(logLines[0].startsWith("Image download abandoned: ")) << logLines[0].toStdString();
}
