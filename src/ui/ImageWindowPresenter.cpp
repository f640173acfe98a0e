/*
 * Turns reader-session events and download results into changes on the current image window, and
 * uploads the shown picture on request. showImageWindow builds a fresh window and copies its views
 * into guarded pointers; later updates go only through those pointers, so views of a deleted
 * window simply receive nothing. View changes are posted to the main loop through lifetime_, so
 * they run later and are dropped once the presenter is gone. currentImageData_ holds the one
 * picture the send button uploads, set by both the in-band path and the external-module path.
 */
#include "ui/ImageWindowPresenter.h"
#include "core/Text.h"

#include "core/Console.h"
#include "core/ReaderSession.h"
#include "core/Translation.h"
#include "image/RawImage.h"
#include "platform/Alerts.h"
#include "ui/ImageWindow.h"

#include <QCoreApplication>

#include <QDebug>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <cstring>
#include <utility>

namespace ombrix {

namespace {

QString unavailableText()
{
    return QCoreApplication::translate("ImageWindow", "Non disponible");
}

// An empty version shows the unavailable text instead, so the label never reads a bare "Version:
// ".
QString versionText(const QString& version)
{
    return QCoreApplication::translate("ImageWindow", "Version: %1").arg(version.isEmpty() ? unavailableText() : version);
}

QString describe(const QObject* object)
{
    QString text;
    QDebug(&text).nospace() << object;
    return text;
}

// The first match of pattern removed from text.
QString withoutFirst(QString text, const QRegularExpression& pattern)
{
    const QRegularExpressionMatch match = pattern.match(text);
    if (match.hasMatch())
        text.remove(match.capturedStart(), match.capturedLength());
    return text;
}

} // namespace

ImageWindowPresenter::ImageWindowPresenter(MainLoop& loop, Alerts& alerts, Upload upload)
    : loop_(loop), alerts_(alerts), upload_(std::move(upload))
{
}

ImageWindowPresenter::~ImageWindowPresenter() = default;

void ImageWindowPresenter::observe(const ReaderSession& session)
{
    // sessionObserver_ is the connection context, so all three connections end when the presenter
    // and that member are destroyed. Each handler re-reads the session's current values rather
    // than taking signal arguments.
    QObject::connect(&session, &ReaderSession::identityChanged, &sessionObserver_,
                     [this, &session] { updateImageWindowDeviceInfo(session.serialNumber(), session.version()); });
    QObject::connect(&session, &ReaderSession::pictureProgressChanged, &sessionObserver_,
                     [this, &session] { updateImageWindowProgress(session.pictureProgress(), session.pictureBytes()); });
    QObject::connect(&session, &ReaderSession::pictureRequestChanged, &sessionObserver_,
                     [this, &session] { setCancellable(session.isPictureRequestRunning()); });
}

ImageWindow* ImageWindowPresenter::window() const
{
    return imageWindowController.get();
}

QString ImageWindowPresenter::initialSerialText(const std::optional<QString>& settingsSerialLine)
{
    // Compiled once. Strips the first version suffix from the settings line, e.g. "AB1234 - V1.07"
    // gives "AB1234"; an absent line, or one left empty, gives the unavailable text.
    static const QRegularExpression version(QStringLiteral(" - V\\d+\\.\\d+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const QString text = settingsSerialLine ? withoutFirst(*settingsSerialLine, version) : QString();
    return text.isEmpty() ? unavailableText() : text;
}

void ImageWindowPresenter::showImageWindow(const std::optional<QString>& settingsSerialLine,
                                           const QString& deviceVersion)
{
    // Reassigning the unique_ptr below deletes the old window and its child views, which nulls the
    // guarded view pointers until setupImageWindowContent copies the new ones.
    if (imageWindowController)
        imageWindowController->close();
    imageWindowController = std::make_unique<ImageWindow>(screenArea_); // the previous window goes with its views
    consoleLine(QStringLiteral("🧪 Created custom ImageWindowController: %1").arg(describe(imageWindowController.get())));
    setupImageWindowContent(initialSerialText(settingsSerialLine), deviceVersion);
    imageWindowController->show();
    imageWindowController->raise();
    imageWindowController->activateWindow();
}

void ImageWindowPresenter::setupImageWindowContent(const QString& serialText, const QString& deviceVersion)
{
    if (!imageWindowController)
        return;
    ImageWindow& window = *imageWindowController;
    // The cancel lambda reads cancel_ at click time, so a handler set after the window opened
    // still runs, and with none set the click does nothing.
    window.setupImageWindowContent(serialText, versionText(deviceVersion), [this] { sendImageButtonClicked(); },
                                   [this] {
                                       if (cancel_)
                                           cancel_();
                                   });
    // Guarded copies let later updates skip views that were destroyed, without asking the window
    // for them.
    cancelButton = window.cancelButton();
    imageView = window.imageView();
    progressLabel = window.progressLabel();
    sendButton = window.sendButton();
    serialLabel = window.serialLabel();
    versionLabel = window.versionLabel();
}

void ImageWindowPresenter::updateImageWindowDeviceInfo(const QString& deviceSerialNumber, const QString& deviceVersion)
{
    consoleLine(QStringLiteral("🖼️ updateImageWindowDeviceInfo called - Serial: '%1', Version: '%2'")
                    .arg(deviceSerialNumber, deviceVersion));
    consoleLine(QStringLiteral("🖼️ serialLabel exists: %1, versionLabel exists: %2")
                    .arg(boolText(!serialLabel.isNull()), boolText(!versionLabel.isNull())));
    // Serial and version are captured by value because the label change runs later on the loop,
    // and not at all if the presenter is gone by then.
    loop_.post(lifetime_.guard([this, deviceSerialNumber, deviceVersion] {
        // Here the suffix has no spaces around the dash, e.g. "AB1234-V2.10" gives "AB1234"; an
        // empty result shows the unavailable text.
        static const QRegularExpression version(QStringLiteral("-V\\d+\\.\\d+"),
                                                QRegularExpression::UseUnicodePropertiesOption);
        const QString serial = withoutFirst(deviceSerialNumber, version);
        if (serialLabel)
            serialLabel->setText(QCoreApplication::translate("ImageWindow", "S/N: %1").arg(serial.isEmpty() ? unavailableText() : serial));
        if (versionLabel)
            versionLabel->setText(versionText(deviceVersion));
        consoleLine(QStringLiteral("🖼️ Labels updated on main thread"));
    }));
}

void ImageWindowPresenter::updateImageWindowProgress(double progress, qint64 totalBytes)
{
    // Truncates rather than rounds: 0.999 gives 99, so 100% shows only once progress reaches 1.0.
    const int percent = static_cast<int>(progress * 100.0);
    consoleLine(QStringLiteral("🔄 UpdateImageWindowProgress called: %1% (%2 bytes)").arg(percent).arg(totalBytes));
    loop_.post(lifetime_.guard([this, percent, totalBytes] {
        if (progressLabel)
            progressLabel->setText(QCoreApplication::translate("ImageWindow", "Téléchargement de l'image... %1% (%2 bytes)")
                                       .arg(percent)
                                       .arg(totalBytes));
        consoleLine(QStringLiteral("🔄 Progress label updated to: %1")
                        .arg(progressLabel ? QStringLiteral("Téléchargement de l'image... %1% (%2 bytes)").arg(percent).arg(totalBytes)
                                           : QStringLiteral("nil")));
    }));
}

namespace {

QString incompleteText(qsizetype bytes)
{
    return QCoreApplication::translate("ImageWindow", "Image incomplète : %1 octets reçus sur %2 (la fin est complétée)")
        .arg(bytes)
        .arg(kImageSize);
}

} // namespace

void ImageWindowPresenter::displayImageInWindow(const QByteArray& image)
{
    // What is sent is what is shown: the picture as the display completes it.
    const QByteArray shown = normalizedImageData(image);
    // Stored at once, outside the post, so a send clicked before the posted change runs, or with
    // no window open, still finds the picture.
    currentImageData_ = shown;
    // The status line uses the received size, so a buffer shorter than kImageSize reports its byte
    // count as incomplete; the view is built from the received bytes.
    loop_.post(lifetime_.guard([this, size = image.size(), image] {
        if (progressLabel)
            progressLabel->setText(size < kImageSize ? incompleteText(size)
                                                     : QCoreApplication::translate("ImageWindow", "Image téléchargée avec succès (%1 bytes)").arg(size));
        if (sendButton)
            sendButton->setEnabled(true);
        const QImage picture = createImageFromData(image);
        if (imageView)
            imageView->setImage(picture);
    }));
}

void ImageWindowPresenter::displayImageFromURL(const QString& path)
{
    // The count is taken and cleared, so a count reported for this picture never labels a later
    // one.
    const std::optional<qsizetype> decoded = std::exchange(externalPictureBytes_, std::nullopt);
    loop_.post(lifetime_.guard([this, path, decoded] {
        if (cancelButton)
            cancelButton->hide();
        const QImage loaded(path);
        // Converting to 8-bit grey gives one byte per pixel; a file that fails to load gives a
        // null image, whose size fails the check below.
        const QImage picture = loaded.convertToFormat(QImage::Format_Grayscale8);
        if (picture.width() != kImageWidth || picture.height() != kImageHeight) {
            consoleLine(QStringLiteral("❌ Failed to load image from: %1").arg(path));
            showImageFailure(QStringLiteral("Erreur: Impossible de charger l'image"));
            return;
        }
        // The module's picture becomes the current one, byte for byte as shown.
        QByteArray bytes(kImageSize, Qt::Uninitialized);
        // Rows are copied one by one because QImage pads each scanline to a 4-byte boundary, so
        // bytesPerLine can exceed kImageWidth.
        for (int y = 0; y < kImageHeight; ++y)
            std::memcpy(bytes.data() + qsizetype(y) * kImageWidth, picture.constScanLine(y), kImageWidth);
        currentImageData_ = bytes;
        if (imageView)
            imageView->setImage(picture);
        if (progressLabel)
            progressLabel->setText(decoded && *decoded < kImageSize
                                       ? incompleteText(*decoded)
                                       : QCoreApplication::translate("ImageWindow", "Image téléchargée avec le module externe"));
        if (sendButton)
            sendButton->setEnabled(true);
        consoleLine(QStringLiteral("✅ Successfully loaded external image from: %1").arg(path));
    }));
}

void ImageWindowPresenter::showImageFailure(const QString& reason)
{
    if (cancelButton)
        cancelButton->hide();
    if (progressLabel)
        progressLabel->setText(translatedText("ImageWindow", reason));
    // Nothing new on screen: nothing to send from this window.
    if (sendButton && (!imageView || imageView->image().isNull()))
        sendButton->setEnabled(false);
}

void ImageWindowPresenter::setCancellable(bool cancellable)
{
    if (cancelButton)
        cancelButton->setVisible(cancellable);
}

void ImageWindowPresenter::sendImageButtonClicked()
{
    // Neither path has supplied a picture yet: an alert says so and nothing is uploaded.
    if (!currentImageData_) {
        alerts_.runModal(AlertStyle::informational, QStringLiteral("Erreur"), QStringLiteral("Aucune image à envoyer"),
                         {QStringLiteral("OK")});
        return;
    }
    // The button stays disabled until the completion runs, so it cannot start a second upload
    // meanwhile.
    if (sendButton)
        sendButton->setEnabled(false);
    if (progressLabel)
        progressLabel->setText(QCoreApplication::translate("ImageWindow", "Envoi en cours..."));
    // The completion may come from another thread: the window changes are posted, and skipped
    // when the presenter has gone meanwhile.
    MainLoop& loop = loop_;
    // The completion reaches the loop through its own reference, not through this, since the loop
    // outlives the presenter; the final alert shows the uploader's message whatever the outcome.
    upload_(*currentImageData_, [&loop, this, weak = lifetime_.token()](bool success, const QString& message) {
        loop.post([this, weak, success, message] {
            if (weak.expired())
                return;
            if (sendButton)
                sendButton->setEnabled(true);
            if (progressLabel)
                progressLabel->setText(success ? QCoreApplication::translate("ImageWindow", "Image envoyée avec succès!")
                                               : QCoreApplication::translate("ImageWindow", "Erreur lors de l'envoi"));
            alerts_.runModal(AlertStyle::informational, QStringLiteral("OMBRIX Monitor"), message, {QStringLiteral("OK")});
        });
    });
}

} // namespace ombrix
