#include "AlertButton.h"
#include "../support/ChildProcess.h"

#include "testkit/XSession.h"

#include <QDate>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ombrix::e2e;
using ombrix::testsupport::runProgram;
using ombrix::testsupport::waitUntil;
using ombrix::testsupport::XtermCapture;
using ombrix::testsupport::Xvfb;

namespace {

// The monitor with its standard output on a pipe that the test holds, and can close as a console
// reader that goes away would (QProcess keeps its pipe open whatever it is told).
class PipedMonitor {
public:
    explicit PipedMonitor(const QProcessEnvironment& environment)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        readEnd_ = ends[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        const QByteArray program = QFile::encodeName(binary("ombrix-monitor"));
        char* argv[] = {const_cast<char*>(program.constData()), nullptr};
        std::vector<QByteArray> envBytes;
        for (const QString& entry : environment.toStringList())
            envBytes.push_back(entry.toLocal8Bit());
        std::vector<char*> envp;
        for (QByteArray& entry : envBytes)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.constData(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    ~PipedMonitor()
    {
        closeConsole();
        if (pid_ > 0 && waitForExit(0) == kStillRunning) {
            ::kill(pid_, SIGKILL);
            waitForExit(5000);
        }
    }
    PipedMonitor(const PipedMonitor&) = delete;
    PipedMonitor& operator=(const PipedMonitor&) = delete;

    static constexpr int kStillRunning = -1000;

    pid_t pid() const { return pid_; }
    // Reads standard output until a line contains needle.
    bool waitForLine(const QString& needle, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs && readEnd_ >= 0) {
            if (QString::fromUtf8(output_).contains(needle))
                return true;
            pollfd in{readEnd_, POLLIN, 0};
            if (::poll(&in, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                output_.append(buffer, n);
            }
        }
        return QString::fromUtf8(output_).contains(needle);
    }
    void closeConsole()
    {
        if (readEnd_ >= 0)
            ::close(readEnd_);
        readEnd_ = -1;
    }
    // The exit code, -(signal) when a signal ended it, kStillRunning after timeoutMs.
    int waitForExit(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            if (timer.elapsed() >= timeoutMs)
                return kStillRunning;
            ::usleep(20000);
        }
    }
    QString output() const { return QString::fromUtf8(output_); }

private:
    pid_t pid_ = -1;
    int readEnd_ = -1;
    QByteArray output_;
};

// Keycodes an X server maps to nothing at all.
int emptyKeycodes(const QString& display)
{
    Display* dpy = XOpenDisplay(display.toLocal8Bit().constData());
    if (!dpy)
        return -1;
    int minKeycode = 0, maxKeycode = 0, per = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &per);
    int empty = 0;
    for (int k = 0; k <= maxKeycode - minKeycode; ++k)
        empty += std::all_of(map + k * per, map + (k + 1) * per, [](KeySym s) { return s == NoSymbol; });
    XFree(map);
    XCloseDisplay(dpy);
    return empty;
}

// The monitor under stress in a temporary home: a reader that goes on sending, signals, a console
// that goes away, keys left remapped, files planted where ours go.
class StressTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home.root.isValid()); }

    // Settings as a returning user left them: keyboard mode, no line ending of our own.
    void storeSettings(const QList<std::pair<QString, QVariant>>& values = {})
    {
        home.storeSettings(QList<std::pair<QString, QVariant>>{{"KeyboardMode", true}, {"SendCR", false}, {"SendLF", false}}
                           + values);
    }

    std::unique_ptr<ChildProcess> startReader(const QStringList& extra = {})
    {
        auto reader = std::make_unique<ChildProcess>(binary("ombrix-reader-sim"),
                                                     QStringList{"--dir", home.deviceDir()} + extra, home.environment());
        EXPECT_GE(reader->waitForLine("reader-sim: ready"), 0) << reader->output().toStdString();
        return reader;
    }

    QProcessEnvironment offscreen() const
    {
        QProcessEnvironment env = home.environment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DISPLAY");
        return env;
    }
    QProcessEnvironment onDisplay(const Xvfb& xvfb) const
    {
        QProcessEnvironment env = home.environment();
        env.insert("DISPLAY", xvfb.display());
        env.remove("QT_QPA_PLATFORM");
        return env;
    }

    QString logText() const
    {
        return readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    }
    // The messages of the log, without time stamps and headers.
    QStringList logMessages() const
    {
        QStringList messages;
        for (const QString& line : logText().split('\n')) {
            const qsizetype at = line.indexOf("[INFO] ");
            if (at >= 0)
                messages << line.mid(at + 7);
        }
        return messages;
    }

    TemporaryHome home;
};

