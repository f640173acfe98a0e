#include "app/AppDelegate.h"
#include "app/ApplicationHooks.h"
#include "app/SingleInstanceLock.h"
#include "core/Text.h"
#include "core/VirtualMainLoop.h"
#include "platform/Alerts.h"
#include "platform/Desktop.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"
#include "ui/MenuBarController.h"
#include "ui/ImageWindow.h"
#include "ui/SettingsViewController.h"

#include "../serial/SerialTestSupport.h"
#include "../support/RecordingKeyboardOutput.h"
#include "../support/RecordingDesktop.h"
#include "../support/RecordingNotifier.h"
#include "../support/EventWait.h"
#include "../support/HttpsTestServer.h"
#include "../support/ScriptedAlerts.h"
#include "../support/TestCertificates.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "update/UpdateFlows.h"

#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

using namespace ombrix;
using ombrix::test::ConsoleCapture;
using ombrix::test::PtyReader;

namespace {

QApplication& widgetApplication()
{
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        static QApplication owned(argc, argv);
        app = &owned;
    }
    return *app;
}

// A controller in a temporary account, on virtual time, with recording desktop services.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        widgetApplication();
        ASSERT_TRUE(temp.isValid());
        configHome = temp.filePath("config");
        stateHome = temp.filePath("state");
        deviceDir = temp.filePath("dev");
        QDir().mkpath(configHome);
        QDir().mkpath(deviceDir);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome));
        qputenv("HOME", QFile::encodeName(temp.filePath("home")));
        qputenv("OMBRIX_DEVICE_DIR", QFile::encodeName(deviceDir));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome);
    }
    void TearDown() override
    {
        controller.reset();
        reader.reset();
        qunsetenv("OMBRIX_DEVICE_DIR");
    }

    // Settings as a returning user left them (the store counts as seeded).
    void storeSettings(const QList<std::pair<QString, QVariant>>& values)
    {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, "tavelle", "OmbrixMonitor");
        store.setValue("IsEnabled", true);
        store.setValue("LaunchAtStartup", false);
        for (const auto& [key, value] : values)
            store.setValue(key, value);
        store.sync();
    }

    void launch()
    {
        controller = std::make_unique<AppDelegate>(AppServices{
            .loop = loop,
            .alerts = alerts,
            .notifier = notifier,
            .keyboardOutput = keyboard,
            .desktop = desktop,
            .lockFilePath = lockPath(),
            .keyboardFocusProbe = nullptr,
            .windowsOnScreen = true, // offscreen windows stand for shown ones here
            .windowFocusControl = nullptr,
            .handoverSocketPath = QString(),
            .exitApplication = [this](int code) { exitCodes.push_back(code); },
        });
        controller->setSystemTrayProbe([this] { return trayAvailable; });
        controller->applicationDidFinishLaunching();
    }

    // Connects the link to a simulated reader through the settings window's connect request.
    void connectReader()
    {
        reader = std::make_unique<PtyReader>(deviceDir, "ttyACM0");
        controller->settingsDidRequestConnect();
        ASSERT_TRUE(controller->serial()->isConnected());
        reader->send("#OMBRIX!");
        loop.advance(0.02);
        ASSERT_FALSE(controller->serial()->isDetecting());
    }

    QString lockPath() const { return temp.filePath("OmbrixMonitor.lock"); }
    QString logFile() const
    {
        return stateHome + "/OmbrixMonitor/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
    }
    // The messages of the log file, without time stamps and header.
    QStringList logMessages() const
    {
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList messages;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
            const qsizetype at = line.indexOf("[INFO] ");
            if (at >= 0)
                messages << line.mid(at + 7);
        }
        return messages;
    }
    QString logText() const
    {
        QFile file(logFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString settingsText() const
    {
        QFile file(configHome + "/tavelle/OmbrixMonitor.conf");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool trayAvailable = true;
    QTemporaryDir temp;
    QString configHome;
    QString stateHome;
    QString deviceDir;
    VirtualMainLoop loop;
    test::ScriptedAlerts alerts;
    RecordingNotifier notifier;
    RecordingKeyboardOutput keyboard;
    test::RecordingDesktop desktop;
    std::vector<int> exitCodes;
    std::unique_ptr<PtyReader> reader;
    std::unique_ptr<AppDelegate> controller;
};

TEST_F(AppDelegateTest, LaunchWithoutAutoConnectLogsOnlyTheStartLineAndOpensNothing)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    loop.advance(20);
    EXPECT_EQ(logMessages(), QStringList{"OMBRIX Monitor started - Linux Version 1.0"});
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_FALSE(controller->serial()->isDetecting());
    EXPECT_TRUE(QFile::exists(lockPath()));
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(AppDelegateTest, LaunchWithAutoConnectStartsADetectionWithReconnection)
{
    launch(); // a fresh account: AutoConnect defaults to true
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
    for (int minute = 0; minute < 61; ++minute)
        loop.advance(60);
    const QStringList messages = logMessages();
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
    for (int i = 0; i < 40 && !controller->serial()->isConnected(); ++i) {
        loop.advance(0.5);
        reader->send("#OMBRIX!"); // the link empties the port when it opens it: answer until it listens
    }
    ASSERT_TRUE(controller->serial()->isConnected());
    loop.advance(0.1);
    const QStringList after = logMessages();
    const qsizetype connected = after.indexOf(QRegularExpression("^OMBRIX device connected on port: .*"));
    ASSERT_GT(connected, 0) << after.join('\n').toStdString();
    EXPECT_TRUE(after.at(connected - 1).contains("(repeated ")) << after.join('\n').toStdString();
}

TEST_F(AppDelegateTest, APortTheUserMayNotOpenIsExplainedInTheLogOnce)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions cannot refuse the port";
    QFile port(deviceDir + "/ttyACM0");
    ASSERT_TRUE(port.open(QIODevice::WriteOnly));
    port.close();
    ASSERT_TRUE(port.setPermissions(QFileDevice::Permissions()));
    launch();
    loop.advance(120);
    const QStringList explained = logMessages().filter("Permission denied on " + deviceDir + "/ttyACM0");
    ASSERT_EQ(explained.size(), 1) << logMessages().join('\n').toStdString();
    EXPECT_TRUE(explained.first().contains("dialout"));
}

TEST_F(AppDelegateTest, SecondInstanceShowsTheAlertAndEndsWithoutCreatingAnything)
{
    SingleInstanceLock first(lockPath());
    ASSERT_TRUE(first.acquireSingleInstanceLock());
    const QByteArray holderContent = [&] {
        QFile f(lockPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    ConsoleCapture console;
    launch();
    loop.runPending();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].style, AlertStyle::warning);
    EXPECT_EQ(alerts.shown[0].message, "OMBRIX Monitor est déjà en cours d'exécution");
    EXPECT_EQ(alerts.shown[0].buttons, QStringList{"OK"});
    EXPECT_TRUE(console.contains("⚠️ Another instance of OMBRIX Monitor is already running"));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_TRUE(controller->quittingIntentionally());
    EXPECT_EQ(controller->serial(), nullptr);
    EXPECT_FALSE(QFile::exists(stateHome + "/OmbrixMonitor")) << "a refused instance writes no log";
    EXPECT_FALSE(QFile::exists(configHome + "/tavelle/OmbrixMonitor.conf"));
    QFile lockFile(lockPath());
    ASSERT_TRUE(lockFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(lockFile.readAll(), holderContent) << "the holder's pid stays in its lock file";
}

TEST_F(AppDelegateTest, ScanRoutingFollowsTheModesAndTheDisplayRule)
{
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
        storeSettings({{"AutoConnect", false}, {"KeyboardMode", c.keyboardMode}, {"ClipboardMode", c.clipboardMode},
                       {"SendCR", false}, {"SendLF", true}});
        keyboard.clear();
        launch();
        controller->showSettingsWindow();
        // The window shows the scan but does not hold the focus: the user's application has it.
        controller->settings()->window()->hide();
        loop.runPending();
        ConsoleCapture console;
        controller->serialCommunicatorDidReceiveData(*controller->serial(), c.text);
        loop.runPending();

        const KeyPlan actions = keyboard.actions();
        const bool wroteClipboard = std::any_of(actions.begin(), actions.end(), [&](const KeyAction& a) {
            return a.type == KeyAction::Type::SetClipboard && a.text.startsWith(c.text);
        });
        EXPECT_EQ(!keyboard.plans.empty(), c.typed || c.pasted);
        EXPECT_EQ(wroteClipboard, c.pasted);
        EXPECT_TRUE(logText().contains("[INFO] Received data: " + c.logged + "\n")) << logText().toStdString();
        EXPECT_TRUE(console.contains(QStringLiteral("📥 RECEIVED DATA: ") + debugLiteral(c.text)));
        auto* lastData = controller->settings()->findChild<QPlainTextEdit*>();
        ASSERT_NE(lastData, nullptr);
        EXPECT_EQ(lastData->toPlainText().trimmed(), c.displayed ? c.text.trimmed() : QString());
        if (!c.typed && !c.pasted) {
            EXPECT_TRUE(console.contains("❌ No mode selected - keyboardMode: false, clipboardMode: false"));
        }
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
    EXPECT_TRUE(settingsText().contains("LastConnectedPort=")) << "the connection is flushed to disk";
    ASSERT_EQ(notifier.notifications.size(), 1u);
    EXPECT_EQ(notifier.notifications[0].title, "OMBRIX Monitor");
    EXPECT_EQ(notifier.notifications[0].body, "Device connected on port " + port);

    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "2.10", "7001234");
    loop.runPending();
    EXPECT_TRUE(logMessages().contains("Device info received - Version: 2.10, Serial Number: 7001234"));
    EXPECT_TRUE(logMessages().contains("OMBRIX device connected - S/N: 7001234, Version: 2.10"));
    EXPECT_EQ(controller->settings()->serialText(), "S/N: 7001234 - V2.10");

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
    controller->menuBarControllerDidRequestToggleEnabled();
    EXPECT_FALSE(controller->configuration()->isEnabled());
    EXPECT_FALSE(controller->menuBar()->isEnabled());
    EXPECT_FALSE(controller->serial()->isConnected());
    QStringList log = logMessages();
    const qsizetype disabled = log.indexOf("OMBRIX Monitor disabled");
    ASSERT_GE(disabled, 0);
    EXPECT_GT(log.indexOf("OMBRIX device disconnected from port: " + reader->path()), disabled);

    controller->menuBarControllerDidRequestToggleEnabled();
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
    launch(); // auto-connection with reconnection
    connectReader();
    controller->serial()->enableAutoReconnection();
    reader->unplug();
    loop.advance(2.05); // the loss is noticed; a reconnection is pending in 3 s
    ASSERT_TRUE(controller->serial()->isActive());
    reader->plug();
    controller->menuBarControllerDidRequestToggleEnabled();
    loop.advance(60);
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_FALSE(controller->serial()->isDetecting());
    EXPECT_FALSE(controller->serial()->isActive());
    EXPECT_EQ(logMessages().count("OMBRIX device connected on port: " + reader->path()), 1);

    // Switched on, connected through the button, then switched off in the middle of a detection.
    controller->menuBarControllerDidRequestToggleEnabled();
    controller->settingsDidRequestConnect();
    ASSERT_TRUE(controller->serial()->isDetecting());
    controller->menuBarControllerDidRequestToggleEnabled();
    reader->send("#OMBRIX!");
    loop.advance(60);
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_EQ(logMessages().count("OMBRIX device connected on port: " + reader->path()), 1);
}

TEST_F(AppDelegateTest, DisconnectFromSettingsCancelsAPendingReconnection)
{
    launch(); // auto-connection: no port, a new attempt is pending in 5 s
    controller->settingsDidRequestDisconnect();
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
    controller->menuBarControllerDidRequestQuit();
    loop.runPending();
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_FALSE(controller->serial()->isConnected());
    EXPECT_FALSE(QFile::exists(lockPath()));
    const QStringList log = logMessages();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), "OMBRIX Monitor terminated");
    EXPECT_EQ(log[log.size() - 2], "OMBRIX device disconnected from port: " + reader->path());
    const QStringList lines = console.lines();
    EXPECT_LT(lines.indexOf("✅ Allowing termination - user requested quit"), lines.indexOf("🔓 Released single instance lock"));
}

