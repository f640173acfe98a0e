#include "../support/ChildProcess.h"
#include "../support/TestApplication.h"
#include "TrayDesktop.h"

#include "testkit/SwaySession.h"

#include <gtest/gtest.h>

#include <csignal>

#include <X11/Xlib.h>

using namespace ombrix::e2e;
using ombrix::test::SuiteApplication;
using ombrix::testsupport::FootCapture;
using ombrix::testsupport::runProgram;
using ombrix::testsupport::SwaySession;
using ombrix::testsupport::waitUntil;
using ombrix::testsupport::XtermCapture;

// Gives the keyboard to whatever window is under the pointer, as an X server without a window
// manager may do.
bool focusFollowsPointer(const QString& display)
{
    Display* connection = XOpenDisplay(display.toLocal8Bit().constData());
    if (!connection)
        return false;
    XSetInputFocus(connection, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

const QString kHint = QStringLiteral("🧭 Aucune zone de notification sur ce bureau");
// Tab and Space walk through the settings window's controls and switch them, Return presses.
const QString kPressingScan = QStringLiteral("\t \t \t \t \t \t \t \t \t \t \t \t \t \t \t \t");

namespace {

// The program on a desktop that has no system tray at first (GNOME without its extension, a
// bare window manager); a panel with a tray starts later.
class TraylessStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        QString error;
        ASSERT_TRUE(desktop.startDisplay(&error)) << error.toStdString();
    }
    void TearDown() override
    {
        if (monitor)
            monitor->terminate();
        monitor.reset();
        reader.reset();
        desktop.stop();
    }

    void startReader()
    {
        ASSERT_NO_FATAL_FAILURE(startReaderSim(reader, home, {"--ending", "none"}));
    }
    quint64 settingsWindow() const
    {
        const QList<quint64> ids = desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor - V"});
        return ids.isEmpty() ? 0 : ids.first();
    }
    quint64 focusedWindow() const { return desktop.run("xdotool", {"getwindowfocus"}).trimmed().toULongLong(); }

    // The monitor's icons embedded in a tray and on screen (its windows, framed by the window
    // manager, are not top-level either: they are told apart by their size).
    int trayItemsShown() const
    {
        int shown = 0;
        for (quint64 id : desktop.search({"--classname", "^ombrix-monitor$"})) {
            const std::optional<WindowInfo> info = desktop.info(id);
            if (info && info->viewable && !info->topLevel && info->geometry.width() <= 64
                && desktop.hasProperty(id, "_XEMBED_INFO"))
                ++shown;
        }
        return shown;
    }
    bool settingsWindowShown() const
    {
        return !desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor - V"}).isEmpty();
    }

    TemporaryHome home;
    TrayDesktop desktop;
    std::unique_ptr<ChildProcess> monitor;
    std::unique_ptr<ChildProcess> reader;
};

TEST_F(TraylessStartTest, SettingsWindowOpensAtStartAndTheItemJoinsATrayThatComesLater)
{
    QProcessEnvironment env = home.environment();
    env.insert("DISPLAY", desktop.display());
    env.insert("XDG_CURRENT_DESKTOP", "");
    env.remove("QT_QPA_PLATFORM");
    monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);

    const QString help = "🧭 Aucune zone de notification sur ce bureau";
    ASSERT_GE(monitor->waitForLine(help), 0) << monitor->output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return settingsWindowShown(); })) << "the settings window is the way in";
    // Several looks for a tray later, the advice has been given once.
    ASSERT_GE(monitor->waitForLine("📋 Found 0 serial ports"), 0) << monitor->output().toStdString();
    waitUntil([] { return false; }, 4500);
    EXPECT_EQ(monitor->count(help), 1) << monitor->output().toStdString();
    EXPECT_EQ(trayItemsShown(), 0);

    QString error;
    ASSERT_TRUE(desktop.startWindowManager(&error)) << error.toStdString();
    EXPECT_GE(monitor->waitForLine("🧭 Zone de notification disponible"), 0) << monitor->output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return trayItemsShown() > 0; })) << monitor->output().toStdString();
    waitUntil([] { return false; }, 2500);
    EXPECT_EQ(trayItemsShown(), 1) << "one item, however the tray was found";
    EXPECT_TRUE(settingsWindowShown()) << "the window the user may be using stays";
    EXPECT_EQ(monitor->count(help), 1);
}

