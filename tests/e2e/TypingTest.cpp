/*
 * Runs the whole monitor program against a simulated reader on a private X display and checks what
 * reaches a focused terminal: typed scans, clipboard pastes and the handling of GS1 control
 * characters. SetUp brings up the display and a private session bus, on which a recording object
 * takes the freedesktop notification name so connection notifications can be counted. Each test
 * then calls startConnected, which launches the reader and then the monitor with environment(), so
 * both children share the private display, bus and home. TearDown stops the monitor before
 * releasing the reader, and releases the bus name last.
 */
#include "../support/ChildProcess.h"

#include "../support/PrivateBus.h"
#include "../support/RecordingNotificationService.h"
#include "testkit/XSession.h"
#include "../support/TestApplication.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDate>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::testsupport::RecordingNotificationService;
using ombrix::testsupport::runProgram;
using ombrix::testsupport::waitUntil;
using ombrix::testsupport::XtermCapture;
using ombrix::testsupport::Xvfb;

namespace {

// A desktop for whole-program runs: a private X display, a private session bus with a recording
// notification service, the simulated reader and the monitor in a temporary home.
class TypingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // spin calls QCoreApplication::processEvents, which needs an application instance, so one
        // is started for the whole suite and stopped after its last test.
        ombrix::test::SuiteApplication::start();
    }
    static void TearDownTestSuite() { ombrix::test::SuiteApplication::stop(); }

    void SetUp() override
    {
        // Every later step writes into the temporary home, so an invalid one ends the test before
        // anything is started.
        ASSERT_TRUE(home.root.isValid());
        QString error;
        ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
        // The same address reaches the notification connection below and, through environment(),
        // the monitor, so both meet on this private bus.
        busAddress = bus.start();
        ASSERT_FALSE(busAddress.isEmpty()) << "dbus-daemon gave no address";
        // The connection is named so TearDown can disconnect it by that name; the object is
        // registered before the service name is taken, so any call made once the name is owned
        // finds it.
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress, "notification-service"));
        ASSERT_TRUE(service->registerObject("/org/freedesktop/Notifications", &notifications,
                                            QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service->registerService("org.freedesktop.Notifications"));
    }
    void TearDown() override
    {
        // The monitor is stopped and released before the reader, and both before the bus name
        // goes.
        if (monitor)
            monitor->terminate();
        monitor.reset();
        reader.reset();
        // service stays null when SetUp stopped before connecting, so the name is only released
        // for an existing connection.
        if (service) {
            service->unregisterService("org.freedesktop.Notifications");
            QDBusConnection::disconnectFromBus("notification-service");
        }
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = home.environment();
        env.insert("DISPLAY", xvfb.display());
        env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        // Removed so an inherited platform choice does not keep the monitor off the private X
        // display named just above.
        env.remove("QT_QPA_PLATFORM");
        return env;
    }

    // Settings as a returning user left them, so the first-run defaults do not apply.
    void storeSettings(const QList<std::pair<QString, QVariant>>& values)
    {
        home.storeSettings(values);
    }

    // Starts the reader (sending scans with no line ending of its own) and the monitor, and waits
    // until the monitor has identified the reader.
    void startConnected()
    {
        ASSERT_NO_FATAL_FAILURE(startReaderSim(reader, home, {"--ending", "none"}));
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, environment());
        // A negative result means the line never appeared; the monitor's whole output is printed
        // to show how far it got.
        ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << monitor->output().toStdString();
    }

    // Given to waitUntil as its idle step: it pumps Qt events for up to 20 ms, so D-Bus calls
    // reach the recording service between checks.
    static void spin() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

    TemporaryHome home;
    Xvfb xvfb;
    ombrix::testsupport::PrivateBus bus;
    QString busAddress;
    RecordingNotificationService notifications;
    std::unique_ptr<QDBusConnection> service;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_F(TypingTest, ScansAreTypedExactlyIntoTheFocusedWindowAndConnectionsAreNotified)
{
    XtermCapture xterm(xvfb, home.root.path());
    QString error;
    ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
    startConnected();

    // Accents, Greek, the euro sign, an emoji and a combining mark; the default line feed is a
    // Return press, which the terminal receives as CR.
    const QString scan = QString::fromUtf8("Ça coûte 20 € — Ωμέγα 😀 e\xCC\x81t\xC3\xA9");
    // The terminal is focused before the first scan is written, so the keystrokes land in it.
    ASSERT_TRUE(xterm.focus());
    reader->writeLine(scan);
    // The reader adds no ending (startConnected passes --ending none), so the only byte after the
    // scan's UTF-8 is the CR of the default Return.
    const QByteArray expected = scan.toUtf8() + "\r";
    EXPECT_EQ(xterm.waitForBytes(expected.size()), expected) << monitor->output().toStdString();

    // The simulated reader appears as ttyACM0 in the home's device folder, and the notification
    // body names that full path.
    const QString port = home.deviceDir() + "/ttyACM0";
    ASSERT_TRUE(waitUntil([&] { return notifications.calls.size() >= 1; }, 30000, spin));
    EXPECT_EQ(notifications.calls[0].summary, "OMBRIX Monitor");
    EXPECT_EQ(notifications.calls[0].body, "Device connected on port " + port);

    // Unplugged with automatic reconnection: one disconnection notification, and none for the
    // errors of the searches that follow.
    reader->writeLine("/unplug");
    ASSERT_GE(monitor->waitForLine("❌ No serial ports available"), 0) << monitor->output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return notifications.calls.size() >= 2; }, 30000, spin));
    // A condition that never holds makes this a plain 500 ms wait, giving any late notification
    // time to arrive before the count is checked.
    waitUntil([] { return false; }, 500, spin);
    ASSERT_EQ(notifications.calls.size(), 2u);
    EXPECT_EQ(notifications.calls[1].body, "Device disconnected");
}

