/*
 * Builds the fixed-size window that shows a picture with a progress line, serial and version
 * labels, a send button and a hidden cancel button. ImageView paints the current image scaled to
 * fit and centred inside a grey border. The constructor sizes the window from the free area of a
 * screen and places it. setupImageWindowContent must come after that, because every child's frame
 * is computed from the window's width and height. It can also be called again to rebuild the
 * children with new texts and callbacks.
 */
#include "ui/ImageWindow.h"

#include "core/Translation.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace ombrix {

namespace {

// Room kept for the window manager's frame and title bar around the content.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;
// Height of the strip under the picture (labels and buttons) and the margin above it.
constexpr int kBottomStrip = 120;
constexpr int kTopMargin = 32;

// A frame given from the bottom-left corner of the window's content, in top-left coordinates.
QRect frameFromBottomLeft(const QWidget* window, int x, int y, int width, int height)
{
    // This flips y: in a window 500 high, y 50 and height 25 give top 425, so the control's bottom
    // sits 50 pixels above the window's bottom.
    return QRect(x, window->height() - y - height, width, height);
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, QRect frame)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setPointSize(12);
    label->setFont(font);
    label->setGeometry(frame);
    return label;
}

} // namespace

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::setImage(const QImage& image)
{
    image_ = image;
    update();
}

QRect ImageView::imageRect() const
{
    if (image_.isNull())
        return {};
    // The image is fitted inside the view, enlarged or shrunk: a 1600×900 image in an 800×768 view
    // becomes 800×450, centred with 159 pixels above it.
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void ImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!image_.isNull()) {
        const QRect target = imageRect();
        // Smoothing is used only when scaling; at 1:1 the pixels are copied exactly.
        if (target.size() != image_.size())
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image_);
    }
    painter.setPen(QPen(Qt::gray, 1));
    painter.setBrush(Qt::NoBrush);
    // The -1 adjustment keeps the right and bottom edges of the one-pixel border inside the
    // widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

QSize ImageWindow::sizeFor(const QRect& available)
{
    if (available.isEmpty())
        return QSize(kWidth, kHeight);
    // For example, a free area of 1280×800 gives a width of 1264 capped at kWidth, and a height of
    // 752 kept between 252 and kHeight.
    const int width = std::clamp(available.width() - kFrameWidth, 300, kWidth);
    const int height = std::clamp(available.height() - kFrameHeight, kBottomStrip + kTopMargin + 100, kHeight);
    return QSize(width, height);
}

ImageWindow::ImageWindow(QRect available)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                           | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("imageWindow"));
    setWindowTitle(translatedText("ImageWindow", windowTitleText()));
    // A null rectangle leaves placement to the screen under the cursor, or else the primary
    // screen. With no screen at all, the default size is used and the window is not moved.
    if (available.isNull()) {
        const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            available = screen->availableGeometry();
    }
    setFixedSize(sizeFor(available));
    if (!available.isNull()) {
        // Centred, and never above the top of the free area: the title bar stays reachable.
        QRect frame = rect();
        frame.moveCenter(available.center());
        // The top is kept at least kFrameHeight - kFrameWidth/2 = 40 pixels below the top of the
        // free area.
        const int top = std::max(frame.top(), available.top() + kFrameHeight - kFrameWidth / 2);
        // The outer min pulls the window up if it would run past the bottom of the free area, but
        // never above its top.
        move(frame.left(), std::min(top, std::max(available.top(), available.bottom() - height())));
    }
}

void ImageWindow::keyPressEvent(QKeyEvent* event)
{
    // Only a bare Escape closes the window; with modifiers the key goes to QWidget's handling.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ImageWindow::setupImageWindowContent(const QString& serialText, const QString& versionText,
                                          std::function<void()> sendClicked, std::function<void()> cancelClicked)
{
    // Deleting the old children first lets the method run again without stacking widgets; delete
    // on a null pointer does nothing.
    delete imageView_;
    delete progressLabel_;
    delete sendButton_;
    delete serialLabel_;
    delete versionLabel_;
    delete cancelButton_;

    // The view's height is the smaller of 768 and what remains after the strip and the top margin.
    // A 700-high window gives 548, placed from y 32 so that it ends at 580, where the strip
    // starts.
    imageView_ = new ImageView(this);
    imageView_->setObjectName(QStringLiteral("imageView"));
    // 848 × 768 on a screen with room for it; the strip under it keeps its place at the bottom.
    imageView_->setGeometry(20, height() - kBottomStrip - std::min(768, height() - kBottomStrip - kTopMargin),
                            width() - 40, std::min(768, height() - kBottomStrip - kTopMargin));

    // The width is capped at 600 and otherwise leaves 20 pixels on each side.
    progressLabel_ = makeLabel(this, "progressLabel", QCoreApplication::translate("ImageWindow", "Téléchargement de l'image..."),
                               frameFromBottomLeft(this, 20, 90, std::min(600, width() - 40), 20));

    sendButton_ = new QPushButton(QCoreApplication::translate("ImageWindow", "Envoyer à Tavelle"), this);
    sendButton_->setObjectName(QStringLiteral("sendButton"));
    sendButton_->setGeometry(frameFromBottomLeft(this, 20, 50, 200, 25));
    // The button starts disabled.
    sendButton_->setEnabled(false);
    // The callback is moved into the lambda, and an empty std::function is checked, so a caller
    // may pass none.
    connect(sendButton_, &QPushButton::clicked, this, [sendClicked = std::move(sendClicked)] {
        if (sendClicked)
            sendClicked();
    });

    // Both labels sit at x 250, to the right of the 200-wide buttons at x 20.
    serialLabel_ = makeLabel(this, "serialLabel", serialText, frameFromBottomLeft(this, 250, 55, 300, 20));
    versionLabel_ = makeLabel(this, "versionLabel", versionText, frameFromBottomLeft(this, 250, 30, 300, 20));

    // Shown only while the external module runs.
    cancelButton_ = new QPushButton(QCoreApplication::translate("ImageWindow", "Annuler"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setGeometry(frameFromBottomLeft(this, 20, 15, 200, 25));
    cancelButton_->hide();
    // The same empty-callback guard as the send button.
    connect(cancelButton_, &QPushButton::clicked, this, [cancelClicked = std::move(cancelClicked)] {
        if (cancelClicked)
            cancelClicked();
    });
}

} // namespace ombrix
