#pragma once

#include "core/MainLoop.h"
#include "serial/SerialPort.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ombrix {

class OpenLink;
class SerialCommunicator;

// The search for the reader: opens each candidate port in turn and asks it to identify itself,
// and after a loss probes the last port, then searches every port again. Part of
// SerialCommunicator; main thread only.
class ReaderDetection {
public:
    ReaderDetection(MainLoop& loop, OpenLink& link, SerialCommunicator& owner);
    ReaderDetection(const ReaderDetection&) = delete;
    ReaderDetection& operator=(const ReaderDetection&) = delete;

    void startAutoDetection(bool enableAutoReconnect);
    void enableAutoReconnection();
    void stopAutoReconnection();
    // Takes a released port back as a connection of its own.
    void takeBackPort(const QString& port, bool autoReconnect);

    // The open port answered as the reader.
    void handleIdentification();
    // The identified port is gone: it is closed and, with automatic reconnection on, sought again.
    void handleDisconnection();
    void handleHangUp(int systemError);
    // probeLastPort false skips the probe of lastConnectedPort and goes to a full detection.
    void attemptReconnection(bool probeLastPort = true);

    // The link is being closed: the probe of the port stops (reconnection included).
    void cancelSteps();
    // The link has closed port: it becomes the last connected one, and automatic reconnection
    // stays on (with a new attempt) only when asked to be preserved.
    void linkClosed(const QString& port, bool preserveAutoReconnect, bool wasAutoReconnect);

    bool isDetecting() const { return isDetecting_; }
    // A detection, a probe or a reconnection is under way or due.
    bool isBusy() const { return isDetecting_ || reconnectionTimer.isActive() || autoReconnectEnabled_; }
    bool reconnectionPending() const { return reconnectionTimer.isActive(); }
    bool autoReconnectEnabled() const { return autoReconnectEnabled_; }
    QString lastConnectedPort() const { return lastConnectedPort_; }

private:
    void tryNextPort();
    void sendTestCommand();
    void startTestCommandSequence();
    void detectionTimerExpired();
    void reconnectionDetectionTimerExpired();
    // Opens, configures and starts identifying the reader on one port, as a reconnection does.
    std::optional<PortFailure> probeReader(const QString& port);
    void beginProbe(double initDelay, bool announce);
    void scheduleReconnection(double seconds, bool probeLastPort = true);
    void scheduleNextPort();
    void reportPortFailure(const QString& line, const QString& path, const PortFailure& failure);
    // Closes the link while the search goes on: automatic reconnection is kept as it was.
    void closeKeepingAutoReconnect();

    MainLoop& loop;
    OpenLink& link;
    SerialCommunicator& owner;
    Timer detectionTimer;
    Timer testCommandTimer;
    Timer testCommandStartTimer; // acts only on the port open when it was scheduled
    Timer nextPortTimer;
    Timer reconnectionTimer;
    QStringList availablePorts;
    int currentPortIndex = 0;
    bool isDetecting_ = false;
    bool reconnectionProbe_ = false; // the detection running is the probe of the last port
    bool autoReconnectEnabled_ = false;
    QString lastConnectedPort_;
    LifetimeGuard lifetime; // last member: tasks of a destroyed detection do nothing
};

} // namespace ombrix
