#include "platform/wayland/WaylandClipboard.h"

#include "core/UniqueFd.h"
#include "platform/wayland/WaylandConnection.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace ombrix {

namespace {

// The text types that terminals, toolkits and Xwayland ask for.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};
constexpr int kWriteTimeoutMs = 2000;

// A reader that closes its end early raises SIGPIPE on our write, which would end the program:
// hold the signal back while writing and drop one that our write raised.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool wasPending_ = false;
};

} // namespace

struct WaylandClipboard::Proxies {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_v1* control = nullptr;
    zwlr_data_control_source_v1* source = nullptr;

    ~Proxies()
    {
        if (source)
            zwlr_data_control_source_v1_destroy(source);
        if (control)
            zwlr_data_control_v1_destroy(control);
        if (manager)
            zwlr_data_control_manager_v1_destroy(manager);
        if (seat)
            wl_seat_destroy(seat);
    }
};

WaylandClipboard::WaylandClipboard() : proxies_(std::make_unique<Proxies>()) {}

WaylandClipboard::~WaylandClipboard()
{
    proxies_.reset();
}

std::unique_ptr<WaylandClipboard> WaylandClipboard::create(QString* whyNot)
{
    std::unique_ptr<WaylandClipboard> clipboard(new WaylandClipboard);
    Proxies& p = *clipboard->proxies_;
    clipboard->connection_ = WaylandConnection::open(
        [&p](wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !p.seat)
                p.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !p.manager)
                p.manager = static_cast<zwlr_data_control_manager_v1*>(
                    wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        },
        whyNot);
    if (!clipboard->connection_)
        return nullptr;
    if (!p.manager || !p.seat) {
        if (whyNot)
            *whyNot = QStringLiteral("the compositor does not offer the data-control protocol");
        return nullptr;
    }
    p.control = zwlr_data_control_manager_v1_get_data_control(p.manager, p.seat);
    // Other programs' selections arrive as offers we never read: let them go at once.
    static const zwlr_data_control_v1_listener controlListener = {
        [](void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) { zwlr_data_control_offer_v1_destroy(offer); },
        [](void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1*) {},
        [](void*, zwlr_data_control_v1*) {},
    };
    zwlr_data_control_v1_add_listener(p.control, &controlListener, clipboard.get());
    if (!clipboard->connection_->roundtrip()) {
        if (whyNot)
            *whyNot = QStringLiteral("the compositor refused the data-control protocol");
        return nullptr;
    }
    clipboard->connection_->watchFromEventLoop();
    return clipboard;
}

bool WaylandClipboard::setText(const QString& text)
{
    if (connection_->lost())
        return false;
    Proxies& p = *proxies_;
    text_ = text.toUtf8();
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(p.manager);
    static const zwlr_data_control_source_v1_listener sourceListener = {
        [](void* data, zwlr_data_control_source_v1*, const char* mimeType, int fd) {
            static_cast<WaylandClipboard*>(data)->send(mimeType, fd);
        },
        [](void* data, zwlr_data_control_source_v1* cancelledSource) {
            static_cast<WaylandClipboard*>(data)->cancelled(cancelledSource);
        },
    };
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, this);
    for (const char* type : kTextTypes)
        zwlr_data_control_source_v1_offer(source, type);
    zwlr_data_control_v1_set_selection(p.control, source);
    if (p.source)
        zwlr_data_control_source_v1_destroy(p.source);
    p.source = source;
    // The paste keys travel on another connection: the selection must be in place before them.
    return connection_->roundtrip();
}

void WaylandClipboard::send(const char*, int fd) const
{
    const UniqueFd target(fd);
    const SigpipeGuard noSigpipe;
    // A reader that stops reading must not hold the program: write with a deadline.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    qsizetype written = 0;
    while (written < text_.size()) {
        const ssize_t n = ::write(fd, text_.constData() + written, static_cast<size_t>(text_.size() - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd descriptor{fd, POLLOUT, 0};
        if (n == 0 || errno != EAGAIN || poll(&descriptor, 1, kWriteTimeoutMs) <= 0)
            return;
    }
}

void WaylandClipboard::cancelled(void* source)
{
    // Another program took the clipboard.
    if (proxies_->source == source) {
        zwlr_data_control_source_v1_destroy(proxies_->source);
        proxies_->source = nullptr;
    }
}

} // namespace ombrix
