#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace ombrix {

// Daily log files in $XDG_STATE_HOME/OmbrixMonitor/, one line per logged event, 30 files kept.
// Safe to call from any thread.
class LogManager {
public:
    using Clock = std::function<QDateTime()>;

    // clock gives the local time of each line (default: the system clock); stateDirectory stands
    // for $XDG_STATE_HOME (default: that variable, else ~/.local/state).
    explicit LogManager(Clock clock = {}, const QString& stateDirectory = {});
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void log(const QString& message, const QString& level = QStringLiteral("INFO"));

    // The log folder, or nothing when it could not be set up.
    std::optional<QString> getLogDirectoryURL() const;
    // Today's file, or nothing without a log folder.
    std::optional<QString> getLogFileURL() const;

    const QString logDirectoryName = QStringLiteral("OmbrixMonitor");
    const QString logFileName = QStringLiteral("OmbrixMonitor");
    const QString logFileExtension = QStringLiteral("log");
    const int maxLogFiles = 30;

private:
    void setupLogDirectory(const QString& stateDirectory);
    void cleanupOldLogs();
    void writeToFile(const QString& line, const QDateTime& now);
    std::optional<QString> getCurrentLogFileURL(const QDateTime& now) const;

    const Clock clock_;
    std::optional<QString> logDirectoryURL_;
    mutable std::mutex mutex_; // serialises writes and the state below
    std::optional<QString> currentLogFileURL_;
    std::optional<QDateTime> lastLogDate_;
};

} // namespace ombrix
