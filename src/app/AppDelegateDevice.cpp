/*
 * Each handler turns one event of the reader's link into a log line and a change of session_,
 * which the tray and the windows observe, and some also touch the saved configuration, the
 * settings view, the keyboard output or the update flows. The handlers reach components through
 * parts_, which is null only in an instance refused by the lock. A scan goes to the log first;
 * after a display loss it stops there, and otherwise it is shown in the settings view and then
 * typed or pasted according to the configuration read at that moment.
 */
#include "app/AppDelegate.h"

#include "app/AppComponents.h"

#include "core/Console.h"
#include "core/Text.h"
#include "image/ExternalModuleRunner.h"
#include "image/InBandImageReception.h"
#include "input/KeyboardSimulator.h"
#include "logging/LogManager.h"
#include "platform/Notifier.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"
#include "update/UpdateFlows.h"

#include <QCoreApplication>

// The controller's routing of the reader's events: connections, losses, scans and the reader's
// identity, towards the log, the windows, the tray, notifications and the keyboard.

namespace ombrix {

namespace {

// One title for the connect and disconnect notifications.
const QString kNotificationTitle = QStringLiteral("OMBRIX Monitor");

} // namespace

// ---- Device events ------------------------------------------------------------------------

void AppDelegate::serialCommunicatorDidConnectToPort(SerialCommunicator&, const QString& port)
{
    log(QStringLiteral("OMBRIX device connected on port: %1").arg(port));
    session_.setConnected(port);
    // Saved at once, so updateSettingsConnectionState can name this port in the status even after
    // a restart.
    parts_->configurationManager.setLastConnectedPort(port);
    parts_->configurationManager.saveConfiguration();
    session_.setStatus(ReaderSession::connectionStatus(true, false, port));
    // Set directly here; the loss, detection and error paths go through refreshConnectionButtons
    // instead.
    session_.setLinkActivity(true, false);
    showNotification(kNotificationTitle,
                     QCoreApplication::translate("Notifications", "Device connected on port %1").arg(port));
}

void AppDelegate::serialCommunicatorDidDisconnectFromPort(SerialCommunicator&, const QString& port)
{
    log(QStringLiteral("OMBRIX device disconnected from port: %1").arg(port));
    session_.setDisconnected();
    // A loss also ends any detection, matching the not-connected, not-detecting status built
    // below.
    session_.setDetecting(false);
    session_.setStatus(ReaderSession::connectionStatus(false, false, QString()));
    // Null when the settings window was never created or has been closed.
    if (settingsViewController)
        settingsViewController->updateLastData(QString());
    // Cleared so no view keeps showing the identity of a reader that is gone.
    session_.setDeviceLine(QString());
    refreshConnectionButtons();
    showNotification(kNotificationTitle, QCoreApplication::translate("Notifications", "Device disconnected"));
}

void AppDelegate::serialCommunicatorDidFindUnusablePort(SerialCommunicator&, const QString& explanation)
{
    logRepeatable(explanation);
}

// The started flag is not used: every call marks the session as detecting.
void AppDelegate::serialCommunicatorDidStartDetection(SerialCommunicator&, bool)
{
    logRepeatable(QStringLiteral("Auto-detection started"));
    session_.setDetecting(true);
    session_.setStatus(ReaderSession::connectionStatus(false, true, QString()));
    refreshConnectionButtons();
}

void AppDelegate::serialCommunicatorDidFailWithError(SerialCommunicator&, SerialError error)
{
    const QString description = errorDescription(error);
    logRepeatable(QStringLiteral("Serial communication error: %1").arg(description));
    session_.setDisconnected();
    session_.setDetecting(false);
    // The status shows the error's own description instead of a text from connectionStatus.
    session_.setStatus(QStringLiteral("État: %1").arg(description));
    refreshConnectionButtons();
}

void AppDelegate::serialCommunicatorDidReceiveData(SerialCommunicator&, const QString& text)
{
    // Both modes are read on each scan, so a settings change applies to the next one; when both
    // are set, keyboard mode wins.
    const bool keyboardMode = parts_->configurationManager.keyboardMode();
    const bool clipboardMode = parts_->configurationManager.clipboardMode();

    // Characters that typing will leave out are counted in the scan's own line; the line keeps them all.
    const int dropped = keyboardMode ? parts_->keyboardSimulator.droppedWhenTyped(text) : 0;
    // For "A\tB" with one character dropped, the line reads "Received data: A\tB (1 control
    // characters not typed: ...)".
    if (dropped > 0)
        log(QStringLiteral("Received data: %1 (%2 control characters not typed: ControlCharacters=drop)").arg(text).arg(dropped));
    else
        log(QStringLiteral("Received data: %1").arg(text));
    // Without a display the scan is logged a second time with the reason, and nothing is shown,
    // printed to the console or typed.
    if (displayLost_) {
        log(QStringLiteral("Not typed (the display connection was lost): %1").arg(text));
        return;
    }
    consoleLine(QStringLiteral("📥 RECEIVED DATA: %1").arg(debugLiteral(text)));
    consoleLine(QStringLiteral("📊 Data length: %1 characters").arg(graphemeCount(text)));
    consoleLine(QStringLiteral("🔧 Keyboard mode: %1").arg(boolText(keyboardMode)));

    const QString trimmed = trimmedText(text);
    // Only the trimmed text decides: "  $CMD" or "#x" is not shown, and all-blank text is never
    // shown, but a shown scan keeps its untrimmed form.
    if (!trimmed.isEmpty() && !trimmed.startsWith(u'$') && !trimmed.startsWith(u'#')) {
        consoleLine(QStringLiteral("🏷️ Displaying scanned data in memo: %1").arg(text));
        if (settingsViewController)
            settingsViewController->updateLastData(text);
    }
    const bool sendCR = parts_->configurationManager.sendCR();
    const bool sendLF = parts_->configurationManager.sendLF();
    if (keyboardMode) {
        consoleLine(QStringLiteral("⌨️ Simulating keyboard input for: %1...").arg(graphemePrefix(text, 50)));
        parts_->keyboardSimulator.simulateKeyboardInput(text, sendCR, sendLF);
    } else if (clipboardMode) {
        consoleLine(QStringLiteral("📋 Using clipboard mode for: %1...").arg(graphemePrefix(text, 50)));
        parts_->keyboardSimulator.copyToClipboardAndPaste(text, sendCR, sendLF);
    } else {
        // With neither mode the scan is only logged and shown, never delivered.
        consoleLine(QStringLiteral("❌ No mode selected - keyboardMode: %1, clipboardMode: %2")
                        .arg(boolText(keyboardMode), boolText(clipboardMode)));
    }
}

void AppDelegate::serialCommunicatorDidRejectScan(SerialCommunicator&, const QString& text, ScanRejection reason)
{
    // Never typed: the text is kept in the log and shown, so the user can see what was scanned.
    log(QStringLiteral("Received data not typed (%1): %2").arg(rejectionReason(reason), text));
    // A rejected scan after a display loss stays in the log only.
    if (displayLost_)
        return;
    if (settingsViewController)
        settingsViewController->updateLastData(text);
}

void AppDelegate::serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator&, const QString& version,
                                                         const QString& serialNumber)
{
    log(QStringLiteral("Device info received - Version: %1, Serial Number: %2").arg(version, serialNumber));
    log(QStringLiteral("OMBRIX device connected - S/N: %1, Version: %2").arg(serialNumber, version));
    consoleLine(QStringLiteral("📱 Device info received - Version: %1, Serial: %2").arg(version, serialNumber));
    consoleLine(QStringLiteral("📱 Device info stored - Serial: '%1', Version: '%2'").arg(serialNumber, version));
    // The identity line takes the form "S/N: <serial> - V<version>".
    session_.setDeviceLine(QStringLiteral("S/N: %1 - V%2").arg(serialNumber, version));
    consoleLine(QStringLiteral("📱 About to call updateImageWindowDeviceInfo()"));
    // Stored now: the image window shows the identity as it changes.
    session_.setIdentity(serialNumber, version);
    // An answer to the identity check before an installation is not a new connection.
    const bool answered = parts_->serialCommunicator.deviceVersionAnswered()
                          && parts_->serialCommunicator.deviceSerialNumberAnswered();
    // Unless readerDidReportIdentity returns true, the startup update check is scheduled.
    if (!parts_->updateFlows.readerDidReportIdentity(version, serialNumber, answered))
        parts_->updateFlows.scheduleStartupCheck();
}

void AppDelegate::showNotification(const QString& title, const QString& message)
{
    // The desktop's notifier from the services, a recording fake in tests.
    services_.notifier.notify(title, message);
}

} // namespace ombrix
