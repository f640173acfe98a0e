#include "SerialTestSupport.h"

#include <functional>

namespace ombrix::test {
namespace {

class DetectionTest : public LinkFixture {
public:
    QString state() const
    {
        if (link->isDetecting())
            return "Detecting:" + link->connectedPort();
        if (link->isConnected())
            return "Connected:" + link->connectedPort();
        return link->reconnectionPending() ? "ReconnectPending" : "Idle";
    }
};

TEST_F(DetectionTest, ReaderOnOnlyPortIsFoundAndAskedForItsIdentity)
{
    PtyReader& reader = addReader("ttyACM0");
    link->startAutoDetection(false);
    EXPECT_EQ(delegate.take(), QStringList({"start"}));
    EXPECT_TRUE(console->contains("📋 Found 1 serial ports: [\"" + reader.path() + "\"]"));
    advance(2.99);
    EXPECT_TRUE(reader.requests.isEmpty());
    advance(0.02);
    EXPECT_EQ(reader.requests, QStringList({"$OMBRIX?"}));
    advance(0.05);
    EXPECT_EQ(delegate.take(), QStringList({"connect:" + reader.path()}));
    EXPECT_TRUE(console->contains("✅ OMBRIX device detected!"));
    advance(0.4);
    EXPECT_EQ(reader.requests.size(), 1);
    advance(0.1);
    EXPECT_EQ(reader.requests, QStringList({"$OMBRIX?", "$VERSION?"}));
    advance(0.3);
    EXPECT_EQ(reader.requests.last(), "$SERIAL?");
    EXPECT_EQ(delegate.take(), QStringList({"info:2.10/7001234"}));
    EXPECT_TRUE(console->contains("📱 Device version received: '2.10' "));
    EXPECT_TRUE(console->contains("📱 Notifying delegate with device info - Version: 2.10, Serial: 7001234"));
    advance(2);
    EXPECT_TRUE(delegate.take().isEmpty()); // the time-out finds the report made
    EXPECT_TRUE(console->contains("✅ Device still connected on " + reader.path()));
}

TEST_F(DetectionTest, SilentFirstPortThenReaderWithoutAutoReconnect)
{
    PtyReader& silent = addReader("ttyACM0", PtyReader::Mode::silent);
    PtyReader& reader = addReader("ttyACM1");
    link->startAutoDetection(false);
    advance(14.99);
    EXPECT_EQ(silent.requests.size(), 6); // 3, 5, 7, 9, 11, 13 s
    EXPECT_EQ(link->connectedPort(), silent.path());
    advance(0.02);
    // A port that never answered as the reader is closed without an event: it was never connected.
    EXPECT_EQ(delegate.take(), QStringList({"start"}));
    advance(0.1);
    EXPECT_EQ(link->connectedPort(), reader.path());
    advance(3.1);
    EXPECT_EQ(delegate.take(), QStringList({"connect:" + reader.path()}));
}

// A silent device sorting first must not hide the reader with auto-reconnection on.
TEST_F(DetectionTest, SilentFirstPortDoesNotHideReaderWithAutoReconnect)
{
    addReader("ttyACM0", PtyReader::Mode::silent);
    PtyReader& reader = addReader("ttyACM1");
    link->startAutoDetection(true);
    advance(15.2);
    EXPECT_EQ(link->connectedPort(), reader.path());
    advance(3.1);
    EXPECT_EQ(delegate.take(), QStringList({"start", "connect:" + reader.path()}));
    EXPECT_TRUE(link->autoReconnectEnabled());
}

// With auto-reconnection on and no reader at all, a probe of the silent last port is followed by
// a full detection, so a reader that appears on another port later is found.
TEST_F(DetectionTest, ReaderPluggedLaterOnAnotherPortIsFound)
{
    addReader("ttyACM0", PtyReader::Mode::silent);
    link->startAutoDetection(true);
    advance(15.1); // window of the only port: reconnection path
    EXPECT_EQ(state(), "ReconnectPending");
    PtyReader& reader = addReader("ttyACM1");
    advance(5 + 15 + 5 + 0.1); // probe of ACM0, then a full detection
    advance(15.2 + 3.2);
    EXPECT_EQ(state(), "Connected:" + reader.path());
}

TEST_F(DetectionTest, DetectionRefusedWhileRunning)
{
    PtyReader& reader = addReader("ttyACM0", PtyReader::Mode::silent);
    link->startAutoDetection(false);
    delegate.take();
    link->startAutoDetection(true);
    EXPECT_TRUE(console->contains("🚫 Auto-detection already in progress"));
    EXPECT_FALSE(link->autoReconnectEnabled());
    EXPECT_TRUE(delegate.take().isEmpty());
    EXPECT_EQ(state(), "Detecting:" + reader.path());
}

TEST_F(DetectionTest, AnswerBeforeTheFirstRequestConnectsAtOnce)
{
    PtyReader& reader = addReader("ttyACM0");
    link->startAutoDetection(false);
    advance(1);
    reader.send("#OMB");
    advance(0.02);
    EXPECT_TRUE(link->isDetecting());
    reader.send("RIX!");
    advance(0.02);
    EXPECT_EQ(state(), "Connected:" + reader.path());
    advance(2.5);
    EXPECT_EQ(reader.requests.count("$OMBRIX?"), 1); // the delayed start still writes once
    advance(2.1);
    EXPECT_EQ(reader.requests.count("$OMBRIX?"), 1);
}

// What a port sent before it answered as the reader, even before it was opened, is never typed
// and never thrown away unseen: it is given out as not typed once the reader answers. What follows
// the answer, in the same read or later, is the reader's and is typed.
TEST_F(DetectionTest, ScansBeforeTheAnswerAreNotTypedButReported)
{
    PtyReader& reader = addReader("ttyACM0", PtyReader::Mode::silent);
    reader.send("EARLY1\r\n"); // waiting in the terminal before the port is opened
    link->startAutoDetection(false);
    advance(1);
    reader.send("EARLY2\r\n");
    advance(2.2);
    EXPECT_EQ(delegate.take(), QStringList({"start"}));
    reader.send("#OMBRIX!\r\nSAME\r\n");
    advance(0.5);
    EXPECT_EQ(delegate.take(), QStringList({"connect:" + reader.path(), "rejected-unidentified:EARLY1\r\nEARLY2\r\n",
                                            "data:SAME\r\n"}));
    EXPECT_TRUE(console->contains("🚫 Scan not typed: received before the reader was identified (kept in the log)"));
}

// A port that never answers hands over what it sent, as not typed, when it is given up.
TEST_F(DetectionTest, WhatASilentPortSentIsReportedWhenItIsGivenUp)
{
    PtyReader& reader = addReader("ttyACM0", PtyReader::Mode::silent);
    link->startAutoDetection(false);
    advance(1);
    reader.send("NOISE");
    advance(15);
    EXPECT_EQ(delegate.take(), QStringList({"start", "rejected-unidentified:NOISE", "fail:noDeviceFound"}));
}

TEST_F(DetectionTest, DeviceInformationDefaultsAndLateAnswers)
{
    struct Row {
        const char* name;
        PtyReader::Mode mode;
        QString version;
        QString info;
        QString versionLine;
    };
    const std::vector<Row> rows = {
        {"only serial", PtyReader::Mode::onlySerial, "2.10",
         "📱 Notifying delegate with device info - Version: 1.00 (défaut), Serial: 7001234", ""},
        {"only version", PtyReader::Mode::onlyVersion, "2.10",
         "📱 Notifying delegate with device info - Version: 2.10, Serial: 7000000 (défaut)", ""},
        {"silent", PtyReader::Mode::silent, "2.10",
         "📱 Notifying delegate with device info - Version: 1.00 (défaut), Serial: 7000000 (défaut)", ""},
        {"empty version", PtyReader::Mode::answers, "",
         "📱 Notifying delegate with device info - Version: 1.00 (défaut), Serial: 7001234",
         "📱 Device version received: '' (vide, sera 1.00 par défaut)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PtyReader& reader = addReader("ttyACM0");
        connect(reader, false);
        reader.mode = row.mode;
        reader.version = row.version;
        link->requestDeviceInfo();
        advance(1.99);
        EXPECT_TRUE(delegate.events.isEmpty() || row.mode == PtyReader::Mode::answers);
        advance(0.02);
        EXPECT_EQ(delegate.take().size(), 1);
        EXPECT_TRUE(console->contains(row.info)) << console->lines().join("\n").toStdString();
        if (!row.versionLine.isEmpty()) {
            EXPECT_TRUE(console->contains(row.versionLine));
        }
        link->disconnect(false);
        readers.clear();
        delegate.take();
    }
}

// A device answer counts only while its request is outstanding: afterwards the same line is
// protocol text that is neither taken nor typed.
TEST_F(DetectionTest, AnswersOutsideTheRequestWindowAreNotTaken)
{
    PtyReader& reader = addReader("ttyACM0");
    connect(reader, false);
    reader.mode = PtyReader::Mode::onlySerial;
    link->requestDeviceInfo();
    advance(2.1);
    EXPECT_EQ(delegate.take(), QStringList({"info:1.00/7001234"}));
    reader.send("#VERSION!3.0\r");
    reader.send("#SERIAL!666\r\n");
    advance(0.5);
    EXPECT_TRUE(delegate.take().isEmpty());
    EXPECT_EQ(link->deviceVersion(), "1.00");
    EXPECT_EQ(link->deviceSerialNumber(), "7001234");
    EXPECT_TRUE(console->contains("🚫 Filtering out protocol message: \"#VERSION!3.0\\r\""));
    link->disconnect(false);
    link->requestDeviceInfo();
    EXPECT_TRUE(console->contains("❌ Cannot request device info - not connected"));
}

TEST_F(DetectionTest, UnplugAndReplugWithAutoReconnect)
{
    PtyReader& reader = addReader("ttyACM0");
    connect(reader, true);
    reader.unplug();
    advance(2.0);
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path()}));
    EXPECT_TRUE(console->contains("🔌 Port " + reader.path() + " no longer exists - device disconnected"));
    EXPECT_EQ(state(), "ReconnectPending");
    advance(3.0);
    EXPECT_EQ(delegate.take(), QStringList({"start", "fail:noPortsAvailable"}));
    advance(5.0);
    EXPECT_EQ(delegate.take(), QStringList({"start", "fail:noPortsAvailable"}));
    reader.plug();
    advance(5.0);
    EXPECT_EQ(state(), "Detecting:" + reader.path());
    EXPECT_TRUE(console->contains("🔄 Trying to reconnect to previous port: " + reader.path()));
    advance(3.1);
    EXPECT_EQ(delegate.take(), QStringList({"start", "connect:" + reader.path()}));
}

