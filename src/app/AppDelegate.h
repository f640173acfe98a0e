#pragma once

#include "app/OwnWindowFocus.h"
#include "core/MainLoop.h"
#include "core/ReaderSession.h"
#include "serial/SerialCommunicatorDelegate.h"
#include "ui/MenuBarController.h"
#include "ui/SettingsViewController.h"
#include "ui/SettingsViewControllerDelegate.h"
#include "ui/SettingsWindow.h"
#include "image/ExternalModuleRunner.h"
#include "ui/ImageWindowPresenter.h"
#include "ui/MenuBarControllerDelegate.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace ombrix {

class Alerts;
struct AppComponents;
class ConfigurationManager;
class InstanceHandover;
class KeyboardFocusProbe;
class WindowFocusControl;
class KeyboardOutput;
class MainLoop;
class Notifier;
class SerialCommunicator;
class SingleInstanceLock;
struct UndeliveredText;
class Desktop;
class UpdateFlows;

// Desktop services and process hooks the controller uses: the platform's in the program,
// recording fakes in tests.
struct AppServices {
    MainLoop& loop;
    Alerts& alerts;
    Notifier& notifier;
    KeyboardOutput& keyboardOutput;
    Desktop& desktop;
    QString lockFilePath = QStringLiteral("/tmp/OmbrixMonitor.lock");
    // Where typed keys would go, as the display server says (X11); null leaves it to the toolkit.
    const KeyboardFocusProbe* keyboardFocusProbe = nullptr;
    // False when Qt draws off any screen (the offscreen platform): no window of ours gets a key then.
    bool windowsOnScreen = true;
    // What the compositor must be told about the focus of our windows (sway); null: nothing.
    WindowFocusControl* windowFocusControl = nullptr;
    // The private socket through which a second start reaches the running monitor; empty: none.
    QString handoverSocketPath;
    // Ends the application's event loop with the given exit code.
    std::function<void(int)> exitApplication;
};

// The application controller: takes the single-instance lock and creates every component when it
// is constructed, owns them, routes the reader's events to the outputs, and decides when the
// application may end.
class AppDelegate final : public SerialCommunicatorDelegate,
                          public MenuBarControllerDelegate,
                          public SettingsViewControllerDelegate,
                          public SettingsWindowDelegate {
public:
    enum class TerminateReply { terminateNow, terminateCancel };

    // Takes the single-instance lock and, when it holds it, creates every component; a refused
    // instance creates none and refuses at launch.
    explicit AppDelegate(AppServices services);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Application callbacks.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    TerminateReply applicationShouldTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed();
    bool applicationSupportsSecureRestorableState() const { return true; }

    // Settings window close policy.
    bool windowShouldClose(QWidget& window) override;
    void windowWillClose(QWidget& window) override;

    // Asks the application to end: runs the termination request and, when it is let through,
    // the shutdown, then leaves the event loop.
    void terminate();
    // A termination already let through: the shutdown runs once the work posted before it has run
    // (a scan just delivered still reaches the log), then the event loop ends.
    void terminateAfterPendingWork();
    // A termination signal from the system (SIGTERM, SIGINT, SIGHUP): the same clean shutdown as
    // the menu's quit command.
    void handleTerminationSignal(const QString& signalName);

    // SerialCommunicatorDelegate
    void serialCommunicatorDidConnectToPort(SerialCommunicator& communicator, const QString& port) override;
    void serialCommunicatorDidDisconnectFromPort(SerialCommunicator& communicator, const QString& port) override;
    void serialCommunicatorDidReceiveData(SerialCommunicator& communicator, const QString& text) override;
    void serialCommunicatorDidRejectScan(SerialCommunicator& communicator, const QString& text,
                                         ScanRejection reason) override;
    void serialCommunicatorDidFailWithError(SerialCommunicator& communicator, SerialError error) override;
    void serialCommunicatorDidFindUnusablePort(SerialCommunicator& communicator, const QString& explanation) override;
    void serialCommunicatorDidStartDetection(SerialCommunicator& communicator, bool started) override;
    void serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator& communicator, const QString& version,
                                                const QString& serialNumber) override;
    void serialCommunicatorDidReceiveImageData(SerialCommunicator& communicator, double progress,
                                               qint64 totalBytes) override;
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator& communicator, const QByteArray& image) override;
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator& communicator,
                                                    const QString& fileLocation) override;

    // MenuBarControllerDelegate
    void menuBarControllerDidRequestToggleEnabled() override;
    void menuBarControllerDidRequestSettings() override;
    void menuBarControllerDidRequestQuit() override;

    // SettingsViewControllerDelegate
    void settingsDidChange() override;
    void settingsDidRequestConnect() override;
    void settingsDidRequestDisconnect() override;
    void settingsDidRequestUpdateInstall(const QString& filePath) override;
    void settingsDidRequestImage() override;
    void settingsDidRequestUpdateCheck() override;
    void settingsDidRequestQuit() override;

    void showSettingsWindow();
    // Shows the settings window without taking the keyboard focus (a start without a tray).
    void showSettingsWindowInBackground();
    // Why a scan must not be typed now (a window of the monitor would receive it), or empty.
    QString typingRefusal() const { return ownWindowFocus_.typingRefusal(); }
    void updateSettingsConnectionState();
    void refreshConnectionButtons();
    // Replaces the question whether the desktop has a system tray (tests); before the launch.
    void setSystemTrayProbe(std::function<bool()> probe);

    // The reader's picture: its window, and its upload to the maker's server.
    void showImageWindow();
    void sendImageButtonClicked();
    void uploadImageToTavelle(const QByteArray& image, ImageWindowPresenter::UploadCompletion completion);
    // The external module's run is over: its picture's size, or why there is none, for the window.
    void externalImageModuleDidEnd(const ExternalModuleRunner::Outcome& outcome);

    // Read access for tests and the entry point; the components are null in a refused instance.
    MenuBarController* menuBar() const;
    SerialCommunicator* serial() const;
    ConfigurationManager* configuration() const;
    SettingsViewController* settings() const { return settingsWindow ? &settingsWindow->content() : nullptr; }
    bool quittingIntentionally() const { return isQuittingIntentionally; }
    // The platform layer is ending the process because the display connection broke: the text
    // not typed is logged with that reason and the shutdown runs now, before the process goes.
    void endAfterDisplayLoss();
    const QString& serialNumber() const { return session_.serialNumber(); }
    const QString& version() const { return session_.version(); }
    // The reader session the tray and the windows show.
    const ReaderSession& session() const { return session_; }
    UpdateFlows* updates() const;
    ImageWindowPresenter* imageWindow() const;

