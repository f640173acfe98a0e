/*
 * Carries one request, "show your window", from a second start to the running monitor over a local
 * socket. The running side gets a path from socketPath and calls listen. listen accepts
 * connections, drops any whose peer runs as another user, and answers a "show" line (with an
 * optional token) by calling the stored callback and replying "shown". The second start calls
 * askToShow, which retries connecting until a deadline, checks the peer's user too, sends the
 * request and waits for the exact answer. socketPath first makes sure the folder holding the
 * socket is private to this user.
 */
#include "app/InstanceHandover.h"

#include "core/Console.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace {

const QByteArray kShowRequest = "show";
// The request is "show" or "show <token>" ended by a newline. The answer must match byte for byte,
// newline included, since askToShow compares the whole line it reads.
const QByteArray kShownAnswer = "shown\n";
// While the running monitor does not listen yet, a second start tries again this often.
constexpr unsigned long kConnectRetryMs = 50;
// A request is one short line; anything longer is not ours.
constexpr qint64 kMaxRequest = 4096;

// The user of the process at the other end of a connected local socket.
bool peerIsThisUser(qintptr descriptor)
{
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    // A failed query counts as another user, so the connection is refused rather than trusted.
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

// A folder of this user's own, not a link, that nobody else may enter; made when missing.
bool privateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted because an existing folder is checked just below, like a new one.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    // lstat, not stat, so a symbolic link at the path is refused rather than followed.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // A folder of ours with group or other bits set is tightened to 0700 rather than refused; only
    // if chmod fails is it refused.
    if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

} // namespace

InstanceHandover::InstanceHandover() = default;

InstanceHandover::~InstanceHandover()
{
    // server_ is null when listen was never called or failed.
    if (server_)
        server_->close();
}

QString InstanceHandover::socketPath()
{
    // XDG_RUNTIME_DIR comes first and Qt's runtime location is the fallback. With neither, the
    // path is empty and there is no handover.
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return QString();
    const QString folder = QDir(runtime).filePath(QStringLiteral("ombrix-monitor"));
    if (!privateFolder(folder)) {
        consoleLine(QStringLiteral("⚠️ %1 is not a private folder of this user: a second start cannot reach this monitor")
                        .arg(folder));
        return QString();
    }
    return QDir(folder).filePath(QStringLiteral("monitor.sock"));
}

bool InstanceHandover::listen(const QString& path, std::function<void(const QString&)> showRequested)
{
    showRequested_ = std::move(showRequested);
    server_ = std::make_unique<QLocalServer>();
    // Limits the socket file to this user, in addition to the private folder and the peer check.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock: a socket file left there belongs to a monitor that has ended.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        consoleLine(QStringLiteral("⚠️ Cannot open %1 (%2): a second start cannot reach this monitor")
                        .arg(path, server_->errorString()));
        server_.reset();
        return false;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        // All pending connections are taken in the loop, since one newConnection signal can stand
        // for several.
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            // Parented to this, so sockets still open are deleted together with the handover.
            socket->setParent(this);
            if (!peerIsThisUser(socket->socketDescriptor())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Also answered at once: the request may have arrived before readyRead was connected,
            // and no later signal would report it.
            answer(socket);
        }
    });
    return true;
}

void InstanceHandover::answer(QLocalSocket* socket)
{
    // Until a whole line is there, wait for more. A peer sending more than kMaxRequest bytes
    // without a newline is dropped, so the buffer cannot grow without limit.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequest)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxRequest).trimmed();
    const qsizetype space = line.indexOf(' ');
    // The verb is what precedes the first space. "show abc" gives verb "show" and token "abc"; a
    // bare "show" gives an empty token.
    const QByteArray verb = space < 0 ? line : line.left(space);
    // Any other verb ends the connection without an answer, so the asking side gets false.
    if (verb != kShowRequest) {
        socket->abort();
        return;
    }
    const QString token = space < 0 ? QString() : QString::fromUtf8(line.mid(space + 1));
    consoleLine(QStringLiteral("🪟 A second start asked for this monitor's window"));
    if (showRequested_)
        showRequested_(token);
    socket->write(kShownAnswer);
    socket->flush();
    // One answer per connection; the disconnected signal then deletes the socket.
    socket->disconnectFromServer();
}

bool InstanceHandover::askToShow(const QString& path, const QString& activationToken, int timeoutMs)
{
    if (path.isEmpty())
        return false;
    // One deadline covers connecting, writing and reading, so the whole exchange takes about
    // timeoutMs at most.
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(path);
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        // The running monitor took the lock a moment ago and may not listen yet.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kConnectRetryMs);
    }
    if (!peerIsThisUser(socket.socketDescriptor()))
        return false;
    QByteArray request = kShowRequest;
    // A token with a newline would split the request line, so it is left out and only "show" is
    // sent.
    if (!activationToken.isEmpty() && !activationToken.contains(u'\n'))
        request += ' ' + activationToken.toUtf8();
    socket.write(request + '\n');
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        return false;
    // The answer may arrive in pieces, so reading waits until a whole line is buffered or the
    // deadline passes.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    return socket.readLine(kMaxRequest) == kShownAnswer;
}

} // namespace ombrix