TEST_F(TraylessStartTest, WithoutAWindowManagerTheUsersTerminalKeepsTheKeysAndTheWindowHasAWayOut)
{
    XtermCapture xterm(desktop.xvfb(), home.root.path());
    QString error;
    ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(startReader());
    QProcessEnvironment env = home.environment();
    env.insert("DISPLAY", desktop.display());
    env.insert("XDG_CURRENT_DESKTOP", "");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
    const qsizetype hint = monitor->waitForLine(kHint);
    ASSERT_GE(hint, 0) << monitor->output().toStdString();
    EXPECT_TRUE(monitor->lines().at(hint).contains("stalonetray ou trayer")) << "an X11 session";
    ASSERT_TRUE(waitUntil([&] { return settingsWindow() != 0; }));
    const quint64 window = settingsWindow();
    ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << monitor->output().toStdString();

    // The window opened without taking the keyboard: the first scan reaches the terminal.
    EXPECT_EQ(QString::number(focusedWindow()), xterm.windowId());
    reader->writeLine("FIRST");
    EXPECT_EQ(xterm.waitForBytes(6), "FIRST\r") << monitor->output().toStdString();

    // The focus follows the pointer: over the window a scan is not typed (only the X server knows
    // where keys go then); over the terminal it is.
    ASSERT_TRUE(focusFollowsPointer(desktop.display()));
    desktop.run("xdotool", {"mousemove", "--window", QString::number(window), "100", "100"});
    qsizetype from = monitor->lines().size();
    reader->writeLine("POINTER");
    EXPECT_GE(monitor->waitForLine("⌨️ Not typed (the monitor's window \"OMBRIX Monitor - V", 30000, from), 0)
        << monitor->output().toStdString();
    desktop.run("xdotool", {"mousemove", "--window", xterm.windowId(), "10", "10"});
    reader->writeLine("MOVED");
    EXPECT_EQ(xterm.waitForBytes(12), "FIRST\rMOVED\r") << monitor->output().toStdString();

    // With the focus on the window, a scan is not typed, and changes nothing.
    const QString before = readFile(home.settingsFile());
    desktop.run("xdotool", {"windowfocus", "--sync", QString::number(window)});
    ASSERT_EQ(focusedWindow(), window);
    from = monitor->lines().size();
    reader->writeLine(kPressingScan);
    ASSERT_GE(monitor->waitForLine("⌨️ Not typed (the monitor's window \"OMBRIX Monitor - V", 30000, from), 0)
        << monitor->output().toStdString();
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(readFile(home.settingsFile()), before);
    EXPECT_EQ(xterm.received(), "FIRST\rMOVED\r");

    // Escape hides the window; a second start brings it back and ends with status 0.
    from = monitor->lines().size();
    desktop.run("xdotool", {"key", "Escape"});
    ASSERT_GE(monitor->waitForLine("🗂️ Hiding settings window instead of closing", 30000, from), 0);
    EXPECT_TRUE(waitUntil([&] { return settingsWindow() == 0; }));
    ChildProcess second(binary("ombrix-monitor"), {}, env);
    EXPECT_EQ(second.waitForExit(), 0) << second.output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return settingsWindow() == window && focusedWindow() == window; }))
        << "shown again, in front, with the focus the user asked for";

    // Control+Q in the window quits.
    from = monitor->lines().size();
    desktop.run("xdotool", {"key", "ctrl+q"});
    EXPECT_EQ(monitor->waitForExit(), 0) << monitor->output().toStdString();
    EXPECT_GE(monitor->waitForLine("✅ Allowing termination - user requested quit", 1000, from), 0);
    EXPECT_FALSE(QFile::exists(home.lockFile()));
}

