/*
 * Sends HTTPS requests through a QNetworkAccessManager and reports each one once to its
 * completion. send refuses non-https addresses through a posted call, builds the request with a
 * verifying TLS configuration, and files the reply with an Exchange holding the body or sink, the
 * size bound and the timers. The reply's signals update the activity time, check the announced
 * size and stream data through receive; a limit that trips calls abortLater, which records the
 * client's reason and aborts in a step of its own. finish removes the exchange, chooses the
 * outcome (the client's reason first, then Qt's error, then the whole-body check) and calls the
 * completion last.
 */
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
    // VerifyPeer makes the handshake fail when the server's chain does not lead to a trusted
    // authority.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString path = qEnvironmentVariable(kExtraAuthorityVariable);
    if (path.isEmpty())
        return configuration;
    // FixedString takes the path literally, not as a wildcard pattern; a file yielding no
    // certificate only warns and keeps the system set.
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
    // Relies on Qt's grouping of NetworkError values: the content-error and server-error ranges
    // are HTTP answers with a status, every other error failed below HTTP.
    return error == QNetworkReply::NoError || (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError)
           || (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

HttpsFailure classify(QNetworkReply::NetworkError error)
{
    // Anything not listed counts as unreachable; an abort by abortLater never reaches here because
    // finish uses its recorded reason first.
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return HttpsFailure::certificate;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return HttpsFailure::timeout;
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::TooManyRedirectsError:
        return HttpsFailure::redirect;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return HttpsFailure::invalidAnswer;
    default:
        return HttpsFailure::unreachable;
    }
}

} // namespace

QString HttpsClient::failureSentence(HttpsFailure failure)
{
    switch (failure) {
    case HttpsFailure::none: return QString();
    case HttpsFailure::refusedAddress: return QStringLiteral("l'adresse du serveur est refusée (seules les adresses https sont acceptées).");
    case HttpsFailure::certificate: return QStringLiteral("le certificat du serveur a été refusé.");
    case HttpsFailure::unreachable: return QStringLiteral("le serveur est injoignable.");
    case HttpsFailure::timeout: return QStringLiteral("le serveur n'a pas répondu à temps.");
    case HttpsFailure::redirect: return QStringLiteral("une redirection du serveur a été refusée.");
    case HttpsFailure::tooLarge: return QStringLiteral("la réponse du serveur dépasse la taille permise.");
    case HttpsFailure::incomplete: return QStringLiteral("la réponse du serveur est incomplète.");
    case HttpsFailure::invalidAnswer: return QStringLiteral("la réponse du serveur est invalide.");
    case HttpsFailure::writeFailed: return QStringLiteral("le fichier reçu n'a pas pu être enregistré.");
    }
    return QString();
}

QString HttpsResponse::userMessage() const
{
    return HttpsClient::failureSentence(failure);
}

