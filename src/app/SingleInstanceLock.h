#pragma once

#include "core/UniqueFd.h"

#include <QString>

namespace ombrix {

class Alerts;

// Keeps a second copy of the program from running: an exclusive advisory lock on a file in the
// shared temporary folder, holding the holder's process identifier.
class SingleInstanceLock {
public:
    // Why the lock was not taken.
    enum class Refusal {
        none,
        heldByAnotherInstance, // or the file cannot tell otherwise (unreadable, not a number, live holder)
        notARegularFile,       // a named pipe, a device, a folder or a link planted at the path
        staleNotRemovable,     // left by a process that is gone, and this user cannot delete it
        cannotCreate,          // the file can be neither created nor read (no such folder, read-only...)
    };

    // lockFilePath: only tests pass another file.
    explicit SingleInstanceLock(QString lockFilePath = QStringLiteral("/tmp/OmbrixMonitor.lock"));
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this process now holds the lock; otherwise refusal() says why.
    bool acquireSingleInstanceLock();
    // When the file cannot be opened: removes a file left by a process that is gone and takes
    // the lock; true when it did.
    bool checkAndCleanupStaleLock();
    // Gives up the lock and deletes the file; does nothing unless the lock is held.
    void releaseSingleInstanceLock();
    bool isHeld() const { return lockFileHandle_.get() >= 0; }

    const QString& lockFilePath() const { return lockFilePath_; }
    Refusal refusal() const { return refusal_; }
    // For a stale file: the dead holder's identifier and the file's owner; the system's reason
    // for staleNotRemovable and cannotCreate.
    int stalePid() const { return stalePid_; }
    const QString& staleOwner() const { return staleOwner_; }
    const QString& failureReason() const { return failureReason_; }

private:
    bool acquire(bool mayCleanStaleFile);
    bool checkAndCleanupStaleLock(bool mayRetry, int createError);
    bool refuse(Refusal refusal, const QString& reason = {});

    const QString lockFilePath_;
    UniqueFd lockFileHandle_; // the descriptor holding the lock
    Refusal refusal_ = Refusal::none;
    int stalePid_ = 0;
    QString staleOwner_;
    QString failureReason_;
};

// The alert of a refused second instance.
void showExistingInstanceAlert(Alerts& alerts);
// The alert of a start refused for another reason than a running instance: it names the lock
// file and says what is wrong with it. Also prints the console line.
void showUnusableLockAlert(Alerts& alerts, const SingleInstanceLock& lock);

} // namespace ombrix
