#pragma once

#include "platform/KeyboardOutput.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace ombrix {

// Where the portal's restore token is kept between runs (the settings file in the program).
struct RestoreTokenStore {
    std::function<QString()> load;
    std::function<void(const QString&)> save;
};

// Types a plan through the RemoteDesktop portal of xdg-desktop-portal (GNOME, KDE): a session with
// a keyboard device, granted by the user once; the portal's restore token is kept so that later
// starts are granted without asking again. Keys go as keysyms (NotifyKeyboardKeysym).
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

    PortalKeyboardOutput(const QDBusConnection& bus, RestoreTokenStore tokens, ClipboardWriter clipboard);
    ~PortalKeyboardOutput() override;

    // Asks the portal for a session (CreateSession, SelectDevices, Start); the answer comes later.
    void startSession();
    // Runs the event loop until the session is granted or refused, or the time is up.
    bool waitForSession(int timeoutMs);
    // A restore token was at hand when the session was asked for (so no dialog is expected).
    bool hasRestoreToken() const { return tokens_.load && !tokens_.load().isEmpty(); }

    // Desktops that type a keysym only if the user's layout has it (GNOME) drop the others
    // silently: with a check, a text holding one is refused whole, before any key.
    void setLayoutCheck(LayoutCheck check) { layoutCheck_ = std::move(check); }

    State state() const { return state_; }
    // Trusted = a portal session with a keyboard is granted.
    bool isTrusted() override { return state_ == State::Granted; }
    OutputOutcome perform(const KeyPlan& plan) override;
    // A plan about to come in slices: the layout check covers all of it, so a scan the layout
    // cannot type is refused before its first key. Then the end of that plan.
    OutputOutcome beginPlan(const KeyPlan& plan) override;
    void finishPlan() override;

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
    void notifyKeysym(std::uint32_t keysym, bool pressed);
    // The characters of the plan the layout cannot type, as a readable list; empty when all can.
    QString untypeableCharacters(const KeyPlan& plan) const;

    QDBusConnection bus_;
    RestoreTokenStore tokens_;
    ClipboardWriter clipboard_;
    LayoutCheck layoutCheck_;
    State state_ = State::Idle;
    bool inPlan_ = false;
    std::vector<std::uint32_t> heldKeysyms_;
    QString requestPath_;
    QString sessionHandle_;
};

} // namespace ombrix
