#pragma once

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QEventLoop>
#include <QString>
#include <QUrl>

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ombrix::test {

// A small programmable HTTPS/1.1 server on 127.0.0.1 with its own thread, so it answers while the
// test's thread waits on something else. (A plain thread running a Qt event loop: a QThread makes
// ThreadSanitizer lose track of the other threads' locks.) Each path gets a scripted answer; every request is
// recorded. Unknown paths get 404.
class HttpsTestServer {
public:
    // Filled by parse(): path is the target before the first '?', query what follows it without
    // the '?'.
    struct Request {
        QByteArray method;
        QString target; // path and query as sent
        QString path;
        QString query;
        QByteArray body;
        QByteArray contentType;
    };

    enum class Mode {
        answer,  // status, headers and the whole body, then close
        silent,  // read the request and never answer
        cutOff,  // announce the whole body, send half of it, then drop the connection
        unframed,    // no length: the whole body, then a clean TLS close (close-notify)
        unframedCut, // no length: half the body, then drop the connection without close-notify
        chunked,     // the whole body in chunked encoding
    };

    // By default a 200 answer with the full body as application/octet-stream.
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        Mode mode = Mode::answer;
    };

    // A handler may answer any request; returning nothing falls back to the fixed answers.
    using Handler = std::function<std::optional<Response>(const Request&)>;

    // The predicate makes the wait return at once if run() has already set started_, and covers
    // spurious wakeups; the port and error are final when the constructor returns.
    HttpsTestServer(const QString& certificateFile, const QString& keyFile)
        : serving_(std::make_unique<Serving>(*this, certificateFile, keyFile))
    {
        thread_ = std::thread([this] { serving_->run(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return started_; });
    }
    // The quit is queued because the loop belongs to the server thread; holding the lock keeps
    // run() from clearing eventLoop_ in between. If listening failed, run() has already returned
    // and join() just reaps the thread.
    ~HttpsTestServer()
    {
        {
            std::lock_guard lock(mutex_);
            if (eventLoop_)
                QMetaObject::invokeMethod(eventLoop_, &QEventLoop::quit, Qt::QueuedConnection);
        }
        thread_.join();
    }
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    bool listening() const { return port_ != 0; }
    const QString& error() const { return error_; }
    quint16 port() const { return port_; }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }
    QUrl url(const QString& target) const { return QUrl(baseUrl() + target); }

    // Replaces any earlier answer for the same path; requests answered afterwards get the new one.
    void setResponse(const QString& path, Response response)
    {
        std::lock_guard lock(mutex_);
        responses_[path] = std::move(response);
    }
    // The handler runs on the server thread with mutex_ held, so it must not call the locked
    // accessors of this server (the mutex is not recursive).
    void setHandler(Handler handler)
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Returns a copy, so the test can read it while the server keeps recording.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Connections whose TLS handshake failed (for example a client that refused the certificate).
    int failedHandshakes() const
    {
        std::lock_guard lock(mutex_);
        return failedHandshakes_;
    }

private:
    // Lives on the server's thread.
    class Serving {
    public:
        Serving(HttpsTestServer& owner, QString certificateFile, QString keyFile)
            : owner_(owner), certificateFile_(std::move(certificateFile)), keyFile_(std::move(keyFile))
        {
        }

        // The loop and the server are locals on the server thread, so they are created, used and
        // destroyed there.
        void run()
        {
            QEventLoop eventLoop;
            QSslServer server;
            const bool configured = configure(server);
            const bool listening = configured && server.listen(QHostAddress::LocalHost, 0);
            {
                std::lock_guard lock(owner_.mutex_);
                // The result is published even on failure, so the constructor never waits forever;
                // a configuration failure keeps the message configure() wrote.
                owner_.port_ = listening ? server.serverPort() : 0;
                if (configured && !listening)
                    owner_.error_ = server.errorString();
                owner_.started_ = true;
                owner_.eventLoop_ = listening ? &eventLoop : nullptr;
            }
            owner_.ready_.notify_all();
            if (!listening)
                return;
            // One signal may stand for several connections, so all pending ones are drained.
            QObject::connect(&server, &QSslServer::pendingConnectionAvailable, &server, [this, &server] {
                while (QTcpSocket* socket = server.nextPendingConnection())
                    serve(socket);
            });
            // Errors on sockets already encrypted are ignored, so only failures during the
            // handshake are counted.
            QObject::connect(&server, &QSslServer::errorOccurred, &server, [this](QSslSocket* socket, auto) {
                if (socket->isEncrypted())
                    return;
                std::lock_guard lock(owner_.mutex_);
                ++owner_.failedHandshakes_;
            });
            eventLoop.exec();
            // Cleared under the lock after exec() returns, before the loop object is destroyed, so
            // the destructor never posts to a dead loop.
            std::lock_guard lock(owner_.mutex_);
            owner_.eventLoop_ = nullptr;
        }

    private:
        bool configure(QSslServer& server)
        {
            const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateFile_);
            QFile keyFile(keyFile_);
            if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
                owner_.error_ = QStringLiteral("cannot read %1 or %2").arg(certificateFile_, keyFile_);
                return false;
            }
            // The key is read as an EC key in PEM form; a key of another type comes out null and
            // configuration fails.
            const QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
            if (key.isNull()) {
                owner_.error_ = QStringLiteral("cannot read the key %1").arg(keyFile_);
                return false;
            }
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificateChain(chain);
            configuration.setPrivateKey(key);
            // The server asks nothing of the client's certificate.
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            server.setSslConfiguration(configuration);
            return true;
        }

        void serve(QTcpSocket* socket)
        {
            // The buffer is per connection and shared with the lambda, so bytes that arrive in
            // several reads add up; the socket deletes itself once disconnected.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                if (auto request = parse(*buffer))
                    respond(socket, *request);
            });
        }

        // A complete request, once its head and Content-Length bytes of body have arrived.
        static std::optional<Request> parse(QByteArray& buffer)
        {
            // Nothing is parsed until the blank line that ends the head has arrived.
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return std::nullopt;
            // Lines are split on '\n' and trimmed, which drops the '\r'; e.g. "GET /fw?v=2
            // HTTP/1.1" gives method GET, target "/fw?v=2", path "/fw", query "v=2".
            const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            Request request;
            request.method = requestLine.value(0);
            request.target = QString::fromLatin1(requestLine.value(1));
            const qsizetype question = request.target.indexOf(u'?');
            request.path = question < 0 ? request.target : request.target.left(question);
            request.query = question < 0 ? QString() : request.target.mid(question + 1);
            qsizetype length = 0;
            for (const QByteArray& line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                // Only Content-Length frames a body; a request without it is taken to have an
                // empty one.
                if (name == "content-length")
                    length = value.toLongLong();
                else if (name == "content-type")
                    request.contentType = value;
            }
            // E.g. a head ending at offset 100 with Content-Length 20 needs 124 bytes: 100, the
            // four-byte blank line, then 20.
            if (buffer.size() < headEnd + 4 + length)
                return std::nullopt;
            request.body = buffer.mid(headEnd + 4, length);
            // The consumed request is removed from the buffer, leaving any bytes that follow it.
            buffer.remove(0, headEnd + 4 + length);
            return request;
        }

        void respond(QTcpSocket* socket, const Request& request)
        {
            Response response;
            {
                std::lock_guard lock(owner_.mutex_);
                // Every complete request is recorded before an answer is chosen, including those
                // answered silently.
                owner_.requests_.push_back(request);
                std::optional<Response> handled;
                if (owner_.handler_)
                    handled = owner_.handler_(request);
                if (handled)
                    response = *handled;
                else if (const auto it = owner_.responses_.find(request.path); it != owner_.responses_.end())
                    response = it->second;
                else
                    response = Response{404, "not found", "text/plain", Mode::answer};
            }
            // The connection stays open until the client gives up or closes it.
            if (response.mode == Mode::silent)
                return;
            const bool unframed = response.mode == Mode::unframed || response.mode == Mode::unframedCut;
            const QByteArray framing = unframed ? QByteArray()
                                       : response.mode == Mode::chunked
                                           ? QByteArray("Transfer-Encoding: chunked\r\n")
                                           : "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Test\r\nContent-Type: "
                              + response.contentType + "\r\n" + framing + "Connection: close\r\n\r\n";
            if (response.mode == Mode::chunked) {
                QByteArray chunks;
                // Chunk sizes are hexadecimal; e.g. a 2500-byte body goes out as chunks of 3e8,
                // 3e8 and 1f4 bytes, then the zero-size terminator.
                for (qsizetype at = 0; at < response.body.size(); at += 1000) {
                    const QByteArray piece = response.body.mid(at, 1000);
                    chunks += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
                }
                socket->write(head + chunks + "0\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            if (response.mode == Mode::unframedCut) {
                // Half the body, rounded down: a 5-byte body sends 2 bytes.
                socket->write(head + response.body.left(response.body.size() / 2));
                socket->flush();
                // Below TLS: the connection ends without a close-notify, as a cut line does.
                if (auto* tls = qobject_cast<QSslSocket*>(socket))
                    ::shutdown(static_cast<int>(tls->socketDescriptor()), SHUT_RDWR);
                socket->abort();
                return;
            }
            // Content-Length announces the whole body, so the client sees fewer bytes than
            // promised when the connection drops.
            if (response.mode == Mode::cutOff) {
                socket->write(head + response.body.left(response.body.size() / 2));
                socket->flush();
                socket->abort();
                return;
            }
            // Both answer and unframed send the whole body; disconnectFromHost() closes the TLS
            // session cleanly, which is the only end an unframed body has.
            socket->write(head + response.body);
            socket->disconnectFromHost();
        }

        HttpsTestServer& owner_;
        const QString certificateFile_;
        const QString keyFile_;
    };

    std::unique_ptr<Serving> serving_;
    std::thread thread_;
    mutable std::mutex mutex_;
    // This and the fields below are shared with the server thread and are read or written under
    // mutex_.
    QEventLoop* eventLoop_ = nullptr; // the server thread's loop while it runs
    std::condition_variable ready_;
    bool started_ = false;
    quint16 port_ = 0;
    QString error_;
    std::map<QString, Response> responses_;
    Handler handler_;
    std::vector<Request> requests_;
    int failedHandshakes_ = 0;
};

} // namespace ombrix::test
