#include "serial/SerialCommunicator.h"

#include "core/Console.h"
#include "core/Text.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ombrix {

namespace {

constexpr double readInterval = 0.01;
constexpr double scanCheckInterval = 0.05;
constexpr double serialRequestDelay = 0.2;
constexpr double deviceInfoTimeoutDelay = 2.0;
constexpr qsizetype readSize = 256;

const QString defaultVersion = QStringLiteral("1.00");
const QString defaultSerialNumber = QStringLiteral("7000000");

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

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

// ---- Port access ----------------------------------------------------------------------------

QStringList SerialCommunicator::enumerateSerialPorts()
{
    return SerialPort::enumerate();
}

std::optional<PortFailure> SerialCommunicator::connectToPort(const QString& path)
{
    consoleLine(QStringLiteral("🔌 Connecting to port: %1").arg(path));
    if (port_.isOpen())
        closePort(); // at most one port is open: a stray descriptor is never leaked
    if (std::optional<PortFailure> failure = port_.open(path))
        return failure;
    currentPort = path;
    consoleLine(QStringLiteral("✅ Successfully opened port: %1").arg(path));
    consoleLine(QStringLiteral("🧹 Flushed serial buffers for clean detection"));
    return std::nullopt;
}

std::optional<PortFailure> SerialCommunicator::configureSerialPort()
{
    if (std::optional<PortFailure> failure = port_.configure()) {
        // A port that cannot be configured is no reader's port: it is closed at once.
        closePort();
        return failure;
    }
    consoleLine(QStringLiteral("✅ Serial port configured successfully"));
    return std::nullopt;
}

void SerialCommunicator::reportPortFailure(const QString& line, const QString& path, const PortFailure& failure)
{
    consoleLine(line);
    QString explanation;
    if (failure.systemError == EACCES || failure.systemError == EPERM) {
        explanation = QStringLiteral("Permission denied on %1 (%2): add your user to the dialout group with "
                                     "\"sudo usermod -aG dialout $USER\", then log out and log in again")
                          .arg(path, systemMessage(failure.systemError));
        consoleLine(QStringLiteral("🔒 ") + explanation);
    } else if (failure.systemError == EBUSY) {
        explanation = QStringLiteral("%1 is in use by another program (%2)").arg(path, systemMessage(EBUSY));
        consoleLine(QStringLiteral("🔒 ") + explanation);
    }
    if (!explanation.isEmpty())
        notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFindUnusablePort(*this, explanation); });
}

void SerialCommunicator::startReading()
{
    readTimer = loop.repeating(readInterval, lifetime.guard([this] { readData(); }));
    timeoutCheckTimer = loop.repeating(scanCheckInterval, lifetime.guard([this] { checkTimeout(); }));
    disconnectionCheckTimer.cancel();
    if (!isDetecting_)
        disconnectionCheckTimer = loop.repeating(deviceCheckInterval, lifetime.guard([this] { checkDisconnection(); }));
}

void SerialCommunicator::readData()
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ ReadData called but fileDescriptor is -1"));
        return;
    }
    const PortRead read = port_.read(readSize);
    switch (read.status) {
    case PortRead::Status::nothing:
        return;
    case PortRead::Status::error:
        consoleLine(QStringLiteral("❌ Error reading from serial port: errno %1").arg(read.systemError));
        return;
    case PortRead::Status::hangUp:
        handleHangUp(read.systemError);
        return;
    case PortRead::Status::data:
        break;
    }
    receiveBytes(read.bytes);
}

void SerialCommunicator::receiveBytes(const QByteArray& bytes)
{
    lastReadTime = loop.monotonicNow();
    const Utf8ChunkDecoder::Result decoded = decoder.decode(bytes);
    if (!decoded.invalid.isEmpty())
        reportDecodeFailure(bytes);
    // In order: an invalid byte taints the text around it, not a scan that a message separates from it.
    for (const Utf8ChunkDecoder::Piece& piece : decoded.pieces) {
        if (!piece.text.isEmpty())
            processReceivedData(piece.text);
        if (!piece.invalid.isEmpty())
            invalidBytesArrived();
    }
}

