/*
 * Decides, before anything graphical starts, whether the program runs or prints a text and ends.
 * parseCommandLine builds a QCommandLineParser that knows --help and --version, plus every option
 * Qt takes, hidden from help; it then maps the parse result to a CommandLineOutcome.
 * handleCommandLine turns argv into that argument list, writes the outcome's texts to stdout and
 * stderr, and returns an exit code only when the program must end. A parse error or a stray
 * positional argument gives exit code 2; help and version give 0.
 */
#include "app/CommandLine.h"

#include "core/Version.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <cstdio>

namespace ombrix {

namespace {

// Used in the usage line, in every error message, and as the first argument when argc is zero.
const QString kProgramName = QStringLiteral("ombrix-monitor");

// Options that Qt's application object reads and removes itself: desktops and session managers
// pass some of them (-session on a restored session), so they must reach Qt untouched.
const char* const kQtOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                           "qwindowgeometry", "geometry", "qwindowtitle", "title",
                                           "qwindowicon", "icon", "session", "display", "name", "style",
                                           "stylesheet", "qmljsdebugger"};
// Qt options without a value. They and the ones above are registered below as hidden options, so
// the parser accepts them instead of failing on an unknown option.
const char* const kQtFlags[] = {"reverse", "widgetcount", "sync", "nograb", "dograb", "testability"};

QString helpText(const QCommandLineParser& parser)
{
    // Qt names the program after argv[0] (or a placeholder before the application exists): the
    // usage line names the command instead.
    QString text = parser.helpText();
    // The first line of Qt's help is its usage line. Only that line is replaced, from position 0
    // up to the newline, which itself stays.
    const qsizetype endOfUsage = text.indexOf(QLatin1Char('\n'));
    text.replace(0, endOfUsage, QStringLiteral("Usage: %1 [options]").arg(kProgramName));
    return text + QStringLiteral(
                      "\nEnvironment:\n"
                      "  OMBRIX_DEVICE_DIR     folder searched for the reader's serial ports (default /dev)\n"
                      "  OMBRIX_EXTRA_CA_FILE  PEM file of certificate authorities trusted besides the system's\n"
                      "                        for the update service (certificates are always verified)\n"
                      "  OMBRIX_LOCK_FILE      lock file that keeps a second monitor from starting\n"
                      "                        (default /tmp/OmbrixMonitor.lock)\n"
                      "  OMBRIX_SCRATCH_DIR    scratch folder of the picture download module (default /tmp/vorel)\n"
                      "  XDG_CONFIG_HOME, XDG_STATE_HOME  where settings and logs go (default ~/.config, ~/.local/state)\n"
                      "\nFiles:\n"
                      "  ~/.config/tavelle/OmbrixMonitor.conf          settings (LaunchAtStartup, ControlCharacters,\n"
                      "                                                AutoUpdateCheck, ...: see ombrix-monitor(1))\n"
                      "  ~/.config/autostart/ombrix-monitor.desktop    starts the monitor at login\n"
                      "  ~/.local/state/OmbrixMonitor/                 one log file per day, the last 30 kept\n"
                      "  ~/Documents/OmbrixMonitor/Updates/            downloaded reader firmware\n");
}

QString mistake(const QString& message)
{
    // Both %1 take the program name and %2 the message. For example, "ombrix-monitor: Unexpected
    // argument 'foo'." is followed by the line pointing to --help.
    return QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(kProgramName, message);
}

void write(std::FILE* stream, const QString& text)
{
    // An empty text writes nothing, so an outcome that lets the program run prints nothing on
    // either stream.
    if (text.isEmpty())
        return;
    // Converted to the locale's encoding, as argv was read. Flushed at once so the text is out
    // before the caller ends the process with the exit code.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

CommandLineOutcome parseCommandLine(const QStringList& arguments)
{
    // parse() is used rather than process(), which would print and exit by itself. This way every
    // text and exit code goes through CommandLineOutcome.
    QCommandLineParser parser;
    // Qt's own options are written with one dash (-platform xcb); read them as whole words.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("OMBRIX Monitor %1: types the scans of the OMBRIX reader into the focused application.\n"
                       "It lives in the system tray; its settings window opens from the tray icon.")
            .arg(applicationVersion()));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and exits."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and exits."));
    parser.addOption(help);
    parser.addOption(version);
    // Each Qt option gets a value name, so "-platform xcb" takes xcb as its value instead of
    // leaving it as a positional argument, which would be refused below.
    for (const char* name : kQtOptionsWithValue) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kQtFlags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    CommandLineOutcome outcome;
    // The order of checks matters: a parse error wins over --help, and --help over --version. An
    // outcome that passes all four keeps run true and exit code 0.
    if (!parser.parse(arguments)) {
        outcome.run = false;
        outcome.exitCode = 2;
        outcome.standardError = mistake(parser.errorText());
    } else if (parser.isSet(help)) {
        outcome.run = false;
        outcome.standardOutput = helpText(parser);
    } else if (parser.isSet(version)) {
        outcome.run = false;
        outcome.standardOutput = QStringLiteral("OMBRIX Monitor %1\n").arg(applicationVersion());
    } else if (!parser.positionalArguments().isEmpty()) {
        outcome.run = false;
        outcome.exitCode = 2;
        outcome.standardError =
            mistake(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
    }
    return outcome;
}

std::optional<int> handleCommandLine(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // The parser takes the first entry as the program itself, so with argc 0 the name is put
    // there; otherwise a real first option would be skipped.
    if (arguments.isEmpty())
        arguments.append(kProgramName);
    const CommandLineOutcome outcome = parseCommandLine(arguments);
    write(stdout, outcome.standardOutput);
    write(stderr, outcome.standardError);
    // Reached with exit code 0 for help and version, and 2 for a mistake.
    if (outcome.run)
        return std::nullopt;
    return outcome.exitCode;
}

} // namespace ombrix
