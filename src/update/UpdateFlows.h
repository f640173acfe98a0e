#pragma once

#include "core/MainLoop.h"
#include "net/HttpsClient.h"
#include "update/FirmwareTransfer.h"
#include "update/UpdateInfo.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ombrix {

class Alerts;
class ConfigurationManager;
class LogManager;
class SerialCommunicator;
class UpdateChecker;
class UpdateStatusView;

// The two reader firmware update flows and the installation they end in: the automatic check
// after each device-information report (silent unless an update exists) and the settings
// window's button (an alert for every outcome), both downloading into Documents and streaming
// the file to the reader. One installation runs at a time.
class UpdateFlows {
public:
    // What the flows need of the application controller.
    struct Hooks {
        std::function<QString()> readerVersion;             // empty until the reader has answered
        std::function<UpdateStatusView*()> settingsView;     // null until the settings window is shown
        std::function<void()> showSettingsWindow;
    };

    static constexpr double kStartupCheckDelay = 2.0;

    // configuration and log may be null; the others outlive the flows. pause stands in for the
    // transfer's pacing sleeps (tests).
    UpdateFlows(MainLoop& loop, Alerts& alerts, SerialCommunicator& link, ConfigurationManager* configuration,
                LogManager* log, Hooks hooks, FirmwareTransfer::Pause pause = {});
    ~UpdateFlows();
    UpdateFlows(const UpdateFlows&) = delete;
    UpdateFlows& operator=(const UpdateFlows&) = delete;

    // Runs checkReaderUpdateAtStartup() kStartupCheckDelay seconds from now.
    void scheduleStartupCheck();
    void checkReaderUpdateAtStartup();
    // The settings window's update button.
    void updateButtonClicked();
    // Installs a downloaded firmware file into the connected reader.
    void settingsDidRequestUpdateInstall(const QString& filePath);
    // Ends a running transfer between two blocks (the program is ending).
    void stopTransfer();

    bool justUpdatedReader() const { return justUpdatedReader_; }
    bool isInstalling() const { return transfer_ != nullptr; }

    // Documents + "OmbrixMonitor/Updates"; nothing when the platform names no Documents folder.
    static std::optional<QString> downloadFolder();

private:
    UpdateChecker checker();
    void downloadAndInstallReaderUpdate(const UpdateInfo& info);
    void downloadAndInstallUpdate(const UpdateInfo& info, const QString& deviceVersion);
    void download(const UpdateInfo& info, std::function<void(bool, const QString&)> completion);
    void transferFailed(qsizetype offset);
    void transferCompleted();
    void installationFailed();
    void setStatus(const QString& text);
    void setButton(const QString& title, bool enabled);
    void log(const QString& message);
    template <typename F>
    auto onMainThread(F&& step);

    MainLoop& loop_;
    Alerts& alerts_;
    SerialCommunicator& link_;
    ConfigurationManager* configuration_;
    LogManager* log_;
    Hooks hooks_;
    FirmwareTransfer::Pause pause_;
    HttpsClient client_;
    std::atomic<bool> justUpdatedReader_{false};
    std::unique_ptr<FirmwareTransfer> transfer_;
    LifetimeGuard lifetime_; // last member: answers and posts of destroyed flows do nothing
};

} // namespace ombrix