TEST_F(StressTest, LosingTheConsoleReaderEndsNothing)
{
    storeSettings();
    auto reader = startReader();
    PipedMonitor monitor(offscreen());
    ASSERT_GT(monitor.pid(), 0);
    ASSERT_TRUE(monitor.waitForLine("📱 Device info received")) << monitor.output().toStdString();
    monitor.closeConsole();

    // Every step of a scan prints to the console that is gone.
    reader->writeLine("AFTER-THE-CONSOLE-WENT");
    ASSERT_TRUE(waitUntil([&] { return logMessages().contains("Received data: AFTER-THE-CONSOLE-WENT\\r\\n"); }))
        << logText().toStdString();
    // A later scan is received too: the program outlived every print of the first one.
    reader->writeLine("SECOND-AFTER-THE-CONSOLE-WENT");
    ASSERT_TRUE(waitUntil([&] { return logMessages().contains("Received data: SECOND-AFTER-THE-CONSOLE-WENT\\r\\n"); }))
        << logText().toStdString();
    EXPECT_EQ(monitor.waitForExit(0), PipedMonitor::kStillRunning) << "still running";

    ::kill(monitor.pid(), SIGTERM);
    EXPECT_EQ(monitor.waitForExit(30000), 0);
    EXPECT_EQ(logMessages().last(), "OMBRIX Monitor terminated");
    EXPECT_FALSE(QFile::exists(home.lockFile())) << "no stale lock";
}

TEST_F(StressTest, AScanArrivingJustBeforeTheEndIsInTheLog)
{
    storeSettings({{"KeyboardMode", false}});
    for (const auto& [signalNumber, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        auto reader = startReader({"--ending", "none"});
        ChildProcess monitor(binary("ombrix-monitor"), {}, offscreen());
        ASSERT_GE(monitor.waitForLine("📱 Device info received"), 0) << monitor.output().toStdString();

        // The scan arrives while the monitor is not running at all, and the signal with it: the
        // bytes are still in the port when the end begins.
        monitor.signal(SIGSTOP);
        const QString scan = QStringLiteral("LAST-SCAN-%1").arg(name);
        reader->writeLine(scan);
        ASSERT_GE(reader->waitForLine("sent scan \"" + scan + "\""), 0);
        monitor.signal(signalNumber);
        monitor.signal(SIGCONT);
        EXPECT_EQ(monitor.waitForExit(), 0);
        const QStringList log = logMessages();
        const qsizetype received = log.indexOf("Received data: " + scan);
        EXPECT_GE(received, 0) << logText().toStdString();
        EXPECT_GT(log.lastIndexOf("OMBRIX Monitor terminated"), received);
        reader.reset();
    }
}

TEST_F(StressTest, TheEndComesPromptlyDuringALongTypingRunAndWhatWasNotTypedIsLogged)
{
    Xvfb xvfb;
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
    XtermCapture xterm(xvfb, home.root.path());
    ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
    storeSettings({{"KeyboardSpeed", 1}});
    auto reader = startReader({"--ending", "none"});
    ChildProcess monitor(binary("ombrix-monitor"), {}, onDisplay(xvfb));
    ASSERT_GE(monitor.waitForLine("📱 Device info received"), 0) << monitor.output().toStdString();
    ASSERT_TRUE(xterm.focus());

    // 15 000 characters (scans stop at 16 KiB): at one per millisecond at least, fifteen seconds of typing.
    QString longScan;
    for (int i = 0; i < 15000; ++i)
        longScan += QLatin1Char('a' + i % 26);
    reader->writeLine(longScan);
    ASSERT_FALSE(xterm.waitForBytes(500, 60000).isEmpty());
    // The port is still read while typing: a second scan is received and waits its turn.
    reader->writeLine("SECOND-SCAN");
    ASSERT_TRUE(waitUntil([&] { return logMessages().contains("Received data: SECOND-SCAN"); }, 30000))
        << logText().toStdString();

    // The program ends without waiting for the typing to finish: what it had not typed is in the
    // log (checked below), with no time limit that a loaded machine could overrun.
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.waitForExit(), 0);

    const QStringList log = logMessages();
    const qsizetype notTyped = log.indexOf(QRegularExpression("^Not typed at shutdown: [a-z]+$"));
    ASSERT_GE(notTyped, 0) << logText().right(2000).toStdString();
    const QString rest = log[notTyped].mid(QString("Not typed at shutdown: ").size());
    EXPECT_TRUE(longScan.endsWith(rest));
    EXPECT_EQ(log[notTyped + 1], "Not typed at shutdown: SECOND-SCAN");
    // What the client got is exactly the beginning of the first scan, nothing of the second.
    const qsizetype typed = longScan.size() - rest.size();
    EXPECT_EQ(QString::fromUtf8(xterm.waitForBytes(typed, 10000)), longScan.left(typed));
}

