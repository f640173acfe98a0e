#include "core/Text.h"
#include "core/VirtualMainLoop.h"
#include "image/InBandImageReception.h"
#include "serial/SerialCommunicator.h"

#include "../support/ConsoleCapture.h"
#include "testkit/RecordingSerialDelegate.h"
#include "ImageTestSupport.h"
#include "serial/SerialTestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrix;
using namespace ombrix::test;
using ombrix::testsupport::ConsoleCapture;

namespace {

// Records the image events the link's delegate receives, in order.
class ImageEvents final : public RecordingSerialDelegate {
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
    ImageEvents events;
    SerialCommunicator link{loop, &events}; // tells events what the reception reports
    QStringList logLines;
    InBandImageReception reception{loop, link, [this](const QString& line) { logLines << line; }};
    double now = 1000.0;
};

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
    const QString text = pictureText(testPicture());
    EXPECT_EQ(reception.begin(text + "$VERSION?", now), "$VERSION?");
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    EXPECT_EQ(events.order, (QStringList{"image 589824", "progress 1 589824", "image 589824"}));
    EXPECT_EQ(events.images[0], testPicture());
    EXPECT_TRUE(console.contains("🖼️ Complete image data received immediately! Processing..."));
    EXPECT_TRUE(console.contains("🖼️ Dresk-style processing: 589824 bytes"));
}

// The line breaks after "#END" belong to the transfer, however late they come, up to the first
// other byte; what follows is ordinary text again.
TEST_F(InBandImageReceptionTest, TheLineEndAfterTheEndMarkerIsTakenAcrossReads)
{
    const QString picture = pictureText(testPicture()).chopped(2); // up to "#END"
    const struct {
        QStringList reads;
        QString given;
    } cases[] = {
        {{picture, "\r", "\nSCAN"}, "SCAN"},
        {{picture.chopped(2), "ND\r\n", "SCAN"}, "SCAN"},
        {{picture + "\n", "SCAN"}, "SCAN"},
        {{picture + "SCAN"}, "SCAN"},
        {{picture + "\r", "\r\n", "\n", "A\r\n"}, "A\r\n"},
    };
    for (const auto& c : cases) {
        events = ImageEvents();
        EXPECT_EQ(feedReads(c.reads), c.given) << c.reads.mid(1).join('|').toStdString();
        EXPECT_FALSE(reception.isCapturing());
        EXPECT_EQ(events.images.size(), 1u);
    }
    feedReads({picture});
    EXPECT_FALSE(reception.isDownloadingImage());
    reception.checkSilence(now + 3600);
    EXPECT_TRUE(reception.isCapturing());
    EXPECT_EQ(reception.take("\r\n", now + 3600), "");
    EXPECT_EQ(reception.take("\r\nX", now + 3600), "X");
    EXPECT_FALSE(reception.isCapturing());
}

