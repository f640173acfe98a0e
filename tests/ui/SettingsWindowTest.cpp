/*
 * Tests for SettingsWindow, the fixed-size top-level window that owns a SettingsViewController as
 * its content. They cover the title and window flags, focus on show, restoring from minimised or
 * hidden, and the close protocol. In that protocol, a close asks the delegate's shouldClose and an
 * accepted close then reports willClose. RecordingWindowDelegate logs these calls as strings and
 * refuses a close unless allowClose is set.
 */
#include "UiFakes.h"

#include "core/VirtualMainLoop.h"
#include "ui/SettingsViewController.h"
#include "ui/SettingsWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTest>

namespace ombrix {
namespace {

using test::RecordingDesktop;
using test::RecordingWindowDelegate;

class SettingsWindowTest : public ::testing::Test {
protected:
    // The window takes ownership of a fresh view built with no store and no log. The delegate may
    // be null.
    std::unique_ptr<SettingsWindow> makeWindow(SettingsWindowDelegate* delegate)
    {
        return std::make_unique<SettingsWindow>(
            std::make_unique<SettingsViewController>(loop, nullptr, nullptr, desktop), delegate);
    }

    VirtualMainLoop loop;
    RecordingDesktop desktop;
};

TEST_F(SettingsWindowTest, HasTheVersionTitleAndAFixedSize)
{
    auto window = makeWindow(nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("OMBRIX Monitor - V1.0"));
    EXPECT_EQ(window->size(), QSize(680, 340));
    // Equal minimum and maximum sizes fix the window at 680 by 340, and the maximise hint is
    // expected to be off.
    EXPECT_EQ(window->minimumSize(), QSize(680, 340));
    EXPECT_EQ(window->maximumSize(), QSize(680, 340));
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->content().parentWidget(), window.get());
    // The content fills the whole window from its top-left corner.
    EXPECT_EQ(window->content().geometry(), QRect(0, 0, 680, 340));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(SettingsWindowTest, ShowingGivesTheContentTheKeyboard)
{
    auto window = makeWindow(nullptr);
    window->show();
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
    // Once the window is active, keyboard focus must land on the content itself rather than on one
    // of its controls.
    EXPECT_EQ(QApplication::focusWidget(), &window->content());

    const QString shots = qEnvironmentVariable("OMBRIX_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        EXPECT_TRUE(window->grab().save(QDir(shots).filePath(QStringLiteral("settings-window.png"))));
    }
}

TEST_F(SettingsWindowTest, BringingToFrontRestoresAMinimisedOrHiddenWindow)
{
    auto window = makeWindow(nullptr);
    window->showMinimized();
    QApplication::processEvents();
    ASSERT_TRUE(window->isMinimized());

    // bringToFront must both un-minimise the window and make it the active window. It must also
    // show it again after a hide, as the second half checks.
    window->bringToFront();
    QApplication::processEvents();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(QApplication::activeWindow(), window.get());

    window->hide();
    window->bringToFront();
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(SettingsWindowTest, TheCloseButtonAsksTheDelegateAndKeepsTheWindowWhenRefused)
{
    RecordingWindowDelegate delegate;
    auto window = makeWindow(&delegate);
    // A QPointer becomes null if the content is deleted, so this detects a refused close that
    // destroyed the view.
    QPointer<SettingsViewController> content = &window->content();
    window->content().updateStatus(QStringLiteral("État: Connecté sur /dev/ttyACM0"));
    loop.runPending();
    window->show();

    // A refused close returns false, and the only delegate call is shouldClose.
    EXPECT_FALSE(window->close());
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("shouldClose")});
    EXPECT_FALSE(window->isVisible()); // the delegate hid it instead
    ASSERT_FALSE(content.isNull());

    // Shown again, it is the same window with the same content.
    window->show();
    EXPECT_TRUE(window->isVisible());
    // The status set before closing is still there, which shows the content object survived the
    // hide.
    EXPECT_EQ(window->content().findChild<QWidget*>(QStringLiteral("statusLabel"))->property("text").toString(),
              QStringLiteral("État: Connecté sur /dev/ttyACM0"));
}

TEST_F(SettingsWindowTest, EscapeClosesLikeTheCloseButtonAndOtherKeysDoNot)
{
    RecordingWindowDelegate delegate;
    auto window = makeWindow(&delegate);
    window->show();
    QApplication::setActiveWindow(window.get());
    QTest::keyClick(&window->content(), Qt::Key_Space);
    // Space and Shift+Escape must not reach the delegate; only plain Escape starts a close.
    QTest::keyClick(&window->content(), Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_TRUE(delegate.calls.isEmpty());
    QTest::keyClick(&window->content(), Qt::Key_Escape);
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("shouldClose")});
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SettingsWindowTest, ShowingInTheBackgroundRestoresAMinimisedWindow)
{
    auto window = makeWindow(nullptr);
    window->showMinimized();
    QApplication::processEvents();
    window->showInBackground();
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    // showInBackground must not leave the show-without-activating attribute set afterwards.
    EXPECT_FALSE(window->testAttribute(Qt::WA_ShowWithoutActivating)) << "a later show may take the focus";
}

TEST_F(SettingsWindowTest, AnAcceptedCloseIsReportedToTheDelegate)
{
    RecordingWindowDelegate delegate;
    delegate.allowClose = true;
    auto window = makeWindow(&delegate);
    window->show();
    // An accepted close calls shouldClose first, then willClose.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("shouldClose"), QStringLiteral("willClose")}));
}

TEST_F(SettingsWindowTest, ClosingWithoutAskingSkipsTheQuestion)
{
    RecordingWindowDelegate delegate;
    auto window = makeWindow(&delegate);
    window->show();
    // closeWithoutAsking skips shouldClose but still reports willClose.
    window->closeWithoutAsking();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("willClose")});

    // With no delegate, a close is accepted.
    auto lone = makeWindow(nullptr);
    lone->show();
    EXPECT_TRUE(lone->close());
}

} // namespace
} // namespace ombrix
