#pragma once

#include "serial/ReaderProtocol.h"
#include "serial/SerialError.h"

#include <QByteArray>
#include <QString>

namespace ombrix {

class SerialCommunicator;

// The serial link's events towards the application controller, always delivered on the main thread.
class SerialCommunicatorDelegate {
public:
    virtual ~SerialCommunicatorDelegate() = default;

    virtual void serialCommunicatorDidConnectToPort(SerialCommunicator& communicator, const QString& port) = 0;
    virtual void serialCommunicatorDidDisconnectFromPort(SerialCommunicator& communicator, const QString& port) = 0;
    virtual void serialCommunicatorDidReceiveData(SerialCommunicator& communicator, const QString& text) = 0;
    // A scan kept out of the keyboard (not UTF-8, or far too long): to be logged and shown only.
    virtual void serialCommunicatorDidRejectScan(SerialCommunicator& communicator, const QString& text,
                                                 ScanRejection reason) = 0;
    virtual void serialCommunicatorDidFailWithError(SerialCommunicator& communicator, SerialError error) = 0;
    // A port that the link may not open (permissions) or that another program holds, with what to do.
    virtual void serialCommunicatorDidFindUnusablePort(SerialCommunicator&, const QString& /*explanation*/) {}
    virtual void serialCommunicatorDidStartDetection(SerialCommunicator& communicator, bool started) = 0;
    virtual void serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator& communicator, const QString& version,
                                                        const QString& serialNumber) = 0;
    virtual void serialCommunicatorDidReceiveImageData(SerialCommunicator& communicator, double progress,
                                                       qint64 totalBytes) = 0;
    // An image assembled in memory.
    virtual void serialCommunicatorDidCompleteImageDownload(SerialCommunicator& communicator, const QByteArray& image) = 0;
    // An image assembled by the external download module, left in a file.
    virtual void serialCommunicatorDidCompleteImageDownload(SerialCommunicator& communicator, const QString& fileLocation) = 0;
};

} // namespace ombrix