// Per-request state kept in exchanges_ under its reply from send until finish extracts it; the
// timers live in it, so dropping it ends them.
struct HttpsClient::Exchange {
    Completion completion;
    std::shared_ptr<QIODevice> sink;
    QByteArray body;
    qint64 received = 0;
    bool answerBegun = false; // the status line and headers came
    qint64 maxBodySize = 0;
    bool requireWholeBody = false;
    double idleTimeout = 0;
    double lastActivity = 0;
    HttpsFailure failureKind = HttpsFailure::none;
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
        // Disconnecting first keeps the finished signal fired by abort from reaching finish, so no
        // completion runs during destruction.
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
        // The refusal is posted rather than called, so the completion runs after send returns, as
        // it does for a real request.
        loop_.post(lifetime_.guard([completion = std::move(completion), error] {
            completion(HttpsResponse{error, HttpsFailure::refusedAddress, 0, {}});
        }));
        return;
    }

    QNetworkRequest networkRequest(request.url);
    networkRequest.setSslConfiguration(sslConfiguration_);
    // NoLessSafeRedirectPolicy follows redirects but not from https to http; a refused one
    // surfaces as InsecureRedirectError.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    // A GET with no body uses get(); any other method, or a body, goes through sendCustomRequest
    // with the method as given.
    QNetworkReply* reply = request.method == "GET" && request.body.isEmpty()
                               ? manager_->get(networkRequest)
                               : manager_->sendCustomRequest(networkRequest, request.method, request.body);

    auto exchange = std::make_unique<Exchange>();
    exchange->completion = std::move(completion);
    exchange->sink = std::move(request.sink);
    exchange->maxBodySize = request.maxBodySize;
    exchange->requireWholeBody = request.requireWholeBody;
    exchange->idleTimeout = request.idleTimeout;
    // lastActivity starts at send, so the idle timeout counts from there until the first signal.
    exchange->lastActivity = loop_.monotonicNow();
    if (request.idleTimeout > 0)
        exchange->idleTimer = loop_.oneShot(request.idleTimeout, [this, reply] { checkIdle(reply); });
    if (request.totalTimeout > 0)
        exchange->totalTimer = loop_.oneShot(request.totalTimeout, [this, reply] { abortLater(reply, HttpsFailure::timeout, timeoutMessage()); });
    // The exchange is filed before any signal is connected, so every handler finds it by its
    // reply.
    exchanges_.emplace(reply, std::move(exchange));

    // The manager is the connection context, so these connections end with the manager.
    QObject* context = manager_.get();
    const auto activity = [this, reply] { noteActivity(reply); };
    QObject::connect(reply, &QNetworkReply::encrypted, context, activity);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [this, reply] {
        noteActivity(reply);
        checkAnnouncedSize(reply);
    });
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
    // The idle timer is not restarted on each activity: when it fires it measures the quiet time
    // and waits only the rest. Example: idle 30 s, last activity 20 s ago, the next check comes in
    // 10 s. The 1e-6 absorbs rounding so a check at the exact moment aborts.
    if (quiet + 1e-6 >= exchange->idleTimeout) {
        abortLater(reply, HttpsFailure::timeout, timeoutMessage());
        return;
    }
    exchange->idleTimer = loop_.oneShot(exchange->idleTimeout - quiet, [this, reply] { checkIdle(reply); });
}

void HttpsClient::checkAnnouncedSize(QNetworkReply* reply)
{
    Exchange* exchange = find(reply);
    if (!exchange)
        return;
    // answerBegun records that status and headers came, which later turns an unreachable failure
    // into incomplete.
    exchange->answerBegun = true;
    // A maxBodySize of zero or less means no bound.
    if (exchange->maxBodySize <= 0)
        return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A declared Content-Length above the bound aborts before any body is read.
    if (length.isValid() && length.toLongLong() > exchange->maxBodySize)
        abortLater(reply, HttpsFailure::tooLarge,
                   QStringLiteral("announced body of %1 bytes, more than the %2 allowed")
                       .arg(length.toLongLong())
                       .arg(exchange->maxBodySize));
}

void HttpsClient::receive(QNetworkReply* reply)
{
    Exchange* exchange = find(reply);
    // Once the client has decided to end the request, further data is ignored.
    if (!exchange || !exchange->failure.isEmpty())
        return;
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    exchange->received += data.size();
    // received counts every byte read, kept or not, so sink and memory share one bound. Example
    // with a bound of 1000: chunks of 600 then 500 pass it at the second, which is dropped and the
    // kept body cleared.
    if (exchange->maxBodySize > 0 && exchange->received > exchange->maxBodySize) {
        // Nothing more is kept: the bound holds for memory and disk alike.
        abortLater(reply, HttpsFailure::tooLarge,
                   QStringLiteral("body passed the %1 bytes allowed").arg(exchange->maxBodySize));
        // Recording the reason here at once, not only in the posted abort, makes later calls of
        // receive stop at the check above.
        exchange->failureKind = HttpsFailure::tooLarge;
        exchange->failure = QStringLiteral("body passed the %1 bytes allowed").arg(exchange->maxBodySize);
        exchange->body.clear();
        return;
    }
    if (!exchange->sink) {
        exchange->body += data;
        return;
    }
    // Data goes to the sink or to body, never both; a short write aborts with the sink's error
    // text.
    if (exchange->sink->write(data) != data.size())
        abortLater(reply, HttpsFailure::writeFailed, QStringLiteral("write failed: %1").arg(exchange->sink->errorString()));
}