TEST_F(AppDelegateTest, TerminationRequestsNotMadeByTheUserAreRefused)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    controller->showSettingsWindow();
    ASSERT_TRUE(controller->settings()->window()->isVisible());
    ConsoleCapture console;
    EXPECT_EQ(controller->applicationShouldTerminate(), AppDelegate::TerminateReply::terminateCancel);
    EXPECT_TRUE(console.contains("❓ Application termination requested - intentional: false"));
    EXPECT_TRUE(console.contains("🚫 Preventing termination - not initiated by user"));
    EXPECT_FALSE(controller->settings()->window()->isVisible()) << "windows leave the screen";
    EXPECT_FALSE(controller->applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_TRUE(controller->applicationSupportsSecureRestorableState());
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(QFile::exists(lockPath()));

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
    QuitRequestFilter filter(*controller);
    QEvent quit(QEvent::Quit);
    ConsoleCapture console;
    EXPECT_TRUE(filter.eventFilter(QCoreApplication::instance(), &quit)) << "a quit the user did not ask for is swallowed";
    EXPECT_TRUE(console.contains("🚫 Preventing termination - not initiated by user"));
    EXPECT_TRUE(QFile::exists(lockPath()));

    QEvent other(QEvent::Timer);
    EXPECT_FALSE(filter.eventFilter(QCoreApplication::instance(), &other));

    controller->menuBarControllerDidRequestQuit();
    EXPECT_TRUE(filter.eventFilter(QCoreApplication::instance(), &quit)) << "the controller ends the loop itself";
    loop.runPending();
    EXPECT_EQ(exitCodes, std::vector<int>{0}) << "once";
    EXPECT_EQ(logMessages().count("OMBRIX Monitor terminated"), 1) << "the shutdown runs once";
    EXPECT_FALSE(QFile::exists(lockPath()));
}

