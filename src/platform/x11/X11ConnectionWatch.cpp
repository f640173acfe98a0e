#include "platform/x11/X11ConnectionWatch.h"

#include <X11/Xlib.h>

#include <mutex>
#include <unordered_set>

namespace ombrix {

namespace {

// Xlib's default reaction to a broken connection ends the process. Our connections are marked
// here: for them the process-wide handler returns, and the connection's own exit handler records
// the loss; any other connection gets the handler that was there before.
std::mutex& connectionsMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::unordered_set<Display*>& ourConnections()
{
    static std::unordered_set<Display*> connections;
    return connections;
}
XIOErrorHandler previousIOErrorHandler = nullptr;

int onIOError(Display* display)
{
    {
        std::lock_guard lock(connectionsMutex());
        if (ourConnections().count(display))
            return 0;
    }
    return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

void onConnectionLost(Display*, void* lostFlag)
{
    *static_cast<bool*>(lostFlag) = true;
}

} // namespace

void watchConnection(Display* display, bool* lostFlag)
{
    std::lock_guard lock(connectionsMutex());
    ourConnections().insert(display);
    const XIOErrorHandler previous = XSetIOErrorHandler(onIOError);
    if (previous != onIOError)
        previousIOErrorHandler = previous;
    XSetIOErrorExitHandler(display, onConnectionLost, lostFlag);
}

void forgetConnection(Display* display)
{
    std::lock_guard lock(connectionsMutex());
    ourConnections().erase(display);
}

} // namespace ombrix