TEST_F(TypingTest, ClipboardModePutsTheScanOnTheClipboardAndPastesIt)
{
    // Keyboard output off and clipboard output on select pasting; with SendLF off no Return
    // follows, so exactly the scan's bytes are expected.
    storeSettings({{"KeyboardMode", false}, {"ClipboardMode", true}, {"SendLF", false}});
    XtermCapture xterm(xvfb, home.root.path(), "paste");
    QString error;
    // The X resource makes Ctrl+V in the terminal paste the CLIPBOARD selection.
    ASSERT_TRUE(xterm.start({"-xrm", "XTerm*VT100.translations: #override Ctrl<Key>v: insert-selection(CLIPBOARD)"},
                            &error))
        << error.toStdString();
    startConnected();

    const QString scan = QString::fromUtf8("Presse-papiers : ünïcödé ✓ 12345");
    ASSERT_TRUE(xterm.focus());
    reader->writeLine(scan);
    ASSERT_GE(monitor->waitForLine("📋 Using clipboard mode for: " + scan + "..."), 0) << monitor->output().toStdString();
    EXPECT_EQ(xterm.waitForBytes(scan.toUtf8().size()), scan.toUtf8());

    bool ok = false;
    // xclip reads the clipboard on the same display, to show it still holds the scan after the
    // paste.
    const QByteArray clipboard = runProgram("xclip", {"-o", "-selection", "clipboard"}, xvfb.environment(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(QString::fromUtf8(clipboard), scan);
}

TEST_F(TypingTest, GS1ControlCharactersAreDroppedChordedOrReplacedAsSet)
{
    // A GS1 code: product, lot and expiry separated by GS (0x1D).
    const QByteArray scan = "0104012345678901\x1d" "10ABC123\x1d" "17261231";
    struct Case {
        const char* setting;
        QByteArray typed;
        bool countedInLog;
    };
    // Each expected result ends with the default Return as CR: drop removes both GS bytes and the
    // log counts the two, keystroke passes them through, and text:<GS> types the literal text <GS>
    // in their place.
    const Case cases[] = {
        {"drop", "010401234567890110ABC12317261231\r", true},
        {"keystroke", scan + "\r", false},
        {"text:<GS>", "0104012345678901<GS>10ABC123<GS>17261231\r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        storeSettings({{"ControlCharacters", QString::fromUtf8(c.setting)}});
        // Non-word characters are stripped to name each case's capture, so text:<GS> becomes
        // textGS.
        XtermCapture xterm(xvfb, home.root.path(), QString::fromUtf8(c.setting).remove(QRegularExpression("\\W")));
        QString error;
        ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
        startConnected();
        ASSERT_TRUE(xterm.focus());
        reader->writeLine(QString::fromUtf8(scan));
        EXPECT_EQ(xterm.waitForBytes(c.typed.size()), c.typed) << monitor->output().toStdString();

        // The monitor's log for the current day, in the temporary home's log folder.
        const QString log = readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
        EXPECT_EQ(log.contains("(2 control characters not typed: ControlCharacters=drop)"), c.countedInLog)
            << log.toStdString();
        // Settings are stored before startConnected, so each case gets a fresh monitor and reader;
        // SIGTERM and the wait let the monitor exit before its log is removed.
        monitor->signal(SIGTERM);
        monitor->waitForExit();
        monitor.reset();
        reader.reset();
        // Removing the day's log keeps the next case's check of the dropped-count line from
        // finding this case's entry.
        QFile::remove(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    }
}

} // namespace