TEST_F(AppDelegateTest, AScanIsNeverTypedOrPastedIntoTheMonitorsOwnWindowButIsShownAndLogged)
{
    for (const bool clipboard : {false, true}) {
        SCOPED_TRACE(clipboard ? "clipboard mode" : "keyboard mode");
        storeSettings({{"AutoConnect", false}, {"KeyboardMode", !clipboard}, {"ClipboardMode", clipboard},
                       {"SendCR", false}, {"SendLF", true}});
        keyboard.clear();
        launch();
        controller->showSettingsWindow();
        QWidget* window = controller->settings()->window();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ConsoleCapture console;
        controller->serialCommunicatorDidReceiveData(*controller->serial(), "A\t B\r");
        loop.advance(1.0);

        EXPECT_TRUE(keyboard.actions().empty()) << "no key and no clipboard write";
        const QString what = clipboard ? "Not pasted" : "Not typed";
        const QString reason = "the monitor's window \"OMBRIX Monitor - V1.0\" has the keyboard focus";
        EXPECT_TRUE(console.contains("⌨️ " + what + " (" + reason + "): " + debugLiteral("A\t B\r\n")))
            << console.lines().join('\n').toStdString();
        EXPECT_TRUE(logText().contains("[INFO] " + what + " (" + reason + "): A\\t B\\r\\n")) << logText().toStdString();
        EXPECT_EQ(controller->settings()->findChild<QPlainTextEdit*>()->toPlainText().trimmed(), "A\t B")
            << "shown in the scan view as usual";

        // The next scan, once the window is gone, reaches the user's application.
        window->hide();
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeWindow() == nullptr; }));
        controller->serialCommunicatorDidReceiveData(*controller->serial(), "OK");
        loop.advance(1.0);
        EXPECT_FALSE(keyboard.actions().empty());
        controller.reset();
        QFile::remove(logFile());
    }
}

