#include "Console.h"

#include "Text.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Standard output written without ever waiting: a console that does not take a line at once
// costs that line (counted), never the program's time. Used under the console's lock.
class ConsoleOutput {
public:
    ~ConsoleOutput() { closeOwn(); }

    void writeLine(const QByteArray& line)
    {
        refresh();
        // The rest of a line the console took only part of goes first, so no line is ever cut.
        if (!unfinished_.isEmpty()) {
            const qsizetype sent = writeSome(unfinished_);
            unfinished_.remove(0, sent);
            if (!unfinished_.isEmpty()) {
                ++dropped_;
                return;
            }
        }
        QByteArray payload;
        if (dropped_ > 0) {
            payload = escapeControlCharacters(QStringLiteral("⚠️ %1 console lines dropped: the console did not take "
                                                             "them at once (the log file keeps the full record)")
                                                  .arg(dropped_),
                                              false)
                          .toUtf8()
                + '\n';
        }
        payload += line;
        const qsizetype sent = writeSome(payload);
        if (sent == 0) {
            ++dropped_;
            return;
        }
        dropped_ = 0;
        if (sent < payload.size())
            unfinished_ = payload.mid(sent);
    }

private:
    // Finds a way to write standard output that never blocks: a pipe or terminal is opened once
    // more in non-blocking mode (its own flags, leaving the shared descriptor as it is), a socket
    // is sent to without waiting, a regular file is written as it is.
    void refresh()
    {
        struct stat now {};
        if (::fstat(STDOUT_FILENO, &now) != 0) {
            closeOwn();
            target_ = {};
            return;
        }
        if (now.st_dev == target_.st_dev && now.st_ino == target_.st_ino && now.st_rdev == target_.st_rdev
            && now.st_mode == target_.st_mode)
            return;
        closeOwn();
        target_ = now;
        unfinished_.clear();
        socket_ = S_ISSOCK(now.st_mode);
        if (S_ISFIFO(now.st_mode) || S_ISCHR(now.st_mode))
            own_ = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }

    void closeOwn()
    {
        if (own_ >= 0)
            ::close(own_);
        own_ = -1;
    }

    // Writes what the console takes at once; returns the byte count taken.
    qsizetype writeSome(const QByteArray& bytes)
    {
        qsizetype written = 0;
        while (written < bytes.size()) {
            const char* data = bytes.constData() + written;
            const auto size = static_cast<size_t>(bytes.size() - written);
            ssize_t n;
            if (socket_) {
                n = ::send(STDOUT_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            } else if (own_ >= 0) {
                n = ::write(own_, data, size);
            } else {
                // No non-blocking way of its own: only write when the descriptor says it can take more.
                if (!S_ISREG(target_.st_mode)) {
                    pollfd out{STDOUT_FILENO, POLLOUT, 0};
                    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
                        return written;
                }
                n = ::write(STDOUT_FILENO, data, size);
            }
            if (n > 0)
                written += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return written; // full (EAGAIN), or gone (a closed pipe): the rest waits or is lost
        }
        return written;
    }

    struct stat target_ {};
    int own_ = -1;
    bool socket_ = false;
    QByteArray unfinished_;
    qint64 dropped_ = 0;
};

ConsoleOutput& consoleOutput()
{
    static ConsoleOutput output;
    return output;
}

} // namespace

void consoleLine(const QString& line)
{
    const QString printed = escapeControlCharacters(line, false);
    const QByteArray bytes = printed.toUtf8() + '\n';
    std::lock_guard lock(consoleMutex());
    consoleOutput().writeLine(bytes);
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
