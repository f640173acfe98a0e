#pragma once

#include <QString>

#include <functional>

namespace ombrix {

// Console lines: standard output, UTF-8, one whole line at a time and flushed, from any thread.
// Control characters in the line are escaped, so text from outside can never forge a line of its
// own. Writing never waits: a line the console does not take at once is dropped and counted, and
// the count is printed before the next line it takes. A console that has gone away costs the line.
void consoleLine(const QString& line);

// Tests and tools can watch every console line (called under the console's lock, in order, with
// the line as printed). Returns the previous observer.
using ConsoleObserver = std::function<void(const QString&)>;
ConsoleObserver setConsoleObserver(ConsoleObserver observer);

} // namespace ombrix
