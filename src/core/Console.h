#pragma once

#include <QString>

#include <functional>

namespace ombrix {

// Console lines: standard output, UTF-8, one whole line at a time and flushed, from any thread.
void consoleLine(const QString& line);

// Tests and tools can watch every console line (called under the console's lock, in order).
// Returns the previous observer.
using ConsoleObserver = std::function<void(const QString&)>;
ConsoleObserver setConsoleObserver(ConsoleObserver observer);

} // namespace ombrix
