// The controller: launch, connection, switching off, termination and the log at shutdown.
#include "AppDelegateFixture.h"

using namespace ombrix;
using ombrix::test::AppDelegateTest;
using ombrix::test::ConsoleCapture;
using ombrix::test::PtyReader;

namespace {

// With AutoConnect off, launching only writes the start line and takes the lock. It opens no port
// and shows no alert.
TEST_F(AppDelegateTest, LaunchWithoutAutoConnectLogsOnlyTheStartLineAndOpensNothing)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    // Twenty seconds of simulated time with nothing happening must add no log line.
    loop.advance(20);
    EXPECT_EQ(logMessages(), QStringList{"OMBRIX Monitor started - Linux Version 1.0"});
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_FALSE(controller->serial()->isDetecting());
    // The single-instance lock file stays in place while the instance runs.
    EXPECT_TRUE(QFile::exists(lockPath()));
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(AppDelegateTest, LaunchWithAutoConnectStartsADetectionWithReconnection)
{
    // No settings are stored before this launch.
    launch(); // a fresh account: AutoConnect defaults to true
    // All four lines are present right after launch, before any time advances, so detection and
    // its first failure happen during launch itself.
    EXPECT_EQ(logMessages(), (QStringList{"OMBRIX Monitor started - Linux Version 1.0",
                                          "Auto-connection enabled at startup", "Auto-detection started",
                                          "Serial communication error: Aucun port série disponible"}));
    EXPECT_TRUE(controller->serial()->autoReconnectEnabled());
    EXPECT_FALSE(controller->menuBar()->detectingState());
    // With no port the link retries every 5 s; the log keeps the first start and error only.
    loop.advance(5.01);
    EXPECT_EQ(logMessages().count("Auto-detection started"), 1);
    EXPECT_TRUE(notifier.notifications.empty()) << "errors post no notification";
}

TEST_F(AppDelegateTest, AnIdleHourWithoutAReaderWritesAFewLinesAndSummariesOfTheRest)
{
    launch();
    // 61 minutes at a retry every 5 s gives about 732 failed attempts. Only the first of each line
    // and one summary with its count may reach the log.
    for (int minute = 0; minute < 61; ++minute)
        loop.advance(60);
    const QStringList messages = logMessages();
    // The bound of 100 shows that repeated attempts are folded into summary lines, not written one
    // by one.
    EXPECT_LE(messages.size(), 100);
    EXPECT_EQ(messages.count("Auto-detection started"), 1);
    const auto summaries = messages.filter(QRegularExpression("^Auto-detection started \\(repeated \\d+ times\\)$"));
    ASSERT_EQ(summaries.size(), 1) << messages.join('\n').toStdString();
    EXPECT_EQ(messages.filter(QRegularExpression("^Serial communication error: Aucun port série disponible \\(repeated "
                                                 "\\d+ times\\)$"))
                  .size(),
              1);

    // A reader that comes back ends the repetition: the count so far is written before the connection.
    reader = std::make_unique<PtyReader>(deviceDir, "ttyACM0");
    // At most 40 half-second steps, 20 s of simulated time, for the retry to find and open the
    // port.
    for (int i = 0; i < 40 && !controller->serial()->isConnected(); ++i) {
        loop.advance(0.5);
        reader->send("#OMBRIX!"); // the link empties the port when it opens it: answer until it listens
    }
    ASSERT_TRUE(controller->serial()->isConnected());
    loop.advance(0.1);
    const QStringList after = logMessages();
    const qsizetype connected = after.indexOf(QRegularExpression("^OMBRIX device connected on port: .*"));
    ASSERT_GT(connected, 0) << after.join('\n').toStdString();
    // The line just before the connection must be the repetition summary, so the pending count is
    // written out before the connection is logged.
    EXPECT_TRUE(after.at(connected - 1).contains("(repeated ")) << after.join('\n').toStdString();
}

TEST_F(AppDelegateTest, APortTheUserMayNotOpenIsExplainedInTheLogOnce)
{
    // Running as root ignores file permission bits, so the open would not be refused.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions cannot refuse the port";
    QFile port(deviceDir + "/ttyACM0");
    ASSERT_TRUE(port.open(QIODevice::WriteOnly));
    port.close();
    // An empty permission set leaves the file present but openable by nobody.
    ASSERT_TRUE(port.setPermissions(QFileDevice::Permissions()));
    launch();
    // Two minutes of retries hit the refused port many times, yet only one explanation line is
    // expected.
    loop.advance(120);
    const QStringList explained = logMessages().filter("Permission denied on " + deviceDir + "/ttyACM0");
    ASSERT_EQ(explained.size(), 1) << logMessages().join('\n').toStdString();
    // The explanation names the dialout group.
    EXPECT_TRUE(explained.first().contains("dialout"));
}

TEST_F(AppDelegateTest, SecondInstanceShowsTheAlertAndEndsWithoutCreatingAnything)
{
    // A lock already held here makes the launch below act as the second instance.
    SingleInstanceLock first(lockPath());
    ASSERT_TRUE(first.acquireSingleInstanceLock());
    // The lock file's contents are read before launch, so the end of the test can show the refused
    // instance did not rewrite them.
    const QByteArray holderContent = [&] {
        QFile f(lockPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    ConsoleCapture console;
    launch();
    // runPending runs queued work without advancing the clock; that is enough for the alert and
    // the exit request.
    loop.runPending();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].style, AlertStyle::warning);
    EXPECT_EQ(alerts.shown[0].message, "OMBRIX Monitor est déjà en cours d'exécution");
    EXPECT_EQ(alerts.shown[0].buttons, QStringList{"OK"});
    EXPECT_TRUE(console.contains("⚠️ Another instance of OMBRIX Monitor is already running"));
    // Exit is requested exactly once, with code 0.
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_TRUE(controller->quittingIntentionally());
    // A refused instance never creates its serial link.
    EXPECT_EQ(controller->serial(), nullptr);
    EXPECT_FALSE(QFile::exists(stateHome + "/OmbrixMonitor")) << "a refused instance writes no log";
    EXPECT_FALSE(QFile::exists(configHome + "/tavelle/OmbrixMonitor.conf"));
    QFile lockFile(lockPath());
    ASSERT_TRUE(lockFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(lockFile.readAll(), holderContent) << "the holder's pid stays in its lock file";
}

TEST_F(AppDelegateTest, ScanRoutingFollowsTheModesAndTheDisplayRule)
{
    // Each case gives the input, which outputs must happen and the escaped text expected in the
    // log.
    struct Case {
        const char* name;
        bool keyboardMode;
        bool clipboardMode;
        QString text;
        bool typed;
        bool pasted;
        bool displayed;
        QString logged; // control characters escaped, so a scan is always one log line
    };
    // Keyboard mode takes priority when both modes are set. Text starting with "$" after spaces,
    // text starting with "#" and text of white space only are still typed, but the scan view stays
    // empty.
    const Case cases[] = {
        {"keyboard", true, false, "ABC123\r\n", true, false, true, "ABC123\\r\\n"},
        {"keyboard wins over clipboard", true, true, "X1", true, false, true, "X1"},
        {"clipboard", false, true, "café", false, true, true, "café"},
        {"no mode", false, false, "lost", false, false, true, "lost"},
        {"protocol-looking text is typed, not shown", true, false, "  $VERSION", true, false, false, "  $VERSION"},
        {"hash text is typed, not shown", true, false, "#note", true, false, false, "#note"},
        {"white space only is typed, not shown", true, false, " \r\n", true, false, false, " \\r\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SendLF is on and SendCR is off, so an LF may be appended to what is sent.
        storeSettings({{"AutoConnect", false}, {"KeyboardMode", c.keyboardMode}, {"ClipboardMode", c.clipboardMode},
                       {"SendCR", false}, {"SendLF", true}});
        keyboard.clear();
        launch();
        controller->showSettingsWindow();
        // The window shows the scan but does not hold the focus: the user's application has it.
        controller->settings()->window()->hide();
        // The window shown and then hidden leaves the scan view in place without holding the
        // focus.
        loop.runPending();
        ConsoleCapture console;
        controller->serialCommunicatorDidReceiveData(*controller->serial(), c.text);
        loop.runPending();

        const KeyPlan actions = keyboard.actions();
        const bool wroteClipboard = std::any_of(actions.begin(), actions.end(), [&](const KeyAction& a) {
            // startsWith rather than equality, because the clipboard text may carry the appended
            // LF after the scan.
            return a.type == KeyAction::Type::SetClipboard && a.text.startsWith(c.text);
        });
        // A key plan exists whenever the scan was typed or pasted, and only then.
        EXPECT_EQ(!keyboard.plans.empty(), c.typed || c.pasted);
        EXPECT_EQ(wroteClipboard, c.pasted);
        // The log holds the received text without the appended LF. For example, "ABC123\r\n" is
        // logged as "ABC123\\r\\n".
        EXPECT_TRUE(logText().contains("[INFO] Received data: " + c.logged + "\n")) << logText().toStdString();
        EXPECT_TRUE(console.contains(QStringLiteral("📥 RECEIVED DATA: ") + debugLiteral(c.text)));
        auto* lastData = controller->settings()->findChild<QPlainTextEdit*>();
        ASSERT_NE(lastData, nullptr);
        // Displayed scans are compared after trimming; scans that are not displayed must leave the
        // view empty.
        EXPECT_EQ(lastData->toPlainText().trimmed(), c.displayed ? c.text.trimmed() : QString());
        if (!c.typed && !c.pasted) {
            // With neither mode set, the console explains that no mode was selected.
            EXPECT_TRUE(console.contains("❌ No mode selected - keyboardMode: false, clipboardMode: false"));
        }
        // Each case gets a fresh controller and an empty log.
        controller.reset();
        QFile::remove(logFile());
    }
}

TEST_F(AppDelegateTest, ConnectionEventsUpdateLogSettingsWindowMenuAndNotifications)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    controller->showSettingsWindow();
    connectReader();
    loop.runPending();
    const QString port = reader->path();

    EXPECT_TRUE(logMessages().contains("OMBRIX device connected on port: " + port));
    EXPECT_TRUE(controller->menuBar()->isConnected());
    EXPECT_EQ(controller->configuration()->lastConnectedPort(), port);
    // The key in the settings file shows the new port was written to disk, not only held in
    // memory.
    EXPECT_TRUE(settingsText().contains("LastConnectedPort=")) << "the connection is flushed to disk";
    ASSERT_EQ(notifier.notifications.size(), 1u);
    EXPECT_EQ(notifier.notifications[0].title, "OMBRIX Monitor");
    EXPECT_EQ(notifier.notifications[0].body, "Device connected on port " + port);

    // A device-info report adds two log lines and fills the window's device line as "S/N: … - V…".
    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "2.10", "7001234");
    loop.runPending();
    EXPECT_TRUE(logMessages().contains("Device info received - Version: 2.10, Serial Number: 7001234"));
    EXPECT_TRUE(logMessages().contains("OMBRIX device connected - S/N: 7001234, Version: 2.10"));
    EXPECT_EQ(controller->settings()->serialText(), "S/N: 7001234 - V2.10");

    // A user disconnect posts the second notification and empties the device line, but keeps the
    // serial number and version.
    controller->settingsDidRequestDisconnect();
    loop.runPending();
    EXPECT_TRUE(logMessages().contains("OMBRIX device disconnected from port: " + port));
    ASSERT_EQ(notifier.notifications.size(), 2u);
    EXPECT_EQ(notifier.notifications[1].body, "Device disconnected");
    EXPECT_FALSE(controller->menuBar()->isConnected());
    EXPECT_FALSE(controller->menuBar()->detectingState());
    EXPECT_EQ(controller->settings()->serialText(), "") << "the device line empties on disconnection";
    EXPECT_EQ(controller->serialNumber(), "7001234") << "the identity is kept";
    EXPECT_EQ(controller->version(), "2.10");

    // An error is logged with its message, and the notification count stays at two.
    controller->serialCommunicatorDidFailWithError(*controller->serial(), SerialError::noDeviceFound);
    loop.runPending();
    EXPECT_TRUE(logMessages().contains("Serial communication error: Aucun dispositif OMBRIX trouvé"));
    EXPECT_EQ(notifier.notifications.size(), 2u) << "no notification for an error";
}

TEST_F(AppDelegateTest, TogglingOffClosesTheOpenPortAndTogglingOnOpensNothing)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    connectReader();
    // Switching off while connected logs "disabled" first, then the disconnection; the index
    // comparison below checks that order.
    controller->menuBarControllerDidRequestToggleEnabled();
    EXPECT_FALSE(controller->configuration()->isEnabled());
    EXPECT_FALSE(controller->menuBar()->isEnabled());
    EXPECT_FALSE(controller->serial()->isConnected());
    QStringList log = logMessages();
    const qsizetype disabled = log.indexOf("OMBRIX Monitor disabled");
    ASSERT_GE(disabled, 0);
    EXPECT_GT(log.indexOf("OMBRIX device disconnected from port: " + reader->path()), disabled);

