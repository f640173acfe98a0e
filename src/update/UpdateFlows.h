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
class ReaderSession;
class SerialCommunicator;
class UpdateChecker;

// The two reader firmware update flows and the installation they end in: the automatic check
// after each device-information report (silent unless an update exists) and the settings
// window's button (an alert for every outcome), both downloading into Documents and streaming
// the file to the reader. One installation runs at a time. The reader's identity is read from the
// reader session, and every step is reported there once: the status line and the update step.
class UpdateFlows {
public:
    // What the flows ask of the application controller and of the link.
    struct Hooks {
        // Whether the version and the serial number came from the reader (a default put in their
        // place identifies nothing). Unset: a non-empty version counts.
        std::function<bool()> readerVersionAnswered;
        std::function<bool()> readerSerialNumberAnswered;
        // Whether the settings window exists (a manual update only goes on while it does).
        std::function<bool()> settingsWindowExists;
        // The start-up flow shows the settings window before it downloads.
        std::function<void()> showSettingsWindow;
    };

    // A reader as it identified itself.
    struct ReaderIdentity {
        QString serialNumber;
        QString version;
        bool operator==(const ReaderIdentity&) const = default;
    };

    static constexpr double kStartupCheckDelay = 2.0;
    // Seconds the reader has to tell its identity again before an installation.
    static constexpr double kIdentityCheckTimeout = 5.0;

    // configuration and log may be null; the others outlive the flows. pause stands in for the
    // transfer's pacing sleeps (tests).
    UpdateFlows(MainLoop& loop, Alerts& alerts, SerialCommunicator& link, ReaderSession& session,
                ConfigurationManager* configuration, LogManager* log, Hooks hooks, FirmwareTransfer::Pause pause = {});
    ~UpdateFlows();
    UpdateFlows(const UpdateFlows&) = delete;
    UpdateFlows& operator=(const UpdateFlows&) = delete;

    // Runs checkReaderUpdateAtStartup() kStartupCheckDelay seconds from now.
    void scheduleStartupCheck();
    void checkReaderUpdateAtStartup();
    // The settings window's update button.
    void updateButtonClicked();
    // Installs a downloaded firmware file into the connected reader, once it has told again the
    // identity it has now.
    void settingsDidRequestUpdateInstall(const QString& filePath);
    // The reader's identity as the link just reported it. Returns true when it answered the
    // check before an installation (the report is then not a new connection's).
    bool readerDidReportIdentity(const QString& version, const QString& serialNumber, bool answered);
    // Ends a running transfer between two blocks (the program is ending); reason says why
    // ("SIGTERM", "Quitter"). A reader left in update mode is logged as a warning. A check or an
    // answer that comes due afterwards does nothing.
    void stopTransfer(const QString& reason = QString());

    bool justUpdatedReader() const { return justUpdatedReader_; }
    bool isInstalling() const { return transfer_ != nullptr || pendingInstall_.has_value(); }
    // A question, a download, an identity check or an installation is under way.
    bool isBusy() const { return busy_ != Busy::idle || isInstalling(); }

    // Documents + "OmbrixMonitor/Updates"; nothing when the platform names no Documents folder.
    static std::optional<QString> downloadFolder();

private:
    enum class Busy { idle, checking, question, downloading };
    struct PendingInstall {
        QString filePath;
        ReaderIdentity expected;
    };

    UpdateChecker checker();
    std::optional<ReaderIdentity> currentIdentity() const;
    bool askQuestion(const QString& message, const QString& informative);
    void downloadAndInstallReaderUpdate(const UpdateInfo& info, const ReaderIdentity& offered);
    void downloadAndInstallUpdate(const UpdateInfo& info, const ReaderIdentity& offered);
    void download(const UpdateInfo& info, std::function<void(bool, const QString&)> completion);
    void install(const QString& filePath, const ReaderIdentity& expected);
    void identityCheckEnded(const std::optional<ReaderIdentity>& reported);
    void startTransfer(const QString& filePath, const ReaderIdentity& reader);
    void transferFailed(qsizetype offset);
    void transferCompleted();
    void installationFailed();
    void log(const QString& message);
    void warn(const QString& message);
    template <typename F>
    auto onMainThread(F&& step);

    MainLoop& loop_;
    Alerts& alerts_;
    SerialCommunicator& link_;
    ReaderSession& session_;
    ConfigurationManager* configuration_;
    LogManager* log_;
    Hooks hooks_;
    FirmwareTransfer::Pause pause_;
    HttpsClient client_;
    std::atomic<bool> justUpdatedReader_{false};
    std::unique_ptr<FirmwareTransfer> transfer_;
    ReaderIdentity installing_;                   // the reader the running transfer writes to
    std::optional<PendingInstall> pendingInstall_; // waiting for the reader to tell its identity
    Timer identityTimer_;
    Busy busy_ = Busy::idle;
    bool ended_ = false; // the program is ending: delayed checks and answers are dropped
    LifetimeGuard lifetime_; // last member: answers and posts of destroyed flows do nothing
};

} // namespace ombrix
