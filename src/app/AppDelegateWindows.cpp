#include "app/AppDelegate.h"

#include "app/AppComponents.h"

#include "core/Console.h"
#include "platform/KeyboardOutput.h"
#include "platform/WindowFocusControl.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"

#include <QGuiApplication>
#include <QScreen>

// The controller's windows: the settings window, shown with or without the focus, its close
// policy, what a desktop without a tray needs in it, and the window a second start asks for.

namespace ombrix {

void AppDelegate::trayDidChange(bool available)
{
    if (available) {
        consoleLine(QStringLiteral("🧭 Zone de notification disponible : l'icône OMBRIX Monitor y est"));
        showTrayStateInSettings();
        return;
    }
    consoleLine(MenuBarController::trayHelpText(MenuBarController::DesktopSession::fromEnvironment()));
    // The user is busy in another application: the window appears without taking its keyboard.
    showSettingsWindowInBackground();
    showTrayStateInSettings();
}

void AppDelegate::showTrayStateInSettings()
{
    if (!settingsViewController)
        return;
    const bool tray = parts_->menuBarController.isTrayAvailable();
    // The notice band holds the way to a tray where there is none, and what the desktop asks
    // before keys may be typed.
    QStringList notice;
    if (!tray)
        notice.append(MenuBarController::trayHelpText(MenuBarController::DesktopSession::fromEnvironment()));
    if (const QString permission = services_.keyboardOutput.permissionNote(); !permission.isEmpty())
        notice.append(permission);
    settingsViewController->updateNotice(notice.join(u'\n'));
    settingsViewController->updateQuitButton(!tray);
}

void AppDelegate::secondStartDidRequestWindow(const QString& activationToken)
{
    // Handed to Qt on Wayland, which activates the window with it and then forgets it.
    if (!activationToken.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    showSettingsWindow();
}

bool AppDelegate::windowShouldClose(QWidget& window)
{
    if (!settingsWindow)
        return true;
    if (&window != settingsWindow.get())
        return true;
    consoleLine(QStringLiteral("🗂️ Hiding settings window instead of closing"));
    // Without a tray, starting the program again brings the window back (the running monitor shows it).
    if (!parts_->menuBarController.isTrayAvailable())
        consoleLine(QStringLiteral("ℹ️ Start OMBRIX Monitor again to show its window"));
    window.hide();
    hideApplication();
    return false;
}

void AppDelegate::windowWillClose(QWidget& window)
{
    if (!settingsWindow || &window != settingsWindow.get())
        return;
    consoleLine(QStringLiteral("🗂️ Settings window closing, keeping app running"));
    // Told from inside the window's own close: it goes once that is over; the next display makes a new one.
    settingsWindow.release()->deleteLater();
    settingsViewController = nullptr;
    hideApplication();
}

void AppDelegate::showSettingsWindow()
{
    if (!settingsWindow)
        createSettingsWindow();
    settingsWindow->bringToFront();
    updateSettingsConnectionState();
    if (WindowFocusControl* control = services_.windowFocusControl; control && !control->focusShownWindow()) {
        // Not shown by the compositor yet: asked again a few times while it maps the window.
        auto attempts = std::make_shared<int>(0);
        windowFocusRetry_ = services_.loop.repeating(0.05, [this, control, attempts] {
            if (control->focusShownWindow() || ++*attempts >= 40)
                windowFocusRetry_.cancel();
        });
    }
}

void AppDelegate::showSettingsWindowInBackground()
{
    if (!settingsWindow)
        createSettingsWindow();
    if (services_.windowFocusControl)
        services_.windowFocusControl->keepNewWindowsUnfocused();
    settingsWindow->showInBackground();
    updateSettingsConnectionState();
}

void AppDelegate::createSettingsWindow()
{
    auto content = std::make_unique<SettingsViewController>(services_.loop, &parts_->configurationManager,
                                                             &parts_->logManager, services_.desktop);
    content->setDelegate(this);
    content->observe(session_);
    settingsViewController = content.get();
    settingsWindow = std::make_unique<SettingsWindow>(std::move(content), this);
    if (const QScreen* screen = settingsWindow->screen()) {
        QRect frame = settingsWindow->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        settingsWindow->move(frame.topLeft());
    }
    showTrayStateInSettings();
}

void AppDelegate::refreshConnectionButtons()
{
    // Read once the link has finished the step that raised the event (a loss schedules its
    // reconnection only after reporting it).
    services_.loop.post([this] {
        const SerialCommunicator& link = parts_->serialCommunicator;
        session_.setLinkActivity(link.isConnected() && !link.isDetecting(), link.isActive());
    });
}

void AppDelegate::updateSettingsConnectionState()
{
    if (!settingsViewController)
        return;
    // A port still being probed is not a connection yet.
    const SerialCommunicator& link = parts_->serialCommunicator;
    const bool connected = link.isConnected() && !link.isDetecting();
    const bool detecting = session_.isDetecting() || link.isDetecting();
    session_.setLinkActivity(connected, detecting);
    session_.setStatus(ReaderSession::connectionStatus(connected, detecting, parts_->configurationManager.lastConnectedPort()));
    const QString line = ReaderSession::deviceLineFor(session_.serialNumber(), session_.version());
    if (line.isEmpty())
        return;
    consoleLine(QStringLiteral("📱 Updating settings window with device info: %1").arg(line));
    session_.setDeviceLine(line);
}

} // namespace ombrix