    controller->menuBarControllerDidRequestToggleEnabled();
    // Switching back on with AutoConnect off starts nothing, even after 20 s.
    loop.advance(20);
    EXPECT_TRUE(controller->configuration()->isEnabled());
    EXPECT_TRUE(logMessages().contains("OMBRIX Monitor enabled"));
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_FALSE(controller->serial()->isDetecting());
}

// Unplugged and switched off before the reconnection runs, or switched off mid-detection: the
// monitor never comes back by itself and types nothing while the menu says it is off.
TEST_F(AppDelegateTest, SwitchingOffStopsPendingReconnectionsAndDetections)
{
    // No stored settings, so AutoConnect is on and reconnection follows a loss.
    launch(); // auto-connection with reconnection
    connectReader();
    controller->serial()->enableAutoReconnection();
    reader->unplug();
    loop.advance(2.05); // the loss is noticed; a reconnection is pending in 3 s
    // The link still counts as active while the reconnection waits.
    ASSERT_TRUE(controller->serial()->isActive());
    // The reader is back before the switch-off, so only the switch-off can keep the pending
    // reconnection from connecting.
    reader->plug();
    controller->menuBarControllerDidRequestToggleEnabled();
    loop.advance(60);
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_FALSE(controller->serial()->isDetecting());
    EXPECT_FALSE(controller->serial()->isActive());
    // Only the first connection appears in the log; no reconnection happened in the 60 s.
    EXPECT_EQ(logMessages().count("OMBRIX device connected on port: " + reader->path()), 1);

    // Switched on, connected through the button, then switched off in the middle of a detection.
    controller->menuBarControllerDidRequestToggleEnabled();
    // The settings' connect request starts a detection at once.
    controller->settingsDidRequestConnect();
    ASSERT_TRUE(controller->serial()->isDetecting());
    controller->menuBarControllerDidRequestToggleEnabled();
    // The reader answers the handshake after the switch-off; that answer must not produce a
    // connection.
    reader->send("#OMBRIX!");
    loop.advance(60);
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_EQ(logMessages().count("OMBRIX device connected on port: " + reader->path()), 1);
}

