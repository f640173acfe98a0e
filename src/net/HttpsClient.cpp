#include "net/HttpsClient.h"

#include "core/Console.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>

namespace ombrix {

namespace {

const char* const kExtraAuthorityVariable = "OMBRIX_EXTRA_CA_FILE";

// The system's authorities, plus the PEM file named by OMBRIX_EXTRA_CA_FILE (a test or private
// authority). Verification of the peer stays on whatever that file holds.
QSslConfiguration verifyingConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString path = qEnvironmentVariable(kExtraAuthorityVariable);
    if (path.isEmpty())
        return configuration;
    const QList<QSslCertificate> authorities =
        QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (authorities.isEmpty()) {
        consoleLine(QStringLiteral("⚠️ %1 names %2, which holds no readable PEM certificate: only the system's "
                                   "certificate authorities are trusted")
                        .arg(QLatin1String(kExtraAuthorityVariable), path));
        return configuration;
    }
    configuration.addCaCertificates(authorities);
    return configuration;
}

// A status came with the reply and nothing went wrong below HTTP: the server answered in full.
// (Qt reports 4xx and 5xx answers as content and server errors; those are still answers.)
bool answeredInFull(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return error == QNetworkReply::NoError || (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError)
           || (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

} // namespace

struct HttpsClient::Exchange {
    Completion completion;
    std::shared_ptr<QIODevice> sink;
    QByteArray body;
    double idleTimeout = 0;
    double lastActivity = 0;
    QString failure; // set when the client itself ended the request
    Timer idleTimer;
    Timer totalTimer;
};

HttpsClient::HttpsClient(MainLoop& loop)
    : loop_(loop), manager_(std::make_unique<QNetworkAccessManager>()), sslConfiguration_(verifyingConfiguration())
{
}

HttpsClient::~HttpsClient()
{
    // Abandon pending requests quietly: their completions belong to owners that are going away.
    for (auto& [reply, exchange] : exchanges_) {
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        reply->abort();
    }
    exchanges_.clear();
}

QString HttpsClient::timeoutMessage()
{
    return QStringLiteral("La requête a expiré.");
}

void HttpsClient::send(HttpsRequest request, Completion completion)
{
    if (request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty()) {
        const QString error = QStringLiteral("Adresse refusée, seules les adresses https sont acceptées: %1")
                                  .arg(request.url.toDisplayString());
        loop_.post(lifetime_.guard([completion = std::move(completion), error] { completion(HttpsResponse{error, 0, {}}); }));
        return;
    }

    QNetworkRequest networkRequest(request.url);
    networkRequest.setSslConfiguration(sslConfiguration_);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    QNetworkReply* reply = request.method == "GET" && request.body.isEmpty()
                               ? manager_->get(networkRequest)
                               : manager_->sendCustomRequest(networkRequest, request.method, request.body);

    auto exchange = std::make_unique<Exchange>();
    exchange->completion = std::move(completion);
    exchange->sink = std::move(request.sink);
    exchange->idleTimeout = request.idleTimeout;
    exchange->lastActivity = loop_.monotonicNow();
    if (request.idleTimeout > 0)
        exchange->idleTimer = loop_.oneShot(request.idleTimeout, [this, reply] { checkIdle(reply); });
    if (request.totalTimeout > 0)
        exchange->totalTimer = loop_.oneShot(request.totalTimeout, [this, reply] { abortLater(reply, timeoutMessage()); });
    exchanges_.emplace(reply, std::move(exchange));

    QObject* context = manager_.get();
    const auto activity = [this, reply] { noteActivity(reply); };
    QObject::connect(reply, &QNetworkReply::encrypted, context, activity);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context, activity);
    QObject::connect(reply, &QNetworkReply::uploadProgress, context, activity);
    QObject::connect(reply, &QNetworkReply::downloadProgress, context, activity);
    QObject::connect(reply, &QNetworkReply::readyRead, context, [this, reply] {
        noteActivity(reply);
        receive(reply);
    });
    QObject::connect(reply, &QNetworkReply::finished, context, [this, reply] { finish(reply); });
}

HttpsClient::Exchange* HttpsClient::find(QNetworkReply* reply)
{
    const auto it = exchanges_.find(reply);
    return it == exchanges_.end() ? nullptr : it->second.get();
}

void HttpsClient::noteActivity(QNetworkReply* reply)
{
    if (Exchange* exchange = find(reply))
        exchange->lastActivity = loop_.monotonicNow();
}

void HttpsClient::checkIdle(QNetworkReply* reply)
{
    Exchange* exchange = find(reply);
    if (!exchange)
        return;
    const double quiet = loop_.monotonicNow() - exchange->lastActivity;
    if (quiet + 1e-6 >= exchange->idleTimeout) {
        abortLater(reply, timeoutMessage());
        return;
    }
    exchange->idleTimer = loop_.oneShot(exchange->idleTimeout - quiet, [this, reply] { checkIdle(reply); });
}

void HttpsClient::receive(QNetworkReply* reply)
{
    Exchange* exchange = find(reply);
    if (!exchange || !exchange->failure.isEmpty())
        return;
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    if (!exchange->sink) {
        exchange->body += data;
        return;
    }
    if (exchange->sink->write(data) != data.size())
        abortLater(reply, QStringLiteral("Écriture impossible: %1").arg(exchange->sink->errorString()));
}

// Aborting ends the reply at once (its finished signal fires inside abort), so it runs as a
// step of its own rather than inside a timer or a signal of the same reply.
void HttpsClient::abortLater(QNetworkReply* reply, const QString& reason)
{
    loop_.post(lifetime_.guard([this, target = QPointer<QNetworkReply>(reply), reply, reason] {
        Exchange* exchange = find(reply);
        if (!exchange || !target || !exchange->failure.isEmpty())
            return;
        exchange->failure = reason;
        target->abort();
    }));
}

void HttpsClient::finish(QNetworkReply* reply)
{
    if (find(reply))
        receive(reply);
    auto node = exchanges_.extract(reply);
    if (node.empty())
        return;
    Exchange& exchange = *node.mapped();
    reply->deleteLater();

    HttpsResponse response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!exchange.failure.isEmpty()) {
        response.error = exchange.failure;
    } else if (!answeredInFull(reply->error()) || (reply->error() != QNetworkReply::NoError && !status.isValid())) {
        response.error = reply->errorString();
    } else {
        response.status = status.isValid() ? status.toInt() : 0;
        response.body = std::move(exchange.body);
    }
    const Completion completion = std::move(exchange.completion);
    node = {}; // the exchange's timers end here, before the owner hears the outcome
    completion(response);
}

} // namespace ombrix
