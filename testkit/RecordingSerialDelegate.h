#pragma once

#include "serial/SerialCommunicatorDelegate.h"

#include <QStringList>

#include <functional>
#include <vector>

namespace ombrix {
class MainLoop;
}

namespace ombrix::test {

// The link's delegate for tests and benchmarks: records every event as a short text ("connect:"
// and the port, "data:" and the scan…), with the loop time it arrived at when given a clock, and
// follows the link's state as the events tell it. Subclasses override the events they watch.
class RecordingSerialDelegate : public SerialCommunicatorDelegate {
public:
    RecordingSerialDelegate() = default;
    explicit RecordingSerialDelegate(const MainLoop& clock) : clock_(&clock) {}

    QStringList events;
    std::vector<double> times;
    bool connected = false;
    bool deviceInfo = false; // the version and serial number arrived since the last connection
    std::function<void(const QString& version, const QString& serial)> onDeviceInfo;

    // The events so far, which are then forgotten.
    QStringList take();

    void serialCommunicatorDidConnectToPort(SerialCommunicator&, const QString& port) override;
    void serialCommunicatorDidDisconnectFromPort(SerialCommunicator&, const QString& port) override;
    void serialCommunicatorDidReceiveData(SerialCommunicator&, const QString& text) override;
    void serialCommunicatorDidRejectScan(SerialCommunicator&, const QString& text, ScanRejection reason) override;
    void serialCommunicatorDidFailWithError(SerialCommunicator&, SerialError error) override;
    void serialCommunicatorDidStartDetection(SerialCommunicator&, bool started) override;
    void serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator&, const QString& version,
                                                const QString& serial) override;
    void serialCommunicatorDidReceiveImageData(SerialCommunicator&, double progress, qint64 total) override;
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray& image) override;
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString& fileLocation) override;

protected:
    void add(const QString& event);

private:
    const MainLoop* clock_ = nullptr;
};

} // namespace ombrix::test
