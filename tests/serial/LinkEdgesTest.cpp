#include "SerialTestSupport.h"

#include <QRegularExpression>

#include <functional>

namespace ombrix::test {
namespace {

// Scans at the edges of the link: a scan the reader sent just before the link ends, invalid bytes
// beside protocol lines, and line ends that come late after an answer.
class LinkEdgesTest : public LinkFixture {};

// The scan being received when the link ends (its 0.2 s of silence have not passed yet) is
// complete as far as the reader is concerned: it is delivered, never cleared with the port.
TEST_F(LinkEdgesTest, TheScanInProgressIsDeliveredWhenTheLinkEnds)
{
    struct Case {
        const char* name;
        QByteArray sent;
        std::function<void(LinkEdgesTest&, PtyReader&)> end;
        QString delivered;
    };
    const std::vector<Case> cases = {
        {"the device hangs up", "SCAN1\r\n",
         [](LinkEdgesTest& t, PtyReader& r) {
             t.advance(0.02);
             r.hangUp();
             t.advance(0.03);
         },
         "data:SCAN1\r\n"},
        {"the device node goes away", "SCAN2",
         [](LinkEdgesTest& t, PtyReader& r) {
             t.advance(0.05);
             r.unplug();
             t.link->checkDisconnection();
         },
         "data:SCAN2"},
        {"the user disconnects before the bytes were even read", "SCAN3",
         [](LinkEdgesTest& t, PtyReader&) { t.link->disconnect(false); }, "data:SCAN3"},
        {"a character cut by the hang-up", "AB\xE2\x82",
         [](LinkEdgesTest& t, PtyReader& r) {
             t.advance(0.02);
             r.hangUp();
             t.advance(0.03);
         },
         "rejected-utf8:AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyReader& reader = addReader("ttyACM0");
        connect(reader);
        reader.send(c.sent);
        c.end(*this, reader);
        loop.runPending();
        EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path(), c.delivered}));
        link->disconnect(false);
        readers.clear();
    }
}

// A scan holding bytes that are not UTF-8 is never typed, whatever protocol lines share its read:
// a message separates scans, it does not clear the mark of the scan after it.
TEST_F(LinkEdgesTest, InvalidBytesBesideProtocolLinesKeepTheirScanFromTheKeyboard)
{
    struct Case {
        QByteArray read;
        QStringList events;
    };
    const std::vector<Case> cases = {
        {"#SERIAL!x\rZZ\xffYY\r\n", {"rejected-utf8:ZZYY\r\n"}},
        {"#VERSION!1\r\n\xff" "EVIL", {"rejected-utf8:EVIL"}},
        {"ZZ\xff\r\n#VERSION!1\r\nOK\r\n", {"rejected-utf8:ZZ\r\n", "data:OK\r\n"}},
        {"#SERIAL!7001\r\n\xff\r\n", {"rejected-utf8:\r\n"}},
        {"A\xff#VERSION!1\r\n", {"rejected-utf8:A#VERSION!1\r\n"}},
    };
    PtyReader& reader = addReader("ttyACM0");
    connect(reader);
    reader.mode = PtyReader::Mode::silent; // the test's own lines are the answers
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read.toHex().constData());
        link->requestDeviceInfo();
        reader.send(c.read);
        advance(0.5);
        const QStringList typed = delegate.take().filter(QRegularExpression("^(data|rejected)"));
        EXPECT_EQ(typed, c.events);
        advance(2.0);
        delegate.take();
    }
}

// After an answer line, the CR and LF that follow before any other byte are the answer's, however
// late they come: they never become an Enter in the user's application.
TEST_F(LinkEdgesTest, AnAnswersLineEndIsItsOwnHoweverLate)
{
    for (const double delay : {0.5, 1.5, 30.0}) {
        SCOPED_TRACE(delay);
        PtyReader& reader = addReader("ttyACM0", PtyReader::Mode::silent);
        link->startAutoDetection(false);
        advance(3.05);
        reader.send("#OMBRIX!");
        advance(0.05);
        ASSERT_FALSE(link->isDetecting());
        advance(delay);
        reader.send("\r");
        advance(delay);
        reader.send("\n");
        advance(0.5);
        reader.send("SCAN\r\n");
        advance(2.5);
        EXPECT_EQ(delegate.take().filter(QRegularExpression("^(data|rejected)")), QStringList({"data:SCAN\r\n"}));
        link->disconnect(false);
        readers.clear();
    }
}

} // namespace
} // namespace ombrix::test