// Aborting ends the reply at once (its finished signal fires inside abort), so it runs as a
// step of its own rather than inside a timer or a signal of the same reply.
void HttpsClient::abortLater(QNetworkReply* reply, HttpsFailure kind, const QString& reason)
{
    // QPointer tells whether the reply object still exists; the raw pointer serves only as the map
    // key, and the lookup finds nothing once finish removed the exchange.
    loop_.post(lifetime_.guard([this, target = QPointer<QNetworkReply>(reply), reply, kind, reason] {
        Exchange* exchange = find(reply);
        if (!exchange || !target)
            return;
        // The first reason wins: a later limit does not replace one already recorded.
        if (exchange->failure.isEmpty()) {
            exchange->failureKind = kind;
            exchange->failure = reason;
        }
        target->abort();
    }));
}

namespace {

// Whether the body that arrived is known to be the whole body: it has the announced length, or
// it came chunked (whose end the transport checks). Without either, the end of the connection
// is all there is, and a cut connection looks the same.
QString wholeBodyProblem(QNetworkReply* reply, qint64 received)
{
    // Example: 1000 announced and 800 received gives a problem; a chunked or empty body passes;
    // 500 bytes with neither length nor chunking gives a problem.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        return received == length.toLongLong()
                   ? QString()
                   : QStringLiteral("body of %1 bytes, %2 announced").arg(received).arg(length.toLongLong());
    if (reply->rawHeader("Transfer-Encoding").toLower().contains("chunked"))
        return QString();
    if (received == 0)
        return QString();
    return QStringLiteral("body of %1 bytes without a length and not chunked: its end cannot be told from a cut connection")
        .arg(received);
}

} // namespace

void HttpsClient::finish(QNetworkReply* reply)
{
    // Data that arrived with the final signal is read while the exchange is still filed, since
    // receive looks it up.
    if (find(reply))
        receive(reply);
    // extract takes the exchange out of the map, so a second finished signal or a pending
    // abortLater finds nothing.
    auto node = exchanges_.extract(reply);
    if (node.empty())
        return;
    Exchange& exchange = *node.mapped();
    // deleteLater keeps the reply readable for the rest of this call.
    reply->deleteLater();

    HttpsResponse response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!exchange.failure.isEmpty()) {
        response.error = exchange.failure;
        response.failure = exchange.failureKind;
    } else if (!answeredInFull(reply->error()) || (reply->error() != QNetworkReply::NoError && !status.isValid())) {
        response.error = reply->errorString();
        response.failure = classify(reply->error());
        // The answer had begun: the connection broke inside its body.
        if ((exchange.answerBegun || exchange.received > 0) && response.failure == HttpsFailure::unreachable)
            response.failure = HttpsFailure::incomplete;
    } else if (const QString problem = exchange.requireWholeBody ? wholeBodyProblem(reply, exchange.received) : QString();
               !problem.isEmpty()) {
        response.error = problem;
        response.failure = HttpsFailure::incomplete;
    } else {
        response.status = status.isValid() ? status.toInt() : 0;
        response.body = std::move(exchange.body);
    }
    // The completion is moved out because resetting node destroys the exchange that holds it.
    const Completion completion = std::move(exchange.completion);
    node = {}; // the exchange's timers end here, before the owner hears the outcome
    completion(response);
}

} // namespace ombrix
