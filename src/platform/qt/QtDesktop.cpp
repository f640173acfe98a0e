#include "platform/qt/QtDesktop.h"

#include <QDesktopServices>
#include <QUrl>

namespace ombrix {

bool QtDesktop::openFolder(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace ombrix
