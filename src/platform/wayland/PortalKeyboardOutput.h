#pragma once

#include "platform/KeyboardOutput.h"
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
class PortalKeyboardOutput final : public QObject, public KeyboardOutput {
    Q_OBJECT

public:
    enum class State { Idle, Creating, Selecting, Starting, Granted, Refused, Closed };
    using ClipboardWriter = std::function<void(const QString&)>;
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
    // Within a plan: sends the slice's calls in order and answers Pending; the outcome follows
    // once the desktop took the last key, or Stopped at the first call it refused. On its own:
    // the same, waiting for the end.
    OutputOutcome perform(const KeyPlan& plan) override;
    // A plan about to come in slices: the layout check covers all of it, so a scan the layout
    // cannot type is refused before its first key; Wait while the session warms up. Then the
    // end of that plan.
    OutputOutcome beginPlan(const KeyPlan& plan) override;
    void finishPlan() override;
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
    // Queues the slice's actions; end is told the outcome once they are over.
    OutputOutcome performSlice(const KeyPlan& slice, std::function<void(const OutputOutcome&)> end);
    OutputOutcome performAndWait(const KeyPlan& plan);
    void sliceStepFinished(const QString& error);
    void endSlice(const OutputOutcome& outcome);
    // A first harmless key once the session is granted: a new desktop session may lose its
    // first keys, and this one may go.
    void warmUp();
    // The characters of the plan the layout cannot type, as a readable list; empty when all can.
    QString untypeableCharacters(const KeyPlan& plan) const;

    QDBusConnection bus_;
    RestoreTokenStore tokens_;
    ClipboardWriter clipboard_;
    LayoutCheck layoutCheck_;
    State state_ = State::Idle;
    bool inPlan_ = false;
    PortalKeyCallQueue calls_;
    bool warm_ = false;
    bool queueing_ = false;
    // Keys the desktop took a press of and no release yet.
    std::vector<std::uint32_t> heldKeysyms_;
    struct Slice {
        bool active = false;
        std::size_t size = 0;
        std::size_t done = 0;
        std::function<void(const OutputOutcome&)> end;
    } slice_;
    QString requestPath_;
    QString sessionHandle_;
};

} // namespace ombrix
