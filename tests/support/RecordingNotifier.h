#pragma once

#include "platform/Notifier.h"

#include <QString>

#include <vector>

namespace ombrix {

// Notifier for tests: keeps every notification it is asked to show.
class RecordingNotifier final : public Notifier {
public:
    struct Notification {
        QString title;
        QString body;
        friend bool operator==(const Notification&, const Notification&) = default;
    };
    std::vector<Notification> notifications;

    void notify(const QString& title, const QString& body) override { notifications.push_back({title, body}); }
};

} // namespace ombrix