TEST_F(AppDelegateTest, FocusMovingToTheMonitorMidScanStopsTheTypingThere)
{
    storeSettings({{"AutoConnect", false}, {"KeyboardSpeed", 20}, {"SendLF", false}});
    launch();
    controller->serialCommunicatorDidReceiveData(*controller->serial(), "ABCDEFGHIJ");
    loop.advance(0.05); // about two characters at 20 ms each
    controller->showSettingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller->settings()->window()));
    loop.advance(1.0);

    QString typed;
    for (const KeyAction& action : keyboard.actions())
        if (action.type == KeyAction::Type::KeyDown && action.key == Key::Unicode)
            typed += QString::fromUcs4(&action.scalar, 1);
    ASSERT_FALSE(typed.isEmpty());
    ASSERT_LT(typed.size(), 10);
    EXPECT_EQ(typed, QString("ABCDEFGHIJ").left(typed.size()));
    EXPECT_TRUE(logText().contains("Not typed (the monitor's window \"OMBRIX Monitor - V1.0\" has the keyboard focus): "
                                   + QString("ABCDEFGHIJ").mid(typed.size()) + "\n"))
        << "the rest, and only the rest, is in the log\n" << logText().toStdString();
}

TEST_F(AppDelegateTest, SettingsWindowCloseButtonHidesAndTheSameWindowComesBack)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    controller->showSettingsWindow();
    QWidget* window = controller->settings()->window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "OMBRIX Monitor - V1.0");

    EXPECT_FALSE(window->close()) << "the close button only hides";
    EXPECT_FALSE(window->isVisible());
    controller->showSettingsWindow();
    EXPECT_EQ(controller->settings()->window(), window);
    EXPECT_TRUE(window->isVisible());

    controller->windowWillClose(*window);
    EXPECT_EQ(controller->settings(), nullptr) << "a window really closing is forgotten";
    controller->showSettingsWindow();
    ASSERT_NE(controller->settings(), nullptr);
    EXPECT_NE(controller->settings()->window(), window);
    delete window;
}

TEST_F(AppDelegateTest, ScansStillInThePortOrWaitingToBeTypedReachTheLogAtShutdown)
{
    storeSettings({{"AutoConnect", false}, {"KeyboardMode", true}, {"SendCR", false}, {"SendLF", true}, {"KeyboardSpeed", 1}});
    launch();
    connectReader();
    // A long scan is being typed (one character per millisecond) when a second one arrives.
    const QString longScan = QString(3000, 'L');
    controller->serialCommunicatorDidReceiveData(*controller->serial(), longScan);
    loop.advance(0.5);
    const int typedBefore = static_cast<int>(keyboard.actions().size() / 2);
    ASSERT_GT(typedBefore, 100);
    ASSERT_LT(typedBefore, 3000);
    controller->serialCommunicatorDidReceiveData(*controller->serial(), "SECOND");
    // A third is still in the port, read by nobody yet, when the request to end arrives.
    reader->send("LATE-SCAN\r\n");

    controller->handleTerminationSignal("SIGTERM");
    loop.runPending();
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(keyboard.finished, keyboard.begun) << "the plan under way was finished: no key left down";
    const QStringList log = logMessages();
    const qsizetype late = log.indexOf("Received data: LATE-SCAN\\r\\n");
    ASSERT_GE(late, 0) << log.join('\n').toStdString();
    const QString restOfLong = QString(3000 - typedBefore, 'L') + "\\n";
    EXPECT_EQ(log.mid(late + 1, 3), (QStringList{"Not typed at shutdown: " + restOfLong,
                                                 "Not typed at shutdown: SECOND\\n",
                                                 "Not typed at shutdown: LATE-SCAN\\r\\n\\n"}));
    EXPECT_EQ(log.last(), "OMBRIX Monitor terminated");
    EXPECT_EQ(static_cast<int>(keyboard.actions().size() / 2), typedBefore) << "nothing typed during the shutdown";
}

