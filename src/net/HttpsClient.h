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
};

// What one request ended with: an error text when no complete answer came (no connection,
// refused certificate, time-out, cut-off body), otherwise the HTTP status and the body.
struct HttpsResponse {
    QString error;
    int status = 0; // 0 when no HTTP status came
    QByteArray body; // empty when the request streamed into a sink

    bool failed() const { return !error.isEmpty(); }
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

private:
    struct Exchange;

    void noteActivity(QNetworkReply* reply);
    void checkIdle(QNetworkReply* reply);
    void receive(QNetworkReply* reply);
    void abortLater(QNetworkReply* reply, const QString& reason);
    void finish(QNetworkReply* reply);
    Exchange* find(QNetworkReply* reply);

    MainLoop& loop_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    QSslConfiguration sslConfiguration_;
    std::map<QNetworkReply*, std::unique_ptr<Exchange>> exchanges_;
    LifetimeGuard lifetime_; // last member: posted steps of a destroyed client do nothing
};

} // namespace ombrix