void SerialCommunicator::invalidBytesArrived()
{
    // No picture holds such bytes: a capture ends there, and the scan they begin is never typed.
    if (!isDetecting_ && streamCapture_ && streamCapture_->isCapturing())
        streamCapture_->interrupt(lastReadTime);
    assembler.markInvalid(lastReadTime, receiveMode());
}

void SerialCommunicator::readRemaining()
{
    // Bounded, so a device that never stops sending cannot hold up a close.
    for (int i = 0; i < 64 && port_.isOpen(); ++i) {
        const PortRead read = port_.read(readSize);
        if (read.status != PortRead::Status::data)
            break;
        receiveBytes(read.bytes);
    }
}

void SerialCommunicator::endReception(std::vector<ReceivedItem>& items)
{
    if (decoder.hasPending()) {
        reportDecodeFailure(decoder.takePending());
        invalidBytesArrived();
    }
    assembler.flush(receiveMode(), items);
}

void SerialCommunicator::reportDecodeFailure(const QByteArray& bytes)
{
    QStringList hex;
    for (const char byte : bytes)
        hex.append(QString::number(static_cast<unsigned char>(byte), 16));
    consoleLine(QStringLiteral("❌ Failed to decode data as UTF-8, raw bytes: %1").arg(hex.join(u' ')));
}

bool SerialCommunicator::writeData(const QString& text)
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ WriteData called but not connected"));
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    consoleLine(QStringLiteral("📤 Writing %1 bytes: %2").arg(bytes.size()).arg(debugLiteral(text)));
    const PortWrite result = port_.writeAll(bytes);
    if (result.written < bytes.size()) {
        consoleLine(QStringLiteral("❌ Write failed with errno: %1").arg(result.systemError));
        post([this](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(*this, SerialError::writeFailed); });
        return false;
    }
    consoleLine(QStringLiteral("✅ Successfully wrote %1 bytes").arg(result.written));
    return result.systemError == 0;
}

void SerialCommunicator::closePort()
{
    // What the port still holds and the scan in progress are handed on before it closes: a hang-up
    // or an unplug must not take a scan the reader already sent.
    if (port_.isOpen() && !closing_) {
        closing_ = true;
        readRemaining();
        std::vector<ReceivedItem> items;
        endReception(items);
        handleItems(items);
        closing_ = false;
    }
    port_.close();
    identified_ = false;
    decoder.reset();
    assembler.clear();
    if (streamCapture_)
        streamCapture_->abort();
}

void SerialCommunicator::cancelPortSteps()
{
    readTimer.cancel();
    detectionTimer.cancel();
    timeoutCheckTimer.cancel();
    disconnectionCheckTimer.cancel();
    testCommandTimer.cancel();
    testCommandStartTimer.cancel();
    nextPortTimer.cancel();
    deviceInfoRequestTimer.cancel();
    serialRequestTimer.cancel();
    deviceInfoTimeoutTimer.cancel();
    isRequestingDeviceInfo = false;
    reconnectionProbe_ = false;
}

void SerialCommunicator::disconnect(bool preserveAutoReconnect)
{
    cancelPortSteps();
    reconnectionTimer.cancel();
    const bool wasAutoReconnect = autoReconnectEnabled_;
    // Only a port that answered as the reader was ever reported connected, so only its close is
    // reported: a silent port or a modem never shows up as a connection or a loss.
    const bool wasIdentified = identified_;
    if (port_.isOpen())
        closePort();
    if (wasIdentified) {
        const QString port = currentPort;
        notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidDisconnectFromPort(*this, port); });
    }
    if (!currentPort.isEmpty())
        lastConnectedPort_ = currentPort;
    currentPort.clear();
    assembler.clear();
    decoder.reset();
    isDetecting_ = false;
    ++disconnectCount_; // the link closed on purpose stays closed after a picture request
    if (!preserveAutoReconnect)
        autoReconnectEnabled_ = false;
    if (preserveAutoReconnect && wasAutoReconnect) {
        consoleLine(QStringLiteral("🔄 Auto-reconnection preserved, scheduling reconnection in 3 seconds..."));
        scheduleReconnection(3.0);
    }
}

// ---- Reception and commands -----------------------------------------------------------------

