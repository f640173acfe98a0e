/*
 * Runs the top-level settings window. It owns its content widget, sizes itself to that content's
 * fixed size and centres itself on the primary screen. Every close, whether from the button,
 * Escape or closeWithoutAsking, goes through closeEvent. There the delegate may refuse a user
 * close, but it is told of every close that goes ahead. When the window shows, the keyboard focus
 * goes to the content.
 */
#include "ui/SettingsWindow.h"

#include "core/Version.h"
#include "ui/SettingsViewController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

namespace ombrix {

SettingsWindow::SettingsWindow(std::unique_ptr<SettingsViewController> content, SettingsWindowDelegate* delegate)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                           | Qt::WindowCloseButtonHint)
    , content_(content.release())
    , delegate_(delegate)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(windowTitleText());
    content_->setParent(this);
    content_->move(0, 0);
    // The content sits at (0,0) and has the same constants as its size, so it fills the window
    // exactly.
    setFixedSize(SettingsViewController::kWidth, SettingsViewController::kHeight);

    // With no primary screen the window keeps its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = rect();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

QString SettingsWindow::windowTitleText()
{
    const QString version = applicationVersion();
    // An empty version falls back to "1.0", giving "OMBRIX Monitor - V1.0".
    return QStringLiteral("OMBRIX Monitor - V") + (version.isEmpty() ? QStringLiteral("1.0") : version);
}

void SettingsWindow::bringToFront()
{
    // show() leaves a minimised window iconified: its state must be cleared as well.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void SettingsWindow::showInBackground()
{
    // The attribute is set only around this show(), so later shows activate the window normally.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowActive));
    show();
    raise();
    setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event)
{
    // Only a bare Escape closes the window; Escape with any modifier goes to the base class.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::closeWithoutAsking()
{
    // close() delivers closeEvent synchronously, so the flag is seen there and reset right after.
    closingWithoutAsking_ = true;
    close();
    closingWithoutAsking_ = false;
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    // Only a close not flagged by closeWithoutAsking is put to the delegate; with no delegate
    // every close is accepted.
    if (!closingWithoutAsking_ && delegate_ && !delegate_->windowShouldClose(*this)) {
        event->ignore();
        return;
    }
    event->accept();
    if (delegate_)
        delegate_->windowWillClose(*this);
}

void SettingsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The content takes the keyboard so that its shortcut works as soon as the window shows.
    content_->setFocus(Qt::ActiveWindowFocusReason);
}

} // namespace ombrix
