#pragma once

#include <QString>

namespace ombrix {

// Daily log files in $XDG_STATE_HOME/OmbrixMonitor/, one line per logged event, 30 files kept.
// Safe to call from any thread.
class LogManager {
public:
    LogManager();
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void log(const QString& message, const QString& level = QStringLiteral("INFO"));
};

} // namespace ombrix
