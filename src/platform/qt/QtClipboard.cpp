#include "platform/qt/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace ombrix {

void writeToolkitClipboard(const QString& text)
{
    // The clipboard belongs to the GUI application, which serves it from its event loop.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

} // namespace ombrix
