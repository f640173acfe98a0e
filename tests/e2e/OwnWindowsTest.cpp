/*
 * Runs the monitor on an X desktop whose window manager provides a tray, with an xterm as the
 * focused application and the simulated reader sending scans, to check that scans are refused
 * while one of the monitor's own windows, menus or questions has the focus. SetUp brings up the
 * display, window manager and xterm, and stores settings so scans are typed as keys. Each test
 * must set env before calling startConnected, which uses it for the monitor. A refusal is detected
 * through scanRefused, and the tests confirm that nothing happened: the settings file is
 * unchanged, focus stays put, and no firmware is downloaded.
 */
#include "../support/ChildProcess.h"
#include "../support/TestApplication.h"
#include "TrayDesktop.h"

#include "testkit/HttpsTestServer.h"
#include "testkit/TestCertificates.h"
#include "testkit/XSession.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

using namespace ombrix::e2e;
using ombrix::test::SuiteApplication;
using ombrix::test::HttpsTestServer;
using ombrix::test::TestCertificates;
using ombrix::testsupport::waitUntil;
using ombrix::testsupport::XtermCapture;

namespace {

// Tab and Space walk through the settings window's controls and switch them; Return presses the
// default button of a question. Typed into the monitor, such a scan would change its settings.
const QString kPressingScan = QStringLiteral("\t \t \t \t \t \t \t \t \t \t \t \t \t \t \t \t \r");

// The monitor on an X desktop whose window manager has a tray, an xterm as the user's
// application, and the simulated reader; keys reach the windows through the real X server.
class OwnWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SuiteApplication::start(); }
    static void TearDownTestSuite() { SuiteApplication::stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        QString error;
        ASSERT_TRUE(desktop.startDisplay(&error)) << text(error);
        ASSERT_TRUE(desktop.startWindowManager(&error)) << text(error);
        xterm = std::make_unique<XtermCapture>(desktop.xvfb(), home.root.path());
        ASSERT_TRUE(xterm->start({}, &error)) << text(error);
        // Keyboard mode with the clipboard off makes every scan go out as X key events, which is
        // what could press controls.
        home.storeSettings({{"KeyboardMode", true}, {"ClipboardMode", false}});
    }
    void TearDown() override
    {
        // The monitor is stopped while the display is still up, and the desktop is stopped last
        // since the xterm runs on it.
        if (monitor)
            monitor->terminate();
        monitor.reset();
        reader.reset();
        xterm.reset();
        desktop.stop();
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = home.environment();
        env.insert("DISPLAY", desktop.display());
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }

    // Fatal assertions here only leave this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    void startConnected(const QStringList& readerArguments = {})
    {
        reader = std::make_unique<ChildProcess>(
            binary("ombrix-reader-sim"), QStringList{"--dir", home.deviceDir(), "--ending", "none"} + readerArguments,
            home.environment());
        // The reader's ending is "none", so the only Return in the xterm is the one the monitor
        // adds itself.
        ASSERT_GE(reader->waitForLine("reader-sim: ready"), 0) << text(reader->output());
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
        ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << text(monitor->output());
    }

    // The settings written so far, as the file holds them.
    QByteArray settingsFile() const { return readFile(home.settingsFile()).toUtf8(); }

    // The monitor's icon embedded in the tray, or 0.
    quint64 trayItem() const
    {
        for (quint64 id : desktop.search({"--classname", "^ombrix-monitor$"})) {
            const std::optional<WindowInfo> info = desktop.info(id);
            // A tray icon is the monitor's viewable window that is not top-level and carries the
            // XEmbed property.
            if (info && info->viewable && !info->topLevel && desktop.hasProperty(id, "_XEMBED_INFO"))
                return id;
        }
        return 0;
    }

    // An unparsable answer from xdotool gives 0, which never equals a found window.
    quint64 focusedWindow() const { return desktop.run("xdotool", {"getwindowfocus"}).trimmed().toULongLong(); }

    // Sends the scan and waits until the monitor said it did not type it; the line.
    QString scanRefused(const QString& scan)
    {
        // Starting at the current line count keeps an earlier refusal from matching; on timeout
        // the result is an empty string.
        const qsizetype from = monitor->lines().size();
        reader->writeLine(scan.chopped(1)); // the Return of the LF setting ends it
        const qsizetype at = monitor->waitForLine("⌨️ Not typed (", 30000, from);
        return at < 0 ? QString() : monitor->lines().at(at);
    }

    TemporaryHome home;
    TrayDesktop desktop;
    QProcessEnvironment env;
    std::unique_ptr<XtermCapture> xterm;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_F(OwnWindowsTest, ASecondStartShowsTheRunningWindowAndNoScanPressesItsControls)
{
    env = environment();
    ASSERT_NO_FATAL_FAILURE(startConnected());
    ASSERT_TRUE(xterm->focus());
    reader->writeLine("BEFORE");
    // Seven bytes: the six letters plus the Return the monitor appends.
    EXPECT_EQ(xterm->waitForBytes(7), "BEFORE\r") << text(monitor->output());

    // Started again, the program hands over: the running monitor shows its window in front.
    ChildProcess second(binary("ombrix-monitor"), {}, env);
    EXPECT_EQ(second.waitForExit(), 0) << text(second.output());
    EXPECT_GE(second.waitForLine("🪟 The running OMBRIX Monitor shows its window", 0), 0) << text(second.output());
    EXPECT_EQ(second.count("🔒 Acquired"), 0);
    EXPECT_GE(monitor->waitForLine("🪟 A second start asked for this monitor's window"), 0);
    quint64 window = 0;
    // The main window's title begins "OMBRIX Monitor - V"; both being shown and having the focus
    // are required, polled until true.
    ASSERT_TRUE(waitUntil([&] {
        const QList<quint64> shown = desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor - V"});
        window = shown.isEmpty() ? 0 : shown.first();
        return window != 0 && focusedWindow() == window;
    })) << "the window is shown with the focus; focus on " << focusedWindow();
    EXPECT_TRUE(desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor$"}).isEmpty()) << "no alert";

    const QByteArray before = settingsFile();
    const QString refused = scanRefused(kPressingScan);
    EXPECT_TRUE(refused.contains("(the monitor's window \"OMBRIX Monitor - V")) << text(monitor->output());
    EXPECT_TRUE(refused.contains("has the keyboard focus)")) << text(refused);
    // Whatever a stray key would have done has had time to happen: nothing did.
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(settingsFile(), before) << "a scan changed the settings";
    EXPECT_EQ(focusedWindow(), window);
    EXPECT_TRUE(monitor->running());
    EXPECT_EQ(xterm->received(), "BEFORE\r");
    const QString log = readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    EXPECT_TRUE(log.contains("Not typed (the monitor's window")) << text(log);

    // Back in the terminal, scans reach it again.
    ASSERT_TRUE(xterm->focus());
    reader->writeLine("AFTER");
    // Thirteen bytes: the earlier seven plus "AFTER" and its Return.
    EXPECT_EQ(xterm->waitForBytes(13), "BEFORE\rAFTER\r") << text(monitor->output());

    // The tray item's menu takes the keyboard while it is open, whatever window has the focus.
    quint64 item = 0;
    ASSERT_TRUE(waitUntil([&] { return (item = trayItem()) != 0; }));
    const std::optional<WindowInfo> itemInfo = desktop.info(item);
    ASSERT_TRUE(itemInfo.has_value());
    // Button 3 at the icon's centre is a right click, which opens the tray menu.
    ASSERT_TRUE(desktop.click(item, itemInfo->geometry.width() / 2, itemInfo->geometry.height() / 2, 3));
    ASSERT_TRUE(waitUntil([&] {
        for (quint64 id : desktop.search({"--onlyvisible", "--classname", "^ombrix-monitor$"})) {
            const std::optional<WindowInfo> menu = desktop.info(id);
            // The menu is recognised as a top-level window of the monitor's class, other than the
            // icon and the main window, taller than 40 pixels.
            if (id != item && id != window && menu && menu->topLevel && menu->geometry.height() > 40)
                return true;
        }
        return false;
    })) << "no menu after a right click on the item";
    const QString menuRefusal = scanRefused(kPressingScan);
    EXPECT_TRUE(menuRefusal.contains("(the monitor's menu is open)")) << text(monitor->output());
    waitUntil([] { return false; }, 1000);
    EXPECT_TRUE(monitor->running()) << "no menu entry was chosen";
    EXPECT_EQ(settingsFile(), before);
    EXPECT_EQ(xterm->received(), "BEFORE\rAFTER\r");
}

TEST_F(OwnWindowsTest, TheUpdateQuestionIsNeverAnsweredByAScan)
{
    TestCertificates certificates;
    ASSERT_TRUE(certificates.ok()) << text(certificates.error());
    HttpsTestServer server(certificates.serverCertificate(), certificates.serverKey());
    ASSERT_TRUE(server.listening()) << text(server.error());
    // The reply offers an update with a firmware path, so a monitor whose reader reports 2.10 asks
    // the question.
    server.setResponse("/fichiers/ombrix/maj.php",
                       {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"true","url":"/maj/fw_2.11.bin"})",
                        "application/json"});
    server.setResponse("/fichiers/ombrix/maj/fw_2.11.bin", {200, QByteArray(3000, 'x')});
    {
        QSettings store(home.settingsFile(), QSettings::IniFormat);
        store.setValue("UpdateServerBaseURL", server.baseUrl());
    }
    env = environment();
    // The monitor gets the test authority's file so it can reach the server's certificate.
    env.insert("OMBRIX_EXTRA_CA_FILE", certificates.authorityFile());
    ASSERT_NO_FATAL_FAILURE(startConnected({"--firmware-version", "2.10"}));
    ASSERT_GE(monitor->waitForLine("✅ Mise à jour du lecteur disponible!", 60000), 0) << text(monitor->output());

    // The question has the focus (it took it, or the user clicked it).
    quint64 question = 0;
    ASSERT_TRUE(waitUntil([&] {
        const QList<quint64> shown = desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor$"});
        question = shown.isEmpty() ? 0 : shown.first();
        // If the question did not take the focus itself, it is given the focus, as a user's click
        // would, before the check repeats.
        if (question != 0 && focusedWindow() != question)
            desktop.run("xdotool", {"windowfocus", "--sync", QString::number(question)});
        return question != 0 && focusedWindow() == question;
    })) << "no question on screen with the focus";

    const QString refused = scanRefused(kPressingScan);
    EXPECT_TRUE(refused.contains("(the monitor's message \"")) << text(monitor->output());
    waitUntil([] { return false; }, 1500);
    EXPECT_FALSE(readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log")
                     .contains("Starting reader update download"));
    EXPECT_EQ(monitor->count("🔄 Starting update installation"), 0);
    // No request for the firmware file means the question was never answered with yes.
    for (const auto& request : server.requests())
        EXPECT_NE(request.path, "/fichiers/ombrix/maj/fw_2.11.bin") << "the firmware was downloaded";
    EXPECT_FALSE(desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor$"}).isEmpty()) << "still asking";
    // The refused scan produced no bytes in the terminal.
    EXPECT_EQ(xterm->received(), "");
}

} // namespace
