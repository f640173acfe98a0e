#include "LogManager.h"

#include "core/Console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace ombrix {

namespace {

const QString kDateFormat = QStringLiteral("yyyy-MM-dd");
const QString kTimestampFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

QString defaultStateDirectory()
{
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        return {};
    return home + QStringLiteral("/.local/state");
}

QString errnoText(const QString& path, int code)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(code)));
}

// Creates the folder and its parents; returns the reason on failure.
std::optional<QString> makePath(const QString& path)
{
    QString current;
    for (const QString& part : QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        if (::mkdir(native.constData(), 0755) != 0 && errno != EEXIST)
            return errnoText(current, errno);
        struct stat info {};
        if (::stat(native.constData(), &info) != 0)
            return errnoText(current, errno);
        if (!S_ISDIR(info.st_mode))
            return errnoText(current, ENOTDIR);
    }
    return std::nullopt;
}

// When a file was made: its birth time where the file system keeps one, else its last change.
QDateTime creationDate(const QFileInfo& info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.lastModified();
}

bool appendBytes(const QString& path, const QByteArray& bytes, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

LogManager::LogManager(Clock clock, const QString& stateDirectory)
    : clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
{
    setupLogDirectory(stateDirectory.isEmpty() ? defaultStateDirectory() : stateDirectory);
}

LogManager::~LogManager() = default;

void LogManager::setupLogDirectory(const QString& stateDirectory)
{
    if (stateDirectory.isEmpty()) {
        consoleLine(QStringLiteral("Échec de configuration du dossier de logs: %1")
                        .arg(QStringLiteral("no state directory (HOME and XDG_STATE_HOME are unset)")));
        return;
    }
    if (const auto error = makePath(stateDirectory)) {
        consoleLine(QStringLiteral("Échec de configuration du dossier de logs: %1").arg(*error));
        return;
    }
    logDirectoryURL_ = QDir::cleanPath(stateDirectory) + QLatin1Char('/') + logDirectoryName;
    if (const auto error = makePath(*logDirectoryURL_)) {
        consoleLine(QStringLiteral("Échec de configuration du dossier de logs: %1").arg(*error));
        return;
    }
    cleanupOldLogs();
}

void LogManager::cleanupOldLogs()
{
    if (!logDirectoryURL_)
        return;
    const QString& folder = *logDirectoryURL_;
    if (DIR* probe = ::opendir(QFile::encodeName(folder).constData()))
        ::closedir(probe);
    else {
        consoleLine(QStringLiteral("Échec de nettoyage des anciens logs: %1").arg(errnoText(folder, errno)));
        return;
    }

    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Newest first. Birth times are kept to the millisecond, so files made in the same
    // millisecond are told apart by their last change.
    struct Dated {
        QDateTime created;
        QDateTime modified;
        QFileInfo info;
    };
    std::vector<Dated> logs;
    for (const QFileInfo& entry : entries) {
        if (entry.suffix() == logFileExtension)
            logs.push_back({creationDate(entry), entry.lastModified(), entry});
    }
    std::stable_sort(logs.begin(), logs.end(), [](const Dated& a, const Dated& b) {
        return a.created != b.created ? a.created > b.created : a.modified > b.modified;
    });

    for (std::size_t i = static_cast<std::size_t>(maxLogFiles); i < logs.size(); ++i) {
        QFile file(logs[i].info.filePath());
        if (!file.remove()) {
            consoleLine(QStringLiteral("Échec de nettoyage des anciens logs: %1: %2").arg(file.fileName(), file.errorString()));
            return;
        }
    }
}

std::optional<QString> LogManager::getLogDirectoryURL() const
{
    return logDirectoryURL_;
}

std::optional<QString> LogManager::getLogFileURL() const
{
    return getCurrentLogFileURL(clock_());
}

std::optional<QString> LogManager::getCurrentLogFileURL(const QDateTime& now) const
{
    if (!logDirectoryURL_)
        return std::nullopt;
    return *logDirectoryURL_ + QLatin1Char('/') + logFileName + QLatin1Char('_') + now.toString(kDateFormat) +
           QLatin1Char('.') + logFileExtension;
}

void LogManager::log(const QString& message, const QString& level)
{
    const QDateTime now = clock_();
    writeToFile(QStringLiteral("%1 [%2] %3\n").arg(now.toString(kTimestampFormat), level, message), now);
}

void LogManager::writeToFile(const QString& line, const QDateTime& now)
{
    std::lock_guard lock(mutex_);
    const auto path = getCurrentLogFileURL(now);
    if (!path)
        return;

    if (!lastLogDate_ || lastLogDate_->date() != now.date()) {
        lastLogDate_ = now;
        currentLogFileURL_ = *path;
        const QByteArray header = (QStringLiteral("Journal OMBRIX Monitor - ") + now.toString(kDateFormat) +
                                   QStringLiteral("\n") + QString(48, QLatin1Char('=')) + QStringLiteral("\n"))
                                      .toUtf8();
        QString error;
        if (!appendBytes(*path, header, error)) {
            consoleLine(QStringLiteral("Échec de création du fichier de log: %1").arg(error));
            return;
        }
    }

    QString error;
    if (!appendBytes(*path, line.toUtf8(), error))
        consoleLine(QStringLiteral("Échec d'écriture dans le fichier de log: %1").arg(error));
}

} // namespace ombrix
