/*
 * Checks the reader simulator from outside: first as a plain process answering --version and
 * --help, then as a device on a pseudo-terminal that a SerialCommunicator on a QtMainLoop detects,
 * reads and loses. The simulator and the link share a temporary folder, given by --dir to the one
 * and OMBRIX_DEVICE_DIR to the other, so detection looks only at the simulated port. runUntil
 * pumps the Qt event loop so the simulator's output signal and the link's delegate callbacks are
 * delivered while the test waits. Each step waits for delegate events and empties them with take()
 * before the next step starts.
 */
#include "SerialTestSupport.h"

#include "core/QtMainLoop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

namespace ombrix::test {
namespace {

// Runs the Qt event loop until done() holds or 30 s pass.
bool runUntil(const std::function<bool()>& done)
{
    // The deadline is made once before the loop, so 30 s bounds the whole wait and not each pass;
    // processEvents returns after at most 20 ms, so done() is checked again often.
    QDeadlineTimer deadline(30'000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // done() is asked once more rather than trusting the loop's exit, so a condition met on the
    // very last pass still counts as success.
    return done();
}

// --version prints the simulator's own version and ends; --help goes to standard output.
TEST(SimulatorTest, VersionAndHelpPrintAndEndWithSuccess)
{
    // OMBRIX_BIN_DIR must name the folder holding the built simulator; with it unset the path is
    // just /ombrix-reader-sim and the wait below fails.
    const QString program = qEnvironmentVariable("OMBRIX_BIN_DIR") + "/ombrix-reader-sim";
    for (const QString& option : {QStringLiteral("--version"), QStringLiteral("--help")}) {
        // A fresh process per option, so the output of one run never mixes with the other.
        QProcess sim;
        sim.start(program, {option});
        // The option is streamed into the failure message so the two runs can be told apart.
        ASSERT_TRUE(sim.waitForFinished(30'000)) << option.toStdString();
        EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(sim.exitCode(), 0) << option.toStdString();
        const QByteArray out = sim.readAllStandardOutput();
        // The version line must be the program name, a space, the compiled-in version and one
        // newline, with nothing else.
        if (option == "--version")
            EXPECT_EQ(out, "ombrix-reader-sim " OMBRIX_VERSION "\n");
        else
            EXPECT_TRUE(out.contains("--firmware-version")) << out.constData();
    }
}

// The real simulated reader and the link on the program's main loop, over a real pseudo-terminal.
TEST(SimulatorTest, ScansAndIdentityReachTheDelegateExactly)
{
    int argc = 1;
    char name[] = "serial_tests";
    char* argv[] = {name, nullptr};
    // QProcess signals and the polling in runUntil need a core application; it lives only for this
    // test.
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Set before the link exists so its auto-detection searches the temporary folder; it is unset
    // again at the end.
    qputenv("OMBRIX_DEVICE_DIR", dir.path().toLocal8Bit());

    QProcess sim;
    sim.setProgram(qEnvironmentVariable("OMBRIX_BIN_DIR") + "/ombrix-reader-sim");
    sim.setArguments({"--dir", dir.path(), "--ending", "crlf", "--firmware-version", "3.21", "--serial", "7009876"});
    QByteArray simOutput;
    // Output is appended as it arrives, since the ready line may come in several pieces.
    QObject::connect(&sim, &QProcess::readyReadStandardOutput, [&] { simOutput += sim.readAllStandardOutput(); });
    sim.start();
    ASSERT_TRUE(sim.waitForStarted(30'000)) << sim.errorString().toStdString();
    // The link must not start detecting before the simulator has made its port, hence the wait for
    // the ready line.
    ASSERT_TRUE(runUntil([&] { return simOutput.contains("reader-sim: ready "); })) << simOutput.constData();

    QtMainLoop loop;
    RecordingDelegate delegate(loop);
    SerialCommunicator link(loop, &delegate);
    link.startAutoDetection(false);
    ASSERT_TRUE(runUntil([&] { return delegate.events.size() >= 3; })) << delegate.events.join(",").toStdString();
    const QString port = dir.path() + "/ttyACM0";
    // Only the first three events are compared: start, a connect on ttyACM0 inside the temporary
    // folder, and the identity given by --firmware-version and --serial.
    EXPECT_EQ(delegate.events.mid(0, 3), QStringList({"start", "connect:" + port, "info:3.21/7009876"}));
    delegate.take();

    const QString scan = QStringLiteral("Crème brûlée 😀 Ünïcødé 123");
    // The scan is sent with a plain LF; the delegate must get it as one data event ending in CR
    // LF, as asked by --ending crlf, with the UTF-8 of the accents and emoji intact.
    sim.write((scan + "\n").toUtf8());
    ASSERT_TRUE(runUntil([&] { return !delegate.events.isEmpty(); }));
    EXPECT_EQ(delegate.take(), QStringList({"data:" + scan + "\r\n"}));

    // A line starting with a slash is a simulator command; unplugging must reach the delegate as a
    // disconnect of the same port.
    sim.write("/unplug\n");
    ASSERT_TRUE(runUntil([&] { return !delegate.events.isEmpty(); }));
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + port}));

    // Closing the simulator's standard input lets it end on its own, with exit code 0.
    sim.closeWriteChannel();
    EXPECT_TRUE(sim.waitForFinished(30'000));
    EXPECT_EQ(sim.exitCode(), 0);
    qunsetenv("OMBRIX_DEVICE_DIR");
}

} // namespace
} // namespace ombrix::test
