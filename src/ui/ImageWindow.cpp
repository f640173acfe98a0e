#include "ui/ImageWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

namespace ombrix {

namespace {

// A frame given from the bottom-left corner of the window's content, in top-left coordinates.
QRect frameFromBottomLeft(int x, int y, int width, int height)
{
    return QRect(x, ImageWindow::kHeight - y - height, width, height);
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
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void ImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!image_.isNull()) {
        const QRect target = imageRect();
        if (target.size() != image_.size())
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image_);
    }
    painter.setPen(QPen(Qt::gray, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

ImageWindow::ImageWindow()
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                           | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("imageWindow"));
    setWindowTitle(windowTitleText());
    setFixedSize(kWidth, kHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = rect();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void ImageWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ImageWindow::setupImageWindowContent(const QString& serialText, const QString& versionText,
                                          std::function<void()> sendClicked)
{
    delete imageView_;
    delete progressLabel_;
    delete sendButton_;
    delete serialLabel_;
    delete versionLabel_;

    imageView_ = new ImageView(this);
    imageView_->setObjectName(QStringLiteral("imageView"));
    imageView_->setGeometry(frameFromBottomLeft(20, 120, 848, 768));

    progressLabel_ = makeLabel(this, "progressLabel", QStringLiteral("Téléchargement de l'image..."),
                               frameFromBottomLeft(20, 90, 600, 20));

    sendButton_ = new QPushButton(QStringLiteral("Envoyer à Tavelle"), this);
    sendButton_->setObjectName(QStringLiteral("sendButton"));
    sendButton_->setGeometry(frameFromBottomLeft(20, 50, 200, 25));
    sendButton_->setEnabled(false);
    connect(sendButton_, &QPushButton::clicked, this, [sendClicked = std::move(sendClicked)] {
        if (sendClicked)
            sendClicked();
    });

    serialLabel_ = makeLabel(this, "serialLabel", serialText, frameFromBottomLeft(250, 55, 300, 20));
    versionLabel_ = makeLabel(this, "versionLabel", versionText, frameFromBottomLeft(250, 30, 300, 20));
}

} // namespace ombrix
