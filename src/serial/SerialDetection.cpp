// The link's search for the reader, its watch on the open port and the reconnection after a loss.
#include "serial/SerialCommunicator.h"

#include "core/Console.h"
#include "core/Text.h"

#include <QFile>

#include <cstring>
#include <sys/stat.h>

namespace ombrix {

namespace {

// Delays in seconds: the reader's start-up pause after opening, the gap between identification
// requests, the time a port gets to answer, the pause before the next candidate, the wait after a
// failed pass, the wait after a loss, and the pause before asking for the device info.
constexpr double initDelay = 3.0;
constexpr double testInterval = 2.0;
constexpr double detectionWindow = 15.0;
constexpr double nextPortDelay = 0.1;
constexpr double retryDelay = 5.0;
constexpr double reconnectDelay = 3.0;
constexpr double deviceInfoDelay = 0.5;

// An empty path counts as missing, so an empty lastConnectedPort_ never leads to a probe of the
// last port.
bool fileExists(const QString& path)
{
    return !path.isEmpty() && QFile::exists(path);
}

} // namespace

// Starts one pass over the candidate ports, one at a time through tryNextPort; a call while a pass
// runs is ignored. The started event goes out even when the list is empty, followed at once by
// noPortsAvailable.
void SerialCommunicator::startAutoDetection(bool enableAutoReconnect)
{
    if (isDetecting_) {
        consoleLine(QStringLiteral("🚫 Auto-detection already in progress"));
        return;
    }
    consoleLine(QStringLiteral("🚀 Starting auto detection..."));
    consoleLine(QStringLiteral("🔍 Detection parameters: timeout=15s, init_delay=3s, test_interval=2s"));
    isDetecting_ = true;
    autoReconnectEnabled_ = enableAutoReconnect;
    currentPortIndex = 0;
    // The list is taken once per pass; a port that appears later is seen only by the next pass.
    availablePorts = enumerateSerialPorts();
    QStringList quoted;
    for (const QString& port : std::as_const(availablePorts))
        quoted.append(u'"' + port + u'"');
    consoleLine(QStringLiteral("📋 Found %1 serial ports: [%2]").arg(availablePorts.size()).arg(quoted.join(QStringLiteral(", "))));
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidStartDetection(*this, true); });
    if (!availablePorts.isEmpty()) {
        tryNextPort();
        return;
    }
    consoleLine(QStringLiteral("❌ No serial ports available"));
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(*this, SerialError::noPortsAvailable); });
    isDetecting_ = false;
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 No ports available, retrying reconnection in 5 seconds..."));
        scheduleReconnection(retryDelay);
    }
}

void SerialCommunicator::scheduleNextPort()
{
    nextPortTimer = loop.oneShot(nextPortDelay, lifetime.guard([this] { tryNextPort(); }));
}

