// The link's receive path: UTF-8 split across reads, markers and answers split across chunks, the
// end of a scan, and scans that are never typed.
#include "SerialTestSupport.h"

#include "serial/Utf8ChunkDecoder.h"

namespace ombrix::test {
namespace {

TEST(Utf8ChunkDecoderTest, EverySplitPointKeepsEveryCharacter)
{
    const QByteArray text = QStringLiteral("héllo € 😀 ñ").toUtf8();
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        for (qsizetype cut2 = cut; cut2 <= text.size(); ++cut2) {
            Utf8ChunkDecoder decoder;
            QString out;
            for (const QByteArray& part : {text.left(cut), text.mid(cut, cut2 - cut), text.mid(cut2)}) {
                const auto result = decoder.decode(part);
                EXPECT_TRUE(result.invalid.isEmpty()) << cut << "/" << cut2;
                out += result.text;
            }
            EXPECT_EQ(out, QString::fromUtf8(text)) << cut << "/" << cut2;
            EXPECT_FALSE(decoder.hasPending());
        }
    }
}

TEST(Utf8ChunkDecoderTest, InvalidBytesAreSetAsideAndValidTextKept)
{
    struct Row {
        QByteArray input;
        QString text;
        QByteArray invalid;
        bool pending;
    };
    const std::vector<Row> rows = {
        {"\xC3\x0A", "\n", "\xC3", false},                 // lead byte followed by a non-continuation
        {"ab\xFF" "cd", "abcd", "\xFF", false},            // never valid
        {"\xC0\x80x", "x", "\xC0\x80", false},             // overlong NUL
        {"\xED\xA0\x80", "", "\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", "", "\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"A\xE2\x82", "A", "", true},                      // incomplete at the end: held back
        {"\x80", "", "\x80", false},                       // lone continuation byte
    };
    for (const Row& row : rows) {
        Utf8ChunkDecoder decoder;
        const auto result = decoder.decode(row.input);
        EXPECT_EQ(result.text, row.text) << row.input.toHex().constData();
        EXPECT_EQ(result.invalid, row.invalid) << row.input.toHex().constData();
        EXPECT_EQ(decoder.hasPending(), row.pending) << row.input.toHex().constData();
    }
}

using SerialPortTest = LinkFixture;

// Each row: chunks sent 0.02 s apart on an open port with no request outstanding, then silence;
// the events and whether a filter line was printed.
TEST_F(SerialPortTest, ClassificationWithMarkersSplitAcrossChunks)
{
    struct Row {
        const char* name;
        QList<QByteArray> chunks;
        QStringList events;
        bool filtered;
    };
    const std::vector<Row> rows = {
        {"scan with CR LF", {"ABC123\r\n"}, {"data:ABC123\r\n"}, false},
        {"request echoed back", {"$SER", "IAL?"}, {}, true},
        {"empty serial answer", {"#SERIAL!\r"}, {}, true},
        {"identification outside a detection", {"#OMB", "RIX!"}, {}, true},
        {"image marker with no picture reception", {"#GET_", "IMAGE"}, {}, true},
        {"marker inside a line is scan text", {"AB$VER", "SION?CD"}, {"data:AB$VERSION?CD"}, false},
        {"answer marker inside a line is scan text", {"LOT#SERIAL!X"}, {"data:LOT#SERIAL!X"}, false},
        {"text before a message line is its own scan", {"X1\r\n", "#VERSION!2.0\r"}, {"data:X1\r\n"}, true},
        {"answer with no request outstanding", {"#VERSION!9.9\r\n"}, {}, true},
        {"a marker that never completes is a scan", {"#VER"}, {"data:#VER"}, false},
        {"accented scan split inside a character", {"caf\xC3", "\xA9 \xF0\x9F", "\x98\x80"}, {"data:café 😀"}, false},
    };
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        console->clear();
        delegate.take();
        for (const QByteArray& chunk : row.chunks) {
            reader.send(chunk);
            advance(0.02);
        }
        advance(0.5);
        EXPECT_EQ(delegate.take(), row.events);
        const QStringList lines = console->lines();
        const bool filtered = std::any_of(lines.begin(), lines.end(),
                                          [](const QString& l) { return l.startsWith("🚫 Filtering out protocol message: "); });
        EXPECT_EQ(filtered, row.filtered);
        EXPECT_TRUE(link->receiveBuffer().isEmpty());
    }
    EXPECT_TRUE(link->deviceVersion().isEmpty()) << "no scan changes the reader's identity";
    EXPECT_TRUE(link->deviceSerialNumber().isEmpty());
}

// At 9600 baud an answer often arrives in two reads: its value must not be cut at the read
// boundary, and its line end, arriving later, is no scan.
TEST_F(SerialPortTest, DeviceAnswersSplitAcrossReadsKeepTheirWholeValue)
{
    PtyReader& reader = addReader("ttyACM0", PtyReader::Mode::silent);
    openDirectly(reader);
    link->requestDeviceInfo();

    reader.send("#VERSION!2.");
    advance(0.02);
    reader.send("10\r");
    advance(0.02);
    reader.send("\n");
    advance(0.02);
    EXPECT_EQ(link->deviceVersion(), "2.10");

    reader.send("#SERIAL!70");
    advance(0.02);
    reader.send("01234\r\n");
    advance(0.02);
    EXPECT_EQ(link->deviceSerialNumber(), "7001234");
    advance(0.5);
    EXPECT_EQ(delegate.take(), QStringList({"info:2.10/7001234"})) << "no line end is typed as a scan";

    // An answer whose line never ends is taken once the line has been silent.
    link->requestDeviceInfo();
    reader.send("#VERSION!3.1");
    advance(0.1);
    EXPECT_TRUE(link->deviceVersion().isEmpty()) << "not taken before its line ends or goes silent";
    advance(0.3);
    EXPECT_EQ(link->deviceVersion(), "3.1");
    EXPECT_TRUE(link->receiveBuffer().isEmpty());
    advance(2.0);
    EXPECT_EQ(delegate.take(), QStringList({"info:3.1/7000000"}));
}

TEST_F(SerialPortTest, ScanEndsAfterMoreThanTwoTenthsOfSilence)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);

    reader.send("ABC");
    advance(0.1);
    reader.send("123");
    advance(0.6);
    EXPECT_EQ(delegate.take(), QStringList({"data:ABC123"}));

    reader.send("ABC");
    advance(0.3);
    reader.send("123");
    advance(0.6);
    EXPECT_EQ(delegate.take(), QStringList({"data:ABC", "data:123"}));

    // Delivery comes after more than 0.2 s and within 0.26 s of the last byte.
    reader.send("XYZ");
    loop.advance(0.01);
    const double arrived = loop.now();
    for (int i = 0; i < 30 && delegate.events.isEmpty(); ++i)
        loop.advance(0.01);
    ASSERT_EQ(delegate.events, QStringList({"data:XYZ"}));
    EXPECT_GT(delegate.times[0] - arrived, 0.2);
    EXPECT_LE(delegate.times[0] - arrived, 0.26);
}