TEST_F(StressTest, KeysLeftRemappedByAKilledRunAreGivenBackAtTheNextStart)
{
    Xvfb xvfb;
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
    // A window to type into: the monitor's own window, under the pointer of a desktop without a
    // window manager, never gets keys.
    ombrix::testsupport::XtermCapture xterm(xvfb, home.root.path());
    ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
    const int emptyBefore = emptyKeycodes(xvfb.display());
    ASSERT_GT(emptyBefore, 0);
    storeSettings({{"KeyboardSpeed", 1}});
    auto reader = startReader({"--ending", "none"});
    auto monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, onDisplay(xvfb));
    ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << monitor->output().toStdString();

    // Greek and Cyrillic, more distinct letters than there are spare keycodes, typed for seconds.
    QString foreign;
    for (int round = 0; round < 40; ++round)
        for (char32_t c = U'α'; c <= U'ω'; ++c)
            foreign += QString::fromUcs4(&c, 1);
    reader->writeLine(foreign);
    ASSERT_TRUE(waitUntil([&] { return emptyKeycodes(xvfb.display()) < emptyBefore - 2; }, 60000));
    monitor->signal(SIGKILL);
    monitor->waitForExit();
    const int left = emptyBefore - emptyKeycodes(xvfb.display());
    ASSERT_GT(left, 2) << "the killed run left keys remapped";

    auto next = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, onDisplay(xvfb));
    EXPECT_GE(next->waitForLine(QStringLiteral("🧹 Gave back %1 keyboard keys left remapped by an earlier run").arg(left)), 0)
        << next->output().toStdString();
    EXPECT_EQ(emptyKeycodes(xvfb.display()), emptyBefore);
    next->signal(SIGTERM);
    EXPECT_EQ(next->waitForExit(), 0);
}

TEST_F(StressTest, APipePlantedAtTheLockPathByAnotherUserIsRefusedAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a file as another user";
    ASSERT_EQ(::chmod(QFile::encodeName(home.root.path()).constData(), 01777), 0); // like /tmp
    const QByteArray lock = QFile::encodeName(home.lockFile());
    ASSERT_EQ(::mkfifo(lock.constData(), 0644), 0);
    ASSERT_EQ(::chown(lock.constData(), 65534, 65534), 0);

    Xvfb xvfb;
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
    ChildProcess monitor(binary("ombrix-monitor"), {}, onDisplay(xvfb));
    ASSERT_GE(monitor.waitForLine("⚠️ Lock file " + home.lockFile() + " is a named pipe, not a regular file"), 0)
        << monitor.output().toStdString();
    // The alert waits for its button, as the user would press it.
    EXPECT_EQ(pressReturnInAlertAndWaitForExit(monitor, onDisplay(xvfb)), 0) << monitor.output().toStdString();
    EXPECT_EQ(monitor.count("Another instance"), 0);
    struct stat info {};
    ASSERT_EQ(::lstat(lock.constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "left alone";
    EXPECT_FALSE(QFile::exists(home.logDir())) << "a refused start writes no log";
}

TEST_F(StressTest, TextFromTheDeviceCannotForgeLogLines)
{
    storeSettings({{"KeyboardMode", false}});
    // A device link whose name carries a line break and a fake log line.
    const QString fake = "2025-01-01 00:00:00 [INFO] OMBRIX Monitor terminated";
    auto reader = startReader({"--name", "ttyACM0\n" + fake});
    ChildProcess monitor(binary("ombrix-monitor"), {}, offscreen());
    ASSERT_GE(monitor.waitForLine("📱 Device info received"), 0) << monitor.output().toStdString();
    // A scan holding a NUL byte and an escape sequence.
    reader->writeLine(QStringLiteral("A") + QChar(0) + QStringLiteral("B") + QChar(0x1b) + QStringLiteral("[2J"));
    ASSERT_TRUE(waitUntil([&] { return logText().contains("Received data: A"); })) << logText().toStdString();
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.waitForExit(), 0);

    const QByteArray raw = readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log").toUtf8();
    EXPECT_FALSE(raw.contains('\0')) << "the log stays text";
    EXPECT_FALSE(raw.contains('\x1b'));
    const QStringList lines = logText().split('\n');
    EXPECT_EQ(lines.count(fake), 0) << "no forged line";
    EXPECT_TRUE(logMessages().contains("OMBRIX device connected on port: " + home.deviceDir() + "/ttyACM0\\n" + fake));
    EXPECT_TRUE(logMessages().contains("Received data: A\\0B\\u{1b}[2J\\r\\n"));
    EXPECT_EQ(logMessages().count("OMBRIX Monitor terminated"), 1);
    for (const QString& line : monitor.lines())
        EXPECT_FALSE(line.startsWith(fake)) << "no forged console line either";
}

} // namespace
