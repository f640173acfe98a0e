// Chooses the desktop's keyboard output at start from the session, and says which and why.
#include "core/Console.h"
#include "core/ProgramNames.h"
#include "platform/KeyboardOutput.h"
#include "platform/linux/KeyboardOutputChoice.h"
#include "platform/linux/X11KeyboardOutput.h"
#include "platform/wayland/PortalKeyboardOutput.h"
#include "platform/wayland/PortalRestoreTokenFile.h"
#include "platform/wayland/SeatKeymap.h"
#include "platform/wayland/VirtualKeyboardOutput.h"
#include "platform/wayland/WaylandClipboard.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QSettings>

namespace ombrix {

namespace {

// The settings key that keeps the RemoteDesktop portal's restore token between runs.
const QString kRestoreTokenKey = QStringLiteral("RemoteDesktopRestoreToken");

using ClipboardWriter = std::function<void(const QString&)>;

void writeQtClipboard(const QString& text)
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

// On Wayland a program without a focused window cannot set the clipboard through Qt: the
// data-control protocol does it where the compositor offers it.
ClipboardWriter sessionClipboard(bool wayland)
{
    if (!wayland)
        return writeQtClipboard;
    QString whyNot;
    std::shared_ptr<WaylandClipboard> clipboard = WaylandClipboard::create(&whyNot);
    if (!clipboard) {
        consoleLine(QStringLiteral("⚠️ Clipboard: %1; clipboard mode relies on the toolkit, which this desktop may "
                                   "refuse while no window of ours has the focus")
                        .arg(whyNot));
        return writeQtClipboard;
    }
    return [clipboard](const QString& text) {
        if (!clipboard->setText(text))
            writeQtClipboard(text);
    };
}

// No way to post keys on this desktop: typing is refused (the simulator says so), clipboard
// writes still happen so that clipboard mode leaves each scan ready to paste.
class ClipboardOnlyOutput final : public KeyboardOutput {
public:
    explicit ClipboardOnlyOutput(ClipboardWriter clipboard) : clipboard_(std::move(clipboard)) {}
    bool isTrusted() override { return false; }
    OutputOutcome perform(const KeyPlan& plan) override
    {
        for (const KeyAction& action : plan)
            if (action.type == KeyAction::Type::SetClipboard)
                clipboard_(action.text);
        return OutputOutcome::done();
    }

private:
    ClipboardWriter clipboard_;
};

// The restore token lives in a private file; earlier versions kept it in the settings file.
RestoreTokenStore privateTokenStore()
{
    const QString settingsFile = openSettingsStore()->fileName();
    return PortalRestoreTokenFile(PortalRestoreTokenFile::defaultPath(), settingsFile, kRestoreTokenKey).store();
}

std::unique_ptr<KeyboardOutput> createPortalOutput(const ClipboardWriter& clipboard, QString* whyNot)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!PortalKeyboardOutput::isAvailable(bus, whyNot))
        return nullptr;
    // Version 1 of the portal keeps no grant between runs: the desktop asks at every start.
    const bool tokens = PortalKeyboardOutput::portalVersion(bus) >= 2;
    auto output = std::make_unique<PortalKeyboardOutput>(bus, tokens ? privateTokenStore() : RestoreTokenStore{},
                                                         clipboard);
    // GNOME and KDE type a keysym only if the user's layout has it, and drop the rest silently.
    if (std::shared_ptr<SessionKeymap> layout = SessionKeymap::open())
        output->setLayoutCheck([layout](std::uint32_t keysym) { return layout->canType(keysym); });
    // With a restore token the portal answers at once; without one the user is asked first
    // (KDE grants an ordinary program without a dialog).
    const bool askingUser = !output->hasRestoreToken();
    if (askingUser)
        consoleLine(tokens ? QStringLiteral("🔐 RemoteDesktop portal: please allow OMBRIX Monitor to use the keyboard "
                                            "in the desktop's dialog (asked once)")
                           : QStringLiteral("🔐 RemoteDesktop portal: please allow OMBRIX Monitor to use the keyboard "
                                            "in the desktop's dialog if it shows one (this desktop keeps no permission: "
                                            "it asks at every start)"));
    output->startSession();
    output->waitForSession(askingUser ? 120000 : 10000);
    return output;
}

} // namespace

std::unique_ptr<KeyboardOutput> createKeyboardOutput(MainLoop& loop)
{
    const SessionFacts facts = currentSessionFacts();
    const ClipboardWriter clipboard = sessionClipboard(isWaylandSession(facts));
    QStringList reasons;
    for (const KeyboardOutputKind kind : keyboardOutputCandidates(facts)) {
        QString whyNot;
        switch (kind) {
        case KeyboardOutputKind::X11:
            consoleLine(QStringLiteral("⌨️ Keyboard output: X11 XTest (X11 session, DISPLAY=%1)").arg(facts.x11Display));
            return std::make_unique<X11KeyboardOutput>(loop);
        case KeyboardOutputKind::VirtualKeyboard:
            if (auto output = VirtualKeyboardOutput::create(clipboard, &whyNot)) {
                consoleLine(QStringLiteral("⌨️ Keyboard output: Wayland virtual keyboard (the compositor on %1 offers "
                                           "zwp_virtual_keyboard_v1)")
                                .arg(facts.waylandDisplay.isEmpty() ? QStringLiteral("wayland-0") : facts.waylandDisplay));
                return output;
            }
            break;
        case KeyboardOutputKind::Portal:
            if (auto output = createPortalOutput(clipboard, &whyNot)) {
                consoleLine(QStringLiteral("⌨️ Keyboard output: RemoteDesktop portal (Wayland session; %1)")
                                .arg(reasons.join(QStringLiteral("; "))));
                return output;
            }
            break;
        case KeyboardOutputKind::None:
            consoleLine(QStringLiteral("⚠️ Keyboard output: none (Wayland session; %1): typing mode cannot type on this "
                                       "desktop, clipboard mode still puts each scan on the clipboard")
                            .arg(reasons.join(QStringLiteral("; "))));
            return std::make_unique<ClipboardOnlyOutput>(clipboard);
        }
        reasons.append(whyNot);
    }
    return std::make_unique<ClipboardOnlyOutput>(clipboard);
}

} // namespace ombrix
