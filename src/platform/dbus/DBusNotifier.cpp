#include "platform/dbus/DBusNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

namespace ombrix {

void DBusNotifier::notify(const QString& title, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("x-ombrix-id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")},
    };
    call << QStringLiteral("OMBRIX Monitor") << 0u << QString() << title << body << QStringList() << hints
         << -1;
    bus.asyncCall(call);
}

std::unique_ptr<Notifier> createNotifier()
{
    return std::make_unique<DBusNotifier>();
}

} // namespace ombrix
