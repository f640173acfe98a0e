// Writes the application icon into a hicolor icon theme folder, one PNG per size:
//   ombrix-render-icons OUTPUT_DIR   ->   OUTPUT_DIR/48x48/apps/ombrix-monitor.png ...
// Run at build time, so the package's icons come from the same picture as the windows' icon.

#include "ui/ApplicationIcon.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ombrix-render-icons OUTPUT_DIR\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (int size : ombrix::kApplicationIconSizes) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = folder + QStringLiteral("/ombrix-monitor.png");
        const QImage image = ombrix::applicationIconImage(size);
        if (image.isNull() || !QDir().mkpath(folder) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "ombrix-render-icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