ReceiveAssembler::Mode SerialCommunicator::receiveMode() const
{
    return {isDetecting_, isRequestingDeviceInfo, streamCapture_ != nullptr};
}

void SerialCommunicator::processReceivedData(const QString& text)
{
    const double now = loop.monotonicNow();
    QString pending = text;
    while (!pending.isEmpty()) {
        if (!isDetecting_ && streamCapture_ && streamCapture_->isCapturing()) {
            pending = streamCapture_->take(pending, now);
            continue;
        }
        std::vector<ReceivedItem> items;
        assembler.append(pending, now, receiveMode(), items);
        pending.clear();
        for (ReceivedItem& item : items) {
            if (item.kind == ReceivedItem::Kind::captureStart && streamCapture_ && !isDetecting_)
                pending = streamCapture_->begin(item.text, now); // what followed the picture
            else if (item.kind == ReceivedItem::Kind::identification)
                pending = item.text; // what followed the answer: the identified reader's
        }
        handleItems(items);
    }
}

void SerialCommunicator::handleItems(std::vector<ReceivedItem>& items)
{
    for (ReceivedItem& item : items) {
        switch (item.kind) {
        case ReceivedItem::Kind::scan:
            post([this, scan = std::move(item.text)](SerialCommunicatorDelegate& d) {
                d.serialCommunicatorDidReceiveData(*this, scan);
            });
            break;
        case ReceivedItem::Kind::rejectedScan:
            consoleLine(QStringLiteral("🚫 Scan not typed: %1 (kept in the log)").arg(rejectionReason(item.rejection)));
            post([this, scan = std::move(item.text), reason = item.rejection](SerialCommunicatorDelegate& d) {
                d.serialCommunicatorDidRejectScan(*this, scan, reason);
            });
            break;
        case ReceivedItem::Kind::identification:
            if (!closing_) // a port being closed is not taken as the reader's any more
                handleIdentification();
            break;
        case ReceivedItem::Kind::versionAnswer:
            handleVersionAnswer(item.text);
            break;
        case ReceivedItem::Kind::serialAnswer:
            handleSerialAnswer(item.text);
            break;
        case ReceivedItem::Kind::filtered:
            consoleLine(QStringLiteral("🚫 Filtering out protocol message: %1").arg(debugLiteral(item.text)));
            break;
        case ReceivedItem::Kind::captureStart:
            break; // handed over in processReceivedData
        }
    }
}

void SerialCommunicator::checkTimeout()
{
    if (isDetecting_)
        return;
    const double now = loop.monotonicNow();
    if (streamCapture_ && streamCapture_->isCapturing())
        streamCapture_->checkSilence(now);
    // Bytes held back as the start of a character that never completed are invalid once the line is silent.
    if (decoder.hasPending() && now - lastReadTime > ReceiveAssembler::scanSilence) {
        reportDecodeFailure(decoder.takePending());
        assembler.markInvalid(lastReadTime, receiveMode());
    }
    std::vector<ReceivedItem> items;
    assembler.checkSilence(now, receiveMode(), items);
    handleItems(items);
}

void SerialCommunicator::deliverPendingScan()
{
    readTimer.cancel();
    closing_ = true;
    readRemaining();
    std::vector<ReceivedItem> items;
    endReception(items);
    closing_ = false;
    // Delivered at once: the program is ending and posted work may never run.
    for (ReceivedItem& item : items) {
        if (item.kind == ReceivedItem::Kind::scan)
            notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidReceiveData(*this, item.text); });
        else if (item.kind == ReceivedItem::Kind::rejectedScan)
            notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidRejectScan(*this, item.text, item.rejection); });
    }
    std::erase_if(items, [](const ReceivedItem& item) {
        return item.kind == ReceivedItem::Kind::scan || item.kind == ReceivedItem::Kind::rejectedScan;
    });
    handleItems(items);
}

bool SerialCommunicator::sendCommand(const QString& command)
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ Cannot send command: not connected"));
        return false;
    }
    const QByteArray bytes = (command + QStringLiteral("\r\n")).toUtf8();
    const PortWrite result = port_.writeAll(bytes);
    if (result.written == bytes.size()) {
        consoleLine(QStringLiteral("📤 Sent command: %1").arg(command));
        return true;
    }
    consoleLine(QStringLiteral("❌ Failed to send command: %1").arg(command));
    return false;
}

