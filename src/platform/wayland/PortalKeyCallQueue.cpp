#include "platform/wayland/PortalKeyCallQueue.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

namespace ombrix {

PortalKeyCallQueue::PortalKeyCallQueue(const QDBusConnection& bus, ClipboardWriter clipboard)
    : bus_(bus), clipboard_(std::move(clipboard))
{
}

void PortalKeyCallQueue::push(Step step)
{
    waiting_.push_back(std::move(step));
    if (!inFlight_)
        sendNext();
}

void PortalKeyCallQueue::sendNext()
{
    // Steps that need no answer run at once, up to the next key call.
    while (!inFlight_ && !waiting_.empty()) {
        Step step = std::move(waiting_.front());
        waiting_.pop_front();
        if (step.kind == Step::Kind::Clipboard) {
            if (clipboard_)
                clipboard_(step.text);
            if (step.finished)
                step.finished(QString());
            continue;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.RemoteDesktop"), QStringLiteral("NotifyKeyboardKeysym"));
        call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap() << static_cast<int>(step.keysym)
             << static_cast<uint>(step.pressed ? 1 : 0);
        inFlight_ = true;
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, watcher, finished = std::move(step.finished)] {
                    watcher->deleteLater();
                    inFlight_ = false;
                    const QDBusMessage reply = watcher->reply();
                    const QString error = reply.type() == QDBusMessage::ReplyMessage
                                              ? QString()
                                              : (reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
                    // The owner may drop what waits (a failed call stops the plan) before the next is sent.
                    if (finished)
                        finished(error);
                    sendNext();
                });
    }
}

} // namespace ombrix
