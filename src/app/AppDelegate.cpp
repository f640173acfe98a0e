#include "app/AppDelegate.h"

#include "app/InstanceHandover.h"
#include "app/SingleInstanceLock.h"
#include "core/Console.h"
#include "core/MainLoop.h"
#include "core/Text.h"
#include "core/Version.h"
#include "image/ExternalModuleRunner.h"
#include "image/ImageUploader.h"
#include "image/ExternalImageRequest.h"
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

AppDelegate::AppDelegate(AppServices services)
    : services_(std::move(services)), lockFilePath(services_.lockFilePath),
      ownWindowFocus_(services_.keyboardFocusProbe, services_.windowsOnScreen)
{
}

AppDelegate::~AppDelegate()
{
    // The link reports its closing to us; stop that before the components go away.
    if (serialCommunicator) {
        serialCommunicator->setDelegate(nullptr);
        serialCommunicator->setStreamCapture(nullptr);
    }
    updateFlows.reset(); // a running transfer stops before the link it writes to goes
    imageReception.reset();
    imageRequest.reset();
    externalImageModule.reset();
    delete settingsWindow.data();
    serialCommunicator.reset();
    menuBarController.reset();
    keyboardSimulator.reset();
}

void AppDelegate::log(const QString& message)
{
    if (logManager)
        logManager->log(message, QStringLiteral("INFO"));
}

void AppDelegate::logRepeatable(const QString& message)
{
    if (logManager)
        logManager->logRepeatable(message);
}

// ---- Start-up and shutdown ----------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching()
{
    if (!acquireSingleInstanceLock()) {
        refuseStart();
        return;
    }
    // Open at once for a second start: its request is answered once the start-up has run.
    if (!services_.handoverSocketPath.isEmpty()) {
        handover_ = std::make_unique<InstanceHandover>();
        handover_->listen(services_.handoverSocketPath,
                          [this](const QString& token) { secondStartDidRequestWindow(token); });
    }

    logManager = std::make_unique<LogManager>(LogManager::Clock{}, QString(), [&loop = services_.loop] { return loop.now(); });
    configurationManager = std::make_unique<ConfigurationManager>(&services_.loop);
    keyboardSimulator = std::make_unique<KeyboardSimulator>(1.0, std::make_unique<ConfigurationManager>(&services_.loop),
                                                            kAccessibilityKey, services_.keyboardOutput, services_.loop);
    keyboardSimulator->typingQueue().setUndeliveredHandler([this](const UndeliveredText& left) { logUndelivered(left); });
    // A scan never reaches the monitor's own windows: asked before the first key and every slice.
    keyboardSimulator->typingQueue().setGuard([this] { return ownWindowFocus_.typingRefusal(); });
    keyboardSimulator->typingQueue().setLostHandler([this](const QString& reason) { displayConnectionLost(reason); });
    serialCommunicator = std::make_unique<SerialCommunicator>(services_.loop, this);
    updateFlows = std::make_unique<UpdateFlows>(
        services_.loop, services_.alerts, *serialCommunicator, configurationManager.get(), logManager.get(),
        UpdateFlows::Hooks{
            .readerVersion = [this] { return deviceVersion; },
            .readerSerialNumber = [this] { return deviceSerialNumber; },
            .readerVersionAnswered = [this] { return serialCommunicator && serialCommunicator->deviceVersionAnswered(); },
            .readerSerialNumberAnswered =
                [this] { return serialCommunicator && serialCommunicator->deviceSerialNumberAnswered(); },
            .settingsView = [this]() -> UpdateStatusView* { return settingsViewController.data(); },
            .showSettingsWindow = [this] { showSettingsWindow(); },
        });
    imageReception = std::make_unique<InBandImageReception>(services_.loop, *serialCommunicator,
                                                            [this](const QString& line) { log(line); });
    serialCommunicator->setStreamCapture(imageReception.get());
    externalImageModule = std::make_unique<ExternalModuleRunner>(
        services_.loop,
        [this] {
            return ExternalModuleCommand{configurationManager->externalModuleInterpreterPath(),
                                         configurationManager->externalModuleScriptPath(),
                                         static_cast<double>(configurationManager->externalModuleTimeout())};
        },
        [this](const ExternalModuleRunner::Outcome& outcome) { externalImageModuleDidEnd(outcome); });
    imageRequest = std::make_unique<ExternalImageRequest>(services_.loop, *serialCommunicator, externalImageModule.get());
    imageUploader = std::make_unique<ImageUploader>(services_.loop, [this](const QString& line) { log(line); });
    imageWindowPresenter = std::make_unique<ImageWindowPresenter>(
        services_.loop, services_.alerts,
        [this](const QByteArray& image, ImageWindowPresenter::UploadCompletion completion) {
            uploadImageToTavelle(image, std::move(completion));
        });
    imageWindowPresenter->setCancelHandler([this] {
        if (externalImageModule)
            externalImageModule->cancel();
    });
    // No self-update framework on Linux: the menu gets an explicit absence of updater.
    menuBarController = std::make_unique<MenuBarController>(this, nullptr);
    if (systemTrayProbe_)
        menuBarController->setTrayProbe(systemTrayProbe_);
    menuBarController->setupMenuBar();
    menuBarController->watchTray(services_.loop, [this](bool available) { trayDidChange(available); });
    if (!menuBarController->isTrayAvailable())
        trayDidChange(false);

    log(QStringLiteral("OMBRIX Monitor started - %1 Version %2").arg(platformName(), applicationVersion()));

    services_.loop.postAfter(0.1, [this] { hideStrayWindows(); });

    if (configurationManager->autoConnect()) {
        log(QStringLiteral("Auto-connection enabled at startup"));
        serialCommunicator->startAutoDetection(true);
    }
}

