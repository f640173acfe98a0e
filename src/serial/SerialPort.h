#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace ombrix {

enum class SerialError;

// Why a port could not be opened or configured: the link's error kind and the system's errno.
struct PortFailure {
    SerialError error;
    int systemError = 0;
};

// What one poll of the port found.
struct PortRead {
    enum class Status { data, nothing, hangUp, error };
    Status status = Status::nothing;
    QByteArray bytes;
    int systemError = 0; // for hangUp and error
};

// Result of writing a whole buffer: how many bytes went out, and errno when not all of them did.
struct PortWrite {
    qsizetype written = 0;
    int systemError = 0;
    bool complete(qsizetype size) const { return written == size; }
};

// One serial port: open, configure, poll, write-all-and-drain, close. The only piece a worker
// thread may call (write and its drain, and close, are serialised under one lock).
class SerialPort {
public:
    SerialPort() = default;
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Candidate reader ports: "ttyACM*" then "ttyUSB*" in $OMBRIX_DEVICE_DIR (else /dev), sorted
    // by byte order. A listing that fails is printed and gives no candidate.
    static QStringList enumerate();
    static QString deviceDirectory();

    // Opens path read-write, non-blocking, without becoming its controlling terminal, and asks
    // for exclusive use (no other program reads the reader's scans). Closes any open port first.
    // Input already waiting is kept for the link to read.
    std::optional<PortFailure> open(const QString& path);
    // Raw 9600 8N1, no flow control, then discards pending output (input is kept: it is read).
    std::optional<PortFailure> configure();
    // Reads at most maxBytes that are waiting; a hang-up (EIO, POLLHUP, a read of 0 bytes)
    // is reported as such, after the bytes that were still waiting.
    PortRead read(qsizetype maxBytes);
    // Writes every byte (waiting while the driver's queue is full) and then waits until they
    // have left, both within a time bound, so a device that stops reading never freezes us.
    PortWrite writeAll(const QByteArray& bytes);
    // Discards output not yet sent.
    void flushOutput();
    void close();

    bool isOpen() const { return fd_.load() != -1; }
    int descriptor() const { return fd_.load(); }
    // Whether the device node at the open path is still the one that is open (false once it is
    // gone, or replaced by another device under the same name).
    bool stillPresent(const QString& path) const;

protected:
    // Opens the device node; a seam so tests can make an open fail as the system would.
    virtual int openDevice(const QByteArray& path, int flags);

private:
    std::atomic<int> fd_{-1};
    mutable std::mutex mutex_; // every write with its drain, and every close
};

} // namespace ombrix