// Headless sway without a bar: no tray, and a compositor that focuses every new window.
class WaylandTraylessStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SuiteApplication::start(); }
    static void TearDownTestSuite() { SuiteApplication::stop(); }
    void TearDown() override
    {
        for (ChildProcess* process : {monitor.get(), reader.get()})
            if (process)
                process->terminate();
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = sway.environmentIn(home.environment());
        env.remove("XDG_CURRENT_DESKTOP");
        env.remove("XDG_SESSION_DESKTOP");
        return env;
    }
    // Whether sway shows a window of the monitor.
    bool monitorWindowShown() const
    {
        const QByteArray tree = runProgram("swaymsg", {"-s", sway.environment().value("SWAYSOCK"), "-r", "-t", "get_tree"},
                                           QProcessEnvironment::systemEnvironment());
        return tree.contains("\"app_id\": \"ombrix-monitor\"");
    }

    TemporaryHome home;
    SwaySession sway;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_F(WaylandTraylessStartTest, TheUsersTerminalKeepsTheFocusAndTheHintNamesABarWithATray)
{
    ASSERT_TRUE(home.root.isValid());
    QString error;
    ASSERT_TRUE(sway.start("us", &error)) << error.toStdString();
    FootCapture foot(sway, home.root.path());
    ASSERT_TRUE(foot.start({}, &error)) << error.toStdString();
    reader = std::make_unique<ChildProcess>(binary("ombrix-reader-sim"),
                                            QStringList{"--dir", home.deviceDir(), "--ending", "none"}, home.environment());
    ASSERT_GE(reader->waitForLine("reader-sim: ready"), 0) << reader->output().toStdString();
    const QProcessEnvironment env = environment();
    monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);

    // sway is recognised by its socket alone, and gets no X11 tray advice.
    const qsizetype hint = monitor->waitForLine(kHint);
    ASSERT_GE(hint, 0) << monitor->output().toStdString();
    EXPECT_TRUE(monitor->lines().at(hint).contains("tray_output")) << monitor->lines().at(hint).toStdString();
    EXPECT_FALSE(monitor->lines().at(hint).contains("stalonetray"));
    ASSERT_TRUE(waitUntil([&] { return monitorWindowShown(); })) << monitor->output().toStdString();
    ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << monitor->output().toStdString();
    EXPECT_EQ(sway.focusedAppId(), "capture") << "the window opened without taking the focus";

    reader->writeLine("FIRST");
    EXPECT_EQ(foot.waitForBytes(6), "FIRST\r") << monitor->output().toStdString();

    // Focused, the window gets no scan.
    ASSERT_TRUE(waitUntil([&] {
        sway.command("[app_id=\"ombrix-monitor\"] focus");
        return sway.focusedAppId() == "ombrix-monitor";
    }));
    const qsizetype from = monitor->lines().size();
    reader->writeLine(kPressingScan);
    EXPECT_GE(monitor->waitForLine("⌨️ Not typed (the monitor's window \"OMBRIX Monitor - V", 30000, from), 0)
        << monitor->output().toStdString();

    // The user goes back to the terminal; a second start brings the window back in front.
    ASSERT_TRUE(foot.focus());
    ChildProcess second(binary("ombrix-monitor"), {}, env);
    EXPECT_EQ(second.waitForExit(), 0) << second.output().toStdString();
    EXPECT_GE(second.waitForLine("🪟 The running OMBRIX Monitor shows its window", 0), 0) << second.output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return sway.focusedAppId() == "ombrix-monitor"; }))
        << "focused: " << sway.focusedAppId().toStdString();
    EXPECT_EQ(foot.received(), "FIRST\r");
}

} // namespace
