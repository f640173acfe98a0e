/*
 * End-to-end tests that run the built monitor and the simulated reader as child processes in a
 * temporary home, and judge them by their output lines, the dated log file, the lock file, the
 * settings file and the autostart entry. The fixture starts each process with the home's
 * environment. The monitor runs offscreen unless a test builds an environment with an Xvfb
 * display. Checks wait for lines through waitForLine, whose non-negative result is the line's
 * index; passing that index back as a start makes only later lines match. Each test stops the
 * lock-holding monitor with SIGTERM and expects status 0.
 */
#include "AlertButton.h"
#include "../support/ChildProcess.h"

#include "testkit/XSession.h"

#include <QDate>
#include <QSettings>

#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;

namespace {


// The monitor and the simulated reader in a temporary home.
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp ends the test before its body runs, so no test works outside the
        // temporary home.
        ASSERT_TRUE(home.root.isValid());
    }

    std::unique_ptr<ChildProcess> startReader(const QStringList& extra = {})
    {
        // The reader reports firmware 2.10 and serial 7001234, which the tests then expect to see
        // in the monitor's identity lines; extra arguments are appended after these.
        auto reader = std::make_unique<ChildProcess>(
            binary("ombrix-reader-sim"),
            QStringList{"--dir", home.deviceDir(), "--firmware-version", "2.10", "--serial", "7001234"} + extra,
            home.environment());
        // EXPECT rather than ASSERT, because gtest only allows fatal assertions in functions
        // returning void; a reader that never gets ready shows up as a failure plus its output.
        EXPECT_GE(reader->waitForLine("reader-sim: ready"), 0) << reader->output().toStdString();
        return reader;
    }

    std::unique_ptr<ChildProcess> startMonitor(QProcessEnvironment env)
    {
        auto monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
        EXPECT_TRUE(monitor->started());
        return monitor;
    }
    // Removing DISPLAY as well keeps the monitor from reaching any X server the test run itself
    // has.
    QProcessEnvironment offscreen() const
    {
        QProcessEnvironment env = home.environment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
        return env;
    }

    QString logText() const
    {
        // The log is named after today's date, so this reads the same file the monitor writes
        // during the test.
        return readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    }

    TemporaryHome home;
};

TEST_F(LifecycleTest, FindsTheReaderReadsItsIdentityAndGetsItBackAfterAnUnplug)
{
    auto reader = startReader();
    auto monitor = startMonitor(offscreen());
    const QString port = home.deviceDir() + "/ttyACM0";

    ASSERT_GE(monitor->waitForLine("✅ OMBRIX device detected!"), 0) << monitor->output().toStdString();
    ASSERT_GE(monitor->waitForLine("📱 Device info received - Version: 2.10, Serial: 7001234"), 0);

    // A scan typed into the reader reaches the controller exactly as sent.
    reader->writeLine("Crème brûlée 42");
    // The reader's line ending arrives as \r\n, and the monitor prints it escaped inside the
    // quotes.
    ASSERT_GE(monitor->waitForLine("📥 RECEIVED DATA: \"Crème brûlée 42\\r\\n\""), 0) << monitor->output().toStdString();

    reader->writeLine("/unplug");
    // The closed pseudo-terminal hangs up at once, as an unplugged USB device does.
    const qsizetype lost = monitor->waitForLine("🔌 Device disconnected from " + port);
    ASSERT_GE(lost, 0) << monitor->output().toStdString();
    // The search starts at the disconnect line, so the reconnection notice must come after that
    // loss.
    ASSERT_GE(monitor->waitForLine("🔄 Auto-reconnection enabled, attempting to reconnect in 3 seconds...", 10000, lost), 0);

    reader->writeLine("/plug");
    // Starting from the loss keeps the first detection line from satisfying this wait; the longer
    // timeouts leave room for the reconnection delays.
    ASSERT_GE(monitor->waitForLine("✅ OMBRIX device detected!", 60000, lost), 0) << monitor->output().toStdString();
    ASSERT_GE(monitor->waitForLine("📱 Device info received - Version: 2.10, Serial: 7001234", 30000, lost), 0);

    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->waitForExit(), 0);
    const QString log = logText();
    // Two connections: the first detection and the one after the replug.
    EXPECT_EQ(log.count("[INFO] OMBRIX device connected on port: " + port), 2) << log.toStdString();
    EXPECT_EQ(log.count("[INFO] OMBRIX device disconnected from port: " + port), 2) << "the loss and the final close";
    EXPECT_EQ(log.count("[INFO] OMBRIX device connected - S/N: 7001234, Version: 2.10"), 2);
    EXPECT_TRUE(log.trimmed().endsWith("[INFO] OMBRIX Monitor terminated"));
}

