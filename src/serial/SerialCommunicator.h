#pragma once

#include "core/MainLoop.h"
#include "serial/ImageTransferEvents.h"
#include "serial/ReaderProtocol.h"
#include "serial/SerialCommunicatorDelegate.h"
#include "serial/SerialError.h"
#include "serial/SerialPort.h"
#include "serial/StreamCapture.h"
#include "serial/Utf8ChunkDecoder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace ombrix {

// The serial link to the OMBRIX reader: finds it among the candidate ports, keeps the port open
// and polled, turns received text into scans and answers, and gets the reader back after a loss.
// Main thread only, except sendCommand and sendRawData, which only touch the port.
class SerialCommunicator : public ImageTransferEvents {
public:
    SerialCommunicator(MainLoop& loop, SerialCommunicatorDelegate* delegate);
    ~SerialCommunicator() override;
    SerialCommunicator(const SerialCommunicator&) = delete;
    SerialCommunicator& operator=(const SerialCommunicator&) = delete;

    void setDelegate(SerialCommunicatorDelegate* delegate) { delegate_ = delegate; }
    // The in-band picture's reception; not owned, must outlive the link or be reset to null.
    void setStreamCapture(StreamCapture* capture) { streamCapture_ = capture; }
    // A capture (the in-band picture) has taken the receive stream.
    bool isCapturingStream() const { return streamCapture_ && streamCapture_->isCapturing(); }

    // A port is open (also while it is still being probed for the reader).
    bool isConnected() const { return port_.isOpen(); }
    QString connectedPort() const { return currentPort; }
    // The link holds a port or is busy getting one: a detection, a probe or a pending attempt.
    bool isActive() const { return isConnected() || isDetecting_ || reconnectionTimer.isActive() || autoReconnectEnabled_; }
    void disconnect(bool preserveAutoReconnect);

    void startAutoDetection(bool enableAutoReconnect);
    void requestDeviceInfo();
    void enableAutoReconnection();
    void stopAutoReconnection();
    // At shutdown: reads what the port still holds and delivers what was received as a scan at
    // once (synchronously), so no received byte is lost when the program ends.
    void deliverPendingScan();

    // How often the link was closed through disconnect(): whoever released the port for a while
    // takes it back only when nobody closed the link meanwhile.
    quint64 disconnectCount() const { return disconnectCount_; }
    // Takes a released port back as a connection of its own: the reader is identified again and
    // reported connected, with automatic reconnection as given.
    void takeBackPort(const QString& port, bool autoReconnect);

    // The picture's pieces report through the link, which tells its delegate.
    void imageTransferDidProgress(double progress, qint64 totalBytes) override;
    void imageTransferDidComplete(const QByteArray& image) override;
    void imageTransferDidComplete(const QString& fileLocation) override;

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
    // Whether the last reported version and serial number came from the reader, not the defaults.
    bool deviceVersionAnswered() const { return deviceVersionAnswered_; }
    bool deviceSerialNumberAnswered() const { return deviceSerialAnswered_; }

protected:
    // Opens the device node; a seam so tests can make an open fail as the system would.
    virtual int openDevice(const QByteArray& path, int flags);

    QStringList enumerateSerialPorts();
    std::optional<PortFailure> connectToPort(const QString& path);
    std::optional<PortFailure> configureSerialPort();
    void startReading();
    void readData();
    bool writeData(const QString& text);
    void processReceivedData(const QString& text);
    void checkTimeout();
    static QString extractResponseValue(const QString& response, const QString& command)
    {
        return protocol::extractResponseValue(response, command);
    }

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
    // Opens, configures and starts identifying the reader on one port, as a reconnection does.
    std::optional<PortFailure> probeReader(const QString& port);

    int descriptor() const { return port_.descriptor(); }
    bool reconnectionPending() const { return reconnectionTimer.isActive(); }
    const QString& receiveBuffer() const { return assembler.buffer(); }

private:
    // The port, with its open routed through the link's seam.
    class LinkPort final : public SerialPort {
    public:
        explicit LinkPort(SerialCommunicator& link) : link_(link) {}

    protected:
        int openDevice(const QByteArray& path, int flags) override { return link_.openDevice(path, flags); }

    private:
        SerialCommunicator& link_;
    };

    static constexpr double deviceCheckInterval = 2.0; // the watch on an identified port

    ReceiveAssembler::Mode receiveMode() const;
    void handleItems(std::vector<ReceivedItem>& items);
    void receiveBytes(const QByteArray& bytes);
    void invalidBytesArrived();
    // Reads what the port still holds, without acting on a hang-up: the caller is closing it.
    void readRemaining();
    // Ends the scan in progress (and what a detection received) into items.
    void endReception(std::vector<ReceivedItem>& items);
    void closePort();
    void cancelPortSteps();
    void handleHangUp(int systemError);
    void handleIdentification();
    void handleVersionAnswer(const QString& value);
    void handleSerialAnswer(const QString& value);
    void deviceInfoTimeout();
    // The timeout's report marks the values it filled in as defaults.
    void notifyDeviceInfo(bool versionDefaulted, bool serialDefaulted);
    void reportDecodeFailure(const QByteArray& bytes);
    void reportPortFailure(const QString& line, const QString& path, const PortFailure& failure);
    void scheduleReconnection(double seconds, bool probeLastPort = true);
    void scheduleNextPort();
    void beginProbe(double initDelay, bool announce);

    template <typename F>
    void notify(F&& call)
    {
        if (delegate_)
            call(*delegate_);
    }
    // Delivers an event on the main thread after the current work; dropped once the link is gone.
    template <typename F>
    void post(F&& call)
    {
        loop.post(lifetime.guard([this, call = std::forward<F>(call)]() mutable { notify(call); }));
    }

    MainLoop& loop;
    SerialCommunicatorDelegate* delegate_;
    StreamCapture* streamCapture_ = nullptr;
    LinkPort port_{*this};
    Timer readTimer;
    Timer detectionTimer;
    Timer timeoutCheckTimer;
    Timer disconnectionCheckTimer;
    Timer reconnectionTimer;
    Timer testCommandTimer;
    // Delayed steps of a port: each acts only on the port that was open when it was scheduled,
    // and closing the port cancels it.
    Timer testCommandStartTimer;
    Timer nextPortTimer;
    Timer deviceInfoRequestTimer;
    Timer serialRequestTimer;
    Timer deviceInfoTimeoutTimer;
    QStringList availablePorts;
    int currentPortIndex = 0;
    ReceiveAssembler assembler;
    bool isDetecting_ = false;
    bool identified_ = false; // the open port answered as a reader
    bool reconnectionProbe_ = false; // the detection running is the probe of the last port
    bool closing_ = false;          // the port's last bytes are being taken before it closes
    QString currentPort;
    QString lastConnectedPort_;
    bool autoReconnectEnabled_ = false;
    QString deviceVersion_;
    QString deviceSerialNumber_;
    bool deviceVersionAnswered_ = false;
    bool deviceSerialAnswered_ = false;
    bool isRequestingDeviceInfo = false;
    Utf8ChunkDecoder decoder;
    double lastReadTime = 0; // monotonic time bytes last arrived, decoded or not
    quint64 disconnectCount_ = 0;
    LifetimeGuard lifetime;   // last member: tasks of a destroyed link do nothing
};

} // namespace ombrix
