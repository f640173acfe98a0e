/*
 * Finds the reader among the serial ports and reconnects to it after it goes away.
 * startAutoDetection lists the ports, and tryNextPort opens and configures each in turn.
 * beginProbe waits 3 s, then sends the identification request every 2 s within a 15 s window per
 * port. That window ends in handleIdentification, called from the link, or in a move to the next
 * port. When the ports run out and automatic reconnection is on, attemptReconnection later probes
 * the last connected port, then falls back to a full detection. Hang-ups and disconnections
 * reported by the link land here; isDetecting_, reconnectionProbe_ and autoReconnectEnabled_
 * choose the path each event takes.
 */
#include "serial/ReaderDetection.h"

#include "core/Console.h"
#include "core/Text.h"
#include "serial/OpenLink.h"
#include "serial/ReaderProtocol.h"
#include "serial/SerialCommunicator.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace ombrix {

namespace {

// Seconds, as the detection's own log line states: start-up wait, request interval, window per
// port, gap between ports, retry after a failed round, and the delay before reconnecting.
constexpr double initDelay = 3.0;
constexpr double testInterval = 2.0;
constexpr double detectionWindow = 15.0;
constexpr double nextPortDelay = 0.1;
constexpr double retryDelay = 5.0;
constexpr double reconnectDelay = 3.0;

bool fileExists(const QString& path)
{
    // An empty path counts as absent without asking the filesystem.
    return !path.isEmpty() && QFile::exists(path);
}

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

ReaderDetection::ReaderDetection(MainLoop& mainLoop, OpenLink& openLink, SerialCommunicator& communicator)
    : loop(mainLoop), link(openLink), owner(communicator)
{
}

void ReaderDetection::startAutoDetection(bool enableAutoReconnect)
{
    // A second start during a detection changes nothing, so the port list and the index in it stay
    // intact.
    if (isDetecting_) {
        consoleLine(QStringLiteral("🚫 Auto-detection already in progress"));
        return;
    }
    consoleLine(QStringLiteral("🚀 Starting auto detection..."));
    consoleLine(QStringLiteral("🔍 Detection parameters: timeout=15s, init_delay=3s, test_interval=2s"));
    isDetecting_ = true;
    autoReconnectEnabled_ = enableAutoReconnect;
    currentPortIndex = 0;
    availablePorts = SerialPort::enumerate();
    QStringList quoted;
    for (const QString& port : std::as_const(availablePorts))
        quoted.append(u'"' + port + u'"');
    consoleLine(QStringLiteral("📋 Found %1 serial ports: [%2]").arg(availablePorts.size()).arg(quoted.join(QStringLiteral(", "))));
    // The delegate is told at once, before the first port is tried.
    owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidStartDetection(owner, true); });
    if (!availablePorts.isEmpty()) {
        tryNextPort();
        return;
    }
    consoleLine(QStringLiteral("❌ No serial ports available"));
    owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(owner, SerialError::noPortsAvailable); });
    // With no ports, the detection ends; if automatic reconnection is on, the whole detection is
    // tried again 5 s later.
    isDetecting_ = false;
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 No ports available, retrying reconnection in 5 seconds..."));
        scheduleReconnection(retryDelay);
    }
}

void ReaderDetection::scheduleNextPort()
{
    nextPortTimer = loop.oneShot(nextPortDelay, lifetime.guard([this] { tryNextPort(); }));
}

void ReaderDetection::closeKeepingAutoReconnect()
{
    // The flag is saved before the close and written back after it, so the caller's setting
    // survives whatever the close does to it.
    const bool autoReconnect = autoReconnectEnabled_;
    owner.disconnect(false);
    autoReconnectEnabled_ = autoReconnect;
}

