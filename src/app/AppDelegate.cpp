#include "app/AppDelegate.h"

#include "app/AppComponents.h"

#include "app/InstanceHandover.h"
#include "app/SingleInstanceLock.h"
#include "core/Console.h"
#include "core/MainLoop.h"
#include "core/Text.h"
#include "core/Version.h"
#include "image/ExternalModuleRunner.h"
#include "image/ImageUploader.h"
#include "image/InBandImageReception.h"
#include "input/KeyboardSimulator.h"
#include "logging/LogManager.h"
#include "platform/Alerts.h"
#include "platform/Notifier.h"
#include "platform/WindowFocusControl.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"
#include "update/UpdateFlows.h"

#include <QApplication>
#include <QSysInfo>

namespace ombrix {

namespace {

const QString kAccessibilityKey = settingKey(Setting::HasRequestedAccessibilityPermissions);

// The platform name shown in the start line ("Linux").
QString platformName()
{
    const QString kernel = QSysInfo::kernelType();
    return kernel == QLatin1String("linux") ? QStringLiteral("Linux") : kernel;
}

// The application's windows as a user sees them: windows and dialogs, not the tray item's own
// widget (which must stay on screen) nor menus.
QList<QWidget*> applicationWindows()
{
    QList<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = widget->windowType();
        if ((type == Qt::Window || type == Qt::Dialog) && !widget->inherits("QSystemTrayIconSys"))
            windows.append(widget);
    }
    return windows;
}

} // namespace

AppComponents::AppComponents(AppDelegate& controller, const AppServices& services, ReaderSession& session)
    : logManager(LogManager::Clock{}, QString(), [&loop = services.loop] { return loop.now(); })
    , configurationManager(&services.loop)
    , keyboardSimulator(1.0, std::make_unique<ConfigurationManager>(&services.loop), kAccessibilityKey,
                        services.keyboardOutput, services.loop)
    , serialCommunicator(services.loop, &controller)
    , updateFlows(services.loop, services.alerts, serialCommunicator, session, &configurationManager, &logManager,
                  UpdateFlows::Hooks{
                      .readerVersionAnswered = [this] { return serialCommunicator.deviceVersionAnswered(); },
                      .readerSerialNumberAnswered = [this] { return serialCommunicator.deviceSerialNumberAnswered(); },
                      .settingsWindowExists = [&controller] { return controller.settingsWindow != nullptr; },
                      .showSettingsWindow = [&controller] { controller.showSettingsWindow(); },
                  })
    , imageReception(services.loop, serialCommunicator, [&controller](const QString& line) { controller.log(line); })
    , externalImageModule(
          services.loop,
          [this] {
              return ExternalModuleCommand{configurationManager.externalModuleInterpreterPath(),
                                           configurationManager.externalModuleScriptPath(),
                                           static_cast<double>(configurationManager.externalModuleTimeout())};
          },
          [&controller](const ExternalModuleRunner::Outcome& outcome) { controller.externalImageModuleDidEnd(outcome); })
    , imageRequest(services.loop, serialCommunicator, &externalImageModule)
    , imageUploader(services.loop, [&controller](const QString& line) { controller.log(line); })
    , imageWindowPresenter(services.loop, services.alerts,
                           [&controller](const QByteArray& image, ImageWindowPresenter::UploadCompletion completion) {
                               controller.uploadImageToTavelle(image, std::move(completion));
                           })
    // No self-update framework on Linux: the menu gets an explicit absence of updater.
    , menuBarController(&controller, nullptr)
{
    TypingQueue& typing = keyboardSimulator.typingQueue();
    typing.setUndeliveredHandler([&controller](const UndeliveredText& left) { controller.logUndelivered(left); });
    // A scan never reaches the monitor's own windows: asked before the first key and every slice.
    typing.setGuard([&controller] { return controller.ownWindowFocus_.typingRefusal(); });
    typing.setLostHandler([&controller](const QString& reason) { controller.displayConnectionLost(reason); });
    serialCommunicator.setStreamCapture(&imageReception);
    imageWindowPresenter.observe(session);
    imageWindowPresenter.setCancelHandler([this] { externalImageModule.cancel(); });
    menuBarController.observe(session);
}

