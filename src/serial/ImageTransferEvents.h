#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace ombrix {

// What the picture's pieces (the in-band reception, the external module's request) report about a
// transfer over the link. The link passes each report on to its delegate as an event of its own.
class ImageTransferEvents {
public:
    virtual ~ImageTransferEvents() = default;

    virtual void imageTransferDidProgress(double progress, qint64 totalBytes) = 0;
    // A picture assembled in memory.
    virtual void imageTransferDidComplete(const QByteArray& image) = 0;
    // A picture the external download module left, written to a file.
    virtual void imageTransferDidComplete(const QString& fileLocation) = 0;
};

} // namespace ombrix
