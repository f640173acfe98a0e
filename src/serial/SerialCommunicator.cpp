#include "serial/SerialCommunicator.h"

#include <fcntl.h>

namespace ombrix {

SerialCommunicator::SerialCommunicator(MainLoop& mainLoop, SerialCommunicatorDelegate* delegate)
    : loop(mainLoop), delegate_(delegate)
{
}

SerialCommunicator::~SerialCommunicator()
{
    disconnect(false);
}

int SerialCommunicator::openDevice(const QByteArray& path, int flags)
{
    return ::open(path.constData(), flags);
}

void SerialCommunicator::disconnect(bool preserveAutoReconnect)
{
    link_.cancelSteps();
    deviceInfo_.cancel();
    detection_.cancelSteps();
    const bool wasAutoReconnect = detection_.autoReconnectEnabled();
    // Only a port that answered as the reader was ever reported connected, so only its close is
    // reported: a silent port or a modem never shows up as a connection or a loss.
    const bool wasIdentified = link_.isIdentified();
    if (link_.isOpen())
        link_.closePort();
    if (wasIdentified) {
        const QString port = link_.currentPort();
        notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidDisconnectFromPort(*this, port); });
    }
    const QString port = link_.currentPort();
    link_.clear();
    ++disconnectCount_; // the link closed on purpose stays closed after a picture request
    detection_.linkClosed(port, preserveAutoReconnect, wasAutoReconnect);
}

// ---- Picture reports ------------------------------------------------------------------------

void SerialCommunicator::imageTransferDidProgress(double progress, qint64 totalBytes)
{
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidReceiveImageData(*this, progress, totalBytes); });
}

void SerialCommunicator::imageTransferDidComplete(const QByteArray& image)
{
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidCompleteImageDownload(*this, image); });
}

void SerialCommunicator::imageTransferDidComplete(const QString& fileLocation)
{
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidCompleteImageDownload(*this, fileLocation); });
}

} // namespace ombrix
