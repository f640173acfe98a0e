/*
 * Works out whether keys typed now would reach one of the monitor's own windows. currentFacts
 * gathers the toolkit's view (an open popup, the active or focused window) and, when a probe was
 * given, the display server's answer for the monitor's shown native windows. refusalFor turns
 * those facts into a reason or an empty string, and typingRefusal joins the two steps. An open
 * menu always refuses; otherwise the server's answer, when known, overrides the toolkit's.
 */
#include "app/OwnWindowFocus.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>

namespace ombrix {

namespace {

// The shown widget a toolkit window belongs to, when it is one of ours (a hidden one gets no key).
QWidget* widgetOf(const QWindow* window)
{
    // With no focus window there is no widget.
    if (!window)
        return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->windowHandle() == window && widget->isVisible())
            return widget;
    return nullptr;
}

} // namespace

QString OwnWindowFocus::describe(const QWidget& window)
{
    if (qobject_cast<const QMenu*>(&window))
        return QStringLiteral("the monitor's menu");
    // The tray icon's internal widget is known only by its class name, hence inherits() with a
    // string rather than a cast.
    if (window.inherits("QSystemTrayIconSys"))
        return QStringLiteral("the monitor's tray icon");
    if (const auto* box = qobject_cast<const QMessageBox*>(&window))
        return QStringLiteral("the monitor's message \"%1\"").arg(box->text());
    const QString title = window.windowTitle();
    return title.isEmpty() ? QStringLiteral("a window of the monitor")
                           : QStringLiteral("the monitor's window \"%1\"").arg(title);
}

QString OwnWindowFocus::refusalFor(const Facts& facts)
{
    if (!facts.openMenu.isEmpty())
        return QStringLiteral("%1 is open").arg(facts.openMenu);
    if (facts.server) {
        switch (*facts.server) {
        case KeyboardFocusProbe::Receiver::OwnWindow:
            return QStringLiteral("%1 has the keyboard focus")
                .arg(facts.serverWindow.isEmpty() ? QStringLiteral("a window of the monitor") : facts.serverWindow);
        case KeyboardFocusProbe::Receiver::NoWindow:
            return QStringLiteral("no window has the keyboard focus");
        case KeyboardFocusProbe::Receiver::OtherWindow:
            // Another program's window has the keys, so typing goes ahead whatever the toolkit
            // calls active.
            return QString();
        case KeyboardFocusProbe::Receiver::Unknown:
            // Unknown falls through to the toolkit's active window.
            break;
        }
    }
    if (!facts.activeWindow.isEmpty())
        return QStringLiteral("%1 has the keyboard focus").arg(facts.activeWindow);
    return QString();
}

OwnWindowFocus::Facts OwnWindowFocus::currentFacts() const
{
    Facts facts;
    if (const QWidget* popup = QApplication::activePopupWidget())
        facts.openMenu = describe(*popup);
    const QWidget* active = QApplication::activeWindow();
    // A hidden active window cannot take keys, so the focus window's widget is tried instead.
    if (active && !active->isVisible())
        active = nullptr;
    if (!active)
        active = widgetOf(QGuiApplication::focusWindow());
    if (active)
        facts.activeWindow = describe(*active);

    if (probe_) {
        // The shown windows that have a native window: only those can receive keys.
        QList<const QWidget*> shown;
        // shown and ids are filled in step. The index the probe returns for an entry of ids
        // therefore picks the same widget in shown.
        QList<quintptr> ids;
        for (const QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->windowHandle() && widget->windowHandle()->handle()) {
                shown.append(widget);
                ids.append(quintptr(widget->windowHandle()->winId()));
            }
        }
        const KeyboardFocusProbe::Answer answer = probe_->receiverOfKeys(ids);
        // An Unknown answer leaves server unset, so refusalFor decides by the toolkit's active
        // window.
        if (answer.receiver != KeyboardFocusProbe::Receiver::Unknown)
            facts.server = answer.receiver;
        // An index out of range leaves serverWindow empty, and the reason falls back to "a window
        // of the monitor".
        if (answer.receiver == KeyboardFocusProbe::Receiver::OwnWindow && answer.window >= 0
            && answer.window < shown.size())
            facts.serverWindow = describe(*shown[answer.window]);
    }
    return facts;
}

QString OwnWindowFocus::typingRefusal() const
{
    // Off screen, none of our windows can take keys, so nothing is gathered and typing is allowed.
    if (!windowsOnScreen_)
        return QString();
    return refusalFor(currentFacts());
}

} // namespace ombrix
