#include "core/Console.h"
#include "core/QtMainLoop.h"

#include <QApplication>

// Process entry: a tray agent with no main window that does not end when a window closes.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ombrix::QtMainLoop loop;
    ombrix::consoleLine(QStringLiteral("🚀 OMBRIX Monitor starting"));
    return QApplication::exec();
}
