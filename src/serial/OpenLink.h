#pragma once

#include "core/MainLoop.h"
#include "serial/ReaderProtocol.h"
#include "serial/SerialPort.h"
#include "serial/StreamCapture.h"
#include "serial/Utf8ChunkDecoder.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace ombrix {

class SerialCommunicator;

// The open port and what comes over it: the polled reads, the reader's receive rules that turn
// text into scans and answers, the writes, and the watch that notices the port going away.
// Part of SerialCommunicator, which owns it; main thread only, except sendCommand and
// sendRawData, which only touch the port.
class OpenLink {
public:
    OpenLink(MainLoop& loop, SerialCommunicator& owner);
    OpenLink(const OpenLink&) = delete;
    OpenLink& operator=(const OpenLink&) = delete;

    void setStreamCapture(StreamCapture* capture) { streamCapture_ = capture; }
    bool isCapturingStream() const { return streamCapture_ && streamCapture_->isCapturing(); }

    bool isOpen() const { return port_.isOpen(); }
    int descriptor() const { return port_.descriptor(); }
    // The port open or being opened; empty when none.
    const QString& currentPort() const { return currentPort_; }
    void setCurrentPort(const QString& port) { currentPort_ = port; }
    // The open port answered as the reader.
    bool isIdentified() const { return identified_; }
    const QString& receiveBuffer() const { return assembler.buffer(); }

    std::optional<PortFailure> connectToPort(const QString& path);
    std::optional<PortFailure> configureSerialPort();
    // Polls the port and runs the scan-end rule; the watch too unless a detection runs.
    void startReading();
    void readData();
    void checkTimeout();
    void processReceivedData(const QString& text);
    void checkDisconnection();
    // The reader answered on this port; startSession() follows once it has been reported.
    void markIdentified() { identified_ = true; }
    // The identified reader's session: its device information is asked for and the port watched.
    void startSession();

    bool writeData(const QString& text);
    bool sendCommand(const QString& command);
    bool sendRawData(const QString& text);

    void deliverPendingScan();
    // Stops polling and watching the port.
    void cancelSteps();
    void closePort();
    // Forgets the port and whatever was received on it.
    void clear();

private:
    // The port, with its open routed through the link's seam.
    class LinkPort final : public SerialPort {
    public:
        explicit LinkPort(OpenLink& link) : link_(link) {}

    protected:
        int openDevice(const QByteArray& path, int flags) override { return link_.openDevice(path, flags); }

    private:
        OpenLink& link_;
    };

    int openDevice(const QByteArray& path, int flags);
    ReceiveAssembler::Mode receiveMode() const;
    void handleItems(std::vector<ReceivedItem>& items);
    void receiveBytes(const QByteArray& bytes);
    void invalidBytesArrived();
    // Reads what the port still holds, without acting on a hang-up: the caller is closing it.
    void readRemaining();
    // Ends the scan in progress (and what a detection received) into items.
    void endReception(std::vector<ReceivedItem>& items);
    void reportDecodeFailure(const QByteArray& bytes);
    bool isDetecting() const;

    MainLoop& loop;
    SerialCommunicator& owner;
    StreamCapture* streamCapture_ = nullptr;
    LinkPort port_{*this};
    Timer readTimer;
    Timer timeoutCheckTimer;
    Timer disconnectionCheckTimer;
    ReceiveAssembler assembler;
    Utf8ChunkDecoder decoder;
    double lastReadTime = 0; // monotonic time bytes last arrived, decoded or not
    bool identified_ = false; // the open port answered as a reader
    bool closing_ = false;    // the port's last bytes are being taken before it closes
    QString currentPort_;
    LifetimeGuard lifetime; // last member: tasks of a destroyed link do nothing
};

} // namespace ombrix
