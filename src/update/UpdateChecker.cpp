/*
 * Talks to the firmware update service through the shared HttpsClient. It builds the query and
 * download addresses from a trimmed base address and rejects any that is not a plain https URL.
 * Each request carries its own timeouts and size limit. A query answer must be a non-empty UTF-8
 * body with status 200. It is then parsed into an UpdateInfo, where fields are filled only when
 * present and well-typed. A download streams into an AtomicFile, which is committed with mode 0600
 * only after status 200 and a non-zero byte count. The callbacks capture by value everything they
 * use, so they do not depend on the checker.
 */
#include "update/UpdateChecker.h"

#include "core/Text.h"
#include "core/Files.h"
#include "net/HttpsClient.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrl>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

namespace ombrix {

namespace {

const QString kQueryPath = QStringLiteral("/fichiers/ombrix/maj.php?sw=");
const QString kDownloadBase = QStringLiteral("/fichiers/ombrix");
const QString kFallbackFileName = QStringLiteral("update.bin");
// A downloaded firmware file is the user's own, readable by nobody else.
constexpr mode_t kDownloadMode = 0600;

UpdateInfo failure(qint64 code, const QString& message)
{
    // The code and message are set, while the remaining flag stays false and the URL empty, so no
    // caller can mistake a failure for an offered update.
    return UpdateInfo{code, message, false, QString()};
}

// Only letters, digits and . - _ ~ go into the query, so a version can neither break the address
// nor add parameters or a fragment to it.
bool isPlainVersion(const QString& version)
{
    // An empty version passes, because the loop never runs.
    for (const QChar c : version) {
        const char16_t u = c.unicode();
        // Only ASCII counts: accented or other non-ASCII letters make the version not plain.
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.'
                           || u == u'-' || u == u'_' || u == u'~';
        if (!plain)
            return false;
    }
    return true;
}

// base + suffix as a URL, or an invalid URL when the result is not a plain https address.
QUrl serviceUrl(const QString& base, const QString& suffix)
{
    const QUrl baseUrl(base, QUrl::StrictMode);
    if (!baseUrl.isValid() || baseUrl.scheme() != QLatin1String("https") || baseUrl.host().isEmpty()
        || baseUrl.hasQuery() || baseUrl.hasFragment())
        return QUrl();
    // The joined text is parsed again in strict mode, and a malformed result becomes an empty,
    // invalid QUrl.
    QUrl url(base + suffix, QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

HttpsRequest queryRequest(const QUrl& url)
{
    HttpsRequest request;
    request.url = url;
    // Queries have both an idle limit and a total limit, while downloads have only the idle limit.
    request.idleTimeout = UpdateChecker::requestTimeout;
    request.totalTimeout = UpdateChecker::resourceTimeout;
    request.maxBodySize = UpdateChecker::maxAnswerSize;
    request.requireWholeBody = true;
    return request;
}

HttpsRequest downloadRequest(const QUrl& url)
{
    HttpsRequest request;
    request.url = url;
    request.idleTimeout = UpdateChecker::downloadIdleTimeout;
    request.maxBodySize = UpdateChecker::maxFirmwareSize;
    request.requireWholeBody = true;
    return request;
}

std::optional<qint64> integralNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Fractions such as 1.5 are refused. So are magnitudes above 9e18, which stay inside qint64's
    // range of about 9.22e18, so the cast below cannot overflow.
    if (std::trunc(number) != number || std::fabs(number) > 9.0e18)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace

UpdateChecker::UpdateChecker(HttpsClient& client, const QString& baseAddress, DetailSink detail)
    : client_(client), detail_(std::move(detail))
{
    baseAddress_ = baseAddress.trimmed();
    while (baseAddress_.endsWith(u'/'))
        baseAddress_.chop(1);
}

void UpdateChecker::checkForUpdate(const QString& version, QueryCompletion completion)
{
    // A bad version or base gives an invalid URL, and the completion then runs synchronously,
    // before send is ever called.
    const QUrl url = isPlainVersion(version) ? serviceUrl(baseAddress_, kQueryPath + version) : QUrl();
    if (!url.isValid()) {
        completion(failure(-1, QStringLiteral("URL invalide")));
        return;
    }
    // detail_ is copied into the callback, so the callback still works after this temporary
    // checker is destroyed.
    client_.send(queryRequest(url), [detail = detail_, completion = std::move(completion)](const HttpsResponse& response) {
        if (response.failed()) {
            if (detail)
                detail(QStringLiteral("Update query failed: %1").arg(response.error));
            completion(failure(-1, QStringLiteral("Erreur de connexion: %1").arg(response.userMessage())));
            return;
        }
        // A status of 0 without a transport failure is treated as an invalid answer, not as an
        // HTTP error code.
        if (response.status == 0) {
            completion(failure(-1, QStringLiteral("Réponse invalide du serveur")));
            return;
        }
        if (response.status != 200) {
            completion(failure(response.status, QStringLiteral("Erreur HTTP: %1").arg(response.status)));
            return;
        }
        // A stateless decoder judges the whole body in one call: any invalid UTF-8 sets hasError,
        // and an empty body is refused too.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(response.body);
        if (response.body.isEmpty() || decoder.hasError()) {
            completion(failure(-1, QStringLiteral("Données invalides reçues")));
            return;
        }
        completion(parseJsonResponse(text));
    });
}

UpdateInfo UpdateChecker::parseJsonResponse(const QString& text)
{
    // The info starts as a generic parse failure: valid JSON that is not an object returns it
    // unchanged, and a missing "code_erreur" leaves the code at -1.
    UpdateInfo info = failure(-1, QStringLiteral("Erreur de parsing JSON"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return failure(-1, QStringLiteral("Erreur de parsing JSON: %1").arg(error.errorString()));
    if (!document.isObject())
        return info;
    const QJsonObject object = document.object();
    const auto code = integralNumber(object.value(QLatin1String("code_erreur")));
    if (code)
        info.codeErreur = *code;
    if (const QJsonValue message = object.value(QLatin1String("msg_erreur")); message.isString())
        info.msgErreur = serviceText(message.toString());
    // Without its code the answer says nothing reliable: its own message (often "OK") would
    // tell the user the opposite of what happened.
    if (!code && object.contains(QLatin1String("code_erreur")))
        info.msgErreur = QStringLiteral("Réponse invalide du serveur: code_erreur n'est pas un nombre entier");
    if (const QJsonValue url = object.value(QLatin1String("url")); url.isString())
        info.urlFichier = url.toString();
    // A case-insensitive string "true" counts as available; a JSON boolean is not a string and so
    // leaves the flag false.
    if (const QJsonValue available = object.value(QLatin1String("maj")); available.isString())
        info.majDisponible = available.toString().toLower() == QLatin1String("true");
    return info;
}

QString UpdateChecker::serviceText(const QString& text)
{
    const QString cut = graphemePrefix(text, maxServiceTextLength);
    // The ellipsis is added only when the prefix is shorter than the original text.
    return cut.size() == text.size() ? text : cut + QStringLiteral("…");
}

QString UpdateChecker::localFileName(const QString& urlFichier)
{
    // "/v2/fw.bin" gives "fw.bin", while "/v2/" gives an empty name and so "update.bin".
    const QUrl url(urlFichier, QUrl::StrictMode);
    if (!url.isValid())
        return kFallbackFileName;
    const QString name = url.fileName(QUrl::FullyDecoded);
    // A name starting with ':' would name a Qt resource instead of a file in the folder.
    if (name.isEmpty() || name.startsWith(u'.') || name.startsWith(u':') || name.contains(u'/') || name.contains(QChar(0)))
        return kFallbackFileName;
    return name;
}

void UpdateChecker::downloadUpdate(const UpdateInfo& info, const QString& localPath, DownloadCompletion completion)
{
    if (!info.majDisponible || info.urlFichier.isEmpty()) {
        completion(false, QStringLiteral("Aucune mise à jour disponible"));
        return;
    }
    // The service path is appended to the download base as given, for example "/x.bin" becomes
    // base + "/fichiers/ombrix/x.bin"; serviceUrl still requires the result to parse.
    const QUrl url = serviceUrl(baseAddress_, kDownloadBase + info.urlFichier);
    if (!url.isValid()) {
        completion(false, QStringLiteral("URL invalide pour le téléchargement"));
        return;
    }
    // The name is derived from the service path, not from the final URL, and the folder is joined
    // first; mkpath also succeeds when the folder already exists.
    const QString destination = QDir(localPath).filePath(localFileName(info.urlFichier));
    if (!QDir().mkpath(localPath)) {
        completion(false, QStringLiteral("Erreur lors de la sauvegarde: impossible de créer le dossier %1").arg(localPath));
        return;
    }
    // A new file of our own beside the target (created exclusively, never through a link); it
    // takes the target's name only once the download is known to be whole.
    auto file = std::make_shared<AtomicFile>(destination);
    // A FileError tests true when the operation failed.
    if (const FileError failure = file->begin()) {
        completion(false, QStringLiteral("Erreur lors de la sauvegarde: %1").arg(failure.text()));
        return;
    }
    HttpsRequest request = downloadRequest(url);
    // The response body streams into the file through the sink instead of being held in memory.
    request.sink = file;
    client_.send(std::move(request), [file, destination, detail = detail_,
                                      completion = std::move(completion)](const HttpsResponse& response) {
        QString error;
        QString technical;
        if (response.failed()) {
            error = QStringLiteral("Erreur de téléchargement: %1").arg(response.userMessage());
            technical = response.error;
        } else if (response.status != 200) {
            error = QStringLiteral("Erreur de téléchargement: Erreur HTTP: %1").arg(response.status);
        } else if (file->written() == 0) {
            error = QStringLiteral("Erreur de téléchargement: fichier vide");
        } else if (const FileError failure = file->commit(kDownloadMode)) {
            error = QStringLiteral("Erreur lors de la sauvegarde: %1").arg(failure.text());
        }
        if (!error.isEmpty()) {
            if (detail)
                detail(QStringLiteral("Firmware download failed: %1%2")
                           .arg(error, technical.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(technical)));
            completion(false, error);
            return;
        }
        // On success the message is the stored file's path.
        completion(true, destination);
    });
}

} // namespace ombrix