// Handles the port at currentPortIndex. A port that opens and configures stays open for its 15 s
// window; a failing one is skipped after 0.1 s. Example with three ports, the second unopenable:
// the first is probed for 15 s, the second fails at once, the third is tried 0.1 s later. Past the
// last port the pass ends with noDeviceFound.
void SerialCommunicator::tryNextPort()
{
    if (!isDetecting_) {
        consoleLine(QStringLiteral("🚫 tryNextPort called but not detecting - aborting"));
        return;
    }
    consoleLine(QStringLiteral("🔍 Trying port %1/%2").arg(currentPortIndex + 1).arg(availablePorts.size()));
    if (currentPortIndex < availablePorts.size()) {
        // Both flags are kept across disconnect(false) so the pass goes on with the same
        // reconnection setting.
        if (isConnected()) {
            const bool autoReconnect = autoReconnectEnabled_;
            disconnect(false);
            isDetecting_ = true;
            autoReconnectEnabled_ = autoReconnect;
        }
        const QString port = availablePorts.at(currentPortIndex);
        currentPort = port;
        consoleLine(QStringLiteral("🔌 Attempting to connect to: %1").arg(port));
        // Configuration is tried only on a port that opened; either failure skips this port.
        std::optional<PortFailure> failure = connectToPort(port);
        if (!failure)
            failure = configureSerialPort();
        if (!failure) {
            startReading();
            consoleLine(QStringLiteral("⏱️ Starting 3-second initialization delay..."));
            beginProbe(initDelay, true);
            // Armed in the same step as the probe, so the window counts from the opening: requests
            // go out at about 3, 5, 7 ... s and the port is given up at 15 s unless identification
            // cancels this timer.
            detectionTimer = loop.oneShot(detectionWindow, lifetime.guard([this, port] {
                consoleLine(QStringLiteral("⏱️ Detection timeout reached for port: %1").arg(port));
                detectionTimerExpired();
            }));
            return;
        }
        reportPortFailure(QStringLiteral("❌ Failed to connect to %1: %2").arg(port, caseName(failure->error)), port, *failure);
        ++currentPortIndex;
        scheduleNextPort();
        return;
    }
    consoleLine(QStringLiteral("❌ All ports exhausted without finding OMBRIX device"));
    isDetecting_ = false;
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(*this, SerialError::noDeviceFound); });
    // With automatic reconnection the whole search runs again 5 s later; without it the link stays
    // idle until started again.
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 All ports tried, retrying reconnection in 5 seconds..."));
        scheduleReconnection(retryDelay);
    }
}

// The identification requests on a freshly opened port: the first after the reader's start-up
// delay, then every 2 s while the detection lasts.
void SerialCommunicator::beginProbe(double delay, bool announce)
{
    testCommandStartTimer = loop.oneShot(delay, lifetime.guard([this, announce] {
        if (announce)
            consoleLine(QStringLiteral("📤 Starting test command sequence (every 2s for 15s)"));
        sendTestCommand();
        startTestCommandSequence();
    }));
}

void SerialCommunicator::sendTestCommand()
{
    // Sending on a closed port is skipped; a reader that never answers is left to the detection
    // window.
    if (!isConnected()) {
        consoleLine(QStringLiteral("❌ Cannot send test command - not connected"));
        return;
    }
    consoleLine(QStringLiteral("📤 [%1] Sending test command to %2: %3")
                    .arg(QString::number(loop.now(), 'f', 3), currentPort, debugLiteral(protocol::identificationRequest)));
    writeData(protocol::identificationRequest);
}

void SerialCommunicator::startTestCommandSequence()
{
    testCommandTimer = loop.repeating(testInterval, lifetime.guard([this] {
        // The repeat ends itself on the first tick after the detection is over, so a tick still
        // pending sends nothing.
        if (isDetecting_) {
            sendTestCommand();
        } else {
            testCommandTimer.cancel();
            consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
        }
    }));
}

// Ends the probe once the reader answered: probe timers cancelled, link marked identified,
// delegate told; only then are the device-info request (0.5 s later) and the periodic
// disconnection check started.
void SerialCommunicator::handleIdentification()
{
    consoleLine(QStringLiteral("✅ OMBRIX device detected!"));
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    isDetecting_ = false;
    reconnectionProbe_ = false;
    identified_ = true;
    consoleLine(QStringLiteral("🔗 Notifying delegate of successful connection to %1").arg(currentPort));
    const QString port = currentPort;
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidConnectToPort(*this, port); });
    if (!identified_)
        return; // the delegate closed the port
    deviceInfoRequestTimer = loop.oneShot(deviceInfoDelay, lifetime.guard([this] { requestDeviceInfo(); }));
    disconnectionCheckTimer = loop.repeating(deviceCheckInterval, lifetime.guard([this] { checkDisconnection(); }));
    port_.flushOutput(); // what the reader sent after its answer is its own and is read as usual
    consoleLine(QStringLiteral("🔄 Flushed serial port buffers after detection"));
}