TEST_F(DetectionTest, UnplugWithoutAutoReconnectGoesIdle)
{
    PtyReader& reader = addReader("ttyACM0");
    connect(reader, false);
    reader.unplug();
    advance(2.0);
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path()}));
    advance(30);
    EXPECT_TRUE(delegate.take().isEmpty());
    EXPECT_EQ(state(), "Idle");
}

// The rows of the link's state machine: from a state, an event, the state reached and the events raised.
TEST_F(DetectionTest, StateMachineRows)
{
    struct Row {
        const char* name;
        std::function<void(DetectionTest&)> from;
        std::function<void(DetectionTest&)> event;
        QString to;
        QStringList events;
    };
    // Readers: ACM0 answers, ACM1 is silent (added per row as needed).
    auto idle = [](DetectionTest&) {};
    auto connected = [](bool flag) { return [flag](DetectionTest& t) { t.connect(*t.readers[0], flag); }; };
    auto detectingSilent = [](DetectionTest& t) {
        t.readers[0]->mode = PtyReader::Mode::silent;
        t.link->startAutoDetection(false);
        t.advance(1);
        t.delegate.take();
    };
    auto pending = [](DetectionTest& t) {
        t.readers[0]->unplug();
        t.link->startAutoDetection(true);
        t.readers[0]->plug();
        t.delegate.take();
    };
    auto probe = [](DetectionTest& t) {
        t.connect(*t.readers[0], true);
        t.readers[0]->mode = PtyReader::Mode::silent;
        t.link->disconnect(true);
        t.advance(3.05);
        t.delegate.take();
    };
    const QString acm0 = dir.path() + "/ttyACM0";
    const std::vector<Row> rows = {
        {"Idle, start with candidates", idle, [](DetectionTest& t) { t.link->startAutoDetection(false); },
         "Detecting:" + acm0, {"start"}},
        {"Connected, start closes first", connected(false), [](DetectionTest& t) { t.link->startAutoDetection(false); },
         "Detecting:" + acm0, {"start", "disconnect:" + acm0}},
        {"Idle, start without candidate, flag on", [](DetectionTest& t) { t.readers[0]->unplug(); },
         [](DetectionTest& t) { t.link->startAutoDetection(true); }, "ReconnectPending", {"start", "fail:noPortsAvailable"}},
        {"Idle, start without candidate, flag off", [](DetectionTest& t) { t.readers[0]->unplug(); },
         [](DetectionTest& t) { t.link->startAutoDetection(false); }, "Idle", {"start", "fail:noPortsAvailable"}},
        {"Detecting, start refused", detectingSilent, [](DetectionTest& t) { t.link->startAutoDetection(true); },
         "Detecting:" + acm0, {}},
        {"Detecting, port fails to open", [](DetectionTest& t) { t.link->failOpenWith = EACCES; },
         [](DetectionTest& t) {
             t.link->startAutoDetection(false);
             t.link->failOpenWith = 0;
             t.advance(0.1);
         },
         "Idle", {"start", "fail:noDeviceFound"}},
        {"Detecting, window passes, flag off, last port", detectingSilent, [](DetectionTest& t) { t.advance(14.1); },
         "Idle", {"fail:noDeviceFound"}},
        {"Detecting, window passes, flag on, last port",
         [](DetectionTest& t) {
             t.readers[0]->mode = PtyReader::Mode::silent;
             t.link->startAutoDetection(true);
             t.delegate.take();
         },
         [](DetectionTest& t) { t.advance(15.05); }, "ReconnectPending", {}},
        {"Detecting, answer received", idle,
         [](DetectionTest& t) {
             t.link->startAutoDetection(false);
             t.advance(3.1);
             t.delegate.events.removeFirst();
         },
         "Connected:" + acm0, {"connect:" + acm0}},
        {"ReconnectPending, fires with flag off", idle, [](DetectionTest& t) { t.link->attemptReconnection(); }, "Idle", {}},
        {"ReconnectPending, last port present", pending, [](DetectionTest& t) { t.advance(5.0); }, "Detecting:" + acm0,
         {"start"}},
        {"ReconnectPending, last port missing: full detection",
         [](DetectionTest& t) {
             t.connect(*t.readers[0], true);
             t.readers[0]->unplug();
             t.advance(2);
             t.delegate.take();
         },
         [](DetectionTest& t) { t.advance(3); }, "ReconnectPending", {"start", "fail:noPortsAvailable"}},
        {"ReconnectProbe, window passes: closed without event", probe, [](DetectionTest& t) { t.advance(15.0); },
         "ReconnectPending", {}},
        {"ReconnectProbe, answer received", probe,
         [](DetectionTest& t) {
             t.readers[0]->mode = PtyReader::Mode::answers;
             t.advance(3.0);
         },
         "Connected:" + acm0, {"connect:" + acm0}},
        {"Connected, device gone, flag on", connected(true),
         [](DetectionTest& t) {
             t.readers[0]->unplug();
             t.advance(2);
         },
         "ReconnectPending", {"disconnect:" + acm0}},
        {"Connected, device gone, flag off", connected(false),
         [](DetectionTest& t) {
             t.readers[0]->unplug();
             t.advance(2);
         },
         "Idle", {"disconnect:" + acm0}},
        {"ReconnectPending, disconnect(false)", pending, [](DetectionTest& t) { t.link->disconnect(false); }, "Idle", {}},
        {"Connected, disconnect(true), flag on", connected(true), [](DetectionTest& t) { t.link->disconnect(true); },
         "ReconnectPending", {"disconnect:" + acm0}},
        {"Connected, disconnect(true), flag off", connected(false), [](DetectionTest& t) { t.link->disconnect(true); },
         "Idle", {"disconnect:" + acm0}},
        {"ReconnectPending, stopAutoReconnection", pending, [](DetectionTest& t) { t.link->stopAutoReconnection(); },
         "Idle", {}},
        {"Connected, enableAutoReconnection", connected(false), [](DetectionTest& t) { t.link->enableAutoReconnection(); },
         "Connected:" + acm0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        link = std::make_unique<TestLink>(loop, &delegate);
        readers.clear();
        addReader("ttyACM0");
        row.from(*this);
        delegate.take();
        row.event(*this);
        EXPECT_EQ(state(), row.to);
        EXPECT_EQ(delegate.take(), row.events);
        // Nothing a row leaves behind may act on the next one.
        link.reset();
        delegate.take();
    }
}

TEST_F(DetectionTest, PendingAttemptNeverRunsAfterDisconnect)
{
    PtyReader& reader = addReader("ttyACM0");
    connect(reader, true);
    reader.unplug();
    advance(2);
    link->disconnect(false);
    delegate.take();
    console->clear();
    advance(30);
    EXPECT_FALSE(console->contains("🔄 Attempting automatic reconnection..."));
    EXPECT_TRUE(delegate.take().isEmpty());
}

// The CR LF that ends the identification answer may come in a later read: it belongs to the
// answer and is never delivered as a scan (an Enter in the user's application).
TEST_F(DetectionTest, IdentificationLineEndInALaterReadIsNoScan)
{
    PtyReader& reader = addReader("ttyACM0", PtyReader::Mode::silent);
    link->startAutoDetection(false);
    advance(3.05);
    reader.send("#OMBRIX!");
    advance(0.02);
    ASSERT_FALSE(link->isDetecting());
    reader.send("\r");
    advance(0.02);
    advance(1.5);
    reader.send("\n");
    advance(1.0);
    reader.send("SCAN1\r\n");
    advance(3.0);
    EXPECT_EQ(delegate.take(), QStringList({"start", "connect:" + reader.path(), "info:1.00/7000000", "data:SCAN1\r\n"}));
}

// A port that hangs up, or a device node replaced under the same name between two checks, is a
// loss: the link reports it and gets the new device back instead of keeping a dead descriptor.
TEST_F(DetectionTest, HangUpAndReplacedDeviceAreDisconnections)
{
    {
        PtyReader& reader = addReader("ttyACM0");
        connect(reader, true);
        reader.hangUp();
        advance(0.05);
        EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path()}));
        EXPECT_TRUE(console->contains("🔌 Device disconnected from " + reader.path()));
        EXPECT_TRUE(link->reconnectionPending());
    }
    link->disconnect(false);
    readers.clear();
    delegate.take();

    PtyReader& first = addReader("ttyACM0");
    connect(first, true);
    first.unplug();
    PtyReader& second = addReader("ttyACM0"); // back under the same name within the 2-s check
    advance(2.0);
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + first.path()}));
    EXPECT_TRUE(console->contains("🔌 Port " + first.path() + " is now another device - device disconnected"));
    EXPECT_FALSE(console->contains("✅ Device still connected on " + first.path()));
    advance(3.0 + 3.2);
    EXPECT_EQ(delegate.take(), QStringList({"start", "connect:" + second.path(), "info:2.10/7001234"}));
    second.send("AGAIN");
    advance(0.5);
    EXPECT_EQ(delegate.take().filter("data:"), QStringList({"data:AGAIN"}));
}