void ReaderDetection::tryNextPort()
{
    if (!isDetecting_) {
        consoleLine(QStringLiteral("🚫 tryNextPort called but not detecting - aborting"));
        return;
    }
    consoleLine(QStringLiteral("🔍 Trying port %1/%2").arg(currentPortIndex + 1).arg(availablePorts.size()));
    if (currentPortIndex < availablePorts.size()) {
        // A port still open from an earlier try is closed first; isDetecting_ is set again
        // afterwards, or the walk would stop at its next step.
        if (link.isOpen()) {
            closeKeepingAutoReconnect();
            isDetecting_ = true;
        }
        const QString port = availablePorts.at(currentPortIndex);
        // Set before opening, so the log lines and the timeout name this port even when the open
        // fails.
        link.setCurrentPort(port);
        consoleLine(QStringLiteral("🔌 Attempting to connect to: %1").arg(port));
        std::optional<PortFailure> failure = link.connectToPort(port);
        if (!failure)
            failure = link.configureSerialPort();
        if (!failure) {
            link.startReading();
            consoleLine(QStringLiteral("⏱️ Starting 3-second initialization delay..."));
            beginProbe(initDelay, true);
            // The window counts from the open, so it includes the 3 s wait: requests go at about
            // 3, 5, 7, 9, 11 and 13 s before it closes. The port is captured by value for the
            // timeout's log line.
            detectionTimer = loop.oneShot(detectionWindow, lifetime.guard([this, port] {
                consoleLine(QStringLiteral("⏱️ Detection timeout reached for port: %1").arg(port));
                detectionTimerExpired();
            }));
            return;
        }
        // A port that fails to open or configure is skipped after 0.1 s instead of waiting out the
        // window.
        reportPortFailure(QStringLiteral("❌ Failed to connect to %1: %2").arg(port, caseName(failure->error)), port, *failure);
        ++currentPortIndex;
        scheduleNextPort();
        return;
    }
    consoleLine(QStringLiteral("❌ All ports exhausted without finding OMBRIX device"));
    isDetecting_ = false;
    owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(owner, SerialError::noDeviceFound); });
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 All ports tried, retrying reconnection in 5 seconds..."));
        scheduleReconnection(retryDelay);
    }
}

void ReaderDetection::reportPortFailure(const QString& line, const QString& path, const PortFailure& failure)
{
    consoleLine(line);
    QString explanation;
    // Only permission and busy errors get an explanation for the delegate; any other failure is
    // only logged.
    if (failure.systemError == EACCES || failure.systemError == EPERM) {
        explanation = QStringLiteral("Permission denied on %1 (%2): add your user to the dialout group with "
                                     "\"sudo usermod -aG dialout $USER\", then log out and log in again")
                          .arg(path, systemMessage(failure.systemError));
        consoleLine(QStringLiteral("🔒 ") + explanation);
    } else if (failure.systemError == EBUSY) {
        explanation = QStringLiteral("%1 is in use by another program (%2)").arg(path, systemMessage(EBUSY));
        consoleLine(QStringLiteral("🔒 ") + explanation);
    }
    if (!explanation.isEmpty())
        owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFindUnusablePort(owner, explanation); });
}

// The identification requests on a freshly opened port: the first after the reader's start-up
// delay, then every 2 s while the detection lasts.
void ReaderDetection::beginProbe(double delay, bool announce)
{
    // announce only changes the log line: reconnection probes pass false.
    testCommandStartTimer = loop.oneShot(delay, lifetime.guard([this, announce] {
        if (announce)
            consoleLine(QStringLiteral("📤 Starting test command sequence (every 2s for 15s)"));
        sendTestCommand();
        // The repeating sequence starts after the first request, so the second request goes 2 s
        // later.
        startTestCommandSequence();
    }));
}

void ReaderDetection::sendTestCommand()
{
    if (!link.isOpen()) {
        consoleLine(QStringLiteral("❌ Cannot send test command - not connected"));
        return;
    }
    consoleLine(QStringLiteral("📤 [%1] Sending test command to %2: %3")
                    .arg(QString::number(loop.now(), 'f', 3), link.currentPort(), debugLiteral(protocol::identificationRequest)));
    link.writeData(protocol::identificationRequest);
}

void ReaderDetection::startTestCommandSequence()
{
    testCommandTimer = loop.repeating(testInterval, lifetime.guard([this] {
        // If the detection ends without this timer being cancelled, the sequence stops itself on
        // its next tick.
        if (isDetecting_) {
            sendTestCommand();
        } else {
            testCommandTimer.cancel();
            consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
        }
    }));
}

