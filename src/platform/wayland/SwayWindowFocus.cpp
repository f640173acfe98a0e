#include "platform/wayland/SwayWindowFocus.h"

#include "core/Console.h"
#include "core/UniqueFd.h"

#include <QFile>
#include <QGuiApplication>

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr quint32 kRunCommand = 0;
constexpr int kReplyTimeoutMs = 1000;
constexpr quint32 kMaxReply = 1 << 20;

bool sendAll(int fd, const QByteArray& data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool readAll(int fd, char* out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd ready {fd, POLLIN, 0};
        if (::poll(&ready, 1, kReplyTimeoutMs) <= 0)
            return false;
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

// This program's settings window (its alerts keep sway's usual focus rule).
QString ownCriteria()
{
    return QStringLiteral("[pid=%1 title=\"^OMBRIX Monitor - V\"]").arg(::getpid());
}

} // namespace

std::unique_ptr<SwayWindowFocus> SwayWindowFocus::fromEnvironment()
{
    const QString socket = qEnvironmentVariable("SWAYSOCK");
    if (socket.isEmpty() || !QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return nullptr;
    return std::make_unique<SwayWindowFocus>(socket);
}

std::optional<QByteArray> SwayWindowFocus::runCommand(const QString& command) const
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath_);
    if (fd.get() < 0 || path.size() >= qsizetype(sizeof address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;

    const QByteArray payload = command.toUtf8();
    QByteArray message(kMagic, sizeof kMagic);
    const quint32 header[2] = {quint32(payload.size()), kRunCommand};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message.append(payload);
    if (!sendAll(fd.get(), message))
        return std::nullopt;

    char replyMagic[sizeof kMagic];
    quint32 replyHeader[2] = {0, 0};
    if (!readAll(fd.get(), replyMagic, sizeof replyMagic) || std::memcmp(replyMagic, kMagic, sizeof kMagic) != 0
        || !readAll(fd.get(), reinterpret_cast<char*>(replyHeader), sizeof replyHeader) || replyHeader[0] > kMaxReply)
        return std::nullopt;
    QByteArray reply(static_cast<qsizetype>(replyHeader[0]), Qt::Uninitialized);
    if (!readAll(fd.get(), reply.data(), std::size_t(reply.size())))
        return std::nullopt;
    return reply;
}

void SwayWindowFocus::keepNewWindowsUnfocused()
{
    if (ruleGiven_)
        return;
    const std::optional<QByteArray> reply = runCommand(QStringLiteral("no_focus ") + ownCriteria());
    ruleGiven_ = reply && reply->contains("\"success\": true");
    if (!ruleGiven_)
        consoleLine(QStringLiteral("⚠️ sway did not take the rule that keeps the focus in your application: %1")
                        .arg(reply ? QString::fromUtf8(*reply) : QStringLiteral("no answer")));
}

bool SwayWindowFocus::focusShownWindow()
{
    const std::optional<QByteArray> reply = runCommand(ownCriteria() + QStringLiteral(" focus"));
    return reply && reply->contains("\"success\": true");
}

} // namespace ombrix
