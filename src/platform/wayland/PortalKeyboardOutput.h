#pragma once

#include "platform/KeyPlanExecutor.h"
#include "platform/wayland/PortalKeyCallQueue.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace ombrix {

// Where the portal's restore token is kept between runs (a file only the user can read).
struct RestoreTokenStore {
    std::function<QString()> load;
    std::function<void(const QString&)> save;
};

// Types a plan through the RemoteDesktop portal of xdg-desktop-portal (GNOME, KDE): a session with
// a keyboard device, granted by the user; where the portal gives a restore token (version 2 on)
// it is kept so that later starts are granted without asking again. Keys go as keysyms
// (NotifyKeyboardKeysym), one call at a time, each after the previous reply.
class PortalKeyboardOutput final : public QObject, public KeyPlanExecutor {
    Q_OBJECT

public:
    enum class State { Idle, Creating, Selecting, Starting, Granted, Refused, Closed };
    // Whether the desktop types this keysym right with the user's layout.
    using LayoutCheck = std::function<bool(std::uint32_t keysym)>;

    static constexpr std::uint32_t kKeyboardDevice = 1;
    static constexpr std::uint32_t kPersistUntilRevoked = 2;

    // Whether the bus's portal offers a RemoteDesktop keyboard; whyNot says why not.
    static bool isAvailable(const QDBusConnection& bus, QString* whyNot = nullptr);
    // The version of the bus's RemoteDesktop portal; 0 when unknown. Version 1 has no restore
    // tokens: the desktop asks the user at every start.
    static uint portalVersion(const QDBusConnection& bus);

    PortalKeyboardOutput(const QDBusConnection& bus, RestoreTokenStore tokens, ClipboardWriter clipboard);
    ~PortalKeyboardOutput() override;

    // Asks the portal for a session (CreateSession, SelectDevices, Start); the answer comes later.
    void startSession();
    // Runs the event loop until the session is granted or refused, or the time is up.
    bool waitForSession(int timeoutMs);
    // A restore token was at hand when the session was asked for (so no dialog is expected).
    bool hasRestoreToken() const { return tokens_.load && !tokens_.load().isEmpty(); }

    // The desktops type a keysym only if the user's layout has it and drop the others silently:
    // with a check, a text holding one is refused whole, before any key.
    void setLayoutCheck(LayoutCheck check) { layoutCheck_ = std::move(check); }

    State state() const { return state_; }
    // Trusted = a portal session with a keyboard is granted.
    bool isTrusted() override { return state_ == State::Granted; }
    // Without restore tokens the desktop asks at every start.
    QString permissionNote() const override;

signals:
    void stateChanged();

private slots:
    void handleResponse(uint response, const QVariantMap& results);
    void handleSessionClosed();

private:
    // Calls a portal method whose answer comes as a Request.Response signal.
    void callWithResponse(const QString& method, QList<QVariant> arguments, QVariantMap options);
    void watchRequest(const QString& path, bool watch);
    void setState(State state);
    void fail(const QString& message);
    // A plan about to be typed: the layout check covers all of it, so a scan the layout cannot
    // type is refused before its first key; Wait while the session warms up (a plan on its own
    // waits for it). Then the end of that plan.
    OutputOutcome preparePlan(const KeyPlan& plan, bool blocking) override;
    void endPlan() override;
    // Keys and clipboard writes are queued as calls, in order, each sent after the previous
    // reply; the slice stops at the first call the desktop refuses.
    OutputOutcome beginRun(std::span<const KeyAction> rest, bool blocking, bool resumed) override;
    Step pressKey(const KeyAction& action) override;
    Step releaseKey(const KeyAction& action) override;
    Step writeClipboard(const QString& text) override;
    Step queueKey(const KeyAction& action, bool down);
    // A first harmless key once the session is granted: a new desktop session may lose its
    // first keys, and this one may go.
    void warmUp();
    // The characters of the plan the layout cannot type, as a readable list; empty when all can.
    QString untypeableCharacters(const KeyPlan& plan) const;

    QDBusConnection bus_;
    RestoreTokenStore tokens_;
    LayoutCheck layoutCheck_;
    State state_ = State::Idle;
    PortalKeyCallQueue calls_;
    bool warm_ = false;
    // Keys the desktop took a press of and no release yet.
    std::vector<std::uint32_t> heldKeysyms_;
    QString requestPath_;
    QString sessionHandle_;
};

} // namespace ombrix
