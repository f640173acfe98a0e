#include "../support/ChildProcess.h"

#include "testkit/XSession.h"

#include <QDate>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::testsupport::waitUntil;
using ombrix::testsupport::XtermCapture;
using ombrix::testsupport::Xvfb;

namespace {

// The whole program at the edges of the reader's link: scans sent just before an unplug, and right
// after a replug while the reader is not identified yet. Every byte sent is typed or logged.
class LinkEdgesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        home.storeSettings({{"KeyboardMode", false}}); // no display: the log is the record here
    }

    QProcessEnvironment offscreen() const
    {
        QProcessEnvironment env = home.environment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
        return env;
    }

    // The messages of the log, without time stamps and headers.
    QStringList logMessages() const
    {
        QStringList messages;
        const QString text =
            readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
        for (const QString& line : text.split('\n')) {
            const qsizetype at = line.indexOf("[INFO] ");
            if (at >= 0)
                messages << line.mid(at + 7);
        }
        return messages;
    }

    TemporaryHome home;
};

TEST_F(LinkEdgesTest, ScansJustBeforeAnUnplugAndRightAfterAReplugAreTypedOrLogged)
{
    ChildProcess reader(binary("ombrix-reader-sim"), {"--dir", home.deviceDir()}, home.environment());
    ASSERT_GE(reader.waitForLine("reader-sim: ready"), 0) << reader.output().toStdString();
    ChildProcess monitor(binary("ombrix-monitor"), {}, offscreen());
    ASSERT_GE(monitor.waitForLine("📱 Device info received"), 0) << monitor.output().toStdString();
    const QString port = home.deviceDir() + "/ttyACM0";

    // Sent and unplugged at once: the scan's 0.2 s of silence never pass before the hang-up.
    reader.writeLine("LAST-BEFORE-UNPLUG");
    reader.writeLine("/unplug");
    const qsizetype lost = monitor.waitForLine("🔌 Device disconnected from " + port);
    ASSERT_GE(lost, 0) << monitor.output().toStdString();
    ASSERT_GE(reader.waitForLine("unplugged"), 0);

    // Back, and scanning at once: the monitor finds the scans waiting in the port while it is
    // still making sure this is the reader. They are not typed, but they are in the log.
    reader.writeLine("/plug");
    reader.writeLine("EARLY-1");
    reader.writeLine("EARLY-2");
    ASSERT_GE(reader.waitForLine("sent scan \"EARLY-2\\r\\n\""), 0) << reader.output().toStdString();
    ASSERT_GE(monitor.waitForLine("✅ OMBRIX device detected!", 60000, lost), 0) << monitor.output().toStdString();
    reader.writeLine("AFTER-REPLUG");
    ASSERT_GE(monitor.waitForLine("📥 RECEIVED DATA: \"AFTER-REPLUG\\r\\n\"", 30000, lost), 0)
        << monitor.output().toStdString();

    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.waitForExit(), 0);
    const QStringList log = logMessages();
    const QString all = log.join('\n');
    EXPECT_TRUE(log.contains("Received data: LAST-BEFORE-UNPLUG\\r\\n")) << all.toStdString();
    EXPECT_TRUE(log.contains("Received data not typed (received before the reader was identified): "
                             "EARLY-1\\r\\nEARLY-2\\r\\n"))
        << all.toStdString();
    EXPECT_GE(monitor.waitForLine("🚫 Scan not typed: received before the reader was identified (kept in the log)"), 0);
    EXPECT_TRUE(log.contains("Received data: AFTER-REPLUG\\r\\n")) << all.toStdString();
    EXPECT_FALSE(all.contains("Received data: EARLY"));
}

// The X server goes away in the middle of a long typing run: the rest of that scan and the scan
// waiting behind it are logged as not typed with the reason, and the program ends cleanly.
TEST_F(LinkEdgesTest, ALostDisplayEndsTheProgramCleanlyWithWhatWasNotTypedInTheLog)
{
    Xvfb xvfb;
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
    XtermCapture xterm(xvfb, home.root.path());
    ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
    {
        QSettings store(home.settingsFile(), QSettings::IniFormat);
        store.setValue("KeyboardMode", true);
        store.setValue("KeyboardSpeed", 1);
        store.setValue("SendCR", false);
        store.setValue("SendLF", false);
    }
    ChildProcess reader(binary("ombrix-reader-sim"), {"--dir", home.deviceDir(), "--ending", "none"},
                        home.environment());
    ASSERT_GE(reader.waitForLine("reader-sim: ready"), 0) << reader.output().toStdString();
    QProcessEnvironment env = home.environment();
    env.insert("DISPLAY", xvfb.display());
    env.remove("QT_QPA_PLATFORM");
    ChildProcess monitor(binary("ombrix-monitor"), {}, env);
    ASSERT_GE(monitor.waitForLine("📱 Device info received"), 0) << monitor.output().toStdString();
    ASSERT_TRUE(xterm.focus());

    QString longScan;
    for (int i = 0; i < 8000; ++i)
        longScan += QLatin1Char('a' + i % 26);
    reader.writeLine(longScan);
    ASSERT_FALSE(xterm.waitForBytes(300, 60000).isEmpty());
    reader.writeLine("SECOND-SCAN");
    ASSERT_TRUE(waitUntil([&] { return logMessages().contains("Received data: SECOND-SCAN"); }, 30000));

    // The monitor is held still while the terminal takes in what the server already handed it:
    // keys the server took but the terminal had not read yet die with the terminal, whatever the
    // monitor does. The server then goes in the middle of the run, with a slice perhaps in flight.
    monitor.signal(SIGSTOP);
    qsizetype seen = -1;
    int quietChecks = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            const qsizetype now = xterm.received().size();
            quietChecks = now == seen ? quietChecks + 1 : 0;
            seen = now;
            return quietChecks >= 50; // a second without growth
        },
        60000));
    xvfb.stop();
    monitor.signal(SIGCONT);
    EXPECT_EQ(monitor.waitForExit(), 0) << monitor.output().right(1500).toStdString();
    const QStringList log = logMessages();
    const QRegularExpression notTyped("^Not typed \\((the display connection was lost|the connection to the X display "
                                      "was lost)\\): (.*)$");
    QStringList rests;
    for (const QString& line : log)
        if (const auto match = notTyped.match(line); match.hasMatch())
            rests << match.captured(2);
    ASSERT_EQ(rests.size(), 2) << log.join('\n').right(3000).toStdString();
    EXPECT_TRUE(longScan.endsWith(rests[0]));
    EXPECT_EQ(rests[1], "SECOND-SCAN");
    // What reached the client and what the log keeps cover the scan (but for the keys in flight).
    const QByteArray typed = xterm.received();
    EXPECT_TRUE(longScan.toUtf8().startsWith(typed));
    // The last slice sent before the server went is not known to have arrived: the log keeps it,
    // so the two may overlap but never leave a gap.
    EXPECT_GE(typed.size() + rests[0].size(), longScan.size());
    EXPECT_TRUE(log.filter("Display connection lost (").size() == 1) << log.join('\n').right(3000).toStdString();
    EXPECT_EQ(log.last(), "OMBRIX Monitor terminated");
    EXPECT_FALSE(QFile::exists(home.lockFile()));
}

} // namespace