// Delayed steps belong to the port they were scheduled for: a disconnect (the user's, the menu's)
// cancels every one of them, so nothing is written, reported or reconnected afterwards.
TEST_F(DetectionTest, DisconnectCancelsEveryDelayedStep)
{
    struct Row {
        const char* name;
        double before; // seconds from the start of the detection to the disconnect
    };
    for (const Row& row : {Row{"before the first request", 1.0}, Row{"between answer and device information", 3.2},
                           Row{"during the device-information window", 3.7}}) {
        SCOPED_TRACE(row.name);
        link = std::make_unique<TestLink>(loop, &delegate);
        readers.clear();
        PtyReader& reader = addReader("ttyACM0");
        link->startAutoDetection(true);
        advance(row.before);
        link->disconnect(false);
        delegate.take();
        reader.drain();
        const qsizetype requests = reader.requests.size();
        advance(40);
        EXPECT_TRUE(delegate.take().isEmpty());
        EXPECT_TRUE(reader.drain().isEmpty());
        EXPECT_EQ(reader.requests.size(), requests);
        EXPECT_FALSE(link->isActive());
    }
}

// A regular file with a reader's name opens but cannot be configured: it is closed at once, and
// the repeated detections around it raise no connection or disconnection event.
TEST_F(DetectionTest, UnconfigurablePortIsClosedAndNeverReported)
{
    QFile file(dir.filePath("ttyUSB0"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    link->startAutoDetection(true);
    EXPECT_FALSE(link->isConnected());
    advance(60);
    for (const QString& event : delegate.take())
        EXPECT_TRUE(event == "start" || event == "fail:noDeviceFound") << event.toStdString();
    EXPECT_TRUE(console->contains("❌ Failed to connect to " + dir.filePath("ttyUSB0") + ": configurationFailed"));
}

} // namespace
} // namespace ombrix::test