TEST_F(AppDelegateTest, AScanStillInThePortReachesTheLogWhateverEndsTheProgram)
{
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
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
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
        EXPECT_GT(log.lastIndexOf("OMBRIX Monitor terminated"), received);
        controller.reset();
        reader.reset();
    }
}

TEST_F(AppDelegateTest, AnUnusableLockFileIsNamedInTheAlertNotAnotherInstance)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(lockPath()).constData(), 0666), 0);
    ConsoleCapture console;
    launch();
    loop.runPending();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "OMBRIX Monitor ne peut pas démarrer");
    EXPECT_TRUE(alerts.shown[0].informative.contains(lockPath()));
    EXPECT_FALSE(console.contains("⚠️ Another instance of OMBRIX Monitor is already running"));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(controller->serial(), nullptr);
    EXPECT_FALSE(QFile::exists(stateHome + "/OmbrixMonitor")) << "a refused start writes no log";
    QFileInfo planted(lockPath());
    EXPECT_TRUE(planted.exists() && !planted.isFile()) << "the planted pipe is left alone";
}

TEST_F(AppDelegateTest, StrayWindowsAreHiddenShortlyAfterLaunch)
{
    storeSettings({{"AutoConnect", false}});
    QWidget titled;
    titled.setWindowTitle("OMBRIX Monitor");
    QWidget untitled;
    QWidget other;
    other.setWindowTitle("Something else");
    for (QWidget* w : {&titled, &untitled, &other})
        w->show();
    launch();
    EXPECT_TRUE(titled.isVisible());
    loop.advance(0.1);
    EXPECT_FALSE(titled.isVisible());
    EXPECT_FALSE(untitled.isVisible());
    EXPECT_TRUE(other.isVisible());
}

// ---- The reader's picture ------------------------------------------------------------------

// The reader's text for a picture: start marker, hex lines of 64 digits, end marker.
QByteArray pictureText(const QByteArray& picture)
{
    QByteArray text = "#GET_IMAGE\r\n";
    const QByteArray hex = picture.toHex().toUpper();
    for (qsizetype at = 0; at < hex.size(); at += 64)
        text += hex.mid(at, 64) + "\r\n";
    return text + "#END\r\n";
}

QByteArray testPicture()
{
    QByteArray bytes(589824, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 768 + i / 768 * 3);
    return bytes;
}

class ImageRoutingTest : public AppDelegateTest {
protected:
    void SetUp() override
    {
        AppDelegateTest::SetUp();
        qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(temp.filePath("dev")));
    }
    void TearDown() override
    {
        qunsetenv("OMBRIX_SCRATCH_DIR");
        AppDelegateTest::TearDown();
    }

    // The characters typed so far (key presses of characters; Return and other keys left out).
    QString typedText() const
    {
        QString text;
        for (const KeyAction& action : keyboard.actions())
            if (action.type == KeyAction::Type::KeyDown && action.key == Key::Unicode)
                text += QString::fromUcs4(&action.scalar, 1);
        return text;
    }

    // Sends text as the reader, in pieces the pseudo-terminal holds, letting the link read them.
    void sendAsReader(const QByteArray& text)
    {
        for (qsizetype at = 0; at < text.size(); at += 4096) {
            reader->send(text.mid(at, 4096));
            loop.advance(0.17); // 17 reads of 256 bytes
        }
    }
};

