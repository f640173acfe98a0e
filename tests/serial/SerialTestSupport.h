#pragma once

#include "core/Console.h"
#include "core/VirtualMainLoop.h"
#include "serial/SerialCommunicator.h"

#include "../support/ConsoleCapture.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace ombrix::test {

using testsupport::ConsoleCapture;

// Opens the link's internal steps to tests, and can make an open fail as the system would.
class TestLink : public SerialCommunicator {
public:
    using SerialCommunicator::SerialCommunicator;

    void attemptReconnection() { detection().attemptReconnection(); }
    bool reconnectionPending() { return detection().reconnectionPending(); }
    void checkDisconnection() { openLink().checkDisconnection(); }
    void checkTimeout() { openLink().checkTimeout(); }
    std::optional<PortFailure> connectToPort(const QString& path) { return openLink().connectToPort(path); }
    std::optional<PortFailure> configureSerialPort() { return openLink().configureSerialPort(); }
    void startReading() { openLink().startReading(); }
    void readData() { openLink().readData(); }
    void processReceivedData(const QString& text) { openLink().processReceivedData(text); }
    bool writeData(const QString& text) { return openLink().writeData(text); }
    int descriptor() { return openLink().descriptor(); }
    const QString& receiveBuffer() { return openLink().receiveBuffer(); }
    static QStringList enumerateSerialPorts() { return SerialPort::enumerate(); }
    static QString extractResponseValue(const QString& response, const QString& command)
    {
        return protocol::extractResponseValue(response, command);
    }

    int failOpenWith = 0; // errno to fail every open with; 0 opens for real

protected:
    int openDevice(const QByteArray& path, int flags) override
    {
        if (failOpenWith != 0) {
            errno = failOpenWith;
            return -1;
        }
        return SerialCommunicator::openDevice(path, flags);
    }
};

inline QString rejectionTag(ScanRejection reason)
{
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

// Records every delegate event as a short text, with the loop time it arrived at.
class RecordingDelegate : public SerialCommunicatorDelegate {
public:
    explicit RecordingDelegate(MainLoop& loop) : loop_(loop) {}
    QStringList events;
    std::vector<double> times;

    void serialCommunicatorDidConnectToPort(SerialCommunicator&, const QString& port) override { add("connect:" + port); }
    void serialCommunicatorDidDisconnectFromPort(SerialCommunicator&, const QString& port) override
    {
        add("disconnect:" + port);
    }
    void serialCommunicatorDidReceiveData(SerialCommunicator&, const QString& text) override { add("data:" + text); }
    void serialCommunicatorDidRejectScan(SerialCommunicator&, const QString& text, ScanRejection reason) override
    {
        add(rejectionTag(reason) + text);
    }
    void serialCommunicatorDidFailWithError(SerialCommunicator&, SerialError error) override
    {
        add("fail:" + caseName(error));
    }
    void serialCommunicatorDidStartDetection(SerialCommunicator&, bool) override { add("start"); }
    void serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator&, const QString& version, const QString& serial) override
    {
        add("info:" + version + "/" + serial);
    }
    void serialCommunicatorDidReceiveImageData(SerialCommunicator&, double, qint64) override { add("imageData"); }
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray&) override { add("image"); }
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString&) override { add("imageFile"); }

    QStringList take()
    {
        QStringList out;
        out.swap(events);
        times.clear();
        return out;
    }

private:
    void add(const QString& event)
    {
        events.append(event);
        times.push_back(loop_.now());
    }
    MainLoop& loop_;
};

// A pseudo-terminal playing the reader: the test holds the master side, the link opens the
// slave through a link named like a reader in the device directory.
class PtyReader {
public:
    enum class Mode { answers, silent, onlyVersion, onlySerial };

