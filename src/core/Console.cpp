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
// reader that stopped reading costs the line, never the program.
void writeToStandardOutput(const QByteArray& bytes)
{
    qsizetype written = 0;
    int waits = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n > 0) {
            written += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN && waits++ < 10) {
            // Standard output inherited in non-blocking mode: give a slow reader a moment.
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, 10);
        } else {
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
