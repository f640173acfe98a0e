#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

#include <functional>

// Real X clients for tests: a private Xvfb display and an xterm that writes whatever it receives,
// byte for byte, to a file. Waiting polls with a generous deadline and stops as soon as it holds.
namespace ombrix::testsupport {

// Polls condition every 20 ms until it holds or timeoutMs passes; spin runs between polls (for
// example to let the caller's event loop serve the clipboard).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000,
                      const std::function<void()>& spin = {})
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (condition())
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        if (spin)
            spin();
        QThread::msleep(20);
    }
}

// Runs a program to its end with the given environment; returns its standard output, or an empty
// array with ok false when it failed or exceeded the deadline.
inline QByteArray runProgram(const QString& program, const QStringList& arguments,
                             const QProcessEnvironment& environment, bool* ok = nullptr, int timeoutMs = 30000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    const bool finished = process.waitForStarted(timeoutMs) && process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    const bool success = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok)
        *ok = success;
    return success ? process.readAllStandardOutput() : QByteArray();
}

// Stops a program a test started at once (a client whose work is done or whose test failed).
inline void killProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

// Ends a helper program (a display server, a window manager): asks it first, then forces it.
inline void endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// A private X server on a free display number (chosen by Xvfb itself through -displayfd).
class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // extraArguments go to Xvfb as they are (for example {"-extension", "XTEST"} to switch it off).
    bool start(const QStringList& extraArguments = {}, QString* error = nullptr)
    {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral("Xvfb"), QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                                QStringLiteral("tcp"), QStringLiteral("-noreset")}
                                   + extraArguments);
        if (!process_.waitForStarted(30000))
            return fail(error, QStringLiteral("Xvfb did not start"));
        QByteArray number;
        const bool gotNumber = waitUntil([&] {
            process_.waitForReadyRead(100);
            number += process_.readAllStandardOutput();
            return number.contains('\n') || process_.state() == QProcess::NotRunning;
        });
        if (!gotNumber || !number.contains('\n'))
            return fail(error, QStringLiteral("Xvfb gave no display number"));
        display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        return true;
    }

    void stop()
    {
        endProcess(process_);
    }

    QString display() const { return display_; }

    // The current environment pointed at this display, with a UTF-8 locale for X clients.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        return env;
    }

private:
    static bool fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    QProcess process_;
    QString display_;
};

// An xterm in UTF-8 mode whose shell puts the terminal in raw mode and copies everything it
// receives into a file; start() returns once the window exists and has the keyboard focus.
class XtermCapture {
public:
    // directory: a test's temporary folder; name makes the files unique within it.
    XtermCapture(const Xvfb& xvfb, const QString& directory, const QString& name = QStringLiteral("xterm"))
        : environment_(xvfb.environment()),
          received_(QDir(directory).filePath(name + QStringLiteral(".received"))),
          windowFile_(QDir(directory).filePath(name + QStringLiteral(".window")))
    {
    }
    ~XtermCapture()
    {
        killProcess(process_);
    }
    XtermCapture(const XtermCapture&) = delete;
    XtermCapture& operator=(const XtermCapture&) = delete;

    // Extra xterm arguments go before the command, for example
    // {"-xrm", "XTerm*VT100.translations: #override Ctrl<Key>v: insert-selection(CLIPBOARD)"}.
    bool start(const QStringList& xtermArguments = {}, QString* error = nullptr)
    {
        QStringList arguments = xtermArguments;
        arguments << QStringLiteral("-u8") << QStringLiteral("-e") << QStringLiteral("sh") << QStringLiteral("-c")
                  << QStringLiteral("stty raw -echo && echo \"$WINDOWID\" > \"$1\" && exec cat > \"$2\"")
                  << QStringLiteral("sh") << windowFile_ << received_;
        process_.setProcessEnvironment(environment_);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(QStringLiteral("xterm"), arguments);
        if (!process_.waitForStarted(30000))
            return fail(error, QStringLiteral("xterm did not start"));
        if (!waitUntil([&] { return !readFile(windowFile_).trimmed().isEmpty() && QFile::exists(received_); }))
            return fail(error, QStringLiteral("xterm's shell did not start"));
        windowId_ = QString::fromLatin1(readFile(windowFile_).trimmed());
        if (!focus())
            return fail(error, QStringLiteral("xterm window ") + windowId_ + QStringLiteral(" did not get the focus"));
        return true;
    }

    // Gives the window the keyboard focus and waits until the server reports it.
    bool focus()
    {
        return waitUntil([&] {
            runProgram(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), windowId_}, environment_);
            bool ok = false;
            const QByteArray focused =
                runProgram(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}, environment_, &ok);
            return ok && focused.trimmed() == windowId_.toLatin1();
        });
    }

    QString windowId() const { return windowId_; }
    // The xterm process (to stop and resume it as a busy client).
    qint64 processId() const { return process_.processId(); }
    QString receivedFile() const { return received_; }
    // Everything the terminal has received so far.
    QByteArray received() const { return readFile(received_); }

    // Waits until at least `size` bytes arrived; returns what arrived.
    QByteArray waitForBytes(qsizetype size, int timeoutMs = 30000, const std::function<void()>& spin = {}) const
    {
        waitUntil([&] { return received().size() >= size; }, timeoutMs, spin);
        return received();
    }

private:
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    QProcessEnvironment environment_;
    QString received_;
    QString windowFile_;
    QString windowId_;
    QProcess process_;
};

} // namespace ombrix::testsupport
