/*
 * Drives a POSIX terminal device for the reader: lists candidate ports, opens one exclusively and
 * non-blocking, sets it raw at 9600 baud, reads without waiting and writes with a deadline. The
 * descriptor lives in an atomic; close and writeAll share a mutex, so a write from another thread
 * never sees its descriptor closed midway.
 */
#include "serial/SerialPort.h"

#include "core/Console.h"
#include "serial/SerialError.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ombrix {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

using Clock = std::chrono::steady_clock;

// Time allowed for a write and its drain: the bytes at 9600 baud twice over, plus half a second.
Clock::time_point writeDeadline(qsizetype size)
{
    // Example: 100 bytes give 500 + 2 × 100 = 700 ms.
    return Clock::now() + std::chrono::milliseconds(500 + 2 * size);
}

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which writeAll treats as a timeout; at most 1000, so one poll
    // waits no longer than a second before writing again. Example: 2500 ms left gives 1000.
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

bool isHangUpError(int error)
{
    // These errors are taken as the device being gone rather than a passing failure.
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

} // namespace

SerialPort::~SerialPort()
{
    close();
}

QString SerialPort::deviceDirectory()
{
    // Unset or empty gives /dev.
    const QString dir = qEnvironmentVariable("OMBRIX_DEVICE_DIR");
    return dir.isEmpty() ? QStringLiteral("/dev") : dir;
}