void ReaderDetection::handleIdentification()
{
    consoleLine(QStringLiteral("✅ OMBRIX device detected!"));
    // The timers are stopped and the flags cleared before the delegate hears of it, so a delegate
    // that closes or restarts sees a finished detection.
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    isDetecting_ = false;
    reconnectionProbe_ = false;
    link.markIdentified();
    const QString port = link.currentPort();
    consoleLine(QStringLiteral("🔗 Notifying delegate of successful connection to %1").arg(port));
    owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidConnectToPort(owner, port); });
    if (!link.isIdentified())
        return; // the delegate closed the port
    link.startSession();
}

void ReaderDetection::detectionTimerExpired()
{
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    // A silent device on one port must not hide the reader on a later one: with auto-reconnection
    // on, the remaining ports are still tried before the reconnection path takes over.
    const bool portsRemain = currentPortIndex + 1 < availablePorts.size();
    // Example: with three ports and index 2, no port remains, so reconnection takes over 5 s
    // later; at index 0 or 1 the walk moves on to the next port.
    if (autoReconnectEnabled_ && !portsRemain) {
        consoleLine(QStringLiteral("⏱️ Detection timeout during reconnection, retrying in 5 seconds..."));
        closeKeepingAutoReconnect();
        scheduleReconnection(retryDelay);
        return;
    }
    closeKeepingAutoReconnect();
    // The close leaves isDetecting_ cleared, and tryNextPort aborts without it.
    isDetecting_ = true;
    ++currentPortIndex;
    scheduleNextPort();
}

// ---- Disconnection and reconnection ---------------------------------------------------------

void ReaderDetection::enableAutoReconnection()
{
    autoReconnectEnabled_ = true;
    consoleLine(QStringLiteral("✅ Auto-reconnection enabled"));
}

void ReaderDetection::stopAutoReconnection()
{
    autoReconnectEnabled_ = false;
    reconnectionTimer.cancel();
    consoleLine(QStringLiteral("🛑 Auto-reconnection disabled"));
}

void ReaderDetection::cancelSteps()
{
    detectionTimer.cancel();
    testCommandTimer.cancel();
    testCommandStartTimer.cancel();
    nextPortTimer.cancel();
    reconnectionTimer.cancel();
    reconnectionProbe_ = false;
}

void ReaderDetection::linkClosed(const QString& port, bool preserveAutoReconnect, bool wasAutoReconnect)
{
    // An empty name keeps the last known port for the next reconnection.
    if (!port.isEmpty())
        lastConnectedPort_ = port;
    isDetecting_ = false;
    if (!preserveAutoReconnect)
        autoReconnectEnabled_ = false;
    // A reconnection is scheduled only when the caller preserves the setting and it was on; the
    // default for probing the last port applies.
    if (preserveAutoReconnect && wasAutoReconnect) {
        consoleLine(QStringLiteral("🔄 Auto-reconnection preserved, scheduling reconnection in 3 seconds..."));
        scheduleReconnection(reconnectDelay);
    }
}

void ReaderDetection::handleHangUp(int systemError)
{
    consoleLine(QStringLiteral("🔌 Port %1 hung up (%2) - device disconnected")
                    .arg(link.currentPort(), systemError ? systemMessage(systemError) : QStringLiteral("end of file")));
    // An identified reader's hang-up takes the disconnection path, with its reconnection.
    if (link.isIdentified()) {
        handleDisconnection();
        return;
    }
    // A port that hangs up while it is being probed is abandoned like a silent one.
    if (isDetecting_ && reconnectionProbe_) {
        reconnectionDetectionTimerExpired();
    } else if (isDetecting_) {
        detectionTimerExpired();
    } else {
        // Neither identified nor probing: the port is closed with disconnect(true).
        owner.disconnect(true);
    }
}

