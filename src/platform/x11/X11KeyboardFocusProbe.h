#pragma once

#include "platform/KeyboardFocusProbe.h"

#include <memory>

namespace ombrix {

// The X server's answer where typed keys go, asked on the toolkit's own connection: the input
// focus window, or the window under the pointer when the focus follows the pointer (no window
// manager), and whether that window lies inside one of ours.
class X11KeyboardFocusProbe final : public KeyboardFocusProbe {
public:
    // Null when the program does not run on an X server.
    static std::unique_ptr<X11KeyboardFocusProbe> create();

    Answer receiverOfKeys(const QList<quintptr>& ownWindows) const override;

private:
    explicit X11KeyboardFocusProbe(void* connection) : connection_(connection) {}

    void* connection_; // xcb_connection_t, owned by the toolkit
};

} // namespace ombrix
