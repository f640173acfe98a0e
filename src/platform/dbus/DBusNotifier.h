#pragma once

#include "platform/Notifier.h"

namespace ombrix {

// Notifications through org.freedesktop.Notifications on the session bus: asynchronous call,
// reply and errors ignored. Each carries a fresh UUID (hint "x-ombrix-id") and the default
// message sound (hint "sound-name").
class DBusNotifier final : public Notifier {
public:
    void notify(const QString& title, const QString& body) override;
};

} // namespace ombrix
