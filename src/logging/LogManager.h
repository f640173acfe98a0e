#pragma once

#include "core/ProgramNames.h"
#include "logging/RepeatedLines.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace ombrix {

// Daily log files in $XDG_STATE_HOME/OmbrixMonitor/, one line per logged event, 30 files kept.
// Scans are personal data: the folder is made private (0700) and the files are the user's only
// (0600). A line is written whole or not at all, and is always one line: control characters in a
// message are escaped. Safe to call from any thread.
class LogManager {
public:
    using Clock = std::function<QDateTime()>;
    using Seconds = std::function<double()>;

    // clock gives the local time of each line (default: the system clock); stateDirectory stands
    // for $XDG_STATE_HOME (default: that variable, else ~/.local/state); seconds measures how long
    // a line has been repeating (default: the clock; the program passes its main loop's time).
    explicit LogManager(Clock clock = {}, const QString& stateDirectory = {}, Seconds seconds = {});
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    // The message's control characters and backslashes are escaped (\n, \\, ...), so a text from
    // outside can never forge a line and the text can be read back exactly.
    void log(const QString& message, const QString& level = QStringLiteral("INFO"));
    // For lines that may come back every few seconds (no reader found, the same error): the first
    // is written, its repetitions are summarised at most once an hour and before any other line.
    void logRepeatable(const QString& message);

    // The log folder, or nothing when it could not be set up.
    std::optional<QString> getLogDirectoryURL() const;
    // Today's file, or nothing without a log folder.
    std::optional<QString> getLogFileURL() const;

    const QString logDirectoryName = programNames::applicationName;
    const QString logFileName = programNames::applicationName;
    const QString logFileExtension = QStringLiteral("log");
    const int maxLogFiles = 30;

private:
    void setupLogDirectory(const QString& stateDirectory);
    // Removes the oldest of the program's own daily files beyond maxLogFiles; no other file.
    void cleanupOldLogs();
    bool isDailyLogFileName(const QString& name) const;
    void writeToFile(const QString& line, const QDateTime& now);
    void writeMessages(const QStringList& messages, const QString& level, const QDateTime& now);
    std::optional<QString> getCurrentLogFileURL(const QDateTime& now) const;

    const Clock clock_;
    const Seconds seconds_;
    std::optional<QString> logDirectoryURL_;
    mutable std::mutex mutex_; // serialises writes and the state below
    std::optional<QString> currentLogFileURL_;
    std::optional<QDateTime> lastLogDate_;
    std::mutex repeatMutex_; // guards repeated_; taken before mutex_, never inside it
    RepeatedLines repeated_;
};

} // namespace ombrix