void SerialCommunicator::detectionTimerExpired()
{
    // Reached both when the 15 s window runs out and when a port being probed hangs up.
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    // A silent device on one port must not hide the reader on a later one: with auto-reconnection
    // on, the remaining ports are still tried before the reconnection path takes over.
    const bool portsRemain = currentPortIndex + 1 < availablePorts.size();
    // Example with ports [A, B] and reconnection on: at A, 1 < 2, so B is still tried; at B, 2 < 2
    // is false, so the port is closed and a new attempt comes 5 s later. Without reconnection the
    // index moves past B and tryNextPort reports noDeviceFound.
    if (autoReconnectEnabled_ && !portsRemain) {
        consoleLine(QStringLiteral("⏱️ Detection timeout during reconnection, retrying in 5 seconds..."));
        disconnect(false);
        autoReconnectEnabled_ = true;
        scheduleReconnection(retryDelay);
        return;
    }
    const bool autoReconnect = autoReconnectEnabled_;
    disconnect(false);
    autoReconnectEnabled_ = autoReconnect;
    isDetecting_ = true;
    ++currentPortIndex;
    scheduleNextPort();
}

// ---- Disconnection and reconnection ---------------------------------------------------------

void SerialCommunicator::enableAutoReconnection()
{
    autoReconnectEnabled_ = true;
    consoleLine(QStringLiteral("✅ Auto-reconnection enabled"));
}

void SerialCommunicator::stopAutoReconnection()
{
    autoReconnectEnabled_ = false;
    // attemptReconnection checks the flag too, so an attempt that fires anyway does nothing.
    reconnectionTimer.cancel();
    consoleLine(QStringLiteral("🛑 Auto-reconnection disabled"));
}

// Checks an identified port in order: the node still exists, the descriptor still answers fstat,
// and the node is still the opened device. Skipped during a probe, whose window covers a silent
// port.
void SerialCommunicator::checkDisconnection()
{
    if (!port_.isOpen() || isDetecting_)
        return;
    if (!fileExists(currentPort)) {
        consoleLine(QStringLiteral("🔌 Port %1 no longer exists - device disconnected").arg(currentPort));
        handleDisconnection();
        return;
    }
    struct stat info {};
    if (::fstat(port_.descriptor(), &info) != 0) {
        consoleLine(QStringLiteral("🔌 Cannot get file descriptor status - device may be disconnected"));
        handleDisconnection();
        return;
    }
    // Unplugged and back under the same name between two checks: the node is another device.
    if (!port_.stillPresent(currentPort)) {
        consoleLine(QStringLiteral("🔌 Port %1 is now another device - device disconnected").arg(currentPort));
        handleDisconnection();
        return;
    }
    consoleLine(QStringLiteral("✅ Device still connected on %1").arg(currentPort));
}

// A systemError of 0 means the read saw end of file. An identified reader goes through the usual
// loss and reconnection; a port neither identified nor probed is closed keeping the reconnection
// setting.
void SerialCommunicator::handleHangUp(int systemError)
{
    consoleLine(QStringLiteral("🔌 Port %1 hung up (%2) - device disconnected")
                    .arg(currentPort, systemError ? QString::fromLocal8Bit(std::strerror(systemError)) : QStringLiteral("end of file")));
    if (identified_) {
        handleDisconnection();
        return;
    }
    // A port that hangs up while it is being probed is abandoned like a silent one.
    if (isDetecting_ && reconnectionProbe_) {
        reconnectionDetectionTimerExpired();
    } else if (isDetecting_) {
        detectionTimerExpired();
    } else {
        disconnect(true);
    }
}

