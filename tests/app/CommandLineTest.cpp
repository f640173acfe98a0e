/*
 * Checks how `parseCommandLine` turns an argument list into a `CommandLineOutcome`, using a helper
 * that puts a program path in front, as a real argv has. Each outcome is judged on four fields
 * together: whether the program should go on to run, the exit code, and the exact text for
 * standard output and standard error. Help and version answer with code 0, mistakes with code 2
 * and a two-line message, and Qt's own options let the program run. The last test starts the built
 * binary with every display variable removed, to show these answers come before any graphical
 * session is needed.
 */
#include "app/CommandLine.h"
#include "core/Version.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

// The fixed first element stands in for argv[0], so the parser sees the tested options from the
// second element on, as in a real start.
CommandLineOutcome parse(const QStringList& arguments)
{
    return parseCommandLine(QStringList{QStringLiteral("/usr/bin/ombrix-monitor")} + arguments);
}

// Converts to std::string so gtest can print the value in a failure message.
std::string text(const QString& value)
{
    return value.toStdString();
}

TEST(CommandLine, HelpAndVersionPrintAndEndWithSuccess)
{
    // The long and short spellings must give identical answers, so both go through the same
    // checks.
    for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        const CommandLineOutcome outcome = parse({option});
        EXPECT_FALSE(outcome.run) << text(option);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_TRUE(outcome.standardOutput.startsWith("Usage: ombrix-monitor [options]\n"))
            << text(outcome.standardOutput);
        EXPECT_TRUE(outcome.standardOutput.contains("--version")) << text(outcome.standardOutput);
        // The help must name every environment variable and file the program reads or writes, so a
        // user can find them without the sources.
        for (const char* mentioned : {"OMBRIX_DEVICE_DIR", "OMBRIX_EXTRA_CA_FILE", "OMBRIX_LOCK_FILE", "OMBRIX_SCRATCH_DIR",
                                      "XDG_CONFIG_HOME", "OmbrixMonitor.conf", "autostart/ombrix-monitor.desktop",
                                      ".local/state/OmbrixMonitor/"})
            EXPECT_TRUE(outcome.standardOutput.contains(mentioned)) << mentioned;
        // Qt's own options are accepted but are not ours to document.
        EXPECT_FALSE(outcome.standardOutput.contains("platform")) << text(outcome.standardOutput);
        EXPECT_TRUE(outcome.standardError.isEmpty());
    }
    // Version prints exactly one line and nothing on standard error, so a script can read it
    // directly.
    for (const QString& option : {QStringLiteral("--version"), QStringLiteral("-v")}) {
        const CommandLineOutcome outcome = parse({option});
        EXPECT_FALSE(outcome.run);
        EXPECT_EQ(outcome.exitCode, 0);
        EXPECT_EQ(text(outcome.standardOutput), text("OMBRIX Monitor " + applicationVersion() + "\n"));
        EXPECT_TRUE(outcome.standardError.isEmpty());
    }
    // Help wins over version, whatever the order.
    EXPECT_TRUE(parse({"--version", "--help"}).standardOutput.startsWith("Usage:"));
}

// Every mistake prints its own first line, then the same hint on a second line, and nothing on
// standard output.
TEST(CommandLine, MistakesEndWithExitCodeTwoAndAClearMessage)
{
    struct Case {
        QStringList arguments;
        const char* message;
    };
    // `-platform` with no value following is a mistake, although the same option with a value is
    // accepted below. After `--`, everything counts as a plain argument, so `--help` there is
    // refused as a stray word.
    const Case cases[] = {
        {{"--bogus"}, "ombrix-monitor: Unknown option 'bogus'.\n"},
        {{"-x"}, "ombrix-monitor: Unknown option 'x'.\n"},
        {{"--version=2"}, "ombrix-monitor: Unexpected value after '--version'.\n"},
        {{"-platform"}, "ombrix-monitor: Missing value after '-platform'.\n"},
        {{"stray"}, "ombrix-monitor: Unexpected argument 'stray'.\n"},
        {{"--", "--help"}, "ombrix-monitor: Unexpected argument '--help'.\n"},
    };
    for (const Case& c : cases) {
        const CommandLineOutcome outcome = parse(c.arguments);
        EXPECT_FALSE(outcome.run) << text(c.arguments.join(' '));
        EXPECT_EQ(outcome.exitCode, 2) << text(c.arguments.join(' '));
        EXPECT_EQ(text(outcome.standardError),
                  std::string(c.message) + "Try 'ombrix-monitor --help' for more information.\n");
        EXPECT_TRUE(outcome.standardOutput.isEmpty());
    }
}

TEST(CommandLine, NoArgumentsAndQtsOwnOptionsRunTheProgram)
{
    // Qt options pass in both forms: with the value as a separate word (`-platform xcb`) and
    // joined to it with `=`. Options that take no value pass too, such as `-reverse` and
    // `-widgetcount`.
    const QStringList accepted[] = {
        {},
        {"-platform", "xcb"},
        {"--platform=offscreen"},
        {"-display", ":1", "-session", "1234abcd", "-reverse"},
        {"-style=Fusion", "-widgetcount"},
    };
    for (const QStringList& arguments : accepted) {
        const CommandLineOutcome outcome = parse(arguments);
        EXPECT_TRUE(outcome.run) << text(arguments.join(' ')) << text(outcome.standardError);
        EXPECT_TRUE(outcome.standardOutput.isEmpty());
        EXPECT_TRUE(outcome.standardError.isEmpty());
    }
}

// The real program, with no graphical session at all: the command line is answered before Qt
// looks for a display.
TEST(CommandLine, TheProgramAnswersWithoutAGraphicalSession)
{
    // The child gets a copy of this environment with the three display-related variables removed,
    // so no display can be reached through them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    // `OMBRIX_BIN_DIR` must name the build folder that holds the binary. If it is unset, the path
    // becomes "/ombrix-monitor".
    const QString program = qEnvironmentVariable("OMBRIX_BIN_DIR") + QStringLiteral("/ombrix-monitor");

    struct Run {
        QStringList arguments;
        int exitCode;
        const char* standardOutputStart;
        const char* standardErrorStart;
    };
    // The exit codes 0, 2 and 1 separate answering, a wrong command line, and a start that cannot
    // find a session.
    const Run runs[] = {
        {{"--version"}, 0, "OMBRIX Monitor ", ""},
        {{"--help"}, 0, "Usage: ombrix-monitor [options]", ""},
        {{"--frobnicate"}, 2, "", "ombrix-monitor: Unknown option 'frobnicate'."},
        // Without options it still needs a session, as before.
        {{}, 1, "❌ OMBRIX Monitor needs a graphical session", ""},
    };
    for (const Run& run : runs) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, run.arguments);
        // The 30-second limit turns a binary that hangs waiting for a display into a failure
        // instead of a stuck test.
        ASSERT_TRUE(process.waitForFinished(30000)) << text(program);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        const std::string label = text(run.arguments.join(' '));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << label;
        EXPECT_EQ(process.exitCode(), run.exitCode) << label << "\n" << text(out) << text(err);
        // An empty start means nothing at all on that stream.
        const auto expectStart = [&](const QString& stream, const char* start) {
            // An empty expected start is checked as an empty stream, because every string starts
            // with an empty prefix.
            if (*start)
                EXPECT_TRUE(stream.startsWith(QString::fromUtf8(start))) << label << ": " << text(stream);
            else
                EXPECT_TRUE(stream.isEmpty()) << label << ": " << text(stream);
        };
        expectStart(out, run.standardOutputStart);
        expectStart(err, run.standardErrorStart);
    }
}

} // namespace
