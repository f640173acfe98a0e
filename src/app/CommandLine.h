#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ombrix {

// What the command line asks of the program before anything graphical starts: run, or print a
// text and end with an exit code (--help, --version, a mistake).
struct CommandLineOutcome {
    bool run = true;
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

// Reads the arguments (the program's own first). Besides --help and --version it accepts only the
// options Qt itself takes (-platform, -display, -session...), which it leaves to Qt.
CommandLineOutcome parseCommandLine(const QStringList& arguments);

// Parses argv, prints what the outcome says and returns its exit code when the program must end
// now; nothing when it runs. Works without a graphical session.
std::optional<int> handleCommandLine(int argc, char** argv);

} // namespace ombrix
