#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <mutex>
#include <vector>

namespace ombrix::testsupport {

// Stands in for xdg-desktop-portal's RemoteDesktop interface on a private bus and records every
// call. It answers requests with Request.Response signals as the real portal does, asks "the user"
// only when no valid restore token comes with SelectDevices, and gives out a new restore token at
// every Start. Meant to live in a thread of its own, so that blocking callers can be served.
class RecordingRemoteDesktopPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)

    template <typename F>
    auto locked(F&& f) const
    {
        std::lock_guard lock(mutex_);
        return f();
    }

public:
    struct Key {
        int keysym;
        uint state;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // The user's answer when asked: grant the keyboard, or refuse.
    std::atomic<bool> userGrants{true};
    // From this many keys on, each key call is answered with an error (-1: never).
    std::atomic<int> refuseKeysFrom{-1};
    std::atomic<uint> deviceTypes{7};
    // Sends each answer before the reply to the call that asked for it (a portal may do so).
    std::atomic<bool> answerBeforeReply{false};
    // Version 1 gives no restore tokens.
    std::atomic<uint> portalVersion{2};

    uint availableDeviceTypes() const { return deviceTypes; }
    uint version() const { return portalVersion; }

    // Thread-safe views of what was recorded.
    QStringList calls() const { return locked([&] { return calls_; }); }
    int consentsAsked() const { return locked([&] { return consentsAsked_; }); }
    std::vector<Key> keys() const { return locked([&] { return keys_; }); }
    QVariantMap lastSelectOptions() const { return locked([&] { return selectOptions_; }); }
    QString lastIssuedToken() const { return locked([&] { return issuedToken_; }); }

    // Ends the current session from the portal's side (the user revoked it).
    void closeSession()
    {
        QMetaObject::invokeMethod(this, [this] {
            const QString session = locked([&] { return session_; });
            connection().send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"),
                                                         QStringLiteral("Closed")));
        });
    }

    void setConnection(const QDBusConnection& bus) { bus_ = std::make_unique<QDBusConnection>(bus); }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options)
    {
        const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                    .arg(senderElement(), options.value(QStringLiteral("session_handle_token")).toString());
        locked([&] {
            calls_.append(QStringLiteral("CreateSession"));
            session_ = session;
            return 0;
        });
        return respond(options, 0, {{QStringLiteral("session_handle"), session}});
    }

    QDBusObjectPath SelectDevices(const QDBusObjectPath& session, const QVariantMap& options)
    {
        locked([&] {
            calls_.append(QStringLiteral("SelectDevices ") + session.path());
            selectOptions_ = options;
            return 0;
        });
        return respond(options, 0, {});
    }

    QDBusObjectPath Start(const QDBusObjectPath& session, const QString&, const QVariantMap& options)
    {
        bool granted = true;
        QString token;
        locked([&] {
            calls_.append(QStringLiteral("Start ") + session.path());
            const QString offered = selectOptions_.value(QStringLiteral("restore_token")).toString();
            if (offered.isEmpty() || offered != issuedToken_) {
                ++consentsAsked_;
                granted = userGrants;
            }
            if (granted)
                issuedToken_ = token = QStringLiteral("restore-%1").arg(++tokenCounter_);
            return 0;
        });
        if (!granted)
            return respond(options, 1, {});
        return respond(options, 0, {{QStringLiteral("devices"), QVariant::fromValue(uint(1))},
                                    {QStringLiteral("restore_token"), token}});
    }

    void NotifyKeyboardKeysym(const QDBusObjectPath&, const QVariantMap&, int keysym, uint state)
    {
        const bool refuse = locked([&] {
            if (refuseKeysFrom >= 0 && keys_.size() >= static_cast<std::size_t>(refuseKeysFrom))
                return true;
            keys_.push_back({keysym, state});
            return false;
        });
        if (refuse)
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Session is not allowed to call keyboard methods"));
    }

    void NotifyKeyboardKeycode(const QDBusObjectPath&, const QVariantMap&, int, uint)
    {
        locked([&] {
            calls_.append(QStringLiteral("NotifyKeyboardKeycode"));
            return 0;
        });
    }

private:
    QDBusConnection connection() const { return bus_ ? *bus_ : QDBusContext::connection(); }

    QString senderElement() const
    {
        QString name = message().service();
        name.remove(0, 1);
        return name.replace(u'.', u'_');
    }

    // The request's answer goes out once the method has returned, on the path the caller named.
    QDBusObjectPath respond(const QVariantMap& options, uint response, const QVariantMap& results)
    {
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(senderElement(), options.value(QStringLiteral("handle_token")).toString());
        const QDBusConnection bus = connection();
        const auto answer = [bus, path, response, results] {
            QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                             QStringLiteral("Response"));
            signal << response << results;
            QDBusConnection(bus).send(signal);
        };
        if (answerBeforeReply)
            answer();
        else
            QMetaObject::invokeMethod(this, answer, Qt::QueuedConnection);
        return QDBusObjectPath(path);
    }

    mutable std::mutex mutex_;
    QStringList calls_;
    int consentsAsked_ = 0;
    std::vector<Key> keys_;
    QVariantMap selectOptions_;
    QString issuedToken_;
    QString session_;
    int tokenCounter_ = 0;
    std::unique_ptr<QDBusConnection> bus_;
};

} // namespace ombrix::testsupport
