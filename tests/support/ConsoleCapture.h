/*
 * Replaces the console observer with one that appends each printed line to a list under a mutex,
 * and puts back whatever observer was installed before when destroyed. Readers copy the list under
 * the same lock; take empties it.
 */
#pragma once

#include "core/Console.h"

#include <QString>
#include <QStringList>

#include <mutex>

namespace ombrix::testsupport {

// Collects every console line printed while it lives, from any thread.
class ConsoleCapture {
public:
    ConsoleCapture()
    {
        previous_ = setConsoleObserver([this](const QString& line) {
            std::lock_guard lock(mutex_);
            lines_.append(line);
        });
    }
    ~ConsoleCapture() { setConsoleObserver(previous_); }
    // Copying is deleted because the installed observer holds this object's address; a copy would
    // leave two objects with one observer.
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    QStringList lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const QString& line) const { return lines().contains(line); }
    int count(const QString& line) const { return static_cast<int>(lines().count(line)); }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // The lines so far, leaving none behind.
    QStringList take()
    {
        std::lock_guard lock(mutex_);
        QStringList out;
        // Swapping under the lock empties lines_ in one step, so a line printed at the same moment
        // lands either in the returned list or in the next one, never lost.
        out.swap(lines_);
        return out;
    }

private:
    ConsoleObserver previous_;
    mutable std::mutex mutex_;
    QStringList lines_;
};

} // namespace ombrix::testsupport
