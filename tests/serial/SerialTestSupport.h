#pragma once

#include "core/Console.h"
#include "core/VirtualMainLoop.h"
#include "serial/SerialCommunicator.h"
#include "testkit/ReaderOnPty.h"
#include "testkit/RecordingSerialDelegate.h"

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

// The serial tests' names for the shared reader on a pseudo-terminal and recording delegate.
using PtyReader = ReaderOnPty;
using RecordingDelegate = RecordingSerialDelegate;

// A failure of a reader's pseudo-terminal fails the test that uses it.
inline const bool readerFailuresFailTheTest = [] {
    ReaderOnPty::setFailureHandler([](const QString& message) { ADD_FAILURE() << message.toStdString(); });
    return true;
}();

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

    // Connected through a detection on `reader`, device information exchanged; what the link
    // reported and printed until then is dropped.
    void connect(PtyReader& reader, bool autoReconnect = true)
    {
        link->startAutoDetection(autoReconnect);
        advance(3.1);
        ASSERT_EQ(link->connectedPort(), reader.path());
        ASSERT_FALSE(link->isDetecting());
        advance(2.5);
        delegate.take();
        console->clear();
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