TEST_F(ImageRoutingTest, AnInBandPictureReachesTheWindowAndTheScanAfterItIsTyped)
{
    // The Image button also runs the download module: here one that cannot start, so the port is
    // taken back at once and the reader identified again.
    storeSettings({{"AutoConnect", false}, {"showImageButton", true},
                   {"externalModuleInterpreterPath", temp.filePath("no-module")}});
    launch();
    controller->showSettingsWindow();
    connectReader();
    auto* imageButton = controller->settings()->findChild<QPushButton*>("imageButton");
    ASSERT_NE(imageButton, nullptr);
    EXPECT_TRUE(imageButton->isVisible());
    imageButton->click();
    ASSERT_NE(controller->imageWindow()->window(), nullptr);
    EXPECT_TRUE(controller->imageWindow()->window()->isVisible());
    loop.advance(0.5);
    ASSERT_TRUE(test::waitUntil(loop, [&] { return controller->serial()->isConnected(); }, 5000));
    reader->send("#OMBRIX!");
    loop.advance(0.02);
    ASSERT_FALSE(controller->serial()->isDetecting());

    // The user goes back to the application the scans are for.
    controller->imageWindow()->window()->hide();
    controller->settings()->window()->hide();
    ConsoleCapture console;
    const QByteArray picture = testPicture();
    sendAsReader(pictureText(picture) + "4006381333931\r\n");
    loop.advance(0.5);

    EXPECT_EQ(controller->imageWindow()->currentImageData(), picture);
    const QStringList messages = logMessages();
    EXPECT_EQ(messages.count("Image download completed: 589824 bytes"), 2);
    EXPECT_TRUE(messages.contains("Image download progress: 100% (589824 bytes)"));
    EXPECT_TRUE(logText().contains("[INFO] Received data: 4006381333931\\r\\n"));
    EXPECT_TRUE(console.contains("⌨️ Simulating keyboard input for: 4006381333931\\r\\n..."));
    EXPECT_EQ(console.count("🚨🚨🚨 APPDELEGATE didCompleteImageDownload called with 589824 bytes 🚨🚨🚨"), 2);
    ImageWindow& window = *controller->imageWindow()->window();
    EXPECT_EQ(window.progressLabel()->text(), QString::fromUtf8("Image téléchargée avec succès (589824 bytes)"));
    EXPECT_TRUE(window.sendButton()->isEnabled());
    EXPECT_EQ(window.imageView()->image().pixel(5, 2) & 0xFF, uchar(picture[2 * 768 + 5]));
    // Nothing of the picture was typed: the scan alone was.
    EXPECT_EQ(typedText(), "4006381333931");
}

TEST_F(ImageRoutingTest, AScanAfterAHalfPictureAndASecondOfSilenceIsTyped)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    connectReader();
    ConsoleCapture console;
    const QByteArray text = pictureText(testPicture());
    sendAsReader(text.left(text.size() / 2));
    loop.advance(1.1);
    EXPECT_TRUE(logMessages().last().startsWith("Image download abandoned after "))
        << logMessages().last().toStdString();
    reader->send("4006381333931\r\n");
    loop.advance(0.5);
    EXPECT_TRUE(logText().contains("[INFO] Received data: 4006381333931\\r\\n"));
    EXPECT_EQ(typedText(), "4006381333931");
    EXPECT_FALSE(controller->imageWindow()->currentImageData().has_value());
}

// A picture's progress reaches the log once per tenth at most; the next picture starts again.
TEST_F(ImageRoutingTest, ProgressReachesTheLogAtMostEveryTenPercent)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    for (int picture = 0; picture < 2; ++picture) {
        for (int chunk = 1; chunk <= 218; ++chunk)
            controller->serialCommunicatorDidReceiveImageData(*controller->serial(), chunk / 218.0, chunk * 2706);
        controller->serialCommunicatorDidCompleteImageDownload(*controller->serial(), QByteArray(589824, '\x10'));
    }
    loop.runPending();
    QStringList progress;
    for (const QString& message : logMessages()) {
        if (message.startsWith("Image download progress: "))
            progress << message;
    }
    EXPECT_EQ(progress.size(), 22) << progress.join('\n').toStdString(); // 0 % .. 100 %, twice
    EXPECT_EQ(progress.first(), "Image download progress: 0% (2706 bytes)");
    EXPECT_EQ(progress[10], "Image download progress: 100% (589908 bytes)");
}

TEST_F(ImageRoutingTest, TheImageRequestNeedsAConnection)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    controller->settingsDidRequestImage();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "Erreur");
    EXPECT_EQ(alerts.last().informative, "Aucune connexion active");
    EXPECT_EQ(controller->imageWindow()->window(), nullptr);

    connectReader();
    controller->settingsDidRequestImage();
    EXPECT_EQ(alerts.shown.size(), 1u);
    ASSERT_NE(controller->imageWindow()->window(), nullptr);
    EXPECT_TRUE(logMessages().contains("Image download requested"));
    // The reader's identity reaches the open window.
    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "1.05", "A123-V1.05");
    loop.runPending();
    EXPECT_EQ(controller->imageWindow()->window()->serialLabel()->text(), "S/N: A123");
    EXPECT_EQ(controller->imageWindow()->window()->versionLabel()->text(), "Version: 1.05");
}

