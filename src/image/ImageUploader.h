#pragma once

#include "net/HttpsClient.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace ombrix {

class MainLoop;

// Sends a picture to the maker's server: one HTTPS POST of the multipart form (the picture as a
// BMP file, the time, the source and the reader's serial number) to the upload endpoint below the
// configured base address. Main thread only; the completion is called once, on the main thread.
class ImageUploader {
public:
    using Completion = std::function<void(bool success, const QString& message)>;
    using LogFunction = std::function<void(const QString&)>;

    // Seconds without any transfer before an upload fails.
    static constexpr double timeout = 60.0;

    ImageUploader(MainLoop& loop, LogFunction log);

    // The address pictures are posted to, below the server's base address.
    static QString endpoint(const QString& baseUrl);

    void upload(const QString& baseUrl, const QByteArray& image, const QString& serialNumber, Completion completion);

private:
    void log(const QString& message) const;

    HttpsClient client_;
    LogFunction log_;
};

} // namespace ombrix
