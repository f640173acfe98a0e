/*
 * Turns each callback of the serial link into a tagged text appended to events, and pushes a
 * matching timestamp onto times so both lists stay index-aligned. The connect, disconnect and
 * device-information callbacks also update the connected and deviceInfo flags. A disconnect clears
 * both flags, so deviceInfo needs a fresh information event after every reconnection.
 */
#include "testkit/RecordingSerialDelegate.h"

#include "core/MainLoop.h"

namespace ombrix::test {

namespace {

QString rejectionTag(ScanRejection reason)
{
    // Each tag ends with a colon so the rejected text follows directly; a value outside the listed
    // cases gives an empty tag.
    switch (reason) {
    case ScanRejection::notUtf8:
        return QStringLiteral("rejected-utf8:");
    case ScanRejection::tooLong:
        return QStringLiteral("rejected-long:");
    case ScanRejection::beforeIdentification:
        return QStringLiteral("rejected-unidentified:");
    }
    return {};
}

} // namespace

QStringList RecordingSerialDelegate::take()
{
    QStringList out;
    // The swap empties events without copying, and times is cleared with it so the two lists keep
    // the same length.
    out.swap(events);
    times.clear();
    return out;
}

void RecordingSerialDelegate::add(const QString& event)
{
    events.append(event);
    // Without a clock every time is 0.0, so times still gets one entry per event.
    times.push_back(clock_ ? clock_->now() : 0.0);
}

void RecordingSerialDelegate::serialCommunicatorDidConnectToPort(SerialCommunicator&, const QString& port)
{
    connected = true;
    add("connect:" + port);
}

void RecordingSerialDelegate::serialCommunicatorDidDisconnectFromPort(SerialCommunicator&, const QString& port)
{
    connected = false;
    deviceInfo = false;
    add("disconnect:" + port);
}

void RecordingSerialDelegate::serialCommunicatorDidReceiveData(SerialCommunicator&, const QString& text)
{
    add("data:" + text);
}

void RecordingSerialDelegate::serialCommunicatorDidRejectScan(SerialCommunicator&, const QString& text,
                                                              ScanRejection reason)
{
    add(rejectionTag(reason) + text);
}

void RecordingSerialDelegate::serialCommunicatorDidFailWithError(SerialCommunicator&, SerialError error)
{
    add("fail:" + caseName(error));
}

void RecordingSerialDelegate::serialCommunicatorDidStartDetection(SerialCommunicator&, bool)
{
    add(QStringLiteral("start"));
}

void RecordingSerialDelegate::serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator&, const QString& version,
                                                                     const QString& serial)
{
    // The flag is set and the event is recorded before the callback runs, so onDeviceInfo already
    // sees both.
    deviceInfo = true;
    add("info:" + version + "/" + serial);
    if (onDeviceInfo)
        onDeviceInfo(version, serial);
}

// Progress and total are dropped: only the fact that image data arrived is recorded.
void RecordingSerialDelegate::serialCommunicatorDidReceiveImageData(SerialCommunicator&, double, qint64)
{
    add(QStringLiteral("imageData"));
}

void RecordingSerialDelegate::serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray&)
{
    add(QStringLiteral("image"));
}

void RecordingSerialDelegate::serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString&)
{
    add(QStringLiteral("imageFile"));
}

} // namespace ombrix::test
