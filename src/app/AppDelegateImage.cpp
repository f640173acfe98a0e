#include "app/AppDelegate.h"

#include "app/AppComponents.h"

#include "core/Console.h"
#include "image/ImageUploader.h"
#include "image/UploadForm.h"
#include "platform/Alerts.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"

// The controller's routing of the reader's picture: the image events of the link, the image
// request of the settings window, and the upload behind the image window's send button.

namespace ombrix {

void AppDelegate::serialCommunicatorDidReceiveImageData(SerialCommunicator&, double progress, qint64 totalBytes)
{
    // The log gets a line per tenth of the picture at most; a lower step starts a new picture.
    const int percent = static_cast<int>(progress * 100.0);
    const int step = percent / 10;
    if (step != loggedImageProgressStep_) {
        loggedImageProgressStep_ = step;
        log(QStringLiteral("Image download progress: %1% (%2 bytes)").arg(percent).arg(totalBytes));
    }
    session_.setPictureProgress(progress, totalBytes);
}

void AppDelegate::serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray& image)
{
    consoleLine(QStringLiteral("🚨🚨🚨 APPDELEGATE didCompleteImageDownload called with %1 bytes 🚨🚨🚨").arg(image.size()));
    log(QStringLiteral("Image download completed: %1 bytes").arg(image.size()));
    loggedImageProgressStep_ = -1;
    parts_->imageWindowPresenter.displayImageInWindow(image);
}

void AppDelegate::serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString& fileLocation)
{
    consoleLine(QStringLiteral("✅ APPDELEGATE didCompleteImageDownload called with external image URL: %1").arg(fileLocation));
    log(QStringLiteral("External image download completed: %1").arg(fileLocation));
    loggedImageProgressStep_ = -1;
    parts_->imageWindowPresenter.displayImageFromURL(fileLocation);
}

void AppDelegate::settingsDidRequestImage()
{
    if (!parts_->serialCommunicator.isConnected()) {
        services_.alerts.runModal(AlertStyle::informational, QStringLiteral("Erreur"),
                                  QStringLiteral("Aucune connexion active"), {QStringLiteral("OK")});
        return;
    }
    consoleLine(QStringLiteral("🖼️ Image request initiated by user"));
    consoleLine(QStringLiteral("🖼️ Current device info - Serial: '%1', Version: '%2'").arg(session_.serialNumber(), session_.version()));
    log(QStringLiteral("Image download requested"));
    showImageWindow();
    parts_->imageRequest.requestImage();
    consoleLine(QStringLiteral("🖼️ Image request sent to serial communicator"));
    if (parts_->imageRequest.isDownloadingImage())
        session_.setPictureRequestRunning(true);
}

void AppDelegate::externalImageModuleDidEnd(const ExternalModuleRunner::Outcome& outcome)
{
    loggedImageProgressStep_ = -1;
    if (session_.isPictureRequestRunning())
        session_.setPictureRequestRunning(false);
    if (!outcome.png)
        log(QStringLiteral("External image download failed: %1").arg(outcome.failure));
    if (outcome.png)
        parts_->imageWindowPresenter.externalPictureDecoded(outcome.decodedBytes);
    else
        parts_->imageWindowPresenter.showImageFailure(outcome.failure);
}

void AppDelegate::showImageWindow()
{
    // The settings window's identity line, while that window exists.
    const std::optional<QString> settingsLine =
        settingsViewController ? std::optional<QString>(session_.deviceLine()) : std::nullopt;
    parts_->imageWindowPresenter.showImageWindow(settingsLine, session_.version());
}

void AppDelegate::sendImageButtonClicked()
{
    parts_->imageWindowPresenter.sendImageButtonClicked();
}

void AppDelegate::uploadImageToTavelle(const QByteArray& image, ImageWindowPresenter::UploadCompletion completion)
{
    // The serial number as the settings window shows it; none before that window was shown.
    const QString settingsLine = settingsViewController ? session_.deviceLine() : QString();
    parts_->imageUploader.upload(parts_->configurationManager.uploadServerBaseURL(), image, uploadSerialNumber(settingsLine),
                          std::move(completion));
}

} // namespace ombrix
