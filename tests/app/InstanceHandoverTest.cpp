/*
 * Tests `InstanceHandover`, the local socket through which a second start asks the running monitor
 * to show its window. `RuntimeFolder` points `XDG_RUNTIME_DIR` at a private temporary folder for
 * one test and restores the old value afterwards. `socketPath` then has to give a socket inside a
 * 0700 sub-folder, or an empty path when that folder is a link or belongs to someone else.
 * `askToShow` blocks while it waits for the answer, so it runs on another thread while this thread
 * turns the event loop that the listener needs.
 */
#include "app/InstanceHandover.h"

#include "../support/RunInChild.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ombrix;

namespace {

// A runtime folder of the test's own in XDG_RUNTIME_DIR for as long as it lives.
class RuntimeFolder {
public:
    // The temporary folder is set to 0700 before it is published, which is the mode a runtime
    // folder has. The previous value is saved first, so the destructor can put it back.
    RuntimeFolder()
    {
        previous_ = qgetenv("XDG_RUNTIME_DIR");
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
    }
    ~RuntimeFolder() { qputenv("XDG_RUNTIME_DIR", previous_); }
    // An empty name gives the folder itself. Any other name gives a path inside it.
    QString path(const QString& name = QString()) const { return name.isEmpty() ? dir_.path() : dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

// `lstat` reports on a link itself rather than its target. The mask keeps the permission bits plus
// the setuid, setgid and sticky bits. If `lstat` fails, the zeroed struct gives 0.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// Runs askToShow on another thread while this one serves the event loop; its answer.
bool askWhileServing(const QString& path, const QString& token, int timeoutMs = InstanceHandover::kAnswerTimeoutMs)
{
    // The listener lives on this thread and only accepts connections while events are processed.
    // The loop therefore polls the answer every 5 ms and hands out events in between, until
    // `askToShow` returns on its own thread.
    auto answer = std::async(std::launch::async, [&] { return InstanceHandover::askToShow(path, token, timeoutMs); });
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return answer.get();
}

TEST(InstanceHandover, TheSocketLivesInAPrivateFolderOfTheUsersOwn)
{
    {
        SCOPED_TRACE("made when missing");
        RuntimeFolder runtime;
        EXPECT_EQ(InstanceHandover::socketPath(), runtime.path("ombrix-monitor/monitor.sock"));
        EXPECT_EQ(modeOf(runtime.path("ombrix-monitor")), 0700u);
    }
    {
        SCOPED_TRACE("left open to others: closed again");
        RuntimeFolder runtime;
        // The mode is set again after `mkdir` because the umask may have cleared bits that `mkdir`
        // was asked for. This leaves the folder really open to all.
        ASSERT_EQ(::mkdir(QFile::encodeName(runtime.path("ombrix-monitor")).constData(), 0777), 0);
        ::chmod(QFile::encodeName(runtime.path("ombrix-monitor")).constData(), 0777);
        EXPECT_EQ(InstanceHandover::socketPath(), runtime.path("ombrix-monitor/monitor.sock"));
        EXPECT_EQ(modeOf(runtime.path("ombrix-monitor")), 0700u);
    }
    {
        SCOPED_TRACE("a link to another folder");
        RuntimeFolder runtime;
        QTemporaryDir elsewhere;
        ASSERT_TRUE(QFile::link(elsewhere.path(), runtime.path("ombrix-monitor")));
        // A link is never followed, even to a folder of the user's own, so no socket path is
        // given.
        EXPECT_EQ(InstanceHandover::socketPath(), "");
    }
    // Only root can hand a folder to a uid other than its own. Without root, this case is skipped.
    if (::geteuid() == 0) {
        SCOPED_TRACE("another user's folder");
        RuntimeFolder runtime;
        const QByteArray folder = QFile::encodeName(runtime.path("ombrix-monitor"));
        ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
        ASSERT_EQ(::chown(folder.constData(), 65534, 65534), 0);
        EXPECT_EQ(InstanceHandover::socketPath(), "");
    }
}

TEST(InstanceHandover, ASecondStartIsAnsweredOnceTheWindowWasAskedFor)
{
    RuntimeFolder runtime;
    const QString path = InstanceHandover::socketPath();
    ASSERT_FALSE(path.isEmpty());
    QStringList shown;
    {
        // A socket file left by a monitor that ended does not stop the next one.
        QLocalServer stale;
        ASSERT_TRUE(stale.listen(path));
    }
    InstanceHandover handover;
    // The callback gets the token sent with each request. The list shows how many requests were
    // honoured, and in which order.
    ASSERT_TRUE(handover.listen(path, [&](const QString& token) { shown << token; }));

    // An empty token and a non-empty one are both delivered as sent, in the order they were asked.
    EXPECT_TRUE(askWhileServing(path, QString()));
    EXPECT_TRUE(askWhileServing(path, "startup-token_1234"));
    EXPECT_EQ(shown, (QStringList{"", "startup-token_1234"}));

    // Another user cannot ask: the folder keeps it out, and the monitor checks who is calling.
    if (::geteuid() == 0) {
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0711);
        ::chmod(QFile::encodeName(runtime.path("ombrix-monitor")).constData(), 0711);
        ::chmod(QFile::encodeName(path).constData(), 0777);
        std::atomic<bool> done = false;
        // The child runs from another thread because this thread must keep serving events. `done`
        // tells the loop below when to stop.
        auto child = std::async(std::launch::async, [&] {
            const int code = testsupport::runInChild(
                [&] {
                    // Sent whatever the answer's sender is: only the monitor's own check stops it.
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address {};
                    address.sun_family = AF_UNIX;
                    const QByteArray native = QFile::encodeName(path);
                    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                        return 2;
                    if (::write(fd, "show\n", 5) != 5)
                        return 3;
                    char answer[16] = {};
                    // The child's exit code is 1 if any answer byte arrives. It is 0 if the server
                    // closes the connection (`read` returns 0) or the read fails.
                    return ::read(fd, answer, sizeof answer) > 0 ? 1 : 0;
                },
                true);
            done = true;
            return code;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        EXPECT_EQ(child.get(), 0) << "the connection is closed without an answer";
        EXPECT_EQ(shown.size(), 2) << "a request from another user shows nothing";
    }
}

TEST(InstanceHandover, NoAnswerInTimeIsARefusal)
{
    RuntimeFolder runtime;
    const QString path = InstanceHandover::socketPath();
    // Both calls return false: with no listener after the 300 ms limit, and at once when given an
    // empty path.
    EXPECT_FALSE(InstanceHandover::askToShow(path, QString(), 300)) << "nobody listens";
    EXPECT_FALSE(InstanceHandover::askToShow(QString(), QString())) << "no private folder";

    // A monitor that is stuck accepts the connection but never answers.
    QLocalServer stuck;
    ASSERT_TRUE(stuck.listen(path));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(askWhileServing(path, QString(), 300));
    // Staying well under 5 s shows the 300 ms limit is kept, not some longer default wait.
    EXPECT_LT(timer.elapsed(), 5000);
}

} // namespace
