/*
 * Provides a shared QApplication and a gtest fixture for the app tests. The fixture points the
 * config, state, home and device variables at a fresh temporary folder, then builds an AppDelegate
 * on virtual time with scripted alerts and a recording notifier, keyboard and desktop. A test
 * seeds settings with storeSettings, calls launch(), and may then call connectReader(). The log
 * and settings readers open the files under the folders those variables name.
 */
#pragma once

#include "app/AppDelegate.h"
#include "app/ApplicationHooks.h"
#include "app/SingleInstanceLock.h"
#include "core/ProgramNames.h"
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

namespace ombrix::test {

// Reuses an existing application object and otherwise creates one in a function static that lasts
// until exit. argc and argv are static because QApplication keeps referring to them.
inline QApplication& widgetApplication()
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
        // The variables are set before launch() so the controller sees the temporary paths. The
        // home and state folders themselves are not created here.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome));
        qputenv("HOME", QFile::encodeName(temp.filePath("home")));
        qputenv("OMBRIX_DEVICE_DIR", QFile::encodeName(deviceDir));
        // Qt keeps the settings path per process, so each test points it at its own config folder
        // again.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome);
    }
    void TearDown() override
    {
        // The controller is destroyed before the simulated reader. Only OMBRIX_DEVICE_DIR is
        // removed; the home and XDG variables stay until the next SetUp replaces them.
        controller.reset();
        reader.reset();
        qunsetenv("OMBRIX_DEVICE_DIR");
    }

    // Settings as a returning user left them (the store counts as seeded).
    void storeSettings(const QList<std::pair<QString, QVariant>>& values)
    {
        // Writes the native-format user store under the program's organization and application
        // names. sync() flushes it to disk before launch() builds the controller.
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, programNames::organizationName,
                        programNames::applicationName);
        store.setValue("IsEnabled", true);
        store.setValue("LaunchAtStartup", false);
        for (const auto& [key, value] : values)
            store.setValue(key, value);
        store.sync();
    }

    void launch()
    {
        // exitApplication records exit codes instead of quitting, so tests can check exit
        // requests. The lock file lies in the temporary folder, and both focus hooks are left
        // null.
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
        // The probe returns trayAvailable each time it is called, so a test can change it after
        // launch.
        controller->setSystemTrayProbe([this] { return trayAvailable; });
        controller->applicationDidFinishLaunching();
    }

    // Connects the link to a simulated reader through the settings window's connect request.
    void connectReader()
    {
        // The simulated reader's device is ttyACM0 inside deviceDir, the folder OMBRIX_DEVICE_DIR
        // names.
        reader = std::make_unique<PtyReader>(deviceDir, "ttyACM0");
        controller->settingsDidRequestConnect();
        ASSERT_TRUE(controller->serial()->isConnected());
        // After connecting, the reader sends its identification, and 0.02 s of virtual time lets
        // the link read it and leave detection.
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
        // A missing log file gives an empty list.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList messages;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
            // Only lines tagged "[INFO] " count, and 7 skips the tag itself: "… [INFO] Image
            // download requested" gives "Image download requested".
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

} // namespace ombrix::test