TEST_F(AppDelegateTest, DisconnectFromSettingsCancelsAPendingReconnection)
{
    launch(); // auto-connection: no port, a new attempt is pending in 5 s
    controller->settingsDidRequestDisconnect();
    // Thirty seconds covers several 5 s retries, so a single start line shows none ran after the
    // disconnect.
    loop.advance(30);
    EXPECT_EQ(logMessages().count("Auto-detection started"), 1);
    EXPECT_FALSE(controller->serial()->autoReconnectEnabled());
}

TEST_F(AppDelegateTest, QuitWhileConnectedClosesThePortBeforeReleasingTheLockAndLoggingTheEnd)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    connectReader();
    ConsoleCapture console;
    // The quit comes from the menu, so it counts as requested by the user.
    controller->menuBarControllerDidRequestQuit();
    loop.runPending();
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_FALSE(QFile::exists(lockPath()));
    const QStringList log = logMessages();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), "OMBRIX Monitor terminated");
    // The port is closed and logged before the final "terminated" line.
    EXPECT_EQ(log[log.size() - 2], "OMBRIX device disconnected from port: " + reader->path());
    const QStringList lines = console.lines();
    // Termination is allowed before the lock is released.
    EXPECT_LT(lines.indexOf("✅ Allowing termination - user requested quit"), lines.indexOf("🔓 Released single instance lock"));
}

