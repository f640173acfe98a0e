/*
 * Loads the pixel-art application icon from the library's compiled resources and scales it to
 * square sizes, enlarging by whole pixels; applicationIcon gathers one pixmap for each entry of
 * kApplicationIconSizes.
 */
#include "ui/ApplicationIcon.h"

#include <QPainter>
#include <QPixmap>

// The images live in this static library: the linker keeps them only when they are registered.
static void registerUiResources()
{
    Q_INIT_RESOURCE(ui);
}

namespace ombrix {

void initUiResources()
{
    // The static local runs registerUiResources only on the first call, even when calls race.
    static const bool registered = (registerUiResources(), true);
    (void)registered;
}

QImage applicationIconImage(int size)
{
    initUiResources();
    const QImage source =
        QImage(QStringLiteral(":/ombrix/icons/OmbrixIcon.png")).convertToFormat(QImage::Format_ARGB32);
    if (source.isNull() || size <= 0)
        return QImage();
    // With a 16-pixel source, size 48 gives factor 3 and a 48-pixel image. Size 20 gives factor 1,
    // so the 16-pixel image is centred on a 20-pixel canvas with 2 pixels on each side.
    const int factor = size / source.width();
    if (factor < 1)
        return source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const QImage enlarged = source.scaled(source.width() * factor, source.height() * factor, Qt::IgnoreAspectRatio,
                                          Qt::FastTransformation);
    if (enlarged.width() == size)
        return enlarged;
    QImage canvas(size, size, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.drawImage((size - enlarged.width()) / 2, (size - enlarged.height()) / 2, enlarged);
    painter.end();
    return canvas;
}

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : kApplicationIconSizes)
        icon.addPixmap(QPixmap::fromImage(applicationIconImage(size)));
    return icon;
}

} // namespace ombrix