AppDelegate::AppDelegate(AppServices services)
    : services_(std::move(services)), lockFilePath(services_.lockFilePath),
      ownWindowFocus_(services_.keyboardFocusProbe, services_.windowsOnScreen)
{
    if (acquireSingleInstanceLock())
        parts_ = std::make_unique<AppComponents>(*this, services_, session_);
}

AppDelegate::~AppDelegate()
{
    if (parts_) {
        // The link reports its closing to us; stop that before the components go away.
        parts_->serialCommunicator.setDelegate(nullptr);
        parts_->serialCommunicator.setStreamCapture(nullptr);
    }
    settingsWindow.reset();
    parts_.reset();
}

MenuBarController* AppDelegate::menuBar() const
{
    return parts_ ? &parts_->menuBarController : nullptr;
}

SerialCommunicator* AppDelegate::serial() const
{
    return parts_ ? &parts_->serialCommunicator : nullptr;
}

ConfigurationManager* AppDelegate::configuration() const
{
    return parts_ ? &parts_->configurationManager : nullptr;
}

UpdateFlows* AppDelegate::updates() const
{
    return parts_ ? &parts_->updateFlows : nullptr;
}

ImageWindowPresenter* AppDelegate::imageWindow() const
{
    return parts_ ? &parts_->imageWindowPresenter : nullptr;
}

void AppDelegate::setSystemTrayProbe(std::function<bool()> probe)
{
    if (parts_)
        parts_->menuBarController.setTrayProbe(std::move(probe));
}

void AppDelegate::log(const QString& message)
{
    if (parts_)
        parts_->logManager.log(message, QStringLiteral("INFO"));
}

void AppDelegate::logRepeatable(const QString& message)
{
    if (parts_)
        parts_->logManager.logRepeatable(message);
}

// ---- Start-up and shutdown ----------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching()
{
    if (!parts_) {
        refuseStart();
        return;
    }
    // Open at once for a second start: its request is answered once the start-up has run.
    if (!services_.handoverSocketPath.isEmpty()) {
        handover_ = std::make_unique<InstanceHandover>();
        handover_->listen(services_.handoverSocketPath,
                          [this](const QString& token) { secondStartDidRequestWindow(token); });
    }

    MenuBarController& menuBarController = parts_->menuBarController;
    menuBarController.setupMenuBar();
    menuBarController.watchTray(services_.loop, [this](bool available) { trayDidChange(available); });
    if (!menuBarController.isTrayAvailable())
        trayDidChange(false);

    log(QStringLiteral("OMBRIX Monitor started - %1 Version %2").arg(platformName(), applicationVersion()));

    services_.loop.postAfter(0.1, [this] { hideStrayWindows(); });

    if (parts_->configurationManager.autoConnect()) {
        log(QStringLiteral("Auto-connection enabled at startup"));
        parts_->serialCommunicator.startAutoDetection(true);
    }
}

void AppDelegate::applicationWillTerminate()
{
    if (hasTerminated_)
        return;
    hasTerminated_ = true;
    // A refused instance has nothing to end.
    if (parts_) {
        parts_->configurationManager.saveConfiguration();
        // No received byte is lost: what the port still holds becomes a scan and reaches the log.
        parts_->serialCommunicator.deliverPendingScan();
        logUndeliveredOutput();
        parts_->updateFlows.stopTransfer(terminationReason_);
        parts_->imageRequest.endExternalImageModule();
        parts_->serialCommunicator.disconnect(false);
    }
    releaseSingleInstanceLock();
    log(QStringLiteral("OMBRIX Monitor terminated"));
    endComplete_ = true;
}

void AppDelegate::logUndeliveredOutput()
{
    // Typing does not hold the end of the program: what it had not delivered is kept in the log.
    for (const UndeliveredText& left : parts_->keyboardSimulator.cancelPendingOutput())
        logUndelivered(left);
}

void AppDelegate::displayConnectionLost(const QString& reason)
{
    if (hasTerminated_ || isQuittingIntentionally)
        return;
    consoleLine(QStringLiteral("🖥️ Display connection lost (%1): OMBRIX Monitor ends").arg(reason));
    log(QStringLiteral("Display connection lost (%1): OMBRIX Monitor ends").arg(reason));
    isQuittingIntentionally = true;
    terminateAfterPendingWork();
}

