// The user's picture request: the link releases the port to the maker's external download
// module, waits for it on the main loop, reports the picture and takes the port back.
#include "serial/SerialCommunicator.h"

#include "core/Console.h"

namespace ombrix {

namespace {

constexpr double modulePause = 0.5;
constexpr double reopenDelay = 1.0;
constexpr double reconnectDelay = 3.0;
constexpr qint64 rawImageSize = 589824;

} // namespace

bool SerialCommunicator::isDownloadingImage() const
{
    return externalImageDownload_ || (streamCapture_ && streamCapture_->isCapturing());
}

void SerialCommunicator::requestImage()
{
    if (!port_.isOpen()) {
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
    externalImageDownload_ = true;
    downloadImageUsingExternalModule();
}

void SerialCommunicator::downloadImageUsingExternalModule()
{
    consoleLine(QStringLiteral("🔌 Disconnecting temporarily to use external module..."));
    const QString port = currentPort;
    const bool autoReconnect = autoReconnectEnabled_;
    disconnect(false);
    // Remembered after the disconnection, which forgets any port to take back.
    imageModulePort_ = port;
    imageModuleAutoReconnect_ = autoReconnect;
    imageModuleTimer = loop.oneShot(modulePause, lifetime.guard([this] { runExternalModule(); }));
}

void SerialCommunicator::runExternalModule()
{
    consoleLine(QStringLiteral("🚀 Running external image download module..."));
    imageModule_->start([this, weak = lifetime.token()](bool started, const QString& error) {
        if (weak.lock())
            externalModuleFinished(started, error);
    });
}

void SerialCommunicator::externalModuleFinished(bool started, const QString& error)
{
    if (!started) {
        consoleLine(QStringLiteral("❌ Failed to run external module: %1").arg(error));
        loop.post(lifetime.guard([this] { externalImageDownload_ = false; }));
        reopenAfterImageModule();
        return;
    }
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidReceiveImageData(*this, 1.0, rawImageSize); });
    processExternalImageData();
    consoleLine(QStringLiteral("🔌 Reconnecting to device..."));
    imageModuleTimer = loop.oneShot(reopenDelay, lifetime.guard([this] { reopenAfterImageModule(); }));
}

void SerialCommunicator::processExternalImageData()
{
    const std::optional<QString> png = imageModule_ ? imageModule_->processExternalImageData() : std::nullopt;
    loop.post(lifetime.guard([this, png] {
        externalImageDownload_ = false;
        if (png)
            notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidCompleteImageDownload(*this, *png); });
    }));
}

// Takes the port back as a connection of its own: the reader is identified again and reported
// connected, and automatic reconnection is as it was before the request.
void SerialCommunicator::reopenAfterImageModule()
{
    const QString port = imageModulePort_;
    imageModulePort_.clear();
    // Nothing to take back, or the user has connected or switched the link off meanwhile.
    if (port.isEmpty() || isActive())
        return;
    autoReconnectEnabled_ = imageModuleAutoReconnect_;
    if (std::optional<PortFailure> failure = probeReader(port)) {
        reportPortFailure(QStringLiteral("❌ Failed to reconnect to previous port: %1").arg(caseName(failure->error)), port,
                          *failure);
        if (autoReconnectEnabled_)
            scheduleReconnection(reconnectDelay);
    }
}

void SerialCommunicator::endExternalImageModule()
{
    imageModuleTimer.cancel();
    imageModulePort_.clear();
    if (imageModule_ && imageModule_->isRunning()) {
        consoleLine(QStringLiteral("🛑 Ending the external image download module"));
        imageModule_->stop();
    }
    externalImageDownload_ = false;
}

} // namespace ombrix
