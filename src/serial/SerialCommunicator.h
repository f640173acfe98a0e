#pragma once

#include "core/MainLoop.h"
#include "serial/DeviceInfoExchange.h"
#include "serial/ImageTransferEvents.h"
#include "serial/OpenLink.h"
#include "serial/ReaderDetection.h"
#include "serial/ReaderProtocol.h"
#include "serial/SerialCommunicatorDelegate.h"
#include "serial/SerialError.h"
#include "serial/StreamCapture.h"

#include <QByteArray>
#include <QString>

namespace ombrix {

// The serial link to the OMBRIX reader: finds it among the candidate ports (ReaderDetection),
// keeps the port open and polled and turns received text into scans and answers (OpenLink), asks
// for the reader's identity (DeviceInfoExchange), and gets the reader back after a loss. It
// reports to its delegate. Main thread only, except sendCommand and sendRawData, which only
// touch the port.
class SerialCommunicator : public ImageTransferEvents {
public:
    SerialCommunicator(MainLoop& loop, SerialCommunicatorDelegate* delegate);
    ~SerialCommunicator() override;
    SerialCommunicator(const SerialCommunicator&) = delete;
    SerialCommunicator& operator=(const SerialCommunicator&) = delete;

    void setDelegate(SerialCommunicatorDelegate* delegate) { delegate_ = delegate; }
    // The in-band picture's reception; not owned, must outlive the link or be reset to null.
    void setStreamCapture(StreamCapture* capture) { link_.setStreamCapture(capture); }
    // A capture (the in-band picture) has taken the receive stream.
    bool isCapturingStream() const { return link_.isCapturingStream(); }

    // A port is open (also while it is still being probed for the reader).
    bool isConnected() const { return link_.isOpen(); }
    QString connectedPort() const { return link_.currentPort(); }
    // The link holds a port or is busy getting one: a detection, a probe or a pending attempt.
    bool isActive() const { return isConnected() || detection_.isBusy(); }
    void disconnect(bool preserveAutoReconnect);

    void startAutoDetection(bool enableAutoReconnect) { detection_.startAutoDetection(enableAutoReconnect); }
    void requestDeviceInfo() { deviceInfo_.requestDeviceInfo(); }
    void enableAutoReconnection() { detection_.enableAutoReconnection(); }
    void stopAutoReconnection() { detection_.stopAutoReconnection(); }
    // At shutdown: reads what the port still holds and delivers what was received as a scan at
    // once (synchronously), so no received byte is lost when the program ends.
    void deliverPendingScan() { link_.deliverPendingScan(); }

    // How often the link was closed through disconnect(): whoever released the port for a while
    // takes it back only when nobody closed the link meanwhile.
    quint64 disconnectCount() const { return disconnectCount_; }
    // Takes a released port back as a connection of its own: the reader is identified again and
    // reported connected, with automatic reconnection as given.
    void takeBackPort(const QString& port, bool autoReconnect) { detection_.takeBackPort(port, autoReconnect); }

    // The picture's pieces report through the link, which tells its delegate.
    void imageTransferDidProgress(double progress, qint64 totalBytes) override;
    void imageTransferDidComplete(const QByteArray& image) override;
    void imageTransferDidComplete(const QString& fileLocation) override;

    // Writes command + CR LF; any thread. Returns whether every byte went out.
    bool sendCommand(const QString& command) { return link_.sendCommand(command); }
    bool sendCommandWithResult(const QString& command) { return sendCommand(command); }
    // Writes text unchanged and drains; any thread. Returns whether every byte went out.
    bool sendRawData(const QString& text) { return link_.sendRawData(text); }

    QString lastConnectedPort() const { return detection_.lastConnectedPort(); }
    bool autoReconnectEnabled() const { return detection_.autoReconnectEnabled(); }
    bool isDetecting() const { return detection_.isDetecting(); }
    QString deviceVersion() const { return deviceInfo_.deviceVersion(); }
    QString deviceSerialNumber() const { return deviceInfo_.deviceSerialNumber(); }
    // Whether the last reported version and serial number came from the reader, not the defaults.
    bool deviceVersionAnswered() const { return deviceInfo_.deviceVersionAnswered(); }
    bool deviceSerialNumberAnswered() const { return deviceInfo_.deviceSerialNumberAnswered(); }

protected:
    // Opens the device node; a seam so tests can make an open fail as the system would.
    virtual int openDevice(const QByteArray& path, int flags);

    // The parts, for tests that drive one step at a time.
    OpenLink& openLink() { return link_; }
    ReaderDetection& detection() { return detection_; }

private:
    friend class OpenLink;
    friend class ReaderDetection;
    friend class DeviceInfoExchange;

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
    OpenLink link_{loop, *this};
    DeviceInfoExchange deviceInfo_{loop, link_, *this};
    ReaderDetection detection_{loop, link_, *this};
    quint64 disconnectCount_ = 0;
    LifetimeGuard lifetime; // last member: tasks of a destroyed link do nothing
};

} // namespace ombrix