private:
    void hideStrayWindows();
    // A desktop without a tray leaves the settings window as the way in; a tray that comes back
    // takes over.
    void trayDidChange(bool available);
    void createSettingsWindow();
    // The notice and the "Quitter" button that a desktop without a tray needs in the window.
    void showTrayStateInSettings();
    // A second start asked for the window: shown in front, with the focus.
    void secondStartDidRequestWindow(const QString& activationToken);
    // Second start: the running monitor shows its window; false when it did not answer in time.
    bool handOverToRunningInstance();
    void hideApplication();
    void showNotification(const QString& title, const QString& message);
    void log(const QString& message);
    void logRepeatable(const QString& message);
    bool acquireSingleInstanceLock();
    void releaseSingleInstanceLock();
    void refuseStart();
    void logUndeliveredOutput();
    // The display connection is gone: what was not typed is in the log already; the program ends.
    void displayConnectionLost(const QString& reason);
    void logUndelivered(const UndeliveredText& left);

    friend struct AppComponents;

    AppServices services_;
    ReaderSession session_; // before every view that observes it
    bool isQuittingIntentionally = false;
    std::unique_ptr<SingleInstanceLock> lockFileHandle;
    const QString lockFilePath;
    std::unique_ptr<SingleInstanceLock> lockRefusal_; // the refused lock, to tell the user why
    OwnWindowFocus ownWindowFocus_;
    // Every component; null only in an instance refused by the lock.
    std::unique_ptr<AppComponents> parts_;
    // Created on first display and kept while hidden; settingsViewController is its content.
    std::unique_ptr<SettingsWindow> settingsWindow;
    SettingsViewController* settingsViewController = nullptr;
    bool hasTerminated_ = false;
    bool endComplete_ = false; // the end ran to its last line: the lock is released and it is logged
    bool displayLost_ = false; // ending without a display: scans are logged, nothing is shown or typed
    QString terminationReason_; // what ended the program: a signal's name or "Quitter"
    int loggedImageProgressStep_ = -1; // the last tenth of a picture's progress written to the log
    bool terminationPending_ = false;
    Timer windowFocusRetry_; // the compositor shows a window shortly after it is asked to
    std::unique_ptr<InstanceHandover> handover_;
};

} // namespace ombrix
