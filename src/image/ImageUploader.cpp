/*
 * Builds the multipart upload of a picture and turns the server's answer into a message. upload
 * converts the raw bytes to a BMP, fills the form with a fresh boundary, the current local time
 * and the serial number, and posts it. The response callback maps a transport failure, a missing
 * status, 200 and any other status each to one completion call, with a French sentence for the
 * user.
 */
#include "image/ImageUploader.h"

#include "image/BmpEncoder.h"
#include "image/UploadForm.h"

#include <QDateTime>

namespace ombrix {

ImageUploader::ImageUploader(MainLoop& loop, LogFunction log) : client_(loop), log_(std::move(log)) {}

QString ImageUploader::endpoint(const QString& baseUrl)
{
    // Trailing slashes are removed so the path is not doubled: "srv//" becomes
    // "srv/fichiers/ombrix/upload_image.php".
    QString base = baseUrl.trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + QStringLiteral("/fichiers/ombrix/upload_image.php");
}

void ImageUploader::upload(const QString& baseUrl, const QByteArray& image, const QString& serialNumber,
                           Completion completion)
{
    UploadForm form;
    form.boundary = newUploadBoundary();
    const QByteArray bmp = createBMPData(image);
    // The raw bytes are sent instead only if the BMP comes back empty.
    form.imageFile = bmp.isEmpty() ? image : bmp;
    form.timestamp = uploadTimestamp(QDateTime::currentDateTime());
    form.serialNumber = serialNumber;

    HttpsRequest request;
    request.url = QUrl(endpoint(baseUrl));
    request.method = QByteArrayLiteral("POST");
    request.headers = {{QByteArrayLiteral("Content-Type"), form.contentType()}};
    request.body = form.body();
    request.idleTimeout = timeout;

    log(QStringLiteral("Uploading image to Tavelle server..."));
    client_.send(std::move(request), [this, completion = std::move(completion)](const HttpsResponse& response) {
        if (response.failed()) {
            log(QStringLiteral("Upload failed: %1").arg(response.error));
            // The user reads a French sentence; the technical reason is in the log line above.
            completion(false, QStringLiteral("Erreur de réseau: %1").arg(response.userMessage()));
            return;
        }
        // A status of 0 without a transport failure means the server gave no usable status line.
        if (response.status == 0) {
            completion(false, QStringLiteral("Réponse invalide du serveur"));
            return;
        }
        log(QStringLiteral("Upload response: %1").arg(response.status));
        // Only 200 counts as success; any other status, even another 2xx, is reported as a server
        // error.
        if (response.status == 200)
            completion(true, QStringLiteral("Image envoyée avec succès!"));
        else
            completion(false, QStringLiteral("Erreur serveur: %1").arg(response.status));
    });
}

void ImageUploader::log(const QString& message) const
{
    // Logging is optional: without a function the message is dropped.
    if (log_)
        log_(message);
}

} // namespace ombrix