// The send button posts the held picture to the configured server with the serial number of the
// settings window's device line, or "Unknown" before that window was ever shown.
TEST_F(ImageRoutingTest, SendingUploadsToTheConfiguredServerWithTheSettingsSerialNumber)
{
    test::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok()) << certificates.error().toStdString();
    qputenv("OMBRIX_EXTRA_CA_FILE", certificates.authorityFile().toLocal8Bit());
    test::HttpsTestServer server(certificates.serverCertificate(), certificates.serverKey());
    ASSERT_TRUE(server.listening());
    server.setResponse("/fichiers/ombrix/upload_image.php", {200, "OK", "text/plain"});
    storeSettings({{"AutoConnect", false}, {"uploadServerBaseURL", server.baseUrl()}});
    launch();

    const QByteArray picture = testPicture();
    for (const bool withSettingsWindow : {false, true}) {
        if (withSettingsWindow) {
            controller->showSettingsWindow();
            controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "2.10", "7001234");
            loop.runPending();
        }
        controller->serialCommunicatorDidCompleteImageDownload(*controller->serial(), picture);
        connectReader();
        controller->settingsDidRequestImage();
        loop.runPending();
        controller->sendImageButtonClicked();
        const std::size_t before = alerts.shown.size();
        ASSERT_TRUE(test::waitUntil(loop, [&] { return alerts.shown.size() > before; }));
        EXPECT_EQ(alerts.last().informative, QString::fromUtf8("Image envoyée avec succès!"));
        controller->serial()->disconnect(false);
        reader.reset();
    }
    const std::vector<test::HttpsTestServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].body.contains("name=\"serial_number\"\r\n\r\nUnknown\r\n"));
    EXPECT_TRUE(requests[1].body.contains("name=\"serial_number\"\r\n\r\n7001234\r\n"));
    EXPECT_TRUE(logMessages().contains("Uploading image to Tavelle server..."));
    EXPECT_TRUE(logMessages().contains("Upload response: 200"));
    qunsetenv("OMBRIX_EXTRA_CA_FILE");
}

} // namespace

namespace {

// Quitter during an installation asks first; quitting anyway leaves a warning that the reader
// stays in update mode, with the bytes sent and the total.
TEST_F(AppDelegateTest, QuitDuringAnInstallationAsksFirstAndLeavesAWarning)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    connectReader();
    const auto answerIdentity = [&] {
        loop.advance(0.5);
        reader->serve(10); // $VERSION?
        loop.advance(0.5);
        reader->serve(9); // $SERIAL?
        loop.advance(0.05);
    };
    answerIdentity();
    ASSERT_EQ(controller->serialNumber(), "7001234");
    const QString file = temp.filePath("fw.bin");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(25600, 'U'));
    }
    controller->settingsDidRequestUpdateInstall(file);
    loop.advance(0.0); // the identity check's request goes out at once
    reader->serve(10);
    loop.advance(0.5);
    reader->serve(9);
    loop.advance(0.05);
    ASSERT_TRUE(controller->updates()->isInstalling());

    alerts.answer(QStringLiteral("Non"));
    controller->menuBarControllerDidRequestQuit();
    EXPECT_EQ(alerts.last().message, QStringLiteral("Mise à jour du lecteur en cours"));
    EXPECT_EQ(alerts.last().buttons, (QStringList{"Oui", "Non"}));
    EXPECT_FALSE(controller->quittingIntentionally());
    EXPECT_TRUE(controller->updates()->isInstalling());

    alerts.answer(QStringLiteral("Oui"));
    controller->menuBarControllerDidRequestQuit();
    loop.runPending();
    EXPECT_TRUE(controller->quittingIntentionally());
    static const QRegularExpression warning(QStringLiteral(
        R"(\[WARNING\] Reader update interrupted by Quitter: reader S/N 7001234 was left in update mode after \d+ of 25600 bytes sent)"));
    EXPECT_TRUE(warning.match(logText()).hasMatch()) << logText().toStdString();
    reader->drain();
}

