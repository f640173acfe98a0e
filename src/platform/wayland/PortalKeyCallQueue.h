#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>

namespace ombrix {

// Sends the RemoteDesktop portal's key calls one at a time, each once the previous one is
// answered: the portal handles every call in a worker thread of its own, so calls sent together
// reach the desktop in any order. Clipboard writes wait their turn too, so that a paste never
// takes a text meant for a later one.
class PortalKeyCallQueue final : public QObject {
    Q_OBJECT

public:
    struct Step {
        enum class Kind { Key, Clipboard };
        Kind kind = Kind::Key;
        std::uint32_t keysym = 0;
        bool pressed = false;
        QString text;
        // Told once the step is over: error is empty when it was carried out.
        std::function<void(const QString& error)> finished;
    };
    using ClipboardWriter = std::function<void(const QString&)>;

    PortalKeyCallQueue(const QDBusConnection& bus, ClipboardWriter clipboard);

    void setSession(const QString& handle) { session_ = handle; }
    void push(Step step);
    // Forgets the steps not sent yet (their owners are not told); a call under way still ends.
    void dropWaiting() { waiting_.clear(); }
    bool isIdle() const { return !inFlight_ && waiting_.empty(); }

private:
    void sendNext();

    QDBusConnection bus_;
    ClipboardWriter clipboard_;
    QString session_;
    std::deque<Step> waiting_;
    bool inFlight_ = false;
};

} // namespace ombrix