void AppDelegate::endAfterDisplayLoss()
{
    // The display may also go while the end is under way (the keyboard output giving its keys
    // back to a dead server): what that end had not done yet is done here. Each step below does
    // nothing a second time.
    if (endComplete_)
        return;
    const QString reason = QStringLiteral("the display connection was lost");
    if (!isQuittingIntentionally) {
        consoleLine(QStringLiteral("🖥️ Display connection lost (%1): OMBRIX Monitor ends").arg(reason));
        log(QStringLiteral("Display connection lost (%1): OMBRIX Monitor ends").arg(reason));
        isQuittingIntentionally = true;
    }
    // Only what needs no display: the windows, the tray and the keyboard output may be gone with it.
    hasTerminated_ = true;
    displayLost_ = true;
    if (parts_) {
        for (UndeliveredText left : parts_->keyboardSimulator.typingQueue().pending(true)) {
            if (left.reason.isEmpty())
                left.reason = reason;
            logUndelivered(left);
        }
        parts_->configurationManager.saveConfiguration();
        parts_->serialCommunicator.deliverPendingScan();
        parts_->updateFlows.stopTransfer(QStringLiteral("the loss of the display connection"));
    }
    releaseSingleInstanceLock();
    log(QStringLiteral("OMBRIX Monitor terminated"));
    endComplete_ = true;
}

// One console line and one log line for text that did not reach the user's window, with the reason.
void AppDelegate::logUndelivered(const UndeliveredText& left)
{
    const QString what = left.pasted ? QStringLiteral("Not pasted") : QStringLiteral("Not typed");
    const QString why = left.reason.isEmpty() ? QStringLiteral(" at shutdown") : QStringLiteral(" (%1)").arg(left.reason);
    consoleLine(QStringLiteral("⌨️ %1%2: %3").arg(what, why, debugLiteral(left.text)));
    log(QStringLiteral("%1%2: %3").arg(what, why, left.text));
}

void AppDelegate::hideStrayWindows()
{
    for (QWidget* window : applicationWindows()) {
        const QString title = window->windowTitle();
        if (window->isVisible() && (title == QLatin1String("OMBRIX Monitor") || title.isEmpty()))
            window->hide();
    }
}

// ---- Single-instance lock -----------------------------------------------------------------

bool AppDelegate::acquireSingleInstanceLock()
{
    auto lock = std::make_unique<SingleInstanceLock>(lockFilePath);
    if (!lock->acquireSingleInstanceLock()) {
        lockRefusal_ = std::move(lock);
        return false;
    }
    lockFileHandle = std::move(lock);
    return true;
}

void AppDelegate::refuseStart()
{
    if (lockRefusal_ && lockRefusal_->refusal() != SingleInstanceLock::Refusal::heldByAnotherInstance) {
        // Not another instance: the alert names the lock file and what is wrong with it.
        showUnusableLockAlert(services_.alerts, *lockRefusal_);
    } else {
        consoleLine(QStringLiteral("⚠️ Another instance of OMBRIX Monitor is already running"));
        if (!handOverToRunningInstance())
            showExistingInstanceAlert(services_.alerts);
    }
    lockRefusal_.reset();
    isQuittingIntentionally = true;
    terminate();
}

bool AppDelegate::handOverToRunningInstance()
{
    // The desktop's token for this start lets the running monitor take the focus it asks for.
    QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (token.isEmpty())
        token = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (!InstanceHandover::askToShow(services_.handoverSocketPath, token)) {
        if (!services_.handoverSocketPath.isEmpty())
            consoleLine(QStringLiteral("⚠️ The running OMBRIX Monitor did not answer"));
        return false;
    }
    consoleLine(QStringLiteral("🪟 The running OMBRIX Monitor shows its window"));
    return true;
}

void AppDelegate::releaseSingleInstanceLock()
{
    // Only the instance that holds the lock releases it and deletes the file.
    if (!lockFileHandle)
        return;
    lockFileHandle->releaseSingleInstanceLock();
    lockFileHandle.reset();
}

