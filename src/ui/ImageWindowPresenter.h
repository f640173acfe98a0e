#pragma once

#include "core/MainLoop.h"

#include <QByteArray>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ombrix {

class Alerts;
class ReaderSession;
class ImageView;
class ImageWindow;

// Drives the image window for the application controller: opens a fresh window on request, shows
// the reader's identity, a download's progress and its picture (or why there is none), and sends
// the picture when asked. The picture sent is always the one on screen, from either source.
// It keeps the last in-band picture even while no window is open.
class ImageWindowPresenter {
public:
    // Sends image bytes to the maker's server; completion(success, message) is called once.
    using UploadCompletion = std::function<void(bool success, const QString& message)>;
    using Upload = std::function<void(const QByteArray& image, UploadCompletion completion)>;

    // upload is required; loop and alerts outlive the presenter.
    ImageWindowPresenter(MainLoop& loop, Alerts& alerts, Upload upload);
    ~ImageWindowPresenter();
    ImageWindowPresenter(const ImageWindowPresenter&) = delete;
    ImageWindowPresenter& operator=(const ImageWindowPresenter&) = delete;

    // Shows the session's reader identity, picture progress and running request in the window
    // from now on. The session outlives the presenter.
    void observe(const ReaderSession& session);
    // Replaces any image window by a new one. settingsSerialLine is the settings window's device
    // line, absent when there is no settings window; deviceVersion the reader's version.
    void showImageWindow(const std::optional<QString>& settingsSerialLine, const QString& deviceVersion);
    void updateImageWindowDeviceInfo(const QString& deviceSerialNumber, const QString& deviceVersion);
    void updateImageWindowProgress(double progress, qint64 totalBytes);
    void displayImageInWindow(const QByteArray& image);
    void displayImageFromURL(const QString& path);
    void sendImageButtonClicked();
    // The external module's picture about to be shown held this many decoded bytes.
    void externalPictureDecoded(qsizetype bytes) { externalPictureBytes_ = bytes; }
    // A request that gave no picture: the status line says why.
    void showImageFailure(const QString& reason);
    // The cancel button while the external module runs; cancel runs when it is clicked.
    void setCancellable(bool cancellable);
    void setCancelHandler(std::function<void()> cancel) { cancel_ = std::move(cancel); }
    // The free area new windows open in; unset, that of the screen under the pointer.
    void setScreenArea(const QRect& area) { screenArea_ = area; }

    const std::optional<QByteArray>& currentImageData() const { return currentImageData_; }
    // The current window (closed windows stay current until the next one), or null.
    ImageWindow* window() const;

    // The serial line a new window starts with.
    static QString initialSerialText(const std::optional<QString>& settingsSerialLine);

private:
    void setupImageWindowContent(const QString& serialText, const QString& deviceVersion);

    MainLoop& loop_;
    Alerts& alerts_;
    Upload upload_;
    std::unique_ptr<ImageWindow> imageWindowController;
    QPointer<ImageView> imageView;
    QPointer<QLabel> progressLabel;
    QPointer<QPushButton> sendButton;
    QPointer<QLabel> serialLabel;
    QPointer<QLabel> versionLabel;
    QPointer<QPushButton> cancelButton;
    std::function<void()> cancel_;
    QRect screenArea_;
    std::optional<qsizetype> externalPictureBytes_;
    std::optional<QByteArray> currentImageData_;
    QObject sessionObserver_; // the session's signals reach the presenter while it exists
    LifetimeGuard lifetime_; // last member: posted view changes of a destroyed presenter do nothing
};

} // namespace ombrix
