#pragma once

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>

namespace ombrix {

// The picture area: the image scaled to fit without cropping (drawn pixel for pixel when it fits
// as it is), centred, under a thin grey border.
class ImageView final : public QWidget {
    Q_OBJECT

public:
    explicit ImageView(QWidget* parent = nullptr);

    // A null image clears the view.
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    // Where the image is drawn within the view.
    QRect imageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

// The image window: 888 × 920, titled "OMBRIX Monitor - Image", with the reader's picture, one
// line of progress, the send button, a cancel button while the external module runs, and the
// reader's serial number and version. On a screen too small for it, the window shrinks to the
// screen's available area and the picture is scaled down; otherwise the picture is shown 1:1.
// It only shows; what it shows is decided by its presenter.
class ImageWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 888;
    static constexpr int kHeight = 920;

    // available: the free area of the screen it opens on (the primary screen's when null).
    explicit ImageWindow(QRect available = QRect());

    // Builds the views with their first texts; sendClicked runs when the send button is clicked,
    // cancelClicked when the cancel button is.
    void setupImageWindowContent(const QString& serialText, const QString& versionText,
                                 std::function<void()> sendClicked, std::function<void()> cancelClicked = {});

    // The window's size on a screen whose free area is available: 888 × 920 when it fits.
    static QSize sizeFor(const QRect& available);

    ImageView* imageView() const { return imageView_; }
    QLabel* progressLabel() const { return progressLabel_; }
    QPushButton* sendButton() const { return sendButton_; }
    QLabel* serialLabel() const { return serialLabel_; }
    QLabel* versionLabel() const { return versionLabel_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    static QString windowTitleText() { return QStringLiteral("OMBRIX Monitor - Image"); }

protected:
    // Escape closes the window, as its close button does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<ImageView> imageView_;
    QPointer<QLabel> progressLabel_;
    QPointer<QPushButton> sendButton_;
    QPointer<QLabel> serialLabel_;
    QPointer<QLabel> versionLabel_;
    QPointer<QPushButton> cancelButton_;
};

} // namespace ombrix
