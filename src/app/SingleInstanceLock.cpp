#include "SingleInstanceLock.h"

#include "core/Console.h"
#include "core/UniqueFd.h"
#include "platform/Alerts.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace {

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written), written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// A signed 32-bit decimal number: optional sign, then digits only.
bool parsePid(const QString& text, int& pid)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        negative = text.at(i++) == QLatin1Char('-');
    if (i == text.size())
        return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    value = negative ? -value : value;
    if (value < INT_MIN || value > INT_MAX)
        return false;
    pid = static_cast<int>(value);
    return true;
}

} // namespace

SingleInstanceLock::SingleInstanceLock(QString lockFilePath) : lockFilePath_(std::move(lockFilePath)) {}

SingleInstanceLock::~SingleInstanceLock() = default;

bool SingleInstanceLock::acquireSingleInstanceLock()
{
    return acquire(true);
}

bool SingleInstanceLock::acquire(bool mayCleanStaleFile)
{
    if (isHeld())
        return true;
    const QByteArray path = QFile::encodeName(lockFilePath_);
    // No truncation before the lock is ours: a refused instance must not erase the holder's pid.
    UniqueFd fd(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return checkAndCleanupStaleLock(mayCleanStaleFile);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;

    // The holder may have deleted the file between our open and our lock: then this lock is on a
    // file nobody else will find, so start again on the file now at the path.
    struct stat opened {};
    struct stat current {};
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.constData(), &current) != 0 || opened.st_dev != current.st_dev ||
        opened.st_ino != current.st_ino) {
        return mayCleanStaleFile ? acquire(false) : false;
    }

    lockFileHandle_.reset(fd.release());
    const pid_t pid = ::getpid();
    if (::ftruncate(lockFileHandle_.get(), 0) != 0 || !writeAll(lockFileHandle_.get(), QByteArray::number(pid)) ||
        ::fsync(lockFileHandle_.get()) != 0) {
        consoleLine(QStringLiteral("⚠️ Could not write the process identifier into %1").arg(lockFilePath_));
    }
    consoleLine(QStringLiteral("🔒 Acquired single instance lock with PID: %1").arg(pid));
    return true;
}

bool SingleInstanceLock::checkAndCleanupStaleLock()
{
    return checkAndCleanupStaleLock(true);
}

bool SingleInstanceLock::checkAndCleanupStaleLock(bool mayRetry)
{
    // One stale removal and one new attempt at most: a file that cannot be deleted must not loop.
    if (!mayRetry)
        return false;
    const QByteArray path = QFile::encodeName(lockFilePath_);
    UniqueFd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > 1024 * 1024)
            return false;
    }

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = QString(decoder.decode(bytes)).trimmed();
    if (decoder.hasError() || text.isEmpty())
        return false;
    int pid = 0;
    if (!parsePid(text, pid))
        return false;
    if (::kill(pid, 0) == 0 || errno != ESRCH)
        return false;

    consoleLine(QStringLiteral("🧹 Removing stale lock file from PID: %1").arg(pid));
    ::unlink(path.constData());
    return acquire(false);
}

void SingleInstanceLock::releaseSingleInstanceLock()
{
    if (!isHeld())
        return;
    // Delete while still holding the lock, so no newcomer locks the file we are about to remove.
    ::unlink(QFile::encodeName(lockFilePath_).constData());
    lockFileHandle_.reset();
    consoleLine(QStringLiteral("🔓 Released single instance lock"));
}

void showExistingInstanceAlert(Alerts& alerts)
{
    alerts.runModal(AlertStyle::warning, QStringLiteral("OMBRIX Monitor est déjà en cours d'exécution"),
                    QStringLiteral("Une instance de OMBRIX Monitor est déjà active. Vérifiez la barre de menu."),
                    {QStringLiteral("OK")});
}

} // namespace ombrix