TEST_F(AppDelegateTest, ReaderUpdateCheckFollowsDeviceInfoAndTheButtonRunsTheManualCheck)
{
    // The update service is not reachable here: the start-up check stays silent about that.
    storeSettings({{"AutoConnect", false}, {"UpdateServerBaseURL", "https://127.0.0.1:9"}});
    launch();
    ConsoleCapture console;
    // No reader answered on the link: the version is not one the reader gave, so the check, run
    // 2 s after the report, asks nothing and says why.
    const QString skipped = "🔄 Vérification automatique ignorée - le lecteur n'a pas donné sa version ou son numéro "
                            "de série (v2.10 n'est qu'une valeur par défaut)";

    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "2.10", "7001234");
    loop.advance(1.99);
    EXPECT_FALSE(console.contains(skipped));
    loop.advance(0.01);
    EXPECT_TRUE(console.contains(skipped));
    EXPECT_FALSE(logMessages().contains("Automatic reader update check started for version 2.10"));

    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "", "7001234");
    loop.advance(2.0);
    EXPECT_TRUE(console.contains("🔄 Pas de version du lecteur disponible, ignorer la vérification"));

    // The settings window's button: without a version, an alert says why nothing is checked.
    controller->showSettingsWindow();
    loop.runPending();
    auto* button = controller->settings()->findChild<QPushButton*>("updateButton");
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_FALSE(alerts.shown.empty());
    EXPECT_EQ(alerts.last().message, "Mise à jour");
    EXPECT_EQ(alerts.last().informative,
              "Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version inconnue.");

    // An installation needs an open port.
    controller->settingsDidRequestUpdateInstall(temp.filePath("fw.bin"));
    loop.runPending();
    EXPECT_EQ(alerts.last().message, "Erreur");
    EXPECT_EQ(alerts.last().informative, "Aucune connexion active pour installer la mise à jour");
    EXPECT_EQ(button->text(), "Rechercher les mises à jour du lecteur");
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(AppDelegateTest, WithoutATrayTheSettingsWindowOpensSaysHowToGetOneAndTheTrayTakesOverWhenItComes)
{
    storeSettings({{"AutoConnect", false}});
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    trayAvailable = false;
    ConsoleCapture console;
    launch();
    loop.advance(0.2);

    ASSERT_NE(controller->settings(), nullptr) << "the settings window is the way in";
    QWidget* window = controller->settings()->window();
    EXPECT_TRUE(window->isVisible()) << "stray windows are hidden, not this one";
    const QString help = MenuBarController::trayHelpText({"GNOME", "", false, false, true});
    EXPECT_TRUE(help.contains("gnome-shell-extension-appindicator"));
    EXPECT_EQ(controller->settings()->noticeText(), help);
    auto* quit = controller->settings()->findChild<QPushButton*>("quitButton");
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(quit->isVisible()) << "without a tray the window holds the way out";
    EXPECT_EQ(console.lines().count(help), 1);
    loop.advance(10.0);
    EXPECT_EQ(console.lines().count(help), 1) << "said once, not at every look for a tray";

    // Its close button hides it (a second start brings it back).
    EXPECT_FALSE(controller->windowShouldClose(*window));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(console.contains("ℹ️ Start OMBRIX Monitor again to show its window"));
    controller->showSettingsWindow();

    // A panel with a tray starts: the notice and the button go.
    trayAvailable = true;
    loop.advance(2.5);
    EXPECT_EQ(controller->settings()->noticeText(), "");
    EXPECT_FALSE(quit->isVisible());
    EXPECT_EQ(console.lines().count("🧭 Zone de notification disponible : l'icône OMBRIX Monitor y est"), 1);
    EXPECT_FALSE(controller->windowShouldClose(*window));
    EXPECT_FALSE(window->isVisible());

    // The panel goes away: the window comes back with the notice.
    trayAvailable = false;
    loop.advance(2.5);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller->settings()->noticeText(), help);
    EXPECT_TRUE(quit->isVisible());
    EXPECT_EQ(console.lines().count(help), 2);

    // "Quitter" ends the program as the menu's command does.
    quit->click();
    loop.runPending();
    EXPECT_TRUE(controller->quittingIntentionally());
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    qunsetenv("XDG_CURRENT_DESKTOP");
}

TEST(TrayHelpText, NamesWhatWorksOnEachDesktopAndNeverAnX11TrayOnWayland)
{
    using Session = MenuBarController::DesktopSession;
    const struct {
        const char* name;
        Session session;
        const char* hint;
    } cases[] = {
        // name, {XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP, SWAYSOCK, Wayland, DISPLAY}, hint
        {"GNOME", {"GNOME", "", false, true, true}, "gnome-shell-extension-appindicator"},
        {"Ubuntu", {"ubuntu:GNOME", "", false, false, true}, "gnome-shell-extension-appindicator"},
        {"KDE", {"KDE", "", false, true, false}, "Zone de notification"},
        {"sway by name", {"sway", "", false, true, false}, "tray_output"},
        {"sway by its socket only", {"", "", true, true, true}, "tray_output"},
        {"sway by the session name", {"", "sway", false, true, false}, "waybar"},
        {"another wlroots compositor", {"Hyprland", "", false, true, false}, "waybar"},
        {"an unknown Wayland desktop", {"", "", false, true, true}, "barre avec zone de notification"},
        {"a bare X11 session", {"", "", false, false, true}, "stalonetray ou trayer"},
        {"XFCE on X11", {"XFCE", "", false, false, true}, "stalonetray"},
        {"nothing known", {"", "", false, false, false}, "ajoutez une zone de notification à votre bureau"},
    };
    for (const auto& c : cases) {
        const QString text = MenuBarController::trayHelpText(c.session);
        EXPECT_TRUE(text.contains(c.hint)) << c.name << ": " << text.toStdString();
        if (c.session.wayland) {
            EXPECT_FALSE(text.contains("stalonetray") || text.contains("trayer")) << c.name;
        }
    }
}

} // namespace
