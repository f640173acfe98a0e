#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace ombrix {

class WaylandConnection;

// Owns the clipboard on compositors with the data-control protocol (wlroots compositors, KDE):
// the selection is set and served without a focused window, which a plain Wayland client (and so
// Qt's clipboard) cannot do. The text stays on offer until another program takes the clipboard.
class WaylandClipboard {
public:
    // Null when the compositor lacks the protocol (whyNot says why).
    static std::unique_ptr<WaylandClipboard> create(QString* whyNot = nullptr);
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // Puts the text on the clipboard; returns once the compositor has made it the selection.
    bool setText(const QString& text);

private:
    struct Proxies;
    WaylandClipboard();
    void send(const char* mimeType, int fd) const;
    void cancelled(void* source);

    std::unique_ptr<WaylandConnection> connection_;
    std::unique_ptr<Proxies> proxies_;
    QByteArray text_;
};

} // namespace ombrix