void ReaderDetection::handleDisconnection()
{
    // Read before the close, for the log line; the flag checked below is the one restored after
    // the close.
    const bool autoReconnect = autoReconnectEnabled_;
    const QString port = link.currentPort();
    consoleLine(QStringLiteral("🔌 Device disconnected from %1").arg(port));
    consoleLine(QStringLiteral("🔄 Auto-reconnect enabled: %1").arg(boolText(autoReconnect)));
    lastConnectedPort_ = port;
    closeKeepingAutoReconnect();
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 Auto-reconnection enabled, attempting to reconnect in 3 seconds..."));
        scheduleReconnection(reconnectDelay);
    }
}

void ReaderDetection::scheduleReconnection(double seconds, bool probeLastPort)
{
    reconnectionTimer =
        loop.oneShot(seconds, lifetime.guard([this, probeLastPort] { attemptReconnection(probeLastPort); }));
}

void ReaderDetection::attemptReconnection(bool probeLastPort)
{
    // The flag may have been cleared between scheduling and firing, for instance by
    // stopAutoReconnection.
    if (!autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🛑 Auto-reconnection disabled, aborting"));
        return;
    }
    consoleLine(QStringLiteral("🔄 Attempting automatic reconnection..."));
    consoleLine(QStringLiteral("🔄 Last connected port: %1").arg(lastConnectedPort_));
    // The last port is probed only when asked and while its node still exists; otherwise a full
    // detection starts directly.
    if (probeLastPort && fileExists(lastConnectedPort_)) {
        const QString port = lastConnectedPort_;
        consoleLine(QStringLiteral("🔄 Trying to reconnect to previous port: %1").arg(port));
        const std::optional<PortFailure> failure = probeReader(port);
        // Success means a probe has started, not that the reader answered; the outcome comes
        // through handleIdentification or reconnectionDetectionTimerExpired.
        if (!failure)
            return;
        reportPortFailure(QStringLiteral("❌ Failed to reconnect to previous port: %1").arg(caseName(failure->error)), port,
                          *failure);
    }
    consoleLine(QStringLiteral("🔄 Starting full auto-detection for reconnection..."));
    startAutoDetection(true);
}

std::optional<PortFailure> ReaderDetection::probeReader(const QString& port)
{
    std::optional<PortFailure> failure = link.connectToPort(port);
    if (!failure)
        failure = link.configureSerialPort();
    if (failure)
        return failure;
    // The flags are set only after opening and configuring succeed, so a failure leaves the
    // detection state as it was.
    isDetecting_ = true;
    reconnectionProbe_ = true;
    owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidStartDetection(owner, true); });
    link.startReading();
    beginProbe(initDelay, false);
    // Unlike tryNextPort, expiry here leads back to the reconnection path rather than to another
    // port in a list.
    detectionTimer = loop.oneShot(detectionWindow, lifetime.guard([this] { reconnectionDetectionTimerExpired(); }));
    return std::nullopt;
}

void ReaderDetection::reconnectionDetectionTimerExpired()
{
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    consoleLine(QStringLiteral("⏱️ Reconnection detection timer expired"));
    consoleLine(QStringLiteral("🔗 Is connected: %1").arg(boolText(link.isOpen())));
    consoleLine(QStringLiteral("🔄 Auto-reconnect enabled: %1").arg(boolText(autoReconnectEnabled_)));
    consoleLine(QStringLiteral("⏱️ Reconnection detection timed out, retrying in 5 seconds..."));
    // Closed as a disconnect would, without an event (the reader never answered) and keeping
    // automatic reconnection on.
    closeKeepingAutoReconnect();
    // The silent port was just probed; the next attempt walks every candidate so a reader that
    // came back elsewhere is found.
    scheduleReconnection(retryDelay, false);
}

// Probes the given port with the caller's reconnection setting; on failure, the reconnection is
// tried again 3 s later only if that setting is on.
void ReaderDetection::takeBackPort(const QString& port, bool autoReconnect)
{
    autoReconnectEnabled_ = autoReconnect;
    if (std::optional<PortFailure> failure = probeReader(port)) {
        reportPortFailure(QStringLiteral("❌ Failed to reconnect to previous port: %1").arg(caseName(failure->error)), port,
                          *failure);
        if (autoReconnectEnabled_)
            scheduleReconnection(reconnectDelay);
    }
}

} // namespace ombrix
