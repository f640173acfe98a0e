#pragma once

#include "core/UniqueFd.h"

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace ombrix {

class AppDelegate;

// Routes quit requests that the desktop makes through Qt (QEvent::Quit from the platform or the
// session) to the controller's termination policy, which ends the loop itself when it lets one through.
class QuitRequestFilter final : public QObject {
public:
    explicit QuitRequestFilter(AppDelegate& controller);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppDelegate& controller_;
};

// Turns SIGTERM, SIGINT and SIGHUP into a call on the main loop (self-pipe), so the program shuts
// down cleanly when the system, `kill`, Ctrl+C or a closed terminal ends it; and ignores SIGPIPE,
// so a closed console pipe does not end it at all.
class TerminationSignalWatcher final : public QObject {
public:
    using Handler = std::function<void(const QString& signalName)>;
    explicit TerminationSignalWatcher(Handler handler);
    ~TerminationSignalWatcher() override;

private:
    void readSignal();

    Handler handler_;
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace ombrix
