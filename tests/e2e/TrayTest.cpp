#include "../support/ChildProcess.h"
#include "TrayDesktop.h"

#include "testkit/XSession.h"

#include <QDate>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>

using namespace ombrix::e2e;
using ombrix::testsupport::waitUntil;

namespace {

// The last-data view inside the settings window, in the window's own pixels.
const QRect kLastDataArea(16, 108, 640, 170);
const QRgb kGreen = qRgb(52, 199, 89);
const QRgb kRed = qRgb(255, 59, 48);

// Pixels of the image within a small distance of the colour.
int pixelsNear(const QImage& image, QRgb colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) + std::abs(qGreen(p) - qGreen(colour))
                    + std::abs(qBlue(p) - qBlue(colour))
                < 60)
                ++count;
        }
    return count;
}

// The monitor and the simulated reader on a desktop whose window manager has a system tray; the
// test drives it with the real pointer, as a user would.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        QString error;
        ASSERT_TRUE(desktop.startDisplay(&error)) << text(error);
    }

    void startWindowManager()
    {
        QString error;
        ASSERT_TRUE(desktop.startWindowManager(&error)) << text(error);
    }

    // The monitor always ends by SIGTERM, which releases its lock, before the display goes.
    void TearDown() override
    {
        if (monitor && monitor->running()) {
            const QString pid = QString::number(monitor->pid());
            monitor->signal(SIGTERM);
            if (monitor->waitForExit() == -1) {
                monitor.reset();
                if (readFile(home.lockFile()) == pid)
                    QFile::remove(home.lockFile());
            }
        }
        monitor.reset();
        reader.reset();
        desktop.stop();
    }

    void startReader()
    {
        reader = std::make_unique<ChildProcess>(
            binary("ombrix-reader-sim"),
            QStringList{"--dir", home.deviceDir(), "--firmware-version", "2.10", "--serial", "7001234"}, home.environment());
        ASSERT_GE(reader->waitForLine("reader-sim: ready"), 0) << text(reader->output());
    }

    void startMonitor(const QString& path = QString())
    {
        QProcessEnvironment env = home.environment();
        env.insert("DISPLAY", desktop.display());
        env.remove("QT_QPA_PLATFORM");
        if (!path.isNull())
            env.insert("PATH", path);
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
        ASSERT_TRUE(monitor->started());
        ASSERT_GE(monitor->waitForLine("🔒 Acquired single instance lock"), 0) << text(monitor->output());
    }

    QString logText() const
    {
        return readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    }

    QString windowTree() const
    {
        return QString::fromUtf8(desktop.run("xwininfo", {"-root", "-tree"}));
    }

    // The monitor's icon embedded in the tray and on screen, or 0.
    quint64 trayItem() const
    {
        for (quint64 id : desktop.search({"--classname", "^ombrix-monitor$"})) {
            const std::optional<WindowInfo> info = desktop.info(id);
            if (info && info->viewable && !info->topLevel && desktop.hasProperty(id, "_XEMBED_INFO"))
                return id;
        }
        return 0;
    }

    // Waits for the tray item; fails the test with the window tree when it never shows.
    quint64 waitForTrayItem()
    {
        quint64 item = 0;
        const bool shown = waitUntil([&] { return (item = trayItem()) != 0; });
        EXPECT_TRUE(shown) << "no monitor icon on screen in the tray\n"
                           << text(windowTree()) << "\nmonitor output:\n"
                           << text(monitor->output());
        return item;
    }

    // The settings window on screen, or 0.
    quint64 settingsWindow() const
    {
        const QList<quint64> ids = desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor - V"});
        return ids.isEmpty() ? 0 : ids.first();
    }

    // A left click in the middle of the tray item.
    void leftClick(quint64 item)
    {
        const std::optional<WindowInfo> info = desktop.info(item);
        ASSERT_TRUE(info.has_value());
        ASSERT_TRUE(desktop.click(item, info->geometry.width() / 2, info->geometry.height() / 2, 1));
    }

    // The ICCCM state the window manager gives the window: "Normal", "Iconic" or "Withdrawn".
    QString windowState(quint64 window) const
    {
        const QString text = QString::fromUtf8(desktop.run("xprop", {"-id", QString::number(window), "WM_STATE"}));
        return QRegularExpression("window state: (\\w+)").match(text).captured(1);
    }

    quint64 activeWindow() const
    {
        return desktop.run("xdotool", {"getactivewindow"}).trimmed().toULongLong();
    }

    // Minimises the window through the window manager, as its title bar button does.
    void minimise(quint64 window)
    {
        bool ok = false;
        desktop.run("xdotool", {"windowminimize", "--sync", QString::number(window)}, &ok);
        ASSERT_TRUE(ok) << "xdotool windowminimize failed";
        ASSERT_TRUE(waitUntil([&] { return windowState(window) == "Iconic"; }))
            << "the window manager did not minimise the window: " << text(windowState(window));
    }

    // Opens the settings window with a left click on the item; its id.
    quint64 openSettingsWindow(quint64 item)
    {
        leftClick(item);
        quint64 window = 0;
        EXPECT_TRUE(waitUntil([&] { return (window = settingsWindow()) != 0; }))
            << "no settings window after a left click on the item\n"
            << text(windowTree());
        return window;
    }

    // The last-data view as it is on screen, once two captures in a row agree.
    QImage steadyLastData(quint64 window) const
    {
        QImage previous;
        QImage current;
        waitUntil([&] {
            previous = current;
            current = desktop.capture(window).copy(kLastDataArea);
            return !current.isNull() && current == previous;
        });
        return current;
    }

    TemporaryHome home;
    TrayDesktop desktop;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_F(TrayTest, ItemOpensTheSettingsWindowWhoseCloseButtonOnlyHidesIt)
{
    ASSERT_NO_FATAL_FAILURE(startWindowManager());
    ASSERT_NO_FATAL_FAILURE(startReader());
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    ASSERT_GE(monitor->waitForLine("✅ OMBRIX device detected!"), 0) << text(monitor->output());
    ASSERT_GE(monitor->waitForLine("📱 Device info received - Version: 2.10, Serial: 7001234"), 0);
    const QString pid = QString::number(monitor->pid());

    // The item is in the tray and shows the connected state: the green icon, no red.
    const quint64 item = waitForTrayItem();
    ASSERT_NE(item, 0u);
    QImage icon;
    EXPECT_TRUE(waitUntil([&] {
        icon = desktop.capture(item);
        return pixelsNear(icon, kGreen) >= 20 && pixelsNear(icon, kRed) == 0;
    })) << "green pixels: " << pixelsNear(icon, kGreen) << ", red pixels: " << pixelsNear(icon, kRed);

    // A left click opens the settings window, at its fixed size and with its title.
    ASSERT_NO_FATAL_FAILURE(leftClick(item));
    quint64 window = 0;
    ASSERT_TRUE(waitUntil([&] { return (window = settingsWindow()) != 0; }))
        << "no settings window after a left click on the item\n"
        << text(windowTree());
    const QString version =
        QRegularExpression("OMBRIX Monitor started - \\S+ Version (\\S+)").match(logText()).captured(1);
    ASSERT_FALSE(version.isEmpty()) << text(logText());
    EXPECT_EQ(text(desktop.title(window)), text("OMBRIX Monitor - V" + version));
    const std::optional<WindowInfo> shownInfo = desktop.info(window);
    ASSERT_TRUE(shownInfo.has_value());
    EXPECT_EQ(shownInfo->geometry.size(), QSize(680, 340));

    // A scan shows in the window's last-data view.
    const QImage empty = steadyLastData(window);
    ASSERT_FALSE(empty.isNull());
    const qsizetype scanned = monitor->lines().size();
    reader->writeLine("TRAY-SCAN-0042");
    ASSERT_GE(monitor->waitForLine("🏷️ Displaying scanned data in memo: TRAY-SCAN-0042", 30000, scanned), 0)
        << text(monitor->output());
    QImage withScan;
    ASSERT_TRUE(waitUntil([&] {
        withScan = steadyLastData(window);
        return !withScan.isNull() && withScan != empty;
    })) << "the scan never showed in the settings window";

    // The window manager's close button hides the window; the program keeps running.
    const quint64 close = desktop.frameButton(window, "Close");
    ASSERT_NE(close, 0u) << "no close button in the window's frame\n" << text(windowTree());
    const std::optional<WindowInfo> closeInfo = desktop.info(close);
    ASSERT_TRUE(closeInfo.has_value());
    const qsizetype closed = monitor->lines().size();
    ASSERT_TRUE(desktop.click(close, closeInfo->geometry.width() / 2, closeInfo->geometry.height() / 2, 1));
    ASSERT_GE(monitor->waitForLine("🗂️ Hiding settings window instead of closing", 30000, closed), 0)
        << text(monitor->output());
    EXPECT_TRUE(waitUntil([&] {
        const std::optional<WindowInfo> info = desktop.info(window);
        return info && !info->viewable;
    })) << "the window is hidden, not destroyed";
    EXPECT_EQ(settingsWindow(), 0u);
    EXPECT_TRUE(monitor->running());
    EXPECT_EQ(readFile(home.lockFile()), pid);
    EXPECT_EQ(monitor->count("❓ Application termination requested"), 0);
    EXPECT_EQ(monitor->count("🗂️ Settings window closing"), 0) << "the close button must not really close it";
    ASSERT_EQ(trayItem(), item) << "the item stays in the tray\n" << text(windowTree());

    // A second open brings back the same window, still showing the scan.
    ASSERT_NO_FATAL_FAILURE(leftClick(item));
    quint64 again = 0;
    ASSERT_TRUE(waitUntil([&] { return (again = settingsWindow()) != 0; }))
        << "no settings window after the second left click\n"
        << text(windowTree());
    EXPECT_EQ(again, window) << "a new window was built instead of showing the hidden one";
    EXPECT_TRUE(waitUntil([&] { return steadyLastData(again) == withScan; }))
        << "the reopened window lost the scan it was showing";
    EXPECT_TRUE(monitor->running());
}

