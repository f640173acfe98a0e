#pragma once

#include "core/VirtualMainLoop.h"
#include "serial/SerialCommunicator.h"
#include "serial/SerialCommunicatorDelegate.h"

#include "../support/EventWait.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ombrix::test {

// A reader on a pseudo-terminal, played by a thread of its own so it answers while the test's
// thread drives the link: it answers the identification and device-information requests and
// keeps every byte the link wrote. The link finds it through a link named like a reader.
class ReaderOnPty {
public:
    ReaderOnPty(const QString& dir, const QString& name = QStringLiteral("ttyACM0")) : path_(dir + "/" + name)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        const QByteArray slave = ::ptsname(master_);
        // Holding the slave open keeps the master readable between two openings by the link.
        slave_ = ::open(slave.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios raw {};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        ok_ = ::symlink(slave.constData(), path_.toLocal8Bit().constData()) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~ReaderOnPty()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::unlink(path_.toLocal8Bit().constData());
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    ReaderOnPty(const ReaderOnPty&) = delete;
    ReaderOnPty& operator=(const ReaderOnPty&) = delete;

    bool ok() const { return ok_; }
    const QString& path() const { return path_; }

    // Everything the link wrote since the last clear().
    QByteArray received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        received_.clear();
        scanned_ = 0;
    }
    // True once every byte the link has written so far is read and answered. (Polling the
    // terminal first moves into its queue what is still in the kernel's buffers.)
    bool caughtUp() const
    {
        std::lock_guard lock(mutex_);
        pollfd p {master_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    // What the reader answers to the version and serial-number requests; silent answers nothing.
    void setIdentity(const QByteArray& version, const QByteArray& serial, bool silent = false)
    {
        std::lock_guard lock(mutex_);
        version_ = version;
        serial_ = serial;
        silent_ = silent;
    }
    // Everything written from the start command on (the identity check before it aside).
    QByteArray sinceStartCommand() const
    {
        std::lock_guard lock(mutex_);
        const qsizetype at = received_.indexOf("$UPDATE_ON");
        return at < 0 ? QByteArray() : received_.mid(at);
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, 5) != 1)
                continue;
            // Reading and answering under the lock lets caughtUp() tell "nothing left" from
            // "read but not yet answered".
            std::lock_guard lock(mutex_);
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            received_.append(buffer, n);
            answerRequests();
        }
    }

    // Answers each request line once it has ended with CR (the hex stream holds none).
    void answerRequests()
    {
        qsizetype end;
        while ((end = received_.indexOf('\r', scanned_)) >= 0) {
            const QByteArray line = received_.mid(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.endsWith("$OMBRIX?"))
                send("#OMBRIX!");
            else if (line.endsWith("$VERSION?") && !silent_)
                send("#VERSION!" + version_ + "\r");
            else if (line.endsWith("$SERIAL?") && !silent_)
                send("#SERIAL!" + serial_ + "\r");
        }
    }

    void send(const QByteArray& bytes) { [[maybe_unused]] const auto n = ::write(master_, bytes.constData(), bytes.size()); }

    const QString path_;
    int master_ = -1;
    int slave_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QByteArray received_;
    qsizetype scanned_ = 0;
    QByteArray version_ = "2.10";
    QByteArray serial_ = "7001234";
    bool silent_ = false;
    std::thread thread_;
};

// Notes only the connection and the device information: the update tests look at the wire and
// the flows.
class QuietSerialDelegate final : public SerialCommunicatorDelegate {
public:
    bool connected = false;
    bool deviceInfo = false;
    std::function<void(const QString& version, const QString& serial)> onDeviceInfo;

    void serialCommunicatorDidConnectToPort(SerialCommunicator&, const QString&) override { connected = true; }
    void serialCommunicatorDidDisconnectFromPort(SerialCommunicator&, const QString&) override
    {
        connected = false;
        deviceInfo = false;
    }
    void serialCommunicatorDidReceiveData(SerialCommunicator&, const QString&) override {}
    void serialCommunicatorDidRejectScan(SerialCommunicator&, const QString&, ScanRejection) override {}
    void serialCommunicatorDidFailWithError(SerialCommunicator&, SerialError) override {}
    void serialCommunicatorDidStartDetection(SerialCommunicator&, bool) override {}
    void serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator&, const QString& version, const QString& serial) override
    {
        deviceInfo = true;
        if (onDeviceInfo)
            onDeviceInfo(version, serial);
    }
    void serialCommunicatorDidReceiveImageData(SerialCommunicator&, double, qint64) override {}
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray&) override {}
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString&) override {}
};

// Runs a detection on virtual time until the link has found the reader and reported its device
// information. After each step of the clock the reader answers everything the link wrote in it,
// so a reader thread that gets the processor late never misses a time-out on the virtual clock.
inline bool connectLink(VirtualMainLoop& loop, SerialCommunicator& link, QuietSerialDelegate& delegate,
                        const ReaderOnPty& reader)
{
    link.startAutoDetection(false);
    for (int step = 0; step < 3000 && !(delegate.connected && delegate.deviceInfo); ++step) {
        loop.advance(0.01);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reader.caughtUp() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return delegate.connected && delegate.deviceInfo && link.isConnected();
}

} // namespace ombrix::test
