#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <csignal>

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
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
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

// A temporary home for a whole-program run: HOME and the XDG folders point inside it, and the
// device folder holds the simulated reader's link.
struct TemporaryHome {
    QTemporaryDir root;
    QString home() const { return root.path() + QStringLiteral("/home"); }
    QString deviceDir() const { return root.path() + QStringLiteral("/dev"); }
    QString configHome() const { return home() + QStringLiteral("/.config"); }
    QString stateHome() const { return home() + QStringLiteral("/.local/state"); }
    QString settingsFile() const { return configHome() + QStringLiteral("/tavelle/OmbrixMonitor.conf"); }
    QString logDir() const { return stateHome() + QStringLiteral("/OmbrixMonitor"); }
    QString autostartFile() const { return configHome() + QStringLiteral("/autostart/ombrix-monitor.desktop"); }
    // Each run has its own lock file, so whole-program tests run beside a monitor in use.
    QString lockFile() const { return root.path() + QStringLiteral("/OmbrixMonitor.lock"); }

    TemporaryHome()
    {
        QDir().mkpath(home());
        QDir().mkpath(deviceDir());
        QDir().mkpath(configHome());
        QDir().mkpath(stateHome());
        QDir().mkpath(root.path() + QStringLiteral("/runtime"));
        QFile::setPermissions(root.path() + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("OMBRIX_DEVICE_DIR"), deviceDir());
        env.insert(QStringLiteral("OMBRIX_LOCK_FILE"), lockFile());
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // No session bus unless a test starts one: notifications then go nowhere.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root.path()
                                                                  + QStringLiteral("/no-bus"));
        return env;
    }
};

inline QString binary(const QString& name)
{
    return qEnvironmentVariable("OMBRIX_BIN_DIR") + u'/' + name;
}

inline QString readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace ombrix::e2e
