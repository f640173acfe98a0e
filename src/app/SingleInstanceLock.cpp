#include "SingleInstanceLock.h"

#include "core/Console.h"
#include "core/Files.h"
#include "core/UniqueFd.h"
#include "platform/Alerts.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace {

// What the path holds instead of a regular file, for the console.
QString fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("something else");
}

// What is at the path now, when opening it found something other than a regular file.
QString plantedKind(const QByteArray& path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 ? fileKind(info.st_mode) : QStringLiteral("something else");
}

QString userName(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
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

bool SingleInstanceLock::refuse(Refusal refusal, const QString& reason)
{
    refusal_ = refusal;
    failureReason_ = reason;
    return false;
}

bool SingleInstanceLock::acquireSingleInstanceLock()
{
    refusal_ = Refusal::none;
    return acquire(true);
}

bool SingleInstanceLock::acquire(bool mayCleanStaleFile)
{
    if (isHeld())
        return true;
    const QByteArray path = QFile::encodeName(lockFilePath_);
    // Anything but a regular file at the path is refused before it is opened: opening a named
    // pipe planted there could block for ever, and a device could react to being opened.
    struct stat planted {};
    if (::lstat(path.constData(), &planted) == 0 && !S_ISREG(planted.st_mode))
        return refuse(Refusal::notARegularFile, fileKind(planted.st_mode));

    // No truncation before the lock is ours: a refused instance must not erase the holder's pid.
    UniqueFd fd;
    if (const FileError error = openRegularFile(lockFilePath_, O_RDWR | O_CREAT, 0644, fd)) {
        if (error.notRegular)
            return refuse(Refusal::notARegularFile, plantedKind(path));
        return checkAndCleanupStaleLock(mayCleanStaleFile, error.code);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return refuse(Refusal::heldByAnotherInstance);

    // The holder may have deleted the file between our open and our lock: then this lock is on a
    // file nobody else will find, so start again on the file now at the path.
    struct stat opened {};
    struct stat current {};
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.constData(), &current) != 0 || opened.st_dev != current.st_dev ||
        opened.st_ino != current.st_ino) {
        return mayCleanStaleFile ? acquire(false) : refuse(Refusal::heldByAnotherInstance);
    }

    lockFileHandle_.reset(fd.release());
    const pid_t pid = ::getpid();
    if (::ftruncate(lockFileHandle_.get(), 0) != 0 || writeAll(lockFileHandle_.get(), QByteArray::number(pid)) ||
        ::fsync(lockFileHandle_.get()) != 0) {
        consoleLine(QStringLiteral("⚠️ Could not write the process identifier into %1").arg(lockFilePath_));
    }
    consoleLine(QStringLiteral("🔒 Acquired single instance lock with PID: %1").arg(pid));
    return true;
}

bool SingleInstanceLock::checkAndCleanupStaleLock()
{
    refusal_ = Refusal::none;
    return checkAndCleanupStaleLock(true, 0);
}

bool SingleInstanceLock::checkAndCleanupStaleLock(bool mayRetry, int createError)
{
    // One stale removal and one new attempt at most: a file that cannot be deleted must not loop.
    if (!mayRetry)
        return refuse(Refusal::heldByAnotherInstance);
    UniqueFd fd;
    if (const FileError error = openRegularFile(lockFilePath_, O_RDONLY, 0, fd)) {
        if (error.notRegular)
            return refuse(Refusal::notARegularFile, plantedKind(QFile::encodeName(lockFilePath_)));
        // No file at all: it could not be created, and nobody holds it.
        if (error.code == ENOENT && createError != 0)
            return refuse(Refusal::cannotCreate, systemErrorText(createError));
        return refuse(Refusal::heldByAnotherInstance);
    }
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(Refusal::heldByAnotherInstance);
        if (n == 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > 1024 * 1024)
            return refuse(Refusal::heldByAnotherInstance);
    }

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = QString(decoder.decode(bytes)).trimmed();
    int pid = 0;
    if (decoder.hasError() || text.isEmpty() || !parsePid(text, pid))
        return refuse(Refusal::heldByAnotherInstance);
    if (::kill(pid, 0) == 0 || errno != ESRCH)
        return refuse(Refusal::heldByAnotherInstance);

    consoleLine(QStringLiteral("🧹 Removing stale lock file from PID: %1").arg(pid));
    if (::unlink(QFile::encodeName(lockFilePath_).constData()) != 0 && errno != ENOENT) {
        // Not another instance: a dead one's file that only its owner (or the administrator) can remove.
        const int code = errno;
        struct stat info {};
        stalePid_ = pid;
        staleOwner_ = ::fstat(fd.get(), &info) == 0 ? userName(info.st_uid) : QString();
        return refuse(Refusal::staleNotRemovable, systemErrorText(code));
    }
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

void showUnusableLockAlert(Alerts& alerts, const SingleInstanceLock& lock)
{
    const QString& path = lock.lockFilePath();
    QString details;
    switch (lock.refusal()) {
    case SingleInstanceLock::Refusal::notARegularFile:
        consoleLine(QStringLiteral("⚠️ Lock file %1 is %2, not a regular file: OMBRIX Monitor cannot start")
                        .arg(path, lock.failureReason()));
        details = QStringLiteral("Le fichier de verrou %1 n'est pas un fichier ordinaire (tube nommé, périphérique, "
                                 "dossier ou lien). Supprimez-le, puis relancez OMBRIX Monitor.")
                      .arg(path);
        break;
    case SingleInstanceLock::Refusal::staleNotRemovable:
        consoleLine(QStringLiteral("⚠️ Stale lock file %1 left by PID %2 (owner %3) cannot be removed: %4")
                        .arg(path)
                        .arg(lock.stalePid())
                        .arg(lock.staleOwner(), lock.failureReason()));
        details = QStringLiteral("Le fichier de verrou %1 a été laissé par une instance arrêtée (PID %2) de "
                                 "l'utilisateur %3, et vous ne pouvez pas le supprimer (%4). Demandez à cet "
                                 "utilisateur ou à un administrateur de le supprimer, puis relancez OMBRIX Monitor.")
                      .arg(path)
                      .arg(lock.stalePid())
                      .arg(lock.staleOwner(), lock.failureReason());
        break;
    default:
        consoleLine(QStringLiteral("⚠️ Cannot create the lock file %1: %2").arg(path, lock.failureReason()));
        details = QStringLiteral("Le fichier de verrou %1 ne peut pas être créé (%2). Relancez OMBRIX Monitor une "
                                 "fois le problème corrigé.")
                      .arg(path, lock.failureReason());
        break;
    }
    alerts.runModal(AlertStyle::warning, QStringLiteral("OMBRIX Monitor ne peut pas démarrer"), details,
                    {QStringLiteral("OK")});
}

} // namespace ombrix