// Remembers the lost port as lastConnectedPort_, the first port a reconnection probes, and keeps
// the reconnection setting across the close before an attempt 3 s later.
void SerialCommunicator::handleDisconnection()
{
    const bool autoReconnect = autoReconnectEnabled_;
    const QString port = currentPort;
    consoleLine(QStringLiteral("🔌 Device disconnected from %1").arg(port));
    consoleLine(QStringLiteral("🔄 Auto-reconnect enabled: %1").arg(boolText(autoReconnect)));
    lastConnectedPort_ = port;
    disconnect(false);
    autoReconnectEnabled_ = autoReconnect;
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 Auto-reconnection enabled, attempting to reconnect in 3 seconds..."));
        scheduleReconnection(reconnectDelay);
    }
}

void SerialCommunicator::scheduleReconnection(double seconds, bool probeLastPort)
{
    reconnectionTimer =
        loop.oneShot(seconds, lifetime.guard([this, probeLastPort] { attemptReconnection(probeLastPort); }));
}

// Does nothing once reconnection is off. Otherwise tries the last port when asked and its node
// exists; a probe that starts returns here and its window decides what follows. Example: the
// reader left ttyACM0 and came back as ttyACM1; ttyACM0 is gone, so the full pass finds ttyACM1.
void SerialCommunicator::attemptReconnection(bool probeLastPort)
{
    if (!autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🛑 Auto-reconnection disabled, aborting"));
        return;
    }
    consoleLine(QStringLiteral("🔄 Attempting automatic reconnection..."));
    consoleLine(QStringLiteral("🔄 Last connected port: %1").arg(lastConnectedPort_));
    if (probeLastPort && fileExists(lastConnectedPort_)) {
        const QString port = lastConnectedPort_;
        consoleLine(QStringLiteral("🔄 Trying to reconnect to previous port: %1").arg(port));
        const std::optional<PortFailure> failure = probeReader(port);
        if (!failure)
            return;
        reportPortFailure(QStringLiteral("❌ Failed to reconnect to previous port: %1").arg(caseName(failure->error)), port,
                          *failure);
    }
    consoleLine(QStringLiteral("🔄 Starting full auto-detection for reconnection..."));
    startAutoDetection(true);
}

// Opens and configures the port and starts a quiet 15 s probe; on failure the flags stay untouched
// and the failure is returned for the caller to report.
std::optional<PortFailure> SerialCommunicator::probeReader(const QString& port)
{
    std::optional<PortFailure> failure = connectToPort(port);
    if (!failure)
        failure = configureSerialPort();
    if (failure)
        return failure;
    isDetecting_ = true;
    // A hang-up during this probe ends it through reconnectionDetectionTimerExpired;
    // identification clears the mark.
    reconnectionProbe_ = true;
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidStartDetection(*this, true); });
    startReading();
    beginProbe(initDelay, false);
    detectionTimer = loop.oneShot(detectionWindow, lifetime.guard([this] { reconnectionDetectionTimerExpired(); }));
    return std::nullopt;
}

void SerialCommunicator::reconnectionDetectionTimerExpired()
{
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    consoleLine(QStringLiteral("⏱️ Reconnection detection timer expired"));
    consoleLine(QStringLiteral("🔗 Is connected: %1").arg(boolText(isConnected())));
    consoleLine(QStringLiteral("🔄 Auto-reconnect enabled: %1").arg(boolText(autoReconnectEnabled_)));
    consoleLine(QStringLiteral("⏱️ Reconnection detection timed out, retrying in 5 seconds..."));
    // Closed as a disconnect would, without an event (the reader never answered) and keeping
    // automatic reconnection on.
    const bool autoReconnect = autoReconnectEnabled_;
    disconnect(false);
    autoReconnectEnabled_ = autoReconnect;
    // The silent port was just probed; the next attempt walks every candidate so a reader that
    // came back elsewhere is found.
    scheduleReconnection(retryDelay, false);
}

// The reconnection setting is applied before the probe, so a failed open schedules a new attempt 3
// s later only when asked for; an opened port is reported connected only once it answers.
void SerialCommunicator::takeBackPort(const QString& port, bool autoReconnect)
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