QStringList SerialPort::enumerate()
{
    const QString dir = deviceDirectory();
    QStringList names;
    std::unique_ptr<DIR, DirCloser> listing(::opendir(QFile::encodeName(dir).constData()));
    if (!listing) {
        consoleLine(QStringLiteral("Erreur lors de l'énumération des ports série: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        while (const dirent* entry = ::readdir(listing.get()))
            names.append(QFile::decodeName(entry->d_name));
    }
    QStringList ports;
    for (const char* prefix : {"ttyACM", "ttyUSB"}) {
        for (const QString& name : std::as_const(names)) {
            if (name.startsWith(QLatin1String(prefix)))
                ports.append(dir + u'/' + name);
        }
    }
    // Byte order, so ttyACM10 sorts before ttyACM2 and every ttyACM before any ttyUSB.
    std::sort(ports.begin(), ports.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return ports;
}

int SerialPort::openDevice(const QByteArray& path, int flags)
{
    return ::open(path.constData(), flags);
}

std::optional<PortFailure> SerialPort::open(const QString& path)
{
    close();
    // O_NOCTTY keeps the device from becoming a controlling terminal, O_NONBLOCK keeps open and
    // read from waiting, O_CLOEXEC keeps it out of programs started later.
    const int fd = openDevice(QFile::encodeName(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return PortFailure{SerialError::connectionFailed, errno};
    // Exclusive use: a second open of the reader (another program, a modem manager probing it)
    // is refused while we hold it. Not every device supports it; that is no reason to fail.
    ::ioctl(fd, TIOCEXCL);
    fd_.store(fd);
    // Input is never discarded: whatever the device sent is read and accounted for.
    ::tcflush(fd, TCOFLUSH);
    return std::nullopt;
}

std::optional<PortFailure> SerialPort::configure()
{
    const int fd = fd_.load();
    termios options {};
    if (fd == -1 || ::tcgetattr(fd, &options) != 0)
        return PortFailure{SerialError::configurationFailed, fd == -1 ? EBADF : errno};
    ::cfsetispeed(&options, B9600);
    ::cfsetospeed(&options, B9600);
    // Eight data bits, no parity, one stop bit, no hardware flow control; CLOCAL ignores modem
    // lines.
    options.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    options.c_cflag |= CS8 | CREAD | CLOCAL;
    // Raw mode: no echo, line editing, signals or byte translation in either direction.
    options.c_lflag = 0;
    options.c_iflag = 0;
    options.c_oflag = 0;
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = 1;
    if (::tcsetattr(fd, TCSANOW, &options) != 0)
        return PortFailure{SerialError::configurationFailed, errno};
    ::tcflush(fd, TCOFLUSH);
    return std::nullopt;
}

// Polls without waiting, then sorts the outcome into data, nothing, hang-up or error. Data still
// pending on a hung-up port is read first, so the last bytes are not lost.
PortRead SerialPort::read(qsizetype maxBytes)
{
    PortRead result;
    const int fd = fd_.load();
    if (fd == -1) {
        result.status = PortRead::Status::error;
        result.systemError = EBADF;
        return result;
    }
    pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) {
        result.status = PortRead::Status::error;
        result.systemError = errno;
        return result;
    }
    const bool hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if ((p.revents & POLLIN) == 0) {
        if (hungUp) {
            result.status = PortRead::Status::hangUp;
            result.systemError = EIO;
        }
        return result;
    }
    result.bytes.resize(maxBytes);
    const ssize_t count = ::read(fd, result.bytes.data(), static_cast<std::size_t>(maxBytes));
    if (count > 0) {
        result.bytes.truncate(count);
        result.status = PortRead::Status::data;
        return result;
    }
    result.bytes.clear();
    if (count == 0) {
        // With VMIN 0 and VTIME 1 an idle non-blocking terminal answers EAGAIN; 0 means hung up.
        result.status = PortRead::Status::hangUp;
        return result;
    }
    result.systemError = errno;
    // EAGAIN and EINTR mean nothing now; the device-gone errors mean a hang-up; any other errno is
    // an error.
    if (errno == EAGAIN || errno == EINTR)
        result.status = PortRead::Status::nothing;
    else
        result.status = isHangUpError(errno) ? PortRead::Status::hangUp : PortRead::Status::error;
    return result;
}

// Loops over partial writes, retries EINTR, waits for POLLOUT on EAGAIN within the deadline, then
// drains. written counts bytes accepted by the driver, -1 when no port is open.
PortWrite SerialPort::writeAll(const QByteArray& bytes)
{
    std::lock_guard lock(mutex_);
    PortWrite result;
    const int fd = fd_.load();
    if (fd == -1) {
        result.written = -1;
        result.systemError = EBADF;
        return result;
    }
    const auto deadline = writeDeadline(bytes.size());
    while (result.written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + result.written,
                                  static_cast<std::size_t>(bytes.size() - result.written));
        if (n > 0) {
            result.written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            result.systemError = errno;
            return result;
        }
        pollfd p {fd, POLLOUT, 0};
        const int left = millisecondsLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            result.systemError = left == 0 ? ETIMEDOUT : (p.revents ? EIO : ETIMEDOUT);
            return result;
        }
    }
    // The drain: wait until the driver's output queue is empty, but never past the deadline.
    for (;;) {
        int queued = 0;
        // A failing TIOCOUTQ or an empty queue ends the drain; a timeout here keeps all bytes
        // counted as written but sets ETIMEDOUT.
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        if (Clock::now() >= deadline) {
            result.systemError = ETIMEDOUT;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
}

void SerialPort::flushOutput()
{
    const int fd = fd_.load();
    if (fd != -1)
        ::tcflush(fd, TCOFLUSH);
}

void SerialPort::close()
{
    std::lock_guard lock(mutex_);
    // The exchange closes a descriptor once even when close runs twice, as in the destructor after
    // an explicit close; exclusive mode is released first.
    const int fd = fd_.exchange(-1);
    if (fd != -1) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
}

// Compares the open descriptor with what the path names now: for character devices the device
// number, otherwise filesystem and inode. False when nothing is open or the path cannot be looked
// up.
bool SerialPort::stillPresent(const QString& path) const
{
    const int fd = fd_.load();
    struct stat open {};
    struct stat node {};
    if (fd == -1 || ::fstat(fd, &open) != 0)
        return false;
    if (::stat(QFile::encodeName(path).constData(), &node) != 0)
        return false;
    if (S_ISCHR(open.st_mode) && S_ISCHR(node.st_mode))
        return open.st_rdev == node.st_rdev;
    return open.st_dev == node.st_dev && open.st_ino == node.st_ino;
}

} // namespace ombrix
