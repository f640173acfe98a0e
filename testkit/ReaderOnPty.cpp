/*
 * Simulates a serial reader on a pseudo-terminal for tests. The constructor opens the master side,
 * holds the slave side open in raw mode and links it into the device directory. The destructor
 * stops the answering thread before it removes the link and closes both ends. Bytes the link
 * writes are read from the master either by serve(), in step with the test, or by run() on the
 * reader's own thread. Both paths append to received_ under mutex_ and call answerRequests(),
 * which scans forward from scanned_ for lines ended by CR and replies according to mode.
 */
#include "testkit/ReaderOnPty.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace ombrix::test {

namespace {

std::function<void(const QString&)>& failureHandler()
{
    // A function-local static exists from first use, so fail() works from any reader;
    // setFailureHandler replaces it for every reader at once.
    static std::function<void(const QString&)> handler = [](const QString& message) {
        std::fprintf(stderr, "reader on a pseudo-terminal: %s\n", message.toLocal8Bit().constData());
    };
    return handler;
}

void fail(const QString& message)
{
    failureHandler()(message);
}

} // namespace

void ReaderOnPty::setFailureHandler(std::function<void(const QString&)> handler)
{
    failureHandler() = std::move(handler);
}

ReaderOnPty::ReaderOnPty(const QString& dir, const QString& name) : path_(dir + "/" + name)
{
    // O_NONBLOCK makes reads on an empty master return at once, which drain() relies on; O_NOCTTY
    // keeps the pty from becoming the test's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // On any failure here ok_ and plugged_ stay false, so answerOnOwnThread() never starts a
    // thread; an open master_ is still closed by the destructor.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        fail(QStringLiteral("no pseudo-terminal"));
        return;
    }
    slavePath_ = QString::fromLocal8Bit(::ptsname(master_));
    watch_ = ::open(QFile::encodeName(slavePath_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (watch_ < 0) {
        fail("cannot open " + slavePath_);
        return;
    }
    // Raw mode turns off echo, CR/LF translation and line buffering, so bytes cross unchanged and
    // answerRequests() still sees each CR.
    termios raw {};
    ::tcgetattr(watch_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(watch_, TCSANOW, &raw);
    plug();
    ok_ = plugged_;
}

ReaderOnPty::~ReaderOnPty()
{
    // stop_ is set before the join so run() notices it within one 5 ms poll; unplug and close come
    // after the join because run() still reads master_.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    unplug();
    if (watch_ >= 0)
        ::close(watch_);
    if (master_ >= 0)
        ::close(master_);
}

void ReaderOnPty::plug()
{
    if (::symlink(QFile::encodeName(slavePath_).constData(), QFile::encodeName(path_).constData()) != 0) {
        fail("cannot link " + path_);
        return;
    }
    plugged_ = true;
}

void ReaderOnPty::unplug()
{
    if (plugged_)
        ::unlink(QFile::encodeName(path_).constData());
    plugged_ = false;
}

void ReaderOnPty::hangUp()
{
    ::close(master_);
    // With master_ at -1, receive() returns nothing, and poll() ignores the negative descriptor,
    // so caughtUp() reports true and run() only idles; the destructor also skips a second close.
    master_ = -1;
}

void ReaderOnPty::stopReading()
{
    // The terminal moves bytes between its buffers in the background: full means full for a while.
    const QByteArray filler(4096, 'x');
    // Stops only after 20 failed attempts in a row, about 200 ms with the 10 ms sleeps; any
    // successful write resets the count.
    for (int quiet = 0; quiet < 20;) {
        // watch_ is non-blocking, so a full queue makes write() fail at once instead of hanging.
        if (::write(watch_, filler.constData(), static_cast<size_t>(filler.size())) > 0) {
            quiet = 0;
        } else {
            ++quiet;
            ::usleep(10'000);
        }
    }
}

bool ReaderOnPty::write(const QByteArray& bytes)
{
    // A partial write counts as failure: writing 10 bytes that returns 6 gives false, and so does
    // -1 from a full non-blocking master.
    return ::write(master_, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
}

void ReaderOnPty::send(const QByteArray& bytes)
{
    if (!write(bytes)) {
        fail("the reader could not write " + QString::fromLatin1(bytes.left(40)));
        return;
    }
    // Waits up to 5 s for the held-open slave to become readable, which shows the bytes crossed
    // the terminal; it does not consume them.
    pollfd p {watch_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        fail(QStringLiteral("bytes never reached the slave side"));
}

QByteArray ReaderOnPty::receive(qsizetype count)
{
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ends at count bytes, after 5 s, or once the master is hung up. Each read takes up to 1024
    // bytes, so the result can exceed count: with count 5 and 12 bytes waiting, it returns 12.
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

QByteArray ReaderOnPty::drain()
{
    QByteArray out;
    char buffer[1024];
    ssize_t n;
    // read() on the non-blocking master returns -1 once the queue is empty, which ends the loop
    // instead of blocking.
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    return out;
}

void ReaderOnPty::serve(qsizetype expected)
{
    const QByteArray bytes = receive(expected);
    // receive() can wait seconds, so it runs outside the lock; only appending and answering need
    // mutex_.
    std::lock_guard lock(mutex_);
    received_ += bytes;
    answerRequests();
}

void ReaderOnPty::answerOnOwnThread()
{
    // The flag is set even when ok_ is false, so a second call does nothing and reply() switches
    // to plain writes either way.
    if (!ownThread_.exchange(true) && ok_)
        thread_ = std::thread([this] { run(); });
}

void ReaderOnPty::setIdentity(const QByteArray& newVersion, const QByteArray& newSerial, bool silent)
{
    std::lock_guard lock(mutex_);
    version = QString::fromUtf8(newVersion);
    serial = QString::fromUtf8(newSerial);
    // silent maps to onlyIdentification rather than Mode::silent, so the identification request is
    // still answered.
    mode = silent ? Mode::onlyIdentification : Mode::answers;
}

QByteArray ReaderOnPty::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void ReaderOnPty::clear()
{
    std::lock_guard lock(mutex_);
    received_.clear();
    // scanned_ is reset together with received_ so the scan offset never points past the buffer;
    // requests is kept.
    scanned_ = 0;
}

bool ReaderOnPty::caughtUp() const
{
    std::lock_guard lock(mutex_);
    pollfd p {master_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

QByteArray ReaderOnPty::sinceStartCommand() const
{
    std::lock_guard lock(mutex_);
    // The first occurrence since clear() wins; when the command never arrived, the result is
    // empty.
    const qsizetype at = received_.indexOf("$UPDATE_ON");
    return at < 0 ? QByteArray() : received_.mid(at);
}

void ReaderOnPty::run()
{
    while (!stop_) {
        pollfd p {master_, POLLIN, 0};
        // The 5 ms timeout bounds how long the destructor waits for stop_ to be seen.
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

// Answers each request line once it has ended with CR. A request may follow bytes that had no
// line end (a firmware transfer cut short): the line's end is what counts.
void ReaderOnPty::answerRequests()
{
    qsizetype end;
    // Bytes without a CR wait for a later call. For received_ "$SERIAL?\r$VER", the serial request
    // is answered, scanned_ becomes 9 and "$VER" stays pending.
    while ((end = received_.indexOf('\r', scanned_)) >= 0) {
        const QByteArray line = received_.mid(scanned_, end - scanned_);
        scanned_ = end + 1;
        // Every complete line is recorded, in silent mode too and even when it matches no request.
        requests.append(QString::fromUtf8(line));
        if (mode == Mode::silent)
            continue;
        const bool deviceInfo = mode != Mode::onlyIdentification;
        // endsWith rather than equality, so a request behind leftover bytes on the same line still
        // matches; this reply carries no CR, unlike the other two.
        if (line.endsWith("$OMBRIX?"))
            reply("#OMBRIX!");
        else if (line.endsWith("$VERSION?") && deviceInfo && mode != Mode::onlySerial)
            reply("#VERSION!" + version.toUtf8() + "\r");
        else if (line.endsWith("$SERIAL?") && deviceInfo && mode != Mode::onlyVersion)
            reply("#SERIAL!" + serial.toUtf8() + "\r");
    }
}

// On its own thread the reader only writes: the link may already be reading what it sent.
void ReaderOnPty::reply(const QByteArray& bytes)
{
    // Without the own thread, send() also waits up to 5 s for the reply to reach the slave side.
    if (ownThread_)
        write(bytes);
    else
        send(bytes);
}

bool connectLink(VirtualMainLoop& loop, SerialCommunicator& link, const RecordingSerialDelegate& delegate,
                 const ReaderOnPty& reader)
{
    link.startAutoDetection(false);
    // At most 3000 steps of 0.01 s, so 30 s of virtual time; after each step it waits up to 10 s
    // of real time for the reader to catch up.
    for (int step = 0; step < 3000 && !(delegate.connected && delegate.deviceInfo); ++step) {
        loop.advance(0.01);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reader.caughtUp() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // isConnected() is checked as well, because the delegate flags only mirror the events that
    // arrived.
    return delegate.connected && delegate.deviceInfo && link.isConnected();
}

} // namespace ombrix::test
