/*
 * Carries bytes between the serial port and the communicator's other parts. startReading polls the
 * port every 10 ms and the scan-end rule every 50 ms. Bytes go through the UTF-8 decoder, then to
 * an active stream capture or the receive assembler. handleItems routes the assembler's items:
 * scans and rejected scans are posted to the delegate, identifications go to the detection, and
 * version and serial answers go to the device-info exchange. The assembler's mode is rebuilt on
 * each call from the detection, request and capture state. closePort and deliverPendingScan first
 * drain the port and flush the assembler, and a 2 s watch notices the port going away.
 */
#include "serial/OpenLink.h"

#include "core/Console.h"
#include "core/Text.h"
#include "serial/SerialCommunicator.h"

#include <QFile>

#include <sys/stat.h>

namespace ombrix {

namespace {

// Intervals in seconds for the repeating timers: port polling, the silence check and the watch.
constexpr double readInterval = 0.01;
constexpr double scanCheckInterval = 0.05;
constexpr double deviceCheckInterval = 2.0; // the watch on an identified port
// At most this many bytes are taken per read, so a busy line is drained over several polls.
constexpr qsizetype readSize = 256;

} // namespace

OpenLink::OpenLink(MainLoop& mainLoop, SerialCommunicator& communicator) : loop(mainLoop), owner(communicator) {}

int OpenLink::openDevice(const QByteArray& path, int flags)
{
    // LinkPort's open arrives here and is handed to the owner's openDevice.
    return owner.openDevice(path, flags);
}

bool OpenLink::isDetecting() const
{
    // The detection state lives in the owner's ReaderDetection; reading, the watch and the capture
    // all act differently while it runs.
    return owner.detection_.isDetecting();
}

// ---- Port access ----------------------------------------------------------------------------

std::optional<PortFailure> OpenLink::connectToPort(const QString& path)
{
    consoleLine(QStringLiteral("🔌 Connecting to port: %1").arg(path));
    if (port_.isOpen())
        closePort(); // at most one port is open: a stray descriptor is never leaked
    // On failure currentPort_ keeps whatever it held before; only a successful open records the
    // path.
    if (std::optional<PortFailure> failure = port_.open(path))
        return failure;
    currentPort_ = path;
    consoleLine(QStringLiteral("✅ Successfully opened port: %1").arg(path));
    consoleLine(QStringLiteral("🧹 Flushed serial buffers for clean detection"));
    return std::nullopt;
}

std::optional<PortFailure> OpenLink::configureSerialPort()
{
    if (std::optional<PortFailure> failure = port_.configure()) {
        // A port that cannot be configured is no reader's port: it is closed at once.
        closePort();
        return failure;
    }
    consoleLine(QStringLiteral("✅ Serial port configured successfully"));
    return std::nullopt;
}

void OpenLink::startReading()
{
    // During a detection the watch is left off, because the probing owns the port; startSession
    // starts the watch once the reader has answered.
    readTimer = loop.repeating(readInterval, lifetime.guard([this] { readData(); }));
    timeoutCheckTimer = loop.repeating(scanCheckInterval, lifetime.guard([this] { checkTimeout(); }));
    disconnectionCheckTimer.cancel();
    if (!isDetecting())
        disconnectionCheckTimer = loop.repeating(deviceCheckInterval, lifetime.guard([this] { checkDisconnection(); }));
}

void OpenLink::startSession()
{
    owner.deviceInfo_.scheduleRequest();
    disconnectionCheckTimer = loop.repeating(deviceCheckInterval, lifetime.guard([this] { checkDisconnection(); }));
    port_.flushOutput(); // what the reader sent after its answer is its own and is read as usual
    consoleLine(QStringLiteral("🔄 Flushed serial port buffers after detection"));
}

void OpenLink::readData()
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
        // The detection decides what a hang-up means: the loss of an identified reader, the end of
        // a probe, or a plain close.
        owner.detection_.handleHangUp(read.systemError);
        return;
    case PortRead::Status::data:
        break;
    }
    receiveBytes(read.bytes);
}

