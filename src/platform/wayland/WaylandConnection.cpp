#include "platform/wayland/WaylandConnection.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include <cerrno>
#include <poll.h>

namespace ombrix {

std::unique_ptr<WaylandConnection> WaylandConnection::open(GlobalHandler onGlobal, QString* whyNot)
{
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection);
    connection->onGlobal_ = std::move(onGlobal);
    connection->display_ = wl_display_connect(nullptr);
    if (!connection->display_) {
        if (whyNot)
            *whyNot = QStringLiteral("no Wayland compositor answers on WAYLAND_DISPLAY");
        return nullptr;
    }
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
            static_cast<WaylandConnection*>(data)->onGlobal_(registry, name, interface, version);
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    connection->registry_ = wl_display_get_registry(connection->display_);
    wl_registry_add_listener(connection->registry_, &listener, connection.get());
    if (!connection->roundtrip()) {
        if (whyNot)
            *whyNot = QStringLiteral("the Wayland compositor closed the connection");
        return nullptr;
    }
    return connection;
}

WaylandConnection::~WaylandConnection()
{
    notifier_.reset();
    if (registry_)
        wl_registry_destroy(registry_);
    if (display_) {
        wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
}

bool WaylandConnection::lost() const
{
    return wl_display_get_error(display_) != 0;
}

bool WaylandConnection::roundtrip()
{
    return wl_display_roundtrip(display_) >= 0;
}

bool WaylandConnection::flush()
{
    while (wl_display_flush(display_) < 0) {
        if (errno != EAGAIN)
            return false;
        // The compositor reads slower than we write: wait until the socket takes more.
        pollfd descriptor{wl_display_get_fd(display_), POLLOUT, 0};
        if (poll(&descriptor, 1, 5000) <= 0)
            return false;
    }
    return true;
}

void WaylandConnection::dispatchAvailable()
{
    if (lost())
        return;
    while (wl_display_prepare_read(display_) != 0)
        wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
    pollfd descriptor{wl_display_get_fd(display_), POLLIN, 0};
    if (poll(&descriptor, 1, 0) > 0)
        wl_display_read_events(display_);
    else
        wl_display_cancel_read(display_);
    wl_display_dispatch_pending(display_);
    if (lost() && notifier_)
        notifier_->setEnabled(false);
}

void WaylandConnection::watchFromEventLoop()
{
    if (notifier_)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { dispatchAvailable(); });
}

} // namespace ombrix