TEST_F(AppDelegateTest, TerminationRequestsNotMadeByTheUserAreRefused)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    controller->showSettingsWindow();
    ASSERT_TRUE(controller->settings()->window()->isVisible());
    ConsoleCapture console;
    // A termination request not made by the user is refused, and the open windows are hidden.
    EXPECT_EQ(controller->applicationShouldTerminate(), AppDelegate::TerminateReply::terminateCancel);
    EXPECT_TRUE(console.contains("❓ Application termination requested - intentional: false"));
    EXPECT_TRUE(console.contains("🚫 Preventing termination - not initiated by user"));
    EXPECT_FALSE(controller->settings()->window()->isVisible()) << "windows leave the screen";
    // Closing the last window does not end the program.
    EXPECT_FALSE(controller->applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_TRUE(controller->applicationSupportsSecureRestorableState());
    EXPECT_TRUE(exitCodes.empty());
    // The lock stays, since the instance keeps running.
    EXPECT_TRUE(QFile::exists(lockPath()));

    // A termination signal counts as a wanted end: the program exits with 0, releases the lock and
    // logs the end.
    controller->handleTerminationSignal("SIGTERM");
    loop.runPending();
    EXPECT_TRUE(console.contains("🛑 Received SIGTERM, shutting down"));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_FALSE(QFile::exists(lockPath()));
    EXPECT_EQ(logMessages().last(), "OMBRIX Monitor terminated");
}

