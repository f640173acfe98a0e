#include "ui/ImageWindowPresenter.h"
#include "core/Text.h"

#include "core/Console.h"
#include "image/RawImage.h"
#include "platform/Alerts.h"
#include "ui/ImageWindow.h"

#include <QDebug>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

namespace ombrix {

namespace {

const QString kUnavailable = QStringLiteral("Non disponible");

QString versionText(const QString& version)
{
    return QStringLiteral("Version: ") + (version.isEmpty() ? kUnavailable : version);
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

ImageWindow* ImageWindowPresenter::window() const
{
    return imageWindowController.get();
}

QString ImageWindowPresenter::initialSerialText(const std::optional<QString>& settingsSerialLine)
{
    static const QRegularExpression version(QStringLiteral(" - V\\d+\\.\\d+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const QString text = settingsSerialLine ? withoutFirst(*settingsSerialLine, version) : QString();
    return text.isEmpty() ? kUnavailable : text;
}

void ImageWindowPresenter::showImageWindow(const std::optional<QString>& settingsSerialLine,
                                           const QString& deviceVersion)
{
    if (imageWindowController)
        imageWindowController->close();
    imageWindowController = std::make_unique<ImageWindow>(); // the previous window goes with its views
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
    window.setupImageWindowContent(serialText, versionText(deviceVersion), [this] { sendImageButtonClicked(); });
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
    loop_.post(lifetime_.guard([this, deviceSerialNumber, deviceVersion] {
        static const QRegularExpression version(QStringLiteral("-V\\d+\\.\\d+"),
                                                QRegularExpression::UseUnicodePropertiesOption);
        const QString serial = withoutFirst(deviceSerialNumber, version);
        if (serialLabel)
            serialLabel->setText(QStringLiteral("S/N: ") + (serial.isEmpty() ? kUnavailable : serial));
        if (versionLabel)
            versionLabel->setText(versionText(deviceVersion));
        consoleLine(QStringLiteral("🖼️ Labels updated on main thread"));
    }));
}

void ImageWindowPresenter::updateImageWindowProgress(double progress, qint64 totalBytes)
{
    const int percent = static_cast<int>(progress * 100.0);
    consoleLine(QStringLiteral("🔄 UpdateImageWindowProgress called: %1% (%2 bytes)").arg(percent).arg(totalBytes));
    loop_.post(lifetime_.guard([this, percent, totalBytes] {
        if (progressLabel)
            progressLabel->setText(QStringLiteral("Téléchargement de l'image... %1% (%2 bytes)").arg(percent).arg(totalBytes));
        consoleLine(QStringLiteral("🔄 Progress label updated to: %1")
                        .arg(progressLabel ? progressLabel->text() : QStringLiteral("nil")));
    }));
}

void ImageWindowPresenter::displayImageInWindow(const QByteArray& image)
{
    currentImageData_ = image;
    loop_.post(lifetime_.guard([this, image] {
        if (progressLabel)
            progressLabel->setText(QStringLiteral("Image téléchargée avec succès (%1 bytes)").arg(image.size()));
        if (sendButton)
            sendButton->setEnabled(true);
        const QImage picture = createImageFromData(image);
        if (imageView)
            imageView->setImage(picture);
    }));
}

void ImageWindowPresenter::displayImageFromURL(const QString& path)
{
    loop_.post(lifetime_.guard([this, path] {
        if (progressLabel)
            progressLabel->setText(QStringLiteral("Image téléchargée avec le module externe"));
        if (sendButton)
            sendButton->setEnabled(true);
        const QImage picture(path);
        if (!picture.isNull()) {
            if (imageView)
                imageView->setImage(picture);
            consoleLine(QStringLiteral("✅ Successfully loaded external image from: %1").arg(path));
            return;
        }
        consoleLine(QStringLiteral("❌ Failed to load image from: %1").arg(path));
        if (progressLabel)
            progressLabel->setText(QStringLiteral("Erreur: Impossible de charger l'image"));
    }));
}

void ImageWindowPresenter::sendImageButtonClicked()
{
    if (!currentImageData_) {
        alerts_.runModal(AlertStyle::informational, QStringLiteral("Erreur"), QStringLiteral("Aucune image à envoyer"),
                         {QStringLiteral("OK")});
        return;
    }
    if (sendButton)
        sendButton->setEnabled(false);
    if (progressLabel)
        progressLabel->setText(QStringLiteral("Envoi en cours..."));
    // The completion may come from another thread: the window changes are posted, and skipped
    // when the presenter has gone meanwhile.
    MainLoop& loop = loop_;
    upload_(*currentImageData_, [&loop, this, weak = lifetime_.token()](bool success, const QString& message) {
        loop.post([this, weak, success, message] {
            if (weak.expired())
                return;
            if (sendButton)
                sendButton->setEnabled(true);
            if (progressLabel)
                progressLabel->setText(success ? QStringLiteral("Image envoyée avec succès!")
                                               : QStringLiteral("Erreur lors de l'envoi"));
            alerts_.runModal(AlertStyle::informational, QStringLiteral("OMBRIX Monitor"), message, {QStringLiteral("OK")});
        });
    });
}

} // namespace ombrix