TEST_F(LifecycleTest, FirstRunSeedsSettingsHoldsTheLockAndStopsCleanlyOnSigterm)
{
    auto monitor = startMonitor(offscreen());
    // The lock line must carry the monitor's own pid, as the lock file checked below must.
    ASSERT_GE(monitor->waitForLine("🔒 Acquired single instance lock with PID: " + QString::number(monitor->pid())), 0)
        << monitor->output().toStdString();
    // No reader was started, so no port exists.
    ASSERT_GE(monitor->waitForLine("❌ No serial ports available"), 0);

    EXPECT_EQ(readFile(home.lockFile()), QString::number(monitor->pid()));

    QSettings settings(home.settingsFile(), QSettings::IniFormat);
    const QStringList seeded = {"AutoConnect", "BaudRate", "ClipboardMode", "IsEnabled", "KeyboardMode",
                                "LaunchAtStartup"};
    for (const QString& key : seeded)
        EXPECT_TRUE(settings.contains(key)) << key.toStdString();
    // These keys must stay absent from a first run's file, so their values come from the monitor's
    // defaults.
    for (const QString key : {"SendCR", "SendLF", "KeyboardSpeed", "SelectedPort", "LastConnectedPort"})
        EXPECT_FALSE(settings.contains(key)) << key.toStdString() << " is left to its default";
    EXPECT_EQ(settings.value("BaudRate").toInt(), 115200);
    // The value is stored as the string "false", and the test reads it back that way.
    EXPECT_EQ(settings.value("ClipboardMode").toString(), "false");

    const QString entry = readFile(home.autostartFile());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("Exec=\"" + binary("ombrix-monitor") + "\"")) << entry.toStdString();

    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    const QStringList logLines = logText().split('\n');
    ASSERT_GE(logLines.size(), 4);
    EXPECT_EQ(logLines[0], "Journal OMBRIX Monitor - " + today);
    // The header is the title line, then a rule of 48 '=' characters, then the first messages.
    EXPECT_EQ(logLines[1], QString(48, '='));
    EXPECT_TRUE(logLines[2].endsWith(" [INFO] OMBRIX Monitor started - Linux Version 1.0")) << logLines[2].toStdString();
    EXPECT_TRUE(logLines[3].endsWith(" [INFO] Auto-connection enabled at startup"));

    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->waitForExit(), 0);
    // The process has already exited, so the short timeout only searches output that was already
    // captured.
    EXPECT_GE(monitor->waitForLine("🛑 Received SIGTERM, shutting down", 1000), 0);
    EXPECT_FALSE(QFile::exists(home.lockFile()));
    EXPECT_TRUE(logText().trimmed().endsWith("[INFO] OMBRIX Monitor terminated"));
}

TEST_F(LifecycleTest, ASecondStartHandsOverToTheFirstAndFallsBackToTheAlertWhenItDoesNotAnswer)
{
    // A real X display is needed here because the fallback alert is a window that has to be found
    // and pressed.
    ombrix::testsupport::Xvfb xvfb;
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
    QProcessEnvironment env = home.environment();
    env.insert("DISPLAY", xvfb.display());
    env.remove("QT_QPA_PLATFORM");

    auto first = startMonitor(env);
    ASSERT_GE(first->waitForLine("🔒 Acquired single instance lock"), 0) << first->output().toStdString();
    const QString firstPid = QString::number(first->pid());
    // The socket is private: a folder of the user's own that nobody else may enter.
    const QString folder = home.root.path() + "/runtime/ombrix-monitor";
    // The 0x0077 mask picks the group and other permission flags of QFileDevice; a folder open
    // only to its owner leaves 0.
    EXPECT_EQ(QFileInfo(folder).permissions().toInt() & 0x0077, 0) << folder.toStdString();

    // The first answers: the second ends with status 0, without an alert.
    {
        auto second = startMonitor(env);
        // A second start that was answered exits by itself with status 0 and never takes the lock.
        EXPECT_EQ(second->waitForExit(), 0) << second->output().toStdString();
        EXPECT_GE(second->waitForLine("🪟 The running OMBRIX Monitor shows its window", 0), 0)
            << second->output().toStdString();
        EXPECT_EQ(second->count("❓ Application termination requested - intentional: true"), 1);
        EXPECT_EQ(second->count("🔒 Acquired"), 0);
        EXPECT_GE(first->waitForLine("🪟 A second start asked for this monitor's window"), 0);
        // The alert's title is exactly "OMBRIX Monitor", so an empty search means no alert was
        // shown.
        EXPECT_TRUE(ombrix::testsupport::runProgram("xdotool", {"search", "--onlyvisible", "--name", "^OMBRIX Monitor$"},
                                                    env)
                        .isEmpty())
            << "no alert";
    }

    // A first instance that does not answer (stopped) leaves the second to today's alert.
    first->signal(SIGSTOP);
    // With the first instance stopped, its socket accepts no answer, so the second falls back to
    // the alert.
    auto second = startMonitor(env);
    ASSERT_GE(second->waitForLine("⚠️ The running OMBRIX Monitor did not answer"), 0) << second->output().toStdString();
    // The alert waits for its button: find its window and press Return, as a user would.
    EXPECT_EQ(ombrix::e2e::pressReturnInAlertAndWaitForExit(*second, env), 0) << second->output().toStdString();
    // The first is resumed only after the second has exited, so its answer cannot come in time.
    first->signal(SIGCONT);
    EXPECT_GE(second->waitForLine("❓ Application termination requested - intentional: true", 1000), 0);
    EXPECT_EQ(second->count("🔒 Acquired"), 0);

    EXPECT_TRUE(first->running());
    // The lock file still holds the first pid, so the refused instance did not overwrite it.
    EXPECT_EQ(readFile(home.lockFile()), firstPid) << "the refused instance leaves the holder's pid";
    EXPECT_EQ(logText().count("OMBRIX Monitor started"), 1) << "the refused instance logs nothing";

    first->signal(SIGTERM);
    EXPECT_EQ(first->waitForExit(), 0);
    EXPECT_FALSE(QFile::exists(home.lockFile()));
}

} // namespace