TEST_F(AppDelegateTest, DesktopQuitRequestsGoThroughTheTerminationPolicy)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    // The filter passes Quit events through the controller's termination policy.
    QuitRequestFilter filter(*controller);
    QEvent quit(QEvent::Quit);
    ConsoleCapture console;
    // Returning true swallows the event; the refusal is printed as for any unrequested
    // termination.
    EXPECT_TRUE(filter.eventFilter(QCoreApplication::instance(), &quit)) << "a quit the user did not ask for is swallowed";
    EXPECT_TRUE(console.contains("🚫 Preventing termination - not initiated by user"));
    EXPECT_TRUE(QFile::exists(lockPath()));

    QEvent other(QEvent::Timer);
    // Events other than Quit are not swallowed.
    EXPECT_FALSE(filter.eventFilter(QCoreApplication::instance(), &other));

    controller->menuBarControllerDidRequestQuit();
    // After the menu's quit the event is still swallowed, because the controller ends the loop
    // itself. The shutdown and the exit therefore happen once.
    EXPECT_TRUE(filter.eventFilter(QCoreApplication::instance(), &quit)) << "the controller ends the loop itself";
    loop.runPending();
    EXPECT_EQ(exitCodes, std::vector<int>{0}) << "once";
    EXPECT_EQ(logMessages().count("OMBRIX Monitor terminated"), 1) << "the shutdown runs once";
    EXPECT_FALSE(QFile::exists(lockPath()));
}

TEST_F(AppDelegateTest, SettingsWindowCloseButtonHidesAndTheSameWindowComesBack)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    controller->showSettingsWindow();
    QWidget* window = controller->settings()->window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "OMBRIX Monitor - V1.0");

    // close() returns false: the close is refused, and the window is only hidden.
    EXPECT_FALSE(window->close()) << "the close button only hides";
    EXPECT_FALSE(window->isVisible());
    controller->showSettingsWindow();
    EXPECT_EQ(controller->settings()->window(), window);
    EXPECT_TRUE(window->isVisible());

    // windowWillClose makes the controller drop the window, so the next show builds a new one.
    controller->windowWillClose(*window);
    EXPECT_EQ(controller->settings(), nullptr) << "a window really closing is forgotten";
    controller->showSettingsWindow();
    ASSERT_NE(controller->settings(), nullptr);
    EXPECT_NE(controller->settings()->window(), window);
    // The dropped window is deleted here by the test.
    delete window;
}

TEST_F(AppDelegateTest, ScansStillInThePortOrWaitingToBeTypedReachTheLogAtShutdown)
{
    // KeyboardSpeed 1 types one character per millisecond, as the comment below says.
    storeSettings({{"AutoConnect", false}, {"KeyboardMode", true}, {"SendCR", false}, {"SendLF", true}, {"KeyboardSpeed", 1}});
    launch();
    connectReader();
    // A long scan is being typed (one character per millisecond) when a second one arrives.
    const QString longScan = QString(3000, 'L');
    controller->serialCommunicatorDidReceiveData(*controller->serial(), longScan);
    loop.advance(0.5);
    // Halving the action count turns key-down and key-up pairs into characters.
    const int typedBefore = static_cast<int>(keyboard.actions().size() / 2);
    // 0.5 s at 1 ms per character gives about 500 characters; the bounds leave room on both sides.
    ASSERT_GT(typedBefore, 100);
    ASSERT_LT(typedBefore, 3000);
    // The second scan waits behind the long one still being typed.
    controller->serialCommunicatorDidReceiveData(*controller->serial(), "SECOND");
    // A third is still in the port, read by nobody yet, when the request to end arrives.
    reader->send("LATE-SCAN\r\n");

    // At SIGTERM the late scan is read from the port and logged. Then every untyped scan is logged
    // in arrival order, instead of being typed.
    controller->handleTerminationSignal("SIGTERM");
    loop.runPending();
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    // Every key plan begun was finished, so no key stays down.
    EXPECT_EQ(keyboard.finished, keyboard.begun) << "the plan under way was finished: no key left down";
    const QStringList log = logMessages();
    const qsizetype late = log.indexOf("Received data: LATE-SCAN\\r\\n");
    ASSERT_GE(late, 0) << log.join('\n').toStdString();
    // The rest of the long scan plus the LF added by SendLF. If 500 were typed, this is 2500 "L"
    // followed by "\\n". LATE-SCAN keeps its own CRLF, then gets the LF too: "\\r\\n\\n".
    const QString restOfLong = QString(3000 - typedBefore, 'L') + "\\n";
    EXPECT_EQ(log.mid(late + 1, 3), (QStringList{"Not typed at shutdown: " + restOfLong,
                                                 "Not typed at shutdown: SECOND\\n",
                                                 "Not typed at shutdown: LATE-SCAN\\r\\n\\n"}));
    EXPECT_EQ(log.last(), "OMBRIX Monitor terminated");
    // The character count is unchanged, so nothing was typed during the shutdown.
    EXPECT_EQ(static_cast<int>(keyboard.actions().size() / 2), typedBefore) << "nothing typed during the shutdown";
}