// A picture is hex digits and line breaks up to "#END": the first other character ends it, the
// part received is logged with its length (and whole, when short), and that character and all
// after it are handed back as ordinary text.
TEST_F(InBandImageReceptionTest, TheFirstCharacterThatIsNoPartOfAPictureEndsIt)
{
    const struct {
        const char* name;
        QStringList reads;
        QString given;
        QString log;
    } cases[] = {
        {"a scan right after the marker", {"#GET_IMAGE\r\n", "USER0\r\n"}, "USER0\r\n",
         "Image download abandoned after 11 of 1179668 characters (a character that is no part of a picture arrived): "
         "#GET_IMAGE\r\n"},
        {"a scan after half a line", {"#GET_IMAGE\r\n0A1B", "2C\r\n", "ZZ9\r\n"}, "ZZ9\r\n",
         "Image download abandoned after 18 of 1179668 characters (a character that is no part of a picture arrived): "
         "#GET_IMAGE\r\n0A1B2C\r\n"},
        {"a space is no part of a picture", {"#GET_IMAGE\r\nab CD"}, " CD",
         "Image download abandoned after 13 of 1179668 characters (a character that is no part of a picture arrived): "
         "#GET_IMAGE\r\nab"},
        {"a protocol line after a cut picture", {"#GET_IMAGE\r\nAB\r\n#VER", "SION!2.0\r"}, "#VERSION!2.0\r",
         "Image download abandoned after 14 of 1179668 characters (a character that is no part of a picture arrived): "
         "#GET_IMAGE\r\nAB\r\n"},
        {"a split end marker that is no end marker", {"#GET_IMAGE\r\nAB#E", "X"}, "#EX",
         "Image download abandoned after 13 of 1179668 characters (a character that is no part of a picture arrived): "
         "#GET_IMAGE\r\nAB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        EXPECT_EQ(feedReads(c.reads), c.given);
        EXPECT_FALSE(reception.isCapturing());
        EXPECT_EQ(logLines, QStringList{c.log});
    }
    loop.runPending();
    EXPECT_TRUE(events.images.empty());
}

// The reader streams a picture without pauses: more than 1 s without data ends the transfer, and
// nothing is delivered, whether it stopped half-way or at 98 %.
TEST_F(InBandImageReceptionTest, ATransferThatPausesForMoreThanASecondIsAbandoned)
{
    const QString text = pictureText(testPicture());
    for (const qsizetype sent : {text.size() / 2, text.size() * 98 / 100}) {
        SCOPED_TRACE(sent);
        ConsoleCapture console;
        logLines.clear();
        feed(text.left(sent), 4096);
        ASSERT_TRUE(reception.isDownloadingImage());
        reception.checkSilence(now + 1.0);
        EXPECT_TRUE(reception.isDownloadingImage());
        reception.checkSilence(now + 1.01);
        EXPECT_FALSE(reception.isCapturing());
        loop.runPending();
        EXPECT_TRUE(events.images.empty());
        const qsizetype count = graphemeCount(text.left(sent));
        EXPECT_TRUE(console.contains(QStringLiteral("⚠️ Image transfer stopped after %1 of 1179668 characters (no data "
                                                    "for more than 1 s): the picture is dropped and received text is "
                                                    "handled as scans again")
                                         .arg(count)))
            << console.lines().join('\n').toStdString();
        EXPECT_EQ(logLines, QStringList{QStringLiteral("Image download abandoned after %1 of 1179668 characters (no "
                                                       "data for more than 1 s)")
                                            .arg(count)});
    }
    // A later picture is received whole.
    EXPECT_EQ(feed(pictureText(testPicture()), 4096), "");
    loop.runPending();
    ASSERT_EQ(events.images.size(), 2u);
    EXPECT_EQ(events.images[1], testPicture());
}

// A transfer that ends with "#END" before the whole picture came is reported as incomplete,
// against the picture's size, and never delivered as a picture.
TEST_F(InBandImageReceptionTest, APictureShorterThanAnnouncedIsReportedIncomplete)
{
    ConsoleCapture console;
    const QByteArray part = testPicture().left(25000);
    EXPECT_EQ(feed(pictureText(part) + "NEXT", 256), "NEXT");
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    EXPECT_TRUE(events.images.empty());
    EXPECT_EQ(logLines, QStringList{"Image download incomplete: 25000 of 589824 bytes"});
    EXPECT_TRUE(console.contains("⚠️ Image incomplete: 25000 of 589824 bytes before #END; it is not shown"));
    EXPECT_FALSE(console.contains("🖼️ Image téléchargée - 100% (25000 bytes)"));
}

TEST_F(InBandImageReceptionTest, APortClosedOrBytesThatAreNoTextEndATransfer)
{
    ConsoleCapture console;
    reception.begin("#GET_IMAGE\r\n", now);
    reception.take("ABCDEF", now);
    reception.abort();
    EXPECT_FALSE(reception.isCapturing());
    reception.begin("#GET_IMAGE\r\n", now);
    reception.take("AB", now);
    reception.interrupt(now);
    EXPECT_FALSE(reception.isCapturing());
    loop.runPending();
    EXPECT_TRUE(events.images.empty());
    EXPECT_EQ(logLines, (QStringList{"Image download abandoned after 17 of 1179668 characters (the port closed): "
                                     "#GET_IMAGE\r\nABCDEF",
                                     "Image download abandoned after 13 of 1179668 characters (bytes that are not text "
                                     "arrived): #GET_IMAGE\r\nAB"}));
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
    ASSERT_EQ(logLines.size(), 2);
    EXPECT_TRUE(logLines[0].startsWith("Image download abandoned: ")) << logLines[0].toStdString();
    EXPECT_TRUE(logLines[1].startsWith("Image download dropped: ")) << logLines[1].toStdString();
}

// The reception behind a real link on a pseudo-terminal, as the program wires it.
class InBandOverThePortTest : public LinkFixture {
public:
    void SetUp() override
    {
        LinkFixture::SetUp();
        ASSERT_TRUE(scratch.isValid());
        qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(scratch.path()));
        link->setStreamCapture(&reception);
    }
    void TearDown() override
    {
        link->setStreamCapture(nullptr);
        LinkFixture::TearDown();
        qunsetenv("OMBRIX_SCRATCH_DIR");
    }

    QTemporaryDir scratch;
    QStringList logLines;
    InBandImageReception reception{loop, *link, [this](const QString& line) { logLines << line; }};
};

// A picture that stops half-way never takes the scans after it: the first byte that is no part of
// a picture, or a pause of more than 1 s, gives the stream back, and every scan is typed as sent.
TEST_F(InBandOverThePortTest, AStalledPictureNeverSwallowsTheScansAfterIt)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    const QByteArray half = pictureText(testPicture()).left(1500).toLatin1();

    reader.send(half);
    advance(0.5);
    for (const QByteArray scan : {"USER0\r\n", "USER1\r\n"}) {
        reader.send(scan);
        advance(3.0);
    }
    reader.send(half);
    advance(1.5);
    reader.send("4006381333931\r\n"); // hex digits only: a scan after the pause all the same
    advance(0.5);
    reader.send(half + "USER5 #END\r\n");
    advance(0.5);
    reader.send("#GET_IMAGE hello\r\n");
    advance(0.5);
    EXPECT_EQ(delegate.take().filter(QRegularExpression("^(data|rejected|image)")),
              QStringList({"data:USER0\r\n", "data:USER1\r\n", "data:4006381333931\r\n", "data:USER5 #END\r\n",
                           "data:#GET_IMAGE hello\r\n"}));
    ASSERT_EQ(logLines.size(), 3);
    const QString abandoned = QStringLiteral("Image download abandoned after %1 of 1179668 characters")
                                  .arg(graphemeCount(QString::fromLatin1(half)));
    for (const QString& line : std::as_const(logLines))
        EXPECT_TRUE(line.startsWith(abandoned)) << line.toStdString();
}

} // namespace
