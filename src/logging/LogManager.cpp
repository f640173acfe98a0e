/*
 * Writes the program's log lines to one file per local day under the state directory and prunes
 * old files. The constructor settles the clocks and sets up the folder once, deleting the oldest
 * daily files past maxLogFiles. log and logRepeatable take repeatMutex_, let RepeatedLines choose
 * the lines to write with pending summaries ahead of a new line, and pass them to writeToFile
 * under mutex_. writeToFile picks the file from the line's date, writes a header the first time
 * this instance sees that date, and appends through appendWhole. Failures go to the console and
 * are never thrown.
 */
#include "LogManager.h"

#include "core/Console.h"
#include "core/Files.h"
#include "core/Text.h"
#include "core/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace {

const QString kDateFormat = QStringLiteral("yyyy-MM-dd");
const QString kTimestampFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

QString defaultStateDirectory()
{
    // A relative XDG_STATE_HOME is ignored; otherwise HOME gives ~/.local/state, and with neither
    // the result is empty and no log folder is set up.
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        return {};
    return home + QStringLiteral("/.local/state");
}

QString reason(const QString& path, const FileError& error)
{
    return QStringLiteral("%1: %2").arg(path, error.text());
}

// When a file was made: its birth time where the file system keeps one, else its last change.
QDateTime creationDate(const QFileInfo& info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.lastModified();
}

// Appends bytes as one piece: on a short write (a full disk) the file is cut back to where it was,
// so it never ends in half a line. A file that already ends in half a line (a process killed while
// writing, an edit) gets a line feed first, so the new line is never glued to it.
FileError appendWhole(const QString& path, const QByteArray& bytes)
{
    UniqueFd fd;
    // O_APPEND places each write at the current end even when another writer appended meanwhile;
    // kPrivateFile is the mode asked for a newly created file.
    if (const FileError error = openRegularFile(path, O_RDWR | O_APPEND | O_CREAT, kPrivateFile, fd))
        return error;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return FileError::system(errno);
    QByteArray data = bytes;
    char last = '\n';
    // pread reads the last byte without moving the offset; an empty file or a failed read leaves
    // last as a line feed, so nothing is prepended.
    if (info.st_size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n')
        data.prepend('\n');
    if (const FileError error = writeAll(fd.get(), data)) {
        // Truncating to the size before the write removes whatever part did get written; the
        // truncate's own result is ignored because the write error is what is returned.
        [[maybe_unused]] const int cut = ::ftruncate(fd.get(), info.st_size);
        return error;
    }
    return {};
}

} // namespace

// A missing clock or seconds function falls back to the system time; the default seconds reads
// clock_, which is initialised first because it is declared first.
LogManager::LogManager(Clock clock, const QString& stateDirectory, Seconds seconds)
    : clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
    , seconds_(seconds ? std::move(seconds)
                       : Seconds([this] { return static_cast<double>(clock_().toMSecsSinceEpoch()) / 1000.0; }))
{
    setupLogDirectory(stateDirectory.isEmpty() ? defaultStateDirectory() : stateDirectory);
}

LogManager::~LogManager()
{
    // Repetition counts still pending are written at destruction so they are not lost at exit.
    std::lock_guard lock(repeatMutex_);
    writeMessages(repeated_.flush(), QStringLiteral("INFO"), clock_());
}

void LogManager::setupLogDirectory(const QString& stateDirectory)
{
    if (stateDirectory.isEmpty()) {
        consoleLine(QStringLiteral("Échec de configuration du dossier de logs: %1")
                        .arg(QStringLiteral("no state directory (HOME and XDG_STATE_HOME are unset)")));
        return;
    }
    // Missing folders of the state directory are made private too, as the XDG rules ask.
    if (const FileError error = makePath(stateDirectory, kPrivateFolder)) {
        consoleLine(QStringLiteral("Échec de configuration du dossier de logs: %1").arg(reason(stateDirectory, error)));
        return;
    }
    // cleanPath drops a trailing slash or doubled separators, so the folder joins the name with
    // exactly one slash.
    logDirectoryURL_ = QDir::cleanPath(stateDirectory) + QLatin1Char('/') + logDirectoryName;
    if (const FileError error = makePath(*logDirectoryURL_, kPrivateFolder)) {
        consoleLine(QStringLiteral("Échec de configuration du dossier de logs: %1").arg(reason(*logDirectoryURL_, error)));
        return;
    }
    cleanupOldLogs();
}

