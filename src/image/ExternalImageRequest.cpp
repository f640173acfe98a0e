/*
 * Drives one picture request as a chain of main-loop steps. requestImage checks the link and
 * raises the download flag, then the port is released and remembered. After a short pause the
 * module starts, and its finished callback processes the picture and schedules the port's return.
 * The flag is cleared only through posted tasks, so isDownloadingImage stays true until the main
 * loop has run them. Every deferred task is wrapped by the lifetime guard, so late timers and
 * callbacks of a destroyed request do nothing.
 */
#include "image/ExternalImageRequest.h"

#include "core/Console.h"
#include "image/ExternalImageModule.h"
#include "image/RawImage.h"
#include "serial/SerialCommunicator.h"

namespace ombrix {

namespace {

// The module starts half a second after the port is released; the port is taken back a second
// after the picture has been processed.
constexpr double modulePause = 0.5;
constexpr double reopenDelay = 1.0;

} // namespace

ExternalImageRequest::ExternalImageRequest(MainLoop& mainLoop, SerialCommunicator& serialLink, ExternalImageModule* module)
    : loop(mainLoop), link(serialLink), imageModule_(module)
{
}

ExternalImageRequest::~ExternalImageRequest() = default;

bool ExternalImageRequest::isDownloadingImage() const
{
    // A stream capture on the link counts too, so an in-band download also refuses a second
    // request.
    return externalImageDownload_ || link.isCapturingStream();
}

void ExternalImageRequest::requestImage()
{
    if (!link.isConnected()) {
        consoleLine(QStringLiteral("❌ Cannot request image - not connected"));
        return;
    }
    if (isDownloadingImage()) {
        consoleLine(QStringLiteral("⚠️ Image download already in progress"));
        return;
    }
    if (!imageModule_) {
        consoleLine(QStringLiteral("❌ Failed to run external module: no module configured"));
        return;
    }
    consoleLine(QStringLiteral("🖼️ Starting external image download..."));
    // Raised before the port is released, so a repeated request during the pause or the module's
    // run is refused.
    externalImageDownload_ = true;
    downloadImageUsingExternalModule();
}

void ExternalImageRequest::downloadImageUsingExternalModule()
{
    consoleLine(QStringLiteral("🔌 Disconnecting temporarily to use external module..."));
    const QString port = link.connectedPort();
    const bool autoReconnect = link.autoReconnectEnabled();
    link.disconnect(false);
    // Remembered after the disconnection: a later one means the link was closed on purpose.
    imageModulePort_ = port;
    imageModuleAutoReconnect_ = autoReconnect;
    releasedAt_ = link.disconnectCount();
    // The guarded task does nothing once this request has been destroyed.
    imageModuleTimer = loop.oneShot(modulePause, lifetime.guard([this] { runExternalModule(); }));
}

void ExternalImageRequest::runExternalModule()
{
    consoleLine(QStringLiteral("🚀 Running external image download module..."));
    // The module may call back after the request is gone, so the weak token is checked before
    // anything of this is touched.
    imageModule_->start([this, weak = lifetime.token()](bool started, const QString& error) {
        if (weak.lock())
            externalModuleFinished(started, error);
    });
}

void ExternalImageRequest::externalModuleFinished(bool started, const QString& error)
{
    if (!started) {
        consoleLine(QStringLiteral("❌ Failed to run external module: %1").arg(error));
        // Cleared on a later loop turn, as on success, while the port is tried back at once,
        // without the reopen delay.
        loop.post(lifetime.guard([this] { externalImageDownload_ = false; }));
        reopenAfterImageModule();
        return;
    }
    // Progress is reported as a whole picture's size before the module's files are read, whatever
    // it left.
    link.imageTransferDidProgress(1.0, kImageSize);
    processExternalImageData();
    consoleLine(QStringLiteral("🔌 Reconnecting to device..."));
    imageModuleTimer = loop.oneShot(reopenDelay, lifetime.guard([this] { reopenAfterImageModule(); }));
}

void ExternalImageRequest::processExternalImageData()
{
    const std::optional<QString> png = imageModule_ ? imageModule_->processExternalImageData() : std::nullopt;
    // The PNG path is captured by value; clearing the flag and reporting completion happen
    // together on a later turn.
    loop.post(lifetime.guard([this, png] {
        externalImageDownload_ = false;
        if (png)
            link.imageTransferDidComplete(*png);
    }));
}

// Takes the port back as a connection of its own: the reader is identified again and reported
// connected, and automatic reconnection is as it was before the request.
void ExternalImageRequest::reopenAfterImageModule()
{
    const QString port = imageModulePort_;
    // Cleared before the checks, so a second call finds no port and does nothing.
    imageModulePort_.clear();
    // Nothing to take back, the link was closed on purpose, or the user has connected meanwhile.
    if (port.isEmpty() || link.disconnectCount() != releasedAt_ || link.isActive())
        return;
    link.takeBackPort(port, imageModuleAutoReconnect_);
}

void ExternalImageRequest::endExternalImageModule()
{
    // Cancels a pending pause or reopen, and forgetting the port makes any reopen already under
    // way a no-op.
    imageModuleTimer.cancel();
    imageModulePort_.clear();
    if (imageModule_ && imageModule_->isRunning()) {
        consoleLine(QStringLiteral("🛑 Ending the external image download module"));
        imageModule_->stop();
    }
    externalImageDownload_ = false;
}

} // namespace ombrix
