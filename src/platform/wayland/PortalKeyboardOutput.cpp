#include "platform/wayland/PortalKeyboardOutput.h"

#include "core/Console.h"
#include "platform/wayland/TypingKeymap.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace ombrix {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

QDBusMessage portalCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kPortalService, kPortalPath, kRemoteDesktop, method);
}

// Request and session names unique within this process, as the portal wants them per sender.
QString nextToken()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("ombrix%1").arg(++counter);
}

// The part of a request path the portal derives from our bus name (":1.42" gives "1_42").
QString senderPathElement(const QDBusConnection& bus)
{
    QString name = bus.baseService();
    if (name.startsWith(u':'))
        name.remove(0, 1);
    return name.replace(u'.', u'_');
}

} // namespace

bool PortalKeyboardOutput::isAvailable(const QDBusConnection& bus, QString* whyNot)
{
    const auto fail = [whyNot](const QString& reason) {
        if (whyNot)
            *whyNot = reason;
        return false;
    };
    if (!bus.isConnected())
        return fail(QStringLiteral("no session bus"));
    QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kRemoteDesktop << QStringLiteral("AvailableDeviceTypes");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return fail(QStringLiteral("the desktop portal offers no RemoteDesktop session"));
    const uint types = reply.arguments().first().value<QDBusVariant>().variant().toUInt();
    if ((types & kKeyboardDevice) == 0)
        return fail(QStringLiteral("the desktop portal's RemoteDesktop session has no keyboard"));
    return true;
}

uint PortalKeyboardOutput::portalVersion(const QDBusConnection& bus)
{
    QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kRemoteDesktop << QStringLiteral("version");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    return reply.arguments().first().value<QDBusVariant>().variant().toUInt();
}

PortalKeyboardOutput::PortalKeyboardOutput(const QDBusConnection& bus, RestoreTokenStore tokens,
                                           ClipboardWriter clipboard)
    : KeyPlanExecutor(nullptr, clipboard), bus_(bus), tokens_(std::move(tokens)), calls_(bus, clipboard)
{
}

PortalKeyboardOutput::~PortalKeyboardOutput()
{
    watchRequest(requestPath_, false);
    if (!sessionHandle_.isEmpty()) {
        bus_.disconnect(kPortalService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                        SLOT(handleSessionClosed()));
        bus_.call(QDBusMessage::createMethodCall(kPortalService, sessionHandle_, kSession, QStringLiteral("Close")),
                  QDBus::NoBlock);
    }
}

void PortalKeyboardOutput::setState(State state)
{
    state_ = state;
    emit stateChanged();
}

void PortalKeyboardOutput::fail(const QString& message)
{
    consoleLine(message);
    setState(State::Refused);
}

void PortalKeyboardOutput::watchRequest(const QString& path, bool watch)
{
    if (path.isEmpty())
        return;
    if (watch)
        bus_.connect(kPortalService, path, kRequest, QStringLiteral("Response"), this,
                     SLOT(handleResponse(uint, QVariantMap)));
    else
        bus_.disconnect(kPortalService, path, kRequest, QStringLiteral("Response"), this,
                        SLOT(handleResponse(uint, QVariantMap)));
}

void PortalKeyboardOutput::callWithResponse(const QString& method, QList<QVariant> arguments, QVariantMap options)
{
    // The answer is a signal on a path we name ourselves: listen there before asking.
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    watchRequest(requestPath_, false);
    requestPath_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(senderPathElement(bus_), token);
    watchRequest(requestPath_, true);

    QDBusMessage call = portalCall(method);
    arguments.append(options);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method, watcher, asked = requestPath_] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() != QDBusMessage::ReplyMessage) {
            watchRequest(requestPath_, false);
            requestPath_.clear();
            fail(QStringLiteral("⚠️ RemoteDesktop portal: %1 failed (%2)").arg(method, reply.errorMessage()));
            return;
        }
        // The answer may come before the reply: the next request is awaited by then, on its own path.
        if (requestPath_ != asked)
            return;
        // An older portal answers on a path of its own choosing.
        const QString answered = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (!answered.isEmpty() && answered != requestPath_ && !requestPath_.isEmpty()) {
            watchRequest(requestPath_, false);
            requestPath_ = answered;
            watchRequest(requestPath_, true);
        }
    });
}