TEST_F(AppDelegateTest, AScanStillInThePortReachesTheLogWhateverEndsTheProgram)
{
    // Both modes are off, so each scan is only received and logged.
    storeSettings({{"AutoConnect", false}, {"KeyboardMode", false}, {"ClipboardMode", false}});
    struct End {
        const char* name;
        std::function<void(AppDelegate&)> request;
    };
    const End ends[] = {
        {"SIGTERM", [](AppDelegate& c) { c.handleTerminationSignal("SIGTERM"); }},
        {"SIGINT", [](AppDelegate& c) { c.handleTerminationSignal("SIGINT"); }},
        {"SIGHUP", [](AppDelegate& c) { c.handleTerminationSignal("SIGHUP"); }},
        {"Quitter", [](AppDelegate& c) { c.menuBarControllerDidRequestQuit(); }},
    };
    // Each pass launches again, connects and sends one scan, then ends the program in a different
    // way.
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        // Exit codes are cleared so each pass checks its own single exit.
        exitCodes.clear();
        launch();
        connectReader();
        const QString scan = QStringLiteral("LAST-%1").arg(end.name);
        reader->send(scan.toUtf8() + "\r\n");
        end.request(*controller);
        loop.runPending();
        EXPECT_EQ(exitCodes, std::vector<int>{0});
        const QStringList log = logMessages();
        const qsizetype received = log.indexOf("Received data: " + scan + "\\r\\n");
        EXPECT_GE(received, 0) << log.join('\n').toStdString();
        // The end is logged after the scan that was still in the port.
        EXPECT_GT(log.lastIndexOf("OMBRIX Monitor terminated"), received);
        // The controller and the reader are dropped so the next pass connects a new reader.
        controller.reset();
        reader.reset();
    }
}

TEST_F(AppDelegateTest, AnUnusableLockFileIsNamedInTheAlertNotAnotherInstance)
{
    // A FIFO at the lock path leaves a file that exists but is not a regular file.
    ASSERT_EQ(::mkfifo(QFile::encodeName(lockPath()).constData(), 0666), 0);
    ConsoleCapture console;
    launch();
    loop.runPending();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "OMBRIX Monitor ne peut pas démarrer");
    // The alert's informative text names the lock path.
    EXPECT_TRUE(alerts.shown[0].informative.contains(lockPath()));
    // This failure is not reported as another running instance.
    EXPECT_FALSE(console.contains("⚠️ Another instance of OMBRIX Monitor is already running"));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(controller->serial(), nullptr);
    EXPECT_FALSE(QFile::exists(stateHome + "/OmbrixMonitor")) << "a refused start writes no log";
    QFileInfo planted(lockPath());
    // The pipe stays where it was; the failed start does not remove it.
    EXPECT_TRUE(planted.exists() && !planted.isFile()) << "the planted pipe is left alone";
}

TEST_F(AppDelegateTest, StrayWindowsAreHiddenShortlyAfterLaunch)
{
    storeSettings({{"AutoConnect", false}});
    // Three windows shown before launch: one titled "OMBRIX Monitor", one without a title and one
    // with another title.
    QWidget titled;
    titled.setWindowTitle("OMBRIX Monitor");
    QWidget untitled;
    QWidget other;
    other.setWindowTitle("Something else");
    for (QWidget* w : {&titled, &untitled, &other})
        w->show();
    launch();
    // Right after launch the titled window is still visible; hiding happens shortly after.
    EXPECT_TRUE(titled.isVisible());
    loop.advance(0.1);
    EXPECT_FALSE(titled.isVisible());
    EXPECT_FALSE(untitled.isVisible());
    // A window with another title is left visible.
    EXPECT_TRUE(other.isVisible());
}

} // namespace