void OpenLink::receiveBytes(const QByteArray& bytes)
{
    // Stamped before decoding, so bytes that decode to nothing (invalid bytes or a partial
    // character) still count as activity for the silence checks.
    lastReadTime = loop.monotonicNow();
    const Utf8ChunkDecoder::Result decoded = decoder.decode(bytes);
    // The whole chunk is logged once; its pieces are then handled in order.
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

void OpenLink::invalidBytesArrived()
{
    // No picture holds such bytes: a capture ends there, and the scan they begin is never typed.
    if (!isDetecting() && isCapturingStream())
        streamCapture_->interrupt(lastReadTime);
    assembler.markInvalid(lastReadTime, receiveMode());
}

void OpenLink::readRemaining()
{
    // Bounded, so a device that never stops sending cannot hold up a close.
    for (int i = 0; i < 64 && port_.isOpen(); ++i) {
        const PortRead read = port_.read(readSize);
        // The loop ends at the first read that is not data. A hang-up here is ignored rather than
        // handed to handleHangUp, since the port is closing anyway.
        if (read.status != PortRead::Status::data)
            break;
        receiveBytes(read.bytes);
    }
}

void OpenLink::endReception(std::vector<ReceivedItem>& items)
{
    // Bytes held as the start of a character can never complete once reception ends, so they are
    // logged and marked invalid before the assembler flushes.
    if (decoder.hasPending()) {
        reportDecodeFailure(decoder.takePending());
        invalidBytesArrived();
    }
    assembler.flush(receiveMode(), items);
}

void OpenLink::reportDecodeFailure(const QByteArray& bytes)
{
    QStringList hex;
    // Each byte is written in lowercase hex without zero padding: bytes 0x0A and 0xC3 log as "a
    // c3".
    for (const char byte : bytes)
        hex.append(QString::number(static_cast<unsigned char>(byte), 16));
    consoleLine(QStringLiteral("❌ Failed to decode data as UTF-8, raw bytes: %1").arg(hex.join(u' ')));
}

bool OpenLink::writeData(const QString& text)
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ WriteData called but not connected"));
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    consoleLine(QStringLiteral("📤 Writing %1 bytes: %2").arg(bytes.size()).arg(debugLiteral(text)));
    const PortWrite result = port_.writeAll(bytes);
    // A short write, for example 7 of 10 bytes, posts writeFailed to the delegate and returns
    // false.
    if (result.written < bytes.size()) {
        consoleLine(QStringLiteral("❌ Write failed with errno: %1").arg(result.systemError));
        owner.post([&owner = owner](SerialCommunicatorDelegate& d) {
            d.serialCommunicatorDidFailWithError(owner, SerialError::writeFailed);
        });
        return false;
    }
    consoleLine(QStringLiteral("✅ Successfully wrote %1 bytes").arg(result.written));
    return result.systemError == 0;
}

void OpenLink::closePort()
{
    // What the port still holds and the scan in progress are handed on before it closes: a hang-up
    // or an unplug must not take a scan the reader already sent.
    if (port_.isOpen() && !closing_) {
        // While closing_ is set, handleItems ignores identifications from this last tail, and a
        // nested closePort skips the drain.
        closing_ = true;
        readRemaining();
        std::vector<ReceivedItem> items;
        endReception(items);
        handleItems(items);
        closing_ = false;
    }
    // The close and the reset run even when no port was open, so the next port starts with an
    // empty buffer, no partial character and no identification.
    port_.close();
    identified_ = false;
    decoder.reset();
    assembler.clear();
    if (streamCapture_)
        streamCapture_->abort();
}

void OpenLink::cancelSteps()
{
    readTimer.cancel();
    timeoutCheckTimer.cancel();
    disconnectionCheckTimer.cancel();
}

void OpenLink::clear()
{
    currentPort_.clear();
    assembler.clear();
    decoder.reset();
}

// ---- Reception and commands -----------------------------------------------------------------

ReceiveAssembler::Mode OpenLink::receiveMode() const
{
    // Rebuilt on every call, so a change in the detection, request or capture state applies to the
    // very next chunk.
    return {isDetecting(), owner.deviceInfo_.isRequesting(), streamCapture_ != nullptr};
}

void OpenLink::processReceivedData(const QString& text)
{
    const double now = loop.monotonicNow();
    // One chunk can pass between the assembler and the capture more than once. Example: a scan, a
    // capture start, picture bytes, then more text. The assembler yields captureStart, and begin
    // takes what follows it; take hands back the text after the picture, which returns to the
    // assembler on the next pass.
    QString pending = text;
    while (!pending.isEmpty()) {
        if (!isDetecting() && isCapturingStream()) {
            pending = streamCapture_->take(pending, now);
            continue;
        }
        std::vector<ReceivedItem> items;
        assembler.append(pending, now, receiveMode(), items);
        pending.clear();
        for (ReceivedItem& item : items) {
            if (item.kind == ReceivedItem::Kind::captureStart && streamCapture_ && !isDetecting())
                pending = streamCapture_->begin(item.text, now); // what followed the picture
            else if (item.kind == ReceivedItem::Kind::identification)
                pending = item.text; // what followed the answer: the identified reader's
        }
        handleItems(items);
    }
}

