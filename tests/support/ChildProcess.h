#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include "testkit/TemporaryHome.h"
#include "testkit/XSession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>

namespace ombrix::e2e {

// A program started by a whole-program test, with its standard output collected line by line.
// Waiting polls the pipe with a generous deadline and returns as soon as the line is there.
class ChildProcess {
public:
    ChildProcess(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                 const QString& workingDirectory = QString())
    {
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!workingDirectory.isEmpty())
            process_.setWorkingDirectory(workingDirectory);
        process_.start(program, arguments);
        started_ = process_.waitForStarted(10000);
    }
    ~ChildProcess()
    {
        testsupport::killProcess(process_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return started_; }
    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() == QProcess::Running; }

    // Every line printed so far.
    const QStringList& lines()
    {
        collect(0);
        return lines_;
    }
    QString output() { return lines().join(u'\n'); }

    // Waits until a line at or after index `from` contains `needle`; returns its index or -1.
    qsizetype waitForLine(const QString& needle, int timeoutMs = 30000, qsizetype from = 0)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const bool more = collect(0);
            for (qsizetype i = from; i < lines_.size(); ++i)
                if (lines_[i].contains(needle))
                    return i;
            from = std::max(from, lines_.size());
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || (!more && process_.state() == QProcess::NotRunning))
                return -1;
            collect(static_cast<int>(std::min<qint64>(left, 200)));
        }
    }
    // Number of lines that contain needle.
    qsizetype count(const QString& needle)
    {
        collect(0);
        return std::count_if(lines_.begin(), lines_.end(), [&](const QString& l) { return l.contains(needle); });
    }

    void writeLine(const QString& line)
    {
        process_.write((line + u'\n').toUtf8());
        process_.waitForBytesWritten(5000);
    }
    void signal(int signalNumber) { ::kill(static_cast<pid_t>(process_.processId()), signalNumber); }
    // Asks a running program to end, as the session does at logout (SIGTERM), and waits for its end.
    void terminate()
    {
        if (!running())
            return;
        signal(SIGTERM);
        waitForExit();
    }
    // Waits for the end of the process; returns its exit code, or -1 if it is still running.
    int waitForExit(int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (process_.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs)
            collect(100);
        if (process_.state() != QProcess::NotRunning)
            return -1;
        collect(0);
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
    }

private:
    // Reads what is available (waiting up to waitMs for more); false when nothing came.
    bool collect(int waitMs)
    {
        if (waitMs > 0 && process_.bytesAvailable() == 0 && process_.state() == QProcess::Running)
            process_.waitForReadyRead(waitMs);
        const QByteArray data = process_.readAllStandardOutput();
        if (data.isEmpty())
            return false;
        pending_ += data;
        qsizetype newline;
        while ((newline = pending_.indexOf('\n')) >= 0) {
            lines_.append(QString::fromUtf8(pending_.left(newline)));
            pending_.remove(0, newline + 1);
        }
        return true;
    }

    QProcess process_;
    bool started_ = false;
    QByteArray pending_;
    QStringList lines_;
};

using test::TemporaryHome;

inline QString binary(const QString& name)
{
    return qEnvironmentVariable("OMBRIX_BIN_DIR") + u'/' + name;
}

// Starts the simulated reader with its link in the home's device folder and waits until it is ready.
inline void startReaderSim(std::unique_ptr<ChildProcess>& reader, const TemporaryHome& home,
                           const QStringList& options = {})
{
    reader = std::make_unique<ChildProcess>(binary(QStringLiteral("ombrix-reader-sim")),
                                            QStringList{QStringLiteral("--dir"), home.deviceDir()} + options,
                                            home.environment());
    ASSERT_GE(reader->waitForLine(QStringLiteral("reader-sim: ready")), 0) << reader->output().toStdString();
}

inline QString readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// A text in an assertion's message.
inline std::string text(const QString& value)
{
    return value.toStdString();
}

} // namespace ombrix::e2e