void PortalKeyboardOutput::startSession()
{
    if (state_ != State::Idle && state_ != State::Closed && state_ != State::Refused)
        return;
    setState(State::Creating);
    callWithResponse(QStringLiteral("CreateSession"), {},
                     {{QStringLiteral("session_handle_token"), nextToken()}});
}

void PortalKeyboardOutput::handleResponse(uint response, const QVariantMap& results)
{
    watchRequest(requestPath_, false);
    requestPath_.clear();
    if (response != 0) {
        // 1: the user said no; 2: the portal ended the request.
        fail(response == 1 ? QStringLiteral("⚠️ RemoteDesktop portal: keyboard access was refused; typing mode "
                                            "cannot type (clipboard mode still works)")
                           : QStringLiteral("⚠️ RemoteDesktop portal: the session could not be set up (answer %1)")
                                 .arg(response));
        return;
    }
    switch (state_) {
    case State::Creating: {
        sessionHandle_ = results.value(QStringLiteral("session_handle")).toString();
        if (sessionHandle_.isEmpty())
            sessionHandle_ = results.value(QStringLiteral("session_handle")).value<QDBusObjectPath>().path();
        bus_.connect(kPortalService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                     SLOT(handleSessionClosed()));
        QVariantMap options{{QStringLiteral("types"), QVariant::fromValue(kKeyboardDevice)},
                            {QStringLiteral("persist_mode"), QVariant::fromValue(kPersistUntilRevoked)}};
        const QString token = tokens_.load ? tokens_.load() : QString();
        if (!token.isEmpty())
            options.insert(QStringLiteral("restore_token"), token);
        setState(State::Selecting);
        callWithResponse(QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_))},
                         options);
        break;
    }
    case State::Selecting:
        setState(State::Starting);
        callWithResponse(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QString()},
                         {});
        break;
    case State::Starting: {
        // A token is good for one restore: keep the new one for the next start.
        const QString token = results.value(QStringLiteral("restore_token")).toString();
        if (!token.isEmpty() && tokens_.save)
            tokens_.save(token);
        const uint devices = results.value(QStringLiteral("devices")).toUInt();
        if ((devices & kKeyboardDevice) == 0) {
            fail(QStringLiteral("⚠️ RemoteDesktop portal: the session was granted without a keyboard; typing mode "
                                "cannot type (clipboard mode still works)"));
            return;
        }
        consoleLine(QStringLiteral("✅ RemoteDesktop portal: keyboard session granted"));
        calls_.setSession(sessionHandle_);
        setState(State::Granted);
        warmUp();
        break;
    }
    default:
        break;
    }
}

void PortalKeyboardOutput::handleSessionClosed()
{
    consoleLine(QStringLiteral("⚠️ RemoteDesktop portal: the session was closed; typing mode cannot type until "
                               "the next start"));
    sessionHandle_.clear();
    calls_.dropWaiting();
    heldKeysyms_.clear();
    setState(State::Closed);
    abandonSlice(QStringLiteral("the RemoteDesktop portal session was closed"));
}