void AppDelegate::applicationWillTerminate()
{
    if (hasTerminated_)
        return;
    hasTerminated_ = true;
    if (configurationManager)
        configurationManager->saveConfiguration();
    // No received byte is lost: what the port still holds becomes a scan and reaches the log.
    if (serialCommunicator)
        serialCommunicator->deliverPendingScan();
    logUndeliveredOutput();
    if (updateFlows)
        updateFlows->stopTransfer(terminationReason_);
    if (serialCommunicator) {
        imageRequest->endExternalImageModule();
        serialCommunicator->disconnect(false);
    }
    releaseSingleInstanceLock();
    log(QStringLiteral("OMBRIX Monitor terminated"));
}

void AppDelegate::logUndeliveredOutput()
{
    if (!keyboardSimulator)
        return;
    // Typing does not hold the end of the program: what it had not delivered is kept in the log.
    for (const UndeliveredText& left : keyboardSimulator->cancelPendingOutput())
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
    if (hasTerminated_)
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
    if (keyboardSimulator) {
        for (UndeliveredText left : keyboardSimulator->typingQueue().pending(true)) {
            if (left.reason.isEmpty())
                left.reason = reason;
            logUndelivered(left);
        }
    }
    if (configurationManager)
        configurationManager->saveConfiguration();
    if (serialCommunicator)
        serialCommunicator->deliverPendingScan();
    if (updateFlows)
        updateFlows->stopTransfer(QStringLiteral("the loss of the display connection"));
    releaseSingleInstanceLock();
    log(QStringLiteral("OMBRIX Monitor terminated"));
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
    if (!configurationManager)
        return;
    const bool enabled = !configurationManager->isEnabled();
    configurationManager->setIsEnabled(enabled);
    if (menuBarController)
        menuBarController->setEnabledState(enabled);
    if (!enabled) {
        log(QStringLiteral("OMBRIX Monitor disabled"));
        // Switched off means no port at all: also a detection or a reconnection that is pending.
        if (serialCommunicator) {
            serialCommunicator->stopAutoReconnection();
            serialCommunicator->disconnect(false);
        }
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
    if (updateFlows && updateFlows->isInstalling()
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
    if (!configurationManager)
        return;
    if (menuBarController)
        menuBarController->setEnabledState(configurationManager->isEnabled());
    configurationManager->saveConfiguration();
}

void AppDelegate::settingsDidRequestDisconnect()
{
    if (!serialCommunicator)
        return;
    serialCommunicator->stopAutoReconnection();
    serialCommunicator->disconnect(false);
    if (menuBarController)
        menuBarController->setDetectionState(false);
    refreshConnectionButtons();
}

void AppDelegate::settingsDidRequestConnect()
{
    if (serialCommunicator)
        serialCommunicator->startAutoDetection(false);
}

// ---- Settings window ----------------------------------------------------------------------

void AppDelegate::settingsDidRequestUpdateInstall(const QString& filePath)
{
    if (updateFlows)
        updateFlows->settingsDidRequestUpdateInstall(filePath);
}

void AppDelegate::settingsDidRequestUpdateCheck()
{
    if (updateFlows)
        updateFlows->updateButtonClicked();
}

void AppDelegate::settingsDidRequestQuit()
{
    menuBarControllerDidRequestQuit();
}

} // namespace ombrix