    PtyReader(const QString& dir, const QString& name) : path_(dir + "/" + name)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        slavePath_ = QString::fromLocal8Bit(::ptsname(master_));
        watch_ = ::open(slavePath_.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(watch_, 0);
        termios raw {};
        ::tcgetattr(watch_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(watch_, TCSANOW, &raw);
        plug();
    }
    ~PtyReader()
    {
        unplug();
        ::close(watch_);
        if (master_ >= 0)
            ::close(master_);
    }
    PtyReader(const PtyReader&) = delete;
    PtyReader& operator=(const PtyReader&) = delete;

    const QString& path() const { return path_; }
    int watchFd() const { return watch_; }
    Mode mode = Mode::answers;
    QString version = QStringLiteral("2.10");
    QString serial = QStringLiteral("7001234");

    void plug()
    {
        ASSERT_EQ(::symlink(slavePath_.toLocal8Bit().constData(), path_.toLocal8Bit().constData()), 0);
        plugged_ = true;
    }
    void unplug()
    {
        if (plugged_)
            ::unlink(path_.toLocal8Bit().constData());
        plugged_ = false;
    }
    bool plugged() const { return plugged_; }
    // The device goes away under the open port (the link's side then reads EIO and POLLHUP).
    void hangUp()
    {
        ::close(master_);
        master_ = -1;
    }
    // Fills the link's output queue, as a device that stopped reading would leave it.
    void stopReading()
    {
        // The terminal moves bytes between its buffers in the background: full means full for a while.
        const QByteArray filler(4096, 'x');
        for (int quiet = 0; quiet < 20;) {
            if (::write(watch_, filler.constData(), static_cast<size_t>(filler.size())) > 0) {
                quiet = 0;
            } else {
                ++quiet;
                ::usleep(10'000);
            }
        }
    }

    // Writes bytes as the reader and waits until the link's side can read them.
    void send(const QByteArray& bytes)
    {
        ASSERT_EQ(::write(master_, bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
        pollfd p {watch_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "bytes never reached the slave side";
    }

    // Reads what the link wrote, waiting up to 5 s for `count` bytes.
    QByteArray receive(qsizetype count)
    {
        QByteArray out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (master_ >= 0 && out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buffer[1024];
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0)
                    out.append(buffer, n);
            }
        }
        return out;
    }

    // Everything the link wrote so far, without waiting.
    QByteArray drain()
    {
        QByteArray out;
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
            out.append(buffer, n);
        return out;
    }

    // Takes `expected` bytes the link wrote and answers the complete requests among them.
    void serve(qsizetype expected)
    {
        pending_ += receive(expected);
        qsizetype end;
        while ((end = pending_.indexOf('\r')) >= 0) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            requests.append(QString::fromUtf8(line));
            if (mode == Mode::silent)
                continue;
            if (line == "$OMBRIX?")
                send("#OMBRIX!");
            else if (line == "$VERSION?" && mode != Mode::onlySerial)
                send("#VERSION!" + version.toUtf8() + "\r");
            else if (line == "$SERIAL?" && mode != Mode::onlyVersion)
                send("#SERIAL!" + serial.toUtf8() + "\r");
        }
    }

    QStringList requests;

private:
    QString path_;
    QString slavePath_;
    int master_ = -1;
    int watch_ = -1;
    bool plugged_ = false;
    QByteArray pending_;
};

// Link, loop, delegate and readers in a temporary device directory. advance() moves virtual time
// in 10 ms steps and lets every reader answer what the link wrote in the step before.
class LinkFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("OMBRIX_DEVICE_DIR", dir.path().toLocal8Bit());
        console = std::make_unique<ConsoleCapture>();
        setConsoleObserverForWrites();
    }
    void TearDown() override
    {
        link.reset();
        console.reset();
        readers.clear();
        qunsetenv("OMBRIX_DEVICE_DIR");
    }

    PtyReader& addReader(const QString& name, PtyReader::Mode mode = PtyReader::Mode::answers)
    {
        readers.push_back(std::make_unique<PtyReader>(dir.path(), name));
        readers.back()->mode = mode;
        return *readers.back();
    }

    void advance(double seconds)
    {
        const int steps = static_cast<int>(seconds / 0.01 + 0.5);
        for (int i = 0; i < steps; ++i) {
            loop.advance(0.01);
            serveReaders();
        }
    }

    void serveReaders()
    {
        std::vector<std::pair<QString, qsizetype>> writes;
        {
            std::lock_guard lock(writesMutex);
            writes.swap(pendingWrites);
        }
        for (const auto& [port, count] : writes) {
            for (auto& reader : readers) {
                if (reader->path() == port && reader->plugged())
                    reader->serve(count);
            }
        }
    }

    // Opens the reader's port the way a connection does, without a detection.
    void openDirectly(PtyReader& reader)
    {
        ASSERT_FALSE(link->connectToPort(reader.path()).has_value());
        ASSERT_FALSE(link->configureSerialPort().has_value());
        link->startReading();
    }

    QTemporaryDir dir;
    VirtualMainLoop loop;
    RecordingDelegate delegate{loop};
    std::unique_ptr<TestLink> link = std::make_unique<TestLink>(loop, &delegate);
    std::vector<std::unique_ptr<PtyReader>> readers;
    std::unique_ptr<ConsoleCapture> console;

private:
    // Notes every successful write of the link with the port it went to, so the reader on that
    // port can wait for exactly those bytes.
    void setConsoleObserverForWrites()
    {
        const ConsoleObserver capture = setConsoleObserver({});
        setConsoleObserver([this, capture](const QString& line) {
            capture(line);
            static const QString prefix = QStringLiteral("✅ Successfully wrote ");
            if (line.startsWith(prefix) && link) {
                const qsizetype count = line.mid(prefix.size()).section(u' ', 0, 0).toLongLong();
                std::lock_guard lock(writesMutex);
                pendingWrites.emplace_back(link->connectedPort(), count);
            }
        });
    }
    std::mutex writesMutex;
    std::vector<std::pair<QString, qsizetype>> pendingWrites;
};

} // namespace ombrix::test
