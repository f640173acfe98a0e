#pragma once

#include "core/MainLoop.h"

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <utility>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace ombrix {

// One HTTPS request with its own time-outs.
struct HttpsRequest {
    QUrl url;
    QByteArray method = QByteArrayLiteral("GET");
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    // Seconds without a byte moving either way before the request fails; 0 waits forever.
    double idleTimeout = 60;
    // Seconds for the whole exchange; 0 sets no limit.
    double totalTimeout = 0;
    // When set (open for writing), receives the body as it arrives instead of memory.
    std::shared_ptr<QIODevice> sink;
    // Bytes of body beyond which the request fails (announced or received); 0 sets no bound.
    qint64 maxBodySize = 0;
    // The body counts only when its end is known: it holds its announced length or ends a chunked
    // answer. A body that just stops with the connection cannot be told from a cut one: refused.
    bool requireWholeBody = false;
};

// Why a request got no usable answer, for a message in the user's words.
enum class HttpsFailure {
    none,
    refusedAddress,  // not an https address
    certificate,     // the server's certificate was refused
    unreachable,     // no connection, or it broke before an answer
    timeout,         // no byte moved for too long
    redirect,        // a redirection that was not followed
    tooLarge,        // the body passes its bound
    incomplete,      // the body ended before it was known to be whole
    invalidAnswer,   // an answer that is not HTTP as expected
    writeFailed,     // the body could not be stored
};

// What one request ended with: an error text when no complete answer came (no connection,
// refused certificate, time-out, cut-off body), otherwise the HTTP status and the body.
struct HttpsResponse {
    QString error; // technical detail, for the log
    HttpsFailure failure = HttpsFailure::none;
    int status = 0; // 0 when no HTTP status came
    QByteArray body; // empty when the request streamed into a sink

    bool failed() const { return !error.isEmpty(); }
    // The failure as a short French sentence for an alert ("le serveur est injoignable").
    QString userMessage() const;
};

// The program's HTTPS client over QNetworkAccessManager. Only https addresses are fetched, peers
// are always verified against the system's authorities plus the PEM file named by
// OMBRIX_EXTRA_CA_FILE, and time-outs run on the main loop. Main thread only; each completion
// runs once, later, on the main thread. Destroying the client abandons pending requests
// without calling their completions.
class HttpsClient {
public:
    using Completion = std::function<void(const HttpsResponse&)>;

    explicit HttpsClient(MainLoop& loop);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    void send(HttpsRequest request, Completion completion);

    std::size_t pendingCount() const { return exchanges_.size(); }

    // The text of a request that ran out of time.
    static QString timeoutMessage();
    // The French sentence that tells a failure to the user.
    static QString failureSentence(HttpsFailure failure);

private:
    struct Exchange;

    void noteActivity(QNetworkReply* reply);
    void checkIdle(QNetworkReply* reply);
    void receive(QNetworkReply* reply);
    void abortLater(QNetworkReply* reply, HttpsFailure kind, const QString& reason);
    void checkAnnouncedSize(QNetworkReply* reply);
    void finish(QNetworkReply* reply);
    Exchange* find(QNetworkReply* reply);

    MainLoop& loop_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    QSslConfiguration sslConfiguration_;
    std::map<QNetworkReply*, std::unique_ptr<Exchange>> exchanges_;
    LifetimeGuard lifetime_; // last member: posted steps of a destroyed client do nothing
};

} // namespace ombrix