void OpenLink::handleItems(std::vector<ReceivedItem>& items)
{
    for (ReceivedItem& item : items) {
        switch (item.kind) {
        case ReceivedItem::Kind::scan:
            // The scan text moves into the posted task; this item's text is not used again.
            owner.post([&owner = owner, scan = std::move(item.text)](SerialCommunicatorDelegate& d) {
                d.serialCommunicatorDidReceiveData(owner, scan);
            });
            break;
        case ReceivedItem::Kind::rejectedScan:
            consoleLine(QStringLiteral("🚫 Scan not typed: %1 (kept in the log)").arg(rejectionReason(item.rejection)));
            owner.post([&owner = owner, scan = std::move(item.text), reason = item.rejection](SerialCommunicatorDelegate& d) {
                d.serialCommunicatorDidRejectScan(owner, scan, reason);
            });
            break;
        case ReceivedItem::Kind::identification:
            if (!closing_) // a port being closed is not taken as the reader's any more
                owner.detection_.handleIdentification();
            break;
        case ReceivedItem::Kind::versionAnswer:
            owner.deviceInfo_.handleVersionAnswer(item.text);
            break;
        case ReceivedItem::Kind::serialAnswer:
            owner.deviceInfo_.handleSerialAnswer(item.text);
            break;
        case ReceivedItem::Kind::filtered:
            consoleLine(QStringLiteral("🚫 Filtering out protocol message: %1").arg(debugLiteral(item.text)));
            break;
        case ReceivedItem::Kind::captureStart:
            break; // handed over in processReceivedData
        }
    }
}

void OpenLink::checkTimeout()
{
    // Nothing runs during a detection: no capture silence check, no ending of partial characters
    // and no scan end.
    if (isDetecting())
        return;
    const double now = loop.monotonicNow();
    if (isCapturingStream())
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

void OpenLink::deliverPendingScan()
{
    // Polling stops first, so no timer read can slip in between the drain and the delivery.
    readTimer.cancel();
    closing_ = true;
    readRemaining();
    std::vector<ReceivedItem> items;
    endReception(items);
    closing_ = false;
    // Delivered at once: the program is ending and posted work may never run.
    for (ReceivedItem& item : items) {
        if (item.kind == ReceivedItem::Kind::scan)
            owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidReceiveData(owner, item.text); });
        else if (item.kind == ReceivedItem::Kind::rejectedScan)
            owner.notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidRejectScan(owner, item.text, item.rejection); });
    }
    // The delivered scans are removed, and the remaining items (answers, identification, filtered
    // text) go through the usual routing.
    std::erase_if(items, [](const ReceivedItem& item) {
        return item.kind == ReceivedItem::Kind::scan || item.kind == ReceivedItem::Kind::rejectedScan;
    });
    handleItems(items);
}

bool OpenLink::sendCommand(const QString& command)
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ Cannot send command: not connected"));
        return false;
    }
    // Each command ends with CR LF and succeeds only when every byte was written.
    const QByteArray bytes = (command + QStringLiteral("\r\n")).toUtf8();
    const PortWrite result = port_.writeAll(bytes);
    if (result.written == bytes.size()) {
        consoleLine(QStringLiteral("📤 Sent command: %1").arg(command));
        return true;
    }
    consoleLine(QStringLiteral("❌ Failed to send command: %1").arg(command));
    return false;
}

bool OpenLink::sendRawData(const QString& text)
{
    if (!port_.isOpen()) {
        consoleLine(QStringLiteral("❌ Cannot send raw data: not connected"));
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    const PortWrite result = port_.writeAll(bytes);
    if (result.complete(bytes.size())) {
        // Only the first 50 graphemes are logged.
        consoleLine(QStringLiteral("📤 Sent raw data: %1...").arg(graphemePrefix(text, 50)));
        return true;
    }
    consoleLine(QStringLiteral("❌ Failed to send raw data: %1/%2 bytes").arg(result.written).arg(bytes.size()));
    return false;
}

// ---- The watch on the open port ---------------------------------------------------------------

void OpenLink::checkDisconnection()
{
    // No watch runs during a detection, since the probing opens and closes ports itself.
    if (!port_.isOpen() || isDetecting())
        return;
    // An empty port name counts as gone.
    if (currentPort_.isEmpty() || !QFile::exists(currentPort_)) {
        consoleLine(QStringLiteral("🔌 Port %1 no longer exists - device disconnected").arg(currentPort_));
        owner.detection_.handleDisconnection();
        return;
    }
    struct stat info {};
    // The node still exists, but the open descriptor itself can no longer be queried.
    if (::fstat(port_.descriptor(), &info) != 0) {
        consoleLine(QStringLiteral("🔌 Cannot get file descriptor status - device may be disconnected"));
        owner.detection_.handleDisconnection();
        return;
    }
    // Unplugged and back under the same name between two checks: the node is another device.
    if (!port_.stillPresent(currentPort_)) {
        consoleLine(QStringLiteral("🔌 Port %1 is now another device - device disconnected").arg(currentPort_));
        owner.detection_.handleDisconnection();
        return;
    }
    // This line is logged on each 2 s check while the reader stays connected.
    consoleLine(QStringLiteral("✅ Device still connected on %1").arg(currentPort_));
}

} // namespace ombrix
