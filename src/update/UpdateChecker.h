#pragma once

#include "update/UpdateInfo.h"

#include <QString>

#include <functional>

namespace ombrix {

class HttpsClient;

// Client of the maker's firmware update service: asks whether newer firmware exists for a
// reader version, and downloads the named file into a folder. It holds no state of its own:
// requests run on the shared HTTPS client and go on after the checker is gone.
class UpdateChecker {
public:
    using QueryCompletion = std::function<void(const UpdateInfo&)>;
    using DownloadCompletion = std::function<void(bool success, const QString& message)>;

    using DetailSink = std::function<void(const QString& detail)>;

    static constexpr double requestTimeout = 10;  // seconds without a byte moving
    static constexpr double resourceTimeout = 30; // seconds for a whole query
    // A firmware download may take long on a slow line: only silence ends it.
    static constexpr double downloadIdleTimeout = 30;
    // The service's answer is a small JSON object; a reader firmware is about 100 kB.
    static constexpr qint64 maxAnswerSize = 64 * 1024;
    static constexpr qint64 maxFirmwareSize = 16 * 1024 * 1024;
    // Characters of a service text kept for the alert and the log.
    static constexpr qsizetype maxServiceTextLength = 500;

    // baseAddress: the update server, "https://" and a host (a trailing "/" is ignored).
    // detail receives the technical reason of each failure (for the log); it may be empty.
    UpdateChecker(HttpsClient& client, const QString& baseAddress, DetailSink detail = {});

    // One GET of the query address; the completion runs once (at once for "URL invalide").
    void checkForUpdate(const QString& version, QueryCompletion completion);
    // Downloads the file the answer names into the folder localPath; on success the message is
    // the stored file's path. The file is written beside its final name and renamed over it
    // only when known to be whole, so a failure leaves an earlier file as it was, and a link
    // planted at the name is replaced, never followed.
    void downloadUpdate(const UpdateInfo& info, const QString& localPath, DownloadCompletion completion);

    static UpdateInfo parseJsonResponse(const QString& text);
    // The name under which a service path is stored: its last component, or "update.bin" when
    // that is empty, "." or "..", hidden, or not a plain name.
    static QString localFileName(const QString& urlFichier);
    // A text of the service cut to maxServiceTextLength characters ("…" marks a cut).
    static QString serviceText(const QString& text);

private:
    HttpsClient& client_;
    QString baseAddress_;
    DetailSink detail_;
};

} // namespace ombrix