TEST_F(TrayTest, QuitterInTheItemsMenuEndsTheProgramCleanly)
{
    ASSERT_NO_FATAL_FAILURE(startWindowManager());
    ASSERT_NO_FATAL_FAILURE(startReader());
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    ASSERT_GE(monitor->waitForLine("✅ OMBRIX device detected!"), 0) << text(monitor->output());
    const quint64 item = waitForTrayItem();
    ASSERT_NE(item, 0u);

    // A right click opens the item's menu; "Quitter" is its last entry.
    const std::optional<WindowInfo> itemInfo = desktop.info(item);
    ASSERT_TRUE(itemInfo.has_value());
    ASSERT_TRUE(desktop.click(item, itemInfo->geometry.width() / 2, itemInfo->geometry.height() / 2, 3));
    std::optional<WindowInfo> menu;
    quint64 menuId = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (quint64 id : desktop.search({"--onlyvisible", "--classname", "^ombrix-monitor$"})) {
            menu = desktop.info(id);
            // Taller than a tooltip: the menu has four entries.
            if (id != item && menu && menu->viewable && menu->topLevel && menu->geometry.height() > 40) {
                menuId = id;
                return true;
            }
        }
        return false;
    })) << "no menu after a right click on the item\n"
        << text(windowTree());
    const qsizetype quitting = monitor->lines().size();
    ASSERT_TRUE(desktop.click(menuId, menu->geometry.width() / 2, menu->geometry.height() - 10, 1));

    EXPECT_EQ(monitor->waitForExit(), 0) << text(monitor->output());
    EXPECT_GE(monitor->waitForLine("❓ Application termination requested - intentional: true", 1000, quitting), 0)
        << text(monitor->output());
    EXPECT_GE(monitor->waitForLine("✅ Allowing termination - user requested quit", 1000, quitting), 0);
    EXPECT_EQ(monitor->count("🛑 Received"), 0) << "the quit came from the menu, not from a signal";
    EXPECT_EQ(monitor->count("🚫 Preventing termination"), 0);
    EXPECT_FALSE(QFile::exists(home.lockFile()));
    const QString log = logText();
    EXPECT_TRUE(log.contains("[INFO] OMBRIX device disconnected from port: " + home.deviceDir() + "/ttyACM0"))
        << "the reader is let go on the way out\n"
        << text(log);
    EXPECT_TRUE(log.trimmed().endsWith("[INFO] OMBRIX Monitor terminated")) << text(log);
}

