#include "Console.h"

#include <cstdio>
#include <mutex>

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

} // namespace

void consoleLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(consoleMutex());
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    if (auto& observer = observerSlot())
        observer(line);
}

ConsoleObserver setConsoleObserver(ConsoleObserver observer)
{
    std::lock_guard lock(consoleMutex());
    std::swap(observerSlot(), observer);
    return observer;
}

} // namespace ombrix
