#pragma once

#include <QString>

#include <memory>

namespace ombrix {

// Shows a user notification at once; failures are ignored and no permission is asked.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void notify(const QString& title, const QString& body) = 0;
};

// The desktop's notification service (org.freedesktop.Notifications on the session bus).
std::unique_ptr<Notifier> createNotifier();

} // namespace ombrix