TEST_F(TrayTest, ItemJoinsATrayThatStartsAfterTheProgram)
{
    // At login, or when it restarts, the panel may come up after the program.
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    ASSERT_GE(monitor->waitForLine("Status item created: true"), 0) << text(monitor->output());
    // Start the panel once the program has settled: its second search for a reader has begun.
    const qsizetype first = monitor->waitForLine("📋 Found 0 serial ports");
    ASSERT_GE(first, 0) << text(monitor->output());
    ASSERT_GE(monitor->waitForLine("📋 Found 0 serial ports", 30000, first + 1), 0) << text(monitor->output());
    ASSERT_NO_FATAL_FAILURE(startWindowManager());

    const quint64 item = waitForTrayItem();
    ASSERT_NE(item, 0u);
    ASSERT_NO_FATAL_FAILURE(leftClick(item));
    EXPECT_TRUE(waitUntil([&] { return settingsWindow() != 0; }))
        << "no settings window after a left click on the item\n"
        << text(windowTree());
}

TEST_F(TrayTest, AMinimisedSettingsWindowComesBackInFrontWithTheProgramsIcon)
{
    ASSERT_NO_FATAL_FAILURE(startWindowManager());
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const quint64 item = waitForTrayItem();
    ASSERT_NE(item, 0u);
    const quint64 window = openSettingsWindow(item);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(waitUntil([&] { return activeWindow() == window; })) << "the opened window has no focus";

    // The window and the task bar show the program's icon, not a generic one.
    const QString icons = QString::fromUtf8(desktop.run("xprop", {"-len", "1000000", "-id", QString::number(window), "_NET_WM_ICON"}));
    for (int size : {16, 32, 48, 64, 128, 256})
        EXPECT_TRUE(icons.contains(QStringLiteral("Icon (%1 x %1):").arg(size))) << size << "\n" << text(icons.left(300));
    EXPECT_TRUE(QString::fromUtf8(desktop.run("xprop", {"-id", QString::number(window), "WM_CLASS"}))
                    .contains("\"ombrix-monitor\""));

    // A left click on the item brings a minimised window back, in front and focused.
    ASSERT_NO_FATAL_FAILURE(minimise(window));
    ASSERT_NO_FATAL_FAILURE(leftClick(item));
    EXPECT_TRUE(waitUntil([&] { return windowState(window) == "Normal"; }))
        << "still " << text(windowState(window)) << " after a left click on the item";
    EXPECT_TRUE(waitUntil([&] { return activeWindow() == window; })) << "restored but without the focus";
    std::optional<WindowInfo> info = desktop.info(window);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->viewable);

    // So does "Afficher" in the item's menu (second entry: Down twice, then Return).
    ASSERT_NO_FATAL_FAILURE(minimise(window));
    // The window manager hands the focus on after a minimise; a menu opened before that closes
    // again when it does.
    EXPECT_TRUE(waitUntil([&] { return activeWindow() != window; })) << "the minimised window kept the focus";
    const std::optional<WindowInfo> itemInfo = desktop.info(item);
    ASSERT_TRUE(itemInfo.has_value());
    const auto menuShown = [&] {
        for (quint64 id : desktop.search({"--onlyvisible", "--classname", "^ombrix-monitor$"})) {
            const std::optional<WindowInfo> menu = desktop.info(id);
            if (id != item && id != window && menu && menu->topLevel && menu->geometry.height() > 40)
                return true;
        }
        return false;
    };
    // A loaded desktop may still move the focus late and close the menu: up to three right clicks.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        ASSERT_TRUE(desktop.click(item, itemInfo->geometry.width() / 2, itemInfo->geometry.height() / 2, 3));
        shown = waitUntil(menuShown, 10000);
    }
    ASSERT_TRUE(shown) << "no menu after a right click on the item\n" << text(windowTree());
    desktop.run("xdotool", {"key", "--delay", "100", "Down", "Down", "Return"});
    EXPECT_TRUE(waitUntil([&] { return windowState(window) == "Normal"; }))
        << "still " << text(windowState(window)) << " after Afficher";
    EXPECT_TRUE(waitUntil([&] { return activeWindow() == window; })) << "restored but without the focus";
    EXPECT_EQ(monitor->count("🗂️ Settings window closing"), 0);
    EXPECT_TRUE(monitor->running());
}