bool SerialCommunicator::sendRawData(const QString& text)
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ Cannot send raw data: not connected"));
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    const PortWrite result = port_.writeAll(bytes);
    if (result.complete(bytes.size())) {
        consoleLine(QStringLiteral("📤 Sent raw data: %1...").arg(graphemePrefix(text, 50)));
        return true;
    }
    consoleLine(QStringLiteral("❌ Failed to send raw data: %1/%2 bytes").arg(result.written).arg(bytes.size()));
    return false;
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

// ---- Device information ---------------------------------------------------------------------

void SerialCommunicator::requestDeviceInfo()
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ Cannot request device info - not connected"));
        return;
    }
    consoleLine(QStringLiteral("📱 Requesting device version and serial number..."));
    isRequestingDeviceInfo = true;
    deviceVersion_.clear();
    deviceSerialNumber_.clear();
    writeData(protocol::versionRequest);
    serialRequestTimer = loop.oneShot(serialRequestDelay, lifetime.guard([this] { writeData(protocol::serialRequest); }));
    deviceInfoTimeoutTimer = loop.oneShot(deviceInfoTimeoutDelay, lifetime.guard([this] { deviceInfoTimeout(); }));
}

void SerialCommunicator::handleVersionAnswer(const QString& value)
{
    deviceVersion_ = value;
    const QString note = deviceVersion_.isEmpty() ? QStringLiteral("(vide, sera 1.00 par défaut)") : QString();
    consoleLine(QStringLiteral("📱 Device version received: '%1' %2").arg(deviceVersion_, note));
    if (!deviceSerialNumber_.isEmpty())
        notifyDeviceInfo();
}

void SerialCommunicator::handleSerialAnswer(const QString& value)
{
    deviceSerialNumber_ = value;
    consoleLine(QStringLiteral("📱 Device serial received: %1").arg(deviceSerialNumber_));
    if (!deviceVersion_.isEmpty())
        notifyDeviceInfo();
}

void SerialCommunicator::deviceInfoTimeout()
{
    if (!isRequestingDeviceInfo)
        return;
    const bool versionMissing = deviceVersion_.isEmpty();
    const bool serialMissing = deviceSerialNumber_.isEmpty();
    if (versionMissing) {
        consoleLine(QStringLiteral("⏱️ Timeout version - utilisation de la version par défaut 1.00"));
        deviceVersion_ = defaultVersion;
    }
    if (serialMissing) {
        consoleLine(QStringLiteral("⏱️ Timeout numéro de série - utilisation du numéro par défaut 7000000"));
        deviceSerialNumber_ = defaultSerialNumber;
    }
    notifyDeviceInfo(versionMissing, serialMissing);
}

void SerialCommunicator::notifyDeviceInfo()
{
    notifyDeviceInfo(false, false);
}

void SerialCommunicator::notifyDeviceInfo(bool versionDefaulted, bool serialDefaulted)
{
    const bool versionDefault = versionDefaulted || deviceVersion_.isEmpty();
    const bool serialDefault = serialDefaulted || deviceSerialNumber_.isEmpty();
    const QString version = deviceVersion_.isEmpty() ? defaultVersion : deviceVersion_;
    const QString serial = deviceSerialNumber_.isEmpty() ? defaultSerialNumber : deviceSerialNumber_;
    deviceVersionAnswered_ = !versionDefault;
    deviceSerialAnswered_ = !serialDefault;
    const QString mark = QStringLiteral(" (défaut)");
    consoleLine(QStringLiteral("📱 Notifying delegate with device info - Version: %1%2, Serial: %3%4")
                    .arg(version, versionDefault ? mark : QString(), serial, serialDefault ? mark : QString()));
    post([this, version, serial](SerialCommunicatorDelegate& d) {
        d.serialCommunicatorDidReceiveDeviceInfo(*this, version, serial);
    });
    isRequestingDeviceInfo = false;
    deviceInfoTimeoutTimer.cancel();
}

} // namespace ombrix