bool PortalKeyboardOutput::waitForSession(int timeoutMs)
{
    QEventLoop loop;
    const auto settled = [this] { return state_ == State::Granted || state_ == State::Refused || state_ == State::Closed || state_ == State::Idle; };
    if (settled())
        return isTrusted();
    connect(this, &PortalKeyboardOutput::stateChanged, &loop, [&] {
        if (settled())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return isTrusted();
}

QString PortalKeyboardOutput::untypeableCharacters(const KeyPlan& plan) const
{
    if (!layoutCheck_)
        return QString();
    QStringList missing;
    std::set<std::uint32_t> seen;
    for (const KeyAction& action : plan) {
        if (action.type != KeyAction::Type::KeyDown)
            continue;
        const std::uint32_t keysym = keysymForAction(action);
        if (!seen.insert(keysym).second || layoutCheck_(keysym))
            continue;
        const char32_t scalar = xkb_keysym_to_utf32(keysym);
        missing.append(scalar >= 0x20 ? QStringLiteral("'%1' (U+%2)").arg(QString::fromUcs4(&scalar, 1),
                                                                           QString::number(static_cast<uint>(scalar), 16)
                                                                               .toUpper()
                                                                               .rightJustified(4, u'0'))
                                      : QStringLiteral("keysym 0x%1").arg(keysym, 0, 16));
    }
    return missing.join(QStringLiteral(", "));
}

OutputOutcome PortalKeyboardOutput::preparePlan(const KeyPlan& plan, bool blocking)
{
    if (blocking && isTrusted() && !warm_) {
        QEventLoop loop;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (warm_ || !isTrusted())
                loop.quit();
        });
        poll.start(10);
        loop.exec();
    }
    if (isTrusted()) {
        const QString missing = untypeableCharacters(plan);
        if (!missing.isEmpty())
            return OutputOutcome::refused(QStringLiteral("the keyboard layout has no key for %1").arg(missing));
        if (!warm_)
            return OutputOutcome::wait(0.05);
    }
    return OutputOutcome::done();
}

QString PortalKeyboardOutput::permissionNote() const
{
    if (tokens_.load)
        return QString();
    return QStringLiteral("Typing: this desktop keeps no permission for the keyboard, so it asks for it at every start "
                          "of OMBRIX Monitor.");
}

void PortalKeyboardOutput::endPlan()
{
    // A plan stopped part way lets go of what it still holds, after the calls already queued.
    if (isTrusted())
        for (std::uint32_t keysym : heldKeysyms_)
            calls_.push({PortalKeyCallQueue::Step::Kind::Key, keysym, false, {}, {}});
    heldKeysyms_.clear();
}

void PortalKeyboardOutput::warmUp()
{
    using Kind = PortalKeyCallQueue::Step::Kind;
    warm_ = false;
    calls_.push({Kind::Key, XKB_KEY_Shift_L, true, {}, {}});
    calls_.push({Kind::Key, XKB_KEY_Shift_L, false, {}, [this](const QString&) { warm_ = true; }});
}

OutputOutcome PortalKeyboardOutput::beginRun(std::span<const KeyAction> rest, bool blocking, bool resumed)
{
    (void)blocking;
    (void)resumed;
    const bool hasKeys = std::any_of(rest.begin(), rest.end(), [](const KeyAction& action) {
        return action.type == KeyAction::Type::KeyDown || action.type == KeyAction::Type::KeyUp;
    });
    if (hasKeys && !isTrusted())
        return OutputOutcome::refused(QStringLiteral("the RemoteDesktop portal session is not granted"));
    return OutputOutcome::done();
}

KeyPlanExecutor::Step PortalKeyboardOutput::pressKey(const KeyAction& action)
{
    return queueKey(action, true);
}

KeyPlanExecutor::Step PortalKeyboardOutput::releaseKey(const KeyAction& action)
{
    return queueKey(action, false);
}

KeyPlanExecutor::Step PortalKeyboardOutput::queueKey(const KeyAction& action, bool down)
{
    const std::uint32_t keysym = keysymForAction(action);
    calls_.push({PortalKeyCallQueue::Step::Kind::Key, keysym, down, {}, [this, keysym, down](const QString& error) {
                     if (!error.isEmpty()) {
                         // What waits is not sent: the plan stops at the first key the desktop did not take.
                         calls_.dropWaiting();
                         return stepFinished(QStringLiteral("the desktop did not take a key: %1").arg(error));
                     }
                     if (down)
                         heldKeysyms_.push_back(keysym);
                     else if (auto it = std::find(heldKeysyms_.begin(), heldKeysyms_.end(), keysym);
                              it != heldKeysyms_.end())
                         heldKeysyms_.erase(it);
                     stepFinished();
                 }});
    return Step::queued();
}

// A clipboard write waits its turn behind the key calls before it.
KeyPlanExecutor::Step PortalKeyboardOutput::writeClipboard(const QString& text)
{
    calls_.push({PortalKeyCallQueue::Step::Kind::Clipboard, 0, false, text, [this](const QString&) { stepFinished(); }});
    return Step::queued();
}

} // namespace ombrix
