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

    static constexpr double requestTimeout = 10;  // seconds without a byte moving
    static constexpr double resourceTimeout = 30; // seconds for a whole request

    // baseAddress: the update server, "https://" and a host (a trailing "/" is ignored).
    UpdateChecker(HttpsClient& client, const QString& baseAddress);

    // One GET of the query address; the completion runs once (at once for "URL invalide").
    void checkForUpdate(const QString& version, QueryCompletion completion);
    // Downloads the file the answer names into the folder localPath; on success the message is
    // the stored file's path. The file is written beside its final name and renamed over it
    // only when complete, so a failure leaves an earlier file as it was.
    void downloadUpdate(const UpdateInfo& info, const QString& localPath, DownloadCompletion completion);

    static UpdateInfo parseJsonResponse(const QString& text);
    // The name under which a service path is stored: its last component, or "update.bin" when
    // that is empty, "." or "..", hidden, or not a plain name.
    static QString localFileName(const QString& urlFichier);

private:
    HttpsClient& client_;
    QString baseAddress_;
};

} // namespace ombrix
