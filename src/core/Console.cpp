#include "Console.h"

#include "Text.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace ombrix {

namespace {

std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

ConsoleObserver& observerSlot()
{
    static ConsoleObserver observer;
    return observer;
}

// Writes the whole line to standard output, or as much as the console takes: a closed pipe or a
// reader that stopped reading costs the line, never the program. Called under the console's lock.
void writeToStandardOutput(const QByteArray& bytes)
{
    // Standard output inherited in non-blocking mode: a slow reader gets a moment, once; while it
    // keeps taking nothing, lines are dropped at once rather than slowing the program down.
    static bool stalled = false;
    qsizetype written = 0;
    int waits = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n > 0) {
            written += n;
            stalled = false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN && !stalled && waits++ < 10) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, 10);
        } else {
            stalled = stalled || (n < 0 && errno == EAGAIN);
            return;
        }
    }
}

} // namespace

void consoleLine(const QString& line)
{
    const QString printed = escapeControlCharacters(line, false);
    const QByteArray bytes = printed.toUtf8() + '\n';
    std::lock_guard lock(consoleMutex());
    writeToStandardOutput(bytes);
    if (auto& observer = observerSlot())
        observer(printed);
}

ConsoleObserver setConsoleObserver(ConsoleObserver observer)
{
    std::lock_guard lock(consoleMutex());
    std::swap(observerSlot(), observer);
    return observer;
}

} // namespace ombrix
