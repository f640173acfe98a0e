#pragma once

#include "core/UniqueFd.h"

#include <QString>

namespace ombrix {

class Alerts;

// Keeps a second copy of the program from running: an exclusive advisory lock on a file in the
// shared temporary folder, holding the holder's process identifier.
class SingleInstanceLock {
public:
    // lockFilePath: only tests pass another file.
    explicit SingleInstanceLock(QString lockFilePath = QStringLiteral("/tmp/OmbrixMonitor.lock"));
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this process now holds the lock.
    bool acquireSingleInstanceLock();
    // When the file cannot be opened: removes a file left by a process that is gone and takes
    // the lock; true when it did.
    bool checkAndCleanupStaleLock();
    // Gives up the lock and deletes the file; does nothing unless the lock is held.
    void releaseSingleInstanceLock();
    bool isHeld() const { return lockFileHandle_.get() >= 0; }

    const QString& lockFilePath() const { return lockFilePath_; }

private:
    bool acquire(bool mayCleanStaleFile);
    bool checkAndCleanupStaleLock(bool mayRetry);

    const QString lockFilePath_;
    UniqueFd lockFileHandle_; // the descriptor holding the lock
};

// The alert of a refused second instance.
void showExistingInstanceAlert(Alerts& alerts);

} // namespace ombrix