bool LogManager::isDailyLogFileName(const QString& name) const
{
    // A daily name is prefix, underscore, four digits, dash, two digits, dash, two digits, dot and
    // extension; any other name, such as a copy with extra text, is left alone by cleanup.
    static const QRegularExpression datePart(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    const QString prefix = logFileName + QLatin1Char('_');
    const QString suffix = QLatin1Char('.') + logFileExtension;
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return false;
    return datePart.match(name.mid(prefix.size(), name.size() - prefix.size() - suffix.size())).hasMatch();
}

void LogManager::cleanupOldLogs()
{
    if (!logDirectoryURL_)
        return;
    const QString& folder = *logDirectoryURL_;
    // The unique_ptr closes the directory on every return; it is reset as soon as listing ends,
    // before any file is deleted.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(QFile::encodeName(folder).constData()), ::closedir);
    if (!directory) {
        consoleLine(QStringLiteral("Échec de nettoyage des anciens logs: %1").arg(reason(folder, FileError::system(errno))));
        return;
    }

    // Only the program's own daily files, and only regular ones: the folder may be linked to one
    // that holds the user's other files.
    struct Dated {
        QDateTime created;
        QDateTime modified;
        QString path;
    };
    std::vector<Dated> logs;
    while (const dirent* entry = ::readdir(directory.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!isDailyLogFileName(name))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        struct stat info {};
        // lstat does not follow links, so a symbolic link named like a log is skipped and its
        // target never deleted.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        const QFileInfo file(path);
        logs.push_back({creationDate(file), file.lastModified(), path});
    }
    directory.reset();
    // Newest first. Birth times are kept to the millisecond, so files made in the same
    // millisecond are told apart by their last change.
    std::stable_sort(logs.begin(), logs.end(), [](const Dated& a, const Dated& b) {
        // Newest creation first, ties broken by last change; stable_sort keeps readdir order for
        // full ties.
        return a.created != b.created ? a.created > b.created : a.modified > b.modified;
    });

    // Indices from maxLogFiles on are the oldest: with 33 files, entries 30 to 32 are removed. The
    // first failed removal is reported and stops the pruning.
    for (std::size_t i = static_cast<std::size_t>(maxLogFiles); i < logs.size(); ++i) {
        if (::unlink(QFile::encodeName(logs[i].path).constData()) != 0) {
            consoleLine(QStringLiteral("Échec de nettoyage des anciens logs: %1")
                            .arg(reason(logs[i].path, FileError::system(errno))));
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
    // The name depends only on the date of now, so all lines of one local day share one file and
    // the next day starts a new one.
    return *logDirectoryURL_ + QLatin1Char('/') + logFileName + QLatin1Char('_') + now.toString(kDateFormat) +
           QLatin1Char('.') + logFileExtension;
}

void LogManager::log(const QString& message, const QString& level)
{
    std::lock_guard lock(repeatMutex_);
    const QDateTime now = clock_();
    // Pending summaries are flushed and written before the message, so a summary never follows a
    // later line.
    writeMessages(repeated_.flush() << message, level, now);
}

void LogManager::logRepeatable(const QString& message)
{
    std::lock_guard lock(repeatMutex_);
    // seconds_ is read under repeatMutex_, so occurrences reach RepeatedLines in the order their
    // times were taken.
    const double seconds = seconds_();
    writeMessages(repeated_.occurrence(message, seconds), QStringLiteral("INFO"), clock_());
}

void LogManager::writeMessages(const QStringList& messages, const QString& level, const QDateTime& now)
{
    // Every message of one call gets the same timestamp and level.
    for (const QString& message : messages)
        writeToFile(QStringLiteral("%1 [%2] %3\n").arg(now.toString(kTimestampFormat), level, escapeControlCharacters(message, true)),
                    now);
}

void LogManager::writeToFile(const QString& line, const QDateTime& now)
{
    // mutex_ covers lastLogDate_ and currentLogFileURL_ along with the write, so two threads
    // crossing midnight write only one header.
    std::lock_guard lock(mutex_);
    const auto path = getCurrentLogFileURL(now);
    if (!path)
        return;

    // The header comes when this instance first logs or the date changes; a restart on the same
    // day appends a second header to the same file.
    if (!lastLogDate_ || lastLogDate_->date() != now.date()) {
        lastLogDate_ = now;
        currentLogFileURL_ = *path;
        const QByteArray header = (QStringLiteral("Journal OMBRIX Monitor - ") + now.toString(kDateFormat) +
                                   QStringLiteral("\n") + QString(48, QLatin1Char('=')) + QStringLiteral("\n"))
                                      .toUtf8();
        // When the header fails the line is skipped too; lastLogDate_ is already set, so the next
        // line does not retry the header.
        if (const FileError error = appendWhole(*path, header)) {
            consoleLine(QStringLiteral("Échec de création du fichier de log: %1").arg(reason(*path, error)));
            return;
        }
    }

    if (const FileError error = appendWhole(*path, line.toUtf8()))
        consoleLine(QStringLiteral("Échec d'écriture dans le fichier de log: %1").arg(reason(*path, error)));
}

} // namespace ombrix
