#include "ChildProcess.h"
#include "TrayDesktop.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::testsupport::waitUntil;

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
        if (monitor && monitor->running()) {
            monitor->signal(SIGTERM);
            monitor->waitForExit();
        }
        monitor.reset();
        desktop.stop();
    }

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

} // namespace