// Silence is measured on the monotonic clock: a wall-clock step neither ends nor delays a scan.
TEST_F(SerialPortTest, WallClockStepsDoNotMergeOrSplitScans)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    reader.send("AB");
    advance(0.05);
    loop.stepWallClock(-60);
    reader.send("CD");
    advance(0.05);
    loop.stepWallClock(+3600);
    advance(0.3);
    EXPECT_EQ(delegate.take(), QStringList({"data:ABCD"}));
}

// A scan with bytes that are not UTF-8 would type another code than the one scanned: it is
// reported with its raw bytes and dropped whole (kept for the log through the rejection event).
TEST_F(SerialPortTest, ScansWithInvalidBytesAreNeverTyped)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);

    reader.send("AB");
    advance(0.02);
    reader.send("\xFF");
    advance(0.02);
    reader.send("CD");
    advance(0.5);
    EXPECT_TRUE(console->contains("❌ Failed to decode data as UTF-8, raw bytes: ff"));
    EXPECT_EQ(delegate.take(), QStringList({"rejected-utf8:ABCD"}));

    // The next scan is clean again.
    reader.send("EF\r\n");
    advance(0.5);
    EXPECT_EQ(delegate.take(), QStringList({"data:EF\r\n"}));

    // A character start that never completes is reported once the line goes silent, and taints its scan.
    console->clear();
    reader.send("X\xE2\x82");
    advance(0.5);
    EXPECT_TRUE(console->contains("❌ Failed to decode data as UTF-8, raw bytes: e2 82"));
    EXPECT_EQ(delegate.take(), QStringList({"rejected-utf8:X"}));

    // Invalid bytes alone make no event.
    reader.send("\xFF\xFE");
    advance(0.5);
    EXPECT_TRUE(delegate.take().isEmpty());
}

// A stream without a pause is cut into bounded pieces that are never typed, and memory stays bounded.
TEST_F(SerialPortTest, OverlongScanIsRejectedInBoundedPieces)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    const QByteArray block(1000, 'A');
    for (int i = 0; i < 40; ++i) {
        reader.send(block);
        advance(0.05);
        ASSERT_LE(link->receiveBuffer().size(), 17 * 1024);
    }
    advance(0.5);
    const QStringList events = delegate.take();
    ASSERT_FALSE(events.isEmpty());
    qsizetype total = 0;
    for (const QString& event : events) {
        ASSERT_TRUE(event.startsWith("rejected-long:")) << event.left(40).toStdString();
        total += event.size() - QStringLiteral("rejected-long:").size();
    }
    EXPECT_EQ(total, 40 * 1000) << "every character reaches the log";
    EXPECT_TRUE(console->contains("🚫 Scan not typed: longer than 16 KiB (kept in the log)"));
    reader.send("OK");
    advance(0.5);
    EXPECT_EQ(delegate.take(), QStringList({"data:OK"}));
}

} // namespace
} // namespace ombrix::test
