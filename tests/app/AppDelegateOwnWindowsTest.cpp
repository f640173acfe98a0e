// The controller never types or pastes a scan into a window of its own.
#include "AppDelegateFixture.h"

using namespace ombrix;
using ombrix::test::AppDelegateTest;
using ombrix::test::ConsoleCapture;

namespace {

// The test makes the monitor's own window hold the focus and checks that a scan is not typed or
// pasted there. It must still be shown and logged, and the next scan, sent after that window
// leaves, must be typed.
TEST_F(AppDelegateTest, AScanIsNeverTypedOrPastedIntoTheMonitorsOwnWindowButIsShownAndLogged)
{
    // Each pass rewrites the settings and launches again, so the keyboard and clipboard modes are
    // checked separately.
    for (const bool clipboard : {false, true}) {
        SCOPED_TRACE(clipboard ? "clipboard mode" : "keyboard mode");
        storeSettings({{"AutoConnect", false}, {"KeyboardMode", !clipboard}, {"ClipboardMode", clipboard},
                       {"SendCR", false}, {"SendLF", true}});
        keyboard.clear();
        launch();
        controller->showSettingsWindow();
        QWidget* window = controller->settings()->window();
        // The settings window must really hold the focus before the scan arrives. Otherwise the
        // scan would simply be typed and the own-window rule would not be exercised.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ConsoleCapture console;
        controller->serialCommunicatorDidReceiveData(*controller->serial(), "A\t B\r");
        loop.advance(1.0);

        EXPECT_TRUE(keyboard.actions().empty()) << "no key and no clipboard write";
        const QString what = clipboard ? "Not pasted" : "Not typed";
        const QString reason = "the monitor's window \"OMBRIX Monitor - V1.0\" has the keyboard focus";
        // SendLF is true and SendCR is false, so "A\t B\r" is expected with a trailing LF: "A\t
        // B\r\n". The log line below carries the same text with its control characters escaped.
        EXPECT_TRUE(console.contains("⌨️ " + what + " (" + reason + "): " + debugLiteral("A\t B\r\n")))
            << console.lines().join('\n').toStdString();
        EXPECT_TRUE(logText().contains("[INFO] " + what + " (" + reason + "): A\\t B\\r\\n")) << logText().toStdString();
        // trimmed() drops the trailing "\r", so only "A\t B" is compared.
        EXPECT_EQ(controller->settings()->findChild<QPlainTextEdit*>()->toPlainText().trimmed(), "A\t B")
            << "shown in the scan view as usual";

        // The next scan, once the window is gone, reaches the user's application.
        window->hide();
        // Once no window is active, the focus is outside the monitor, so the next scan is expected
        // to produce key or clipboard actions.
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeWindow() == nullptr; }));
        controller->serialCommunicatorDidReceiveData(*controller->serial(), "OK");
        loop.advance(1.0);
        EXPECT_FALSE(keyboard.actions().empty());
        // Destroying the controller and removing the log file lets the next pass start with an
        // empty log.
        controller.reset();
        QFile::remove(logFile());
    }
}

TEST_F(AppDelegateTest, FocusMovingToTheMonitorMidScanStopsTheTypingThere)
{
    storeSettings({{"AutoConnect", false}, {"KeyboardSpeed", 20}, {"SendLF", false}});
    launch();
    controller->serialCommunicatorDidReceiveData(*controller->serial(), "ABCDEFGHIJ");
    // At 20 ms per character, 0.05 s lets two or so characters out before the window takes the
    // focus.
    loop.advance(0.05); // about two characters at 20 ms each
    controller->showSettingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller->settings()->window()));
    loop.advance(1.0);

    QString typed;
    // Only Unicode key-downs count as typed characters; key-ups and other actions are skipped.
    for (const KeyAction& action : keyboard.actions())
        if (action.type == KeyAction::Type::KeyDown && action.key == Key::Unicode)
            typed += QString::fromUcs4(&action.scalar, 1);
    ASSERT_FALSE(typed.isEmpty());
    // The typed part must be non-empty and shorter than the ten-character scan, so typing really
    // stopped partway.
    ASSERT_LT(typed.size(), 10);
    EXPECT_EQ(typed, QString("ABCDEFGHIJ").left(typed.size()));
    // The log must hold exactly the untyped rest. If "AB" was typed, it holds "CDEFGHIJ" with no
    // LF added, because SendLF is false.
    EXPECT_TRUE(logText().contains("Not typed (the monitor's window \"OMBRIX Monitor - V1.0\" has the keyboard focus): "
                                   + QString("ABCDEFGHIJ").mid(typed.size()) + "\n"))
        << "the rest, and only the rest, is in the log\n" << logText().toStdString();
}

} // namespace