TEST_F(TrayTest, ControlLSaysWhetherTheDesktopOpenedTheLogFolder)
{
    ASSERT_NO_FATAL_FAILURE(startWindowManager());
    // A desktop whose only way to open a folder is an xdg-open that notes what it was given.
    QTemporaryDir tools;
    ASSERT_TRUE(tools.isValid());
    const QString opened = tools.filePath("opened.txt");
    QFile opener(tools.filePath("xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened).toUtf8());
    opener.close();
    ASSERT_TRUE(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString folder = home.logDir();

    for (const bool withOpener : {false, true}) {
        SCOPED_TRACE(withOpener ? "with xdg-open" : "without any program to open folders");
        QTemporaryDir empty;
        ASSERT_TRUE(empty.isValid());
        ASSERT_NO_FATAL_FAILURE(startMonitor(withOpener ? tools.path() : empty.path()));
        const quint64 item = waitForTrayItem();
        ASSERT_NE(item, 0u);
        const quint64 window = openSettingsWindow(item);
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(waitUntil([&] { return activeWindow() == window; }));
        const qsizetype before = monitor->lines().size();
        desktop.run("xdotool", {"key", "ctrl+l"});
        if (withOpener) {
            EXPECT_GE(monitor->waitForLine("📂 Dossier des logs ouvert", 30000, before), 0) << text(monitor->output());
            EXPECT_TRUE(waitUntil([&] { return readFile(opened).contains(folder); })) << text(readFile(opened));
            EXPECT_EQ(monitor->count("Impossible d'ouvrir"), 0);
        } else {
            EXPECT_GE(monitor->waitForLine("❌ Impossible d'ouvrir le dossier des logs: " + folder, 30000, before), 0)
                << text(monitor->output());
            EXPECT_EQ(monitor->count("📂 Dossier des logs ouvert"), 0);
        }
        monitor->signal(SIGTERM);
        ASSERT_EQ(monitor->waitForExit(), 0) << text(monitor->output());
    }
}

} // namespace
