#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

struct wl_display;
struct wl_registry;
class QSocketNotifier;

namespace ombrix {

// One client connection to the session's Wayland compositor (WAYLAND_DISPLAY), with its registry.
// Events are read from the program's event loop, and whenever an owner asks, without waiting.
class WaylandConnection {
public:
    // Called for each global the compositor offers; bind what is needed with wl_registry_bind.
    using GlobalHandler = std::function<void(wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version)>;

    // Connects and lists the globals; null when no compositor answers (whyNot says so).
    static std::unique_ptr<WaylandConnection> open(GlobalHandler onGlobal, QString* whyNot = nullptr);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return display_; }
    // The compositor ended the connection (a protocol error or its own end).
    bool lost() const;
    // Waits until the compositor has handled every request sent so far, handling its events.
    bool roundtrip();
    // Sends everything queued, waiting while the socket is full.
    bool flush();
    // Handles whatever the compositor sent, without waiting.
    void dispatchAvailable();
    // From now on the program's event loop handles the compositor's events as they come.
    void watchFromEventLoop();

private:
    WaylandConnection() = default;

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    GlobalHandler onGlobal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace ombrix
