#pragma once

#include "core/VirtualMainLoop.h"
#include "serial/SerialCommunicator.h"
#include "testkit/RecordingSerialDelegate.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace ombrix::test {

// A reader on a pseudo-terminal: the reader holds the master side, the link opens the slave
// through a link named like a reader in the device directory; removing the link is an unplug.
// It answers the identification and device-information requests, either when the test serves
// it (serve(), in step with a virtual clock) or on a thread of its own (answerOnOwnThread(), while
// the test's thread drives the link), and keeps every byte the link wrote.
class ReaderOnPty {
public:
    enum class Mode { answers, silent, onlyVersion, onlySerial, onlyIdentification };

    explicit ReaderOnPty(const QString& dir, const QString& name = QStringLiteral("ttyACM0"));
    ~ReaderOnPty();
    ReaderOnPty(const ReaderOnPty&) = delete;
    ReaderOnPty& operator=(const ReaderOnPty&) = delete;

    // Where a failure of the pseudo-terminal is told (a test makes it fail the test); the
    // default prints it on standard error.
    static void setFailureHandler(std::function<void(const QString&)> handler);

    bool ok() const { return ok_; }
    const QString& path() const { return path_; }
    int watchFd() const { return watch_; }

    Mode mode = Mode::answers;
    QString version = QStringLiteral("2.10");
    QString serial = QStringLiteral("7001234");
    QStringList requests; // every request line answered so far, in order

    void plug();
    void unplug();
    bool plugged() const { return plugged_; }
    // The device goes away under the open port (the link's side then reads EIO and POLLHUP).
    void hangUp();
    // Fills the link's output queue, as a device that stopped reading would leave it.
    void stopReading();

    // Writes bytes as the reader; false when they could not all be written.
    bool write(const QByteArray& bytes);
    // Writes bytes as the reader and waits until the link's side can read them.
    void send(const QByteArray& bytes);
    // Reads what the link wrote, waiting up to 5 s for `count` bytes.
    QByteArray receive(qsizetype count);
    // Everything the link wrote so far, without waiting.
    QByteArray drain();
    // Takes `expected` bytes the link wrote and answers the complete requests among them.
    void serve(qsizetype expected);

    // From now on a thread of the reader's own reads and answers everything the link writes.
    void answerOnOwnThread();
    // What the reader answers to the version and serial-number requests; silent answers only
    // the identification.
    void setIdentity(const QByteArray& version, const QByteArray& serial, bool silent = false);
    // Everything the link wrote since the last clear().
    QByteArray received() const;
    void clear();
    // True once every byte the link has written so far is read and answered. (Polling the
    // terminal first moves into its queue what is still in the kernel's buffers.)
    bool caughtUp() const;
    // Everything written from the firmware start command on (the identity check before it aside).
    QByteArray sinceStartCommand() const;

private:
    void run();
    void answerRequests();
    void reply(const QByteArray& bytes);

    QString path_;
    QString slavePath_;
    int master_ = -1;
    int watch_ = -1; // the slave held open: keeps the master readable between two openings by the link
    bool ok_ = false;
    bool plugged_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ownThread_{false};
    mutable std::mutex mutex_;
    QByteArray received_;
    qsizetype scanned_ = 0;
    std::thread thread_;
};

// Runs a detection on virtual time until the link has found the reader and reported its device
// information. After each step of the clock the reader answers everything the link wrote in it,
// so a reader thread that gets the processor late never misses a time-out on the virtual clock.
bool connectLink(VirtualMainLoop& loop, SerialCommunicator& link, const RecordingSerialDelegate& delegate,
                 const ReaderOnPty& reader);

} // namespace ombrix::test
