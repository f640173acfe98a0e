#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace ombrix {

// How a second start reaches the running monitor: a private local socket in the user's runtime
// folder, in a folder of the user's own with mode 0700, and on both ends a check that the peer
// runs as the same user. The lock file still decides who runs; this only carries the request
// "show your window".
class InstanceHandover final : public QObject {
public:
    // A second start waits this long for the running monitor's answer.
    static constexpr int kAnswerTimeoutMs = 2000;

    InstanceHandover();
    ~InstanceHandover() override;

    // The socket's path: "ombrix-monitor/monitor.sock" in $XDG_RUNTIME_DIR (or Qt's runtime
    // folder). The folder is made when missing; empty when it is not the user's own or not
    // private (then there is no handover and a second start says so in an alert).
    static QString socketPath();

    // Running side: answers every request from the same user by calling showRequested.
    // False (with a console line) when the socket cannot be opened.
    bool listen(const QString& path, std::function<void(const QString& activationToken)> showRequested);

    // Second start: asks the monitor listening at path to show its window, passing the desktop's
    // activation token of this start when there is one. True once the monitor confirmed, within
    // timeoutMs.
    static bool askToShow(const QString& path, const QString& activationToken, int timeoutMs = kAnswerTimeoutMs);

private:
    void answer(QLocalSocket* socket);

    std::unique_ptr<QLocalServer> server_;
    std::function<void(const QString&)> showRequested_;
};

} // namespace ombrix
