#pragma once

#include "core/MainLoop.h"
#include "serial/SerialCommunicatorDelegate.h"
#include "serial/SerialError.h"
#include "serial/StreamCapture.h"
#include "serial/Utf8ChunkDecoder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <optional>

namespace ombrix {

// Why a port could not be opened or configured: the link's error kind and the system's errno.
struct PortFailure {
    SerialError error;
    int systemError = 0;
};

// The serial link to the OMBRIX reader: finds it among the candidate ports, keeps the port open
// and polled, turns received text into scans and answers, and gets the reader back after a loss.
class SerialCommunicator {
public:
    SerialCommunicator(MainLoop& loop, SerialCommunicatorDelegate* delegate);
    virtual ~SerialCommunicator();
    SerialCommunicator(const SerialCommunicator&) = delete;
    SerialCommunicator& operator=(const SerialCommunicator&) = delete;

    void setDelegate(SerialCommunicatorDelegate* delegate) { delegate_ = delegate; }
    // The in-band picture's reception; not owned, must outlive the link or be reset to null.
    void setStreamCapture(StreamCapture* capture) { streamCapture_ = capture; }
    // At shutdown: reads what the port still holds and delivers the receive buffer as a scan at
    // once (synchronously), so no received byte is lost when the program ends.
    void deliverPendingScan();

    bool isConnected() const { return fileDescriptor.load() != -1; }
    QString connectedPort() const { return currentPort; }
    void disconnect(bool preserveAutoReconnect);

    void startAutoDetection(bool enableAutoReconnect);
    void requestDeviceInfo();
    void enableAutoReconnection();
    void stopAutoReconnection();

    // Writes command + CR LF; any thread. Returns whether every byte went out.
    bool sendCommand(const QString& command);
    bool sendCommandWithResult(const QString& command) { return sendCommand(command); }
    // Writes text unchanged and drains; any thread. Returns whether every byte went out.
    bool sendRawData(const QString& text);

    QString lastConnectedPort() const { return lastConnectedPort_; }
    bool autoReconnectEnabled() const { return autoReconnectEnabled_; }
    bool isDetecting() const { return isDetecting_; }
    QString deviceVersion() const { return deviceVersion_; }
    QString deviceSerialNumber() const { return deviceSerialNumber_; }

protected:
    // Opens the device node; a seam so tests can make an open fail as the system would.
    virtual int openDevice(const QByteArray& path, int flags);

    QStringList enumerateSerialPorts();
    std::optional<PortFailure> connectToPort(const QString& path);
    std::optional<PortFailure> configureSerialPort();
    void startReading();
    void readData();
    bool writeData(const QString& text);
    // lineSilent: the line has been quiet for the scan-end delay, so a device answer whose line
    // never ended is taken as it stands.
    void processReceivedData(bool lineSilent = false);
    void checkTimeout();
    static QString extractResponseValue(const QString& response, const QString& command);

    void tryNextPort();
    void sendTestCommand();
    void startTestCommandSequence();
    void detectionTimerExpired();
    void notifyDeviceInfo();

    void checkDisconnection();
    void handleDisconnection();
    // probeLastPort false skips the probe of lastConnectedPort and goes to a full detection.
    void attemptReconnection(bool probeLastPort = true);
    void reconnectionDetectionTimerExpired();

    int descriptor() const { return fileDescriptor.load(); }
    bool reconnectionPending() const { return reconnectionTimer.isActive(); }
    const QString& receiveBuffer() const { return dataBuffer; }

private:
    void closeDescriptor();
    void applyScanEndRule();
    bool answerLineEnded(const QString& marker) const;
    void handleIdentification();
    void handleVersionAnswer();
    void handleSerialAnswer();
    void deviceInfoTimeout();
    // The timeout's report marks the values it filled in as defaults.
    void notifyDeviceInfo(bool versionDefaulted, bool serialDefaulted);
    void reportDecodeFailure(const QByteArray& bytes);
    void reportPortFailure(const QString& line, const QString& path, const PortFailure& failure);
    void scheduleReconnection(double seconds, bool probeLastPort = true);

    template <typename F>
    void notify(F&& call);
    template <typename F>
    void post(F&& call);

    MainLoop& loop;
    SerialCommunicatorDelegate* delegate_;
    StreamCapture* streamCapture_ = nullptr;
    std::atomic<int> fileDescriptor{-1};
    std::mutex descriptorMutex; // serialises every write with its drain, and every close
    Timer readTimer;
    Timer detectionTimer;
    Timer timeoutCheckTimer;
    Timer disconnectionCheckTimer;
    Timer reconnectionTimer;
    Timer testCommandTimer;
    QStringList availablePorts;
    int currentPortIndex = 0;
    QString dataBuffer;
    double lastDataTime = 0;
    bool isDetecting_ = false;
    QString currentPort;
    QString lastConnectedPort_;
    bool autoReconnectEnabled_ = false;
    QString deviceVersion_;
    QString deviceSerialNumber_;
    bool isRequestingDeviceInfo = false;
    Utf8ChunkDecoder decoder;
    double lastReadTime = 0; // when bytes last arrived, decoded or not
    LifetimeGuard lifetime;   // last member: tasks of a destroyed link do nothing
};

} // namespace ombrix
