#include "app/AppDelegate.h"
#include "app/ApplicationHooks.h"
#include "app/CommandLine.h"
#include "app/DisplayLossGuard.h"
#include "app/InstanceHandover.h"
#include "core/Console.h"
#include "core/ProgramNames.h"
#include "core/QtMainLoop.h"
#include "core/Translation.h"
#include "core/Version.h"
#include "platform/Alerts.h"
#include "platform/linux/QtDesktop.h"
#include "platform/KeyboardOutput.h"
#include "platform/Notifier.h"
#include "platform/linux/SwayWindowFocus.h"
#include "platform/linux/X11KeyboardFocusProbe.h"
#include "ui/ApplicationIcon.h"

#include <QApplication>

#include <cstdlib>

namespace {

bool hasGraphicalSession()
{
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
           || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

// The machine-wide lock, unless a test names its own (so tests can run beside a monitor in use).
QString lockFilePath()
{
    const QString path = qEnvironmentVariable("OMBRIX_LOCK_FILE");
    return path.isEmpty() ? QStringLiteral("/tmp/OmbrixMonitor.lock") : path;
}

} // namespace

// Process entry: a tray agent with no main window that does not end when a window closes.
int main(int argc, char** argv)
{
    if (const auto exitCode = ombrix::handleCommandLine(argc, argv))
        return *exitCode;
    if (!hasGraphicalSession()) {
        ombrix::consoleLine(QStringLiteral("❌ OMBRIX Monitor needs a graphical session (DISPLAY is not set). "
                                           "Start it from your desktop, or try scripts/demo."));
        return EXIT_FAILURE;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setOrganizationName(ombrix::programNames::organizationName);
    QApplication::setOrganizationDomain(ombrix::programNames::organizationDomain);
    QApplication::setApplicationName(ombrix::programNames::applicationName);
    QApplication::setApplicationVersion(ombrix::applicationVersion());
    QApplication::setDesktopFileName(QStringLiteral("ombrix-monitor"));
    QApplication::setWindowIcon(ombrix::applicationIcon());
    ombrix::Translation translation;
    translation.install();

    // Watched before the controller takes the lock and creates its parts: a signal that comes
    // meanwhile is handled by the event loop, once the controller exists.
    ombrix::AppDelegate* running = nullptr;
    ombrix::TerminationSignalWatcher signalWatcher([&running](const QString& name) {
        if (running)
            running->handleTerminationSignal(name);
    });

    ombrix::QtMainLoop loop;
    const auto alerts = ombrix::createAlerts();
    const auto notifier = ombrix::createNotifier();
    const auto keyboardOutput = ombrix::createKeyboardOutput(loop);
    ombrix::QtDesktop desktop;
    // On X11 the server says where keys go (it may follow the pointer); elsewhere Qt's focus does.
    const auto focusProbe = ombrix::X11KeyboardFocusProbe::create();
    const auto swayFocus = ombrix::SwayWindowFocus::fromEnvironment();

    ombrix::AppDelegate controller(ombrix::AppServices{
        .loop = loop,
        .alerts = *alerts,
        .notifier = *notifier,
        .keyboardOutput = *keyboardOutput,
        .desktop = desktop,
        .lockFilePath = lockFilePath(),
        .keyboardFocusProbe = focusProbe.get(),
        .windowsOnScreen = QGuiApplication::platformName() != QLatin1String("offscreen")
                           && QGuiApplication::platformName() != QLatin1String("minimal"),
        .windowFocusControl = swayFocus.get(),
        .handoverSocketPath = ombrix::InstanceHandover::socketPath(),
        .exitApplication = [](int code) { QCoreApplication::exit(code); },
    });
    running = &controller;
    ombrix::DisplayLossGuard displayLossGuard(controller);
    ombrix::QuitRequestFilter quitFilter(controller);
    app.installEventFilter(&quitFilter);

    loop.post([&controller] { controller.applicationDidFinishLaunching(); });
    loop.postAfter(1.0, [&displayLossGuard] { displayLossGuard.arm(); });
    return QApplication::exec();
}
