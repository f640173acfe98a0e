#pragma once

#include "core/VirtualMainLoop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace ombrix::test {

// Lets Qt's event loop (network, sockets) and the virtual main loop's due tasks run until
// condition holds or a generous real deadline passes; returns the condition.
inline bool waitUntil(VirtualMainLoop& loop, const std::function<bool()>& condition, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        loop.runPending();
    }
    return true;
}

} // namespace ombrix::test
