/*
 * Gives every SerialCommunicatorDelegate event an empty body, so a derived class overrides only
 * the events it checks and every other event is dropped without effect.
 */
#pragma once

#include "serial/SerialCommunicatorDelegate.h"

namespace ombrix::test {

// A link delegate that ignores every event; tests and benchmarks override the events they watch.
class SerialDelegateStub : public SerialCommunicatorDelegate {
public:
    void serialCommunicatorDidConnectToPort(SerialCommunicator&, const QString&) override {}
    void serialCommunicatorDidDisconnectFromPort(SerialCommunicator&, const QString&) override {}
    void serialCommunicatorDidReceiveData(SerialCommunicator&, const QString&) override {}
    // The rejected scan text and its ScanRejection reason are both ignored.
    void serialCommunicatorDidRejectScan(SerialCommunicator&, const QString&, ScanRejection) override {}
    void serialCommunicatorDidFailWithError(SerialCommunicator&, SerialError) override {}
    void serialCommunicatorDidStartDetection(SerialCommunicator&, bool) override {}
    void serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator&, const QString&, const QString&) override {}
    void serialCommunicatorDidReceiveImageData(SerialCommunicator&, double, qint64) override {}
    // The two image-completion overloads differ only in their payload, bytes here and a string in
    // the next one; each must be overridden on its own to be watched.
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray&) override {}
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString&) override {}
};

} // namespace ombrix::test