// ---- Termination policy -------------------------------------------------------------------

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    consoleLine(QStringLiteral("❓ Application termination requested - intentional: %1").arg(boolText(isQuittingIntentionally)));
    if (isQuittingIntentionally) {
        consoleLine(QStringLiteral("✅ Allowing termination - user requested quit"));
        return TerminateReply::terminateNow;
    }
    consoleLine(QStringLiteral("🚫 Preventing termination - not initiated by user"));
    for (QWidget* window : applicationWindows())
        window->hide();
    hideApplication();
    return TerminateReply::terminateCancel;
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed()
{
    consoleLine(QStringLiteral("🚫 Application asked to terminate after last window closed - refusing"));
    return false;
}

void AppDelegate::terminate()
{
    if (applicationShouldTerminate() != TerminateReply::terminateNow)
        return;
    terminateAfterPendingWork();
}

void AppDelegate::terminateAfterPendingWork()
{
    if (terminationPending_)
        return;
    terminationPending_ = true;
    // Work posted before the request (a scan the link has just delivered) runs first.
    services_.loop.post([this] {
        applicationWillTerminate();
        if (services_.exitApplication)
            services_.exitApplication(0);
    });
}

void AppDelegate::handleTerminationSignal(const QString& signalName)
{
    consoleLine(QStringLiteral("🛑 Received %1, shutting down").arg(signalName));
    if (terminationReason_.isEmpty())
        terminationReason_ = signalName;
    isQuittingIntentionally = true;
    terminate();
}

void AppDelegate::hideApplication()
{
    // A tray application has nothing to hide beyond its windows, which the callers hide.
}

// ---- Requests from the menu bar and the settings window ------------------------------------

void AppDelegate::menuBarControllerDidRequestToggleEnabled()
{
    const bool enabled = !parts_->configurationManager.isEnabled();
    parts_->configurationManager.setIsEnabled(enabled);
    parts_->menuBarController.setEnabledState(enabled);
    if (!enabled) {
        log(QStringLiteral("OMBRIX Monitor disabled"));
        // Switched off means no port at all: also a detection or a reconnection that is pending.
        parts_->serialCommunicator.stopAutoReconnection();
        parts_->serialCommunicator.disconnect(false);
        refreshConnectionButtons();
    } else {
        log(QStringLiteral("OMBRIX Monitor enabled"));
    }
}

void AppDelegate::menuBarControllerDidRequestSettings()
{
    showSettingsWindow();
}

void AppDelegate::menuBarControllerDidRequestQuit()
{
    // Quitting in the middle of an installation leaves the reader in update mode: asked first.
    if (parts_->updateFlows.isInstalling()
        && services_.alerts.runModal(AlertStyle::warning, QStringLiteral("Mise à jour du lecteur en cours"),
                                     QStringLiteral("Une mise à jour du lecteur est en cours d'installation. Si vous "
                                                    "quittez maintenant, le lecteur restera en mode mise à jour. "
                                                    "Voulez-vous vraiment quitter ?"),
                                     {QStringLiteral("Oui"), QStringLiteral("Non")})
               != 0)
        return;
    terminationReason_ = QStringLiteral("Quitter");
    isQuittingIntentionally = true;
    terminate();
}

void AppDelegate::settingsDidChange()
{
    parts_->menuBarController.setEnabledState(parts_->configurationManager.isEnabled());
    parts_->configurationManager.saveConfiguration();
}

void AppDelegate::settingsDidRequestDisconnect()
{
    parts_->serialCommunicator.stopAutoReconnection();
    parts_->serialCommunicator.disconnect(false);
    session_.setDetecting(false);
    refreshConnectionButtons();
}

void AppDelegate::settingsDidRequestConnect()
{
    parts_->serialCommunicator.startAutoDetection(false);
}

// ---- Settings window ----------------------------------------------------------------------

void AppDelegate::settingsDidRequestUpdateInstall(const QString& filePath)
{
    parts_->updateFlows.settingsDidRequestUpdateInstall(filePath);
}

void AppDelegate::settingsDidRequestUpdateCheck()
{
    parts_->updateFlows.updateButtonClicked();
}

void AppDelegate::settingsDidRequestQuit()
{
    menuBarControllerDidRequestQuit();
}

} // namespace ombrix
