#pragma once

#include <QString>

#include <vector>

namespace ombrix {

// What the session tells about the desktop at start.
struct SessionFacts {
    QString sessionType;     // XDG_SESSION_TYPE: "wayland", "x11", "tty" or empty
    QString waylandDisplay;  // WAYLAND_DISPLAY
    QString x11Display;      // DISPLAY
};

enum class KeyboardOutputKind { X11, VirtualKeyboard, Portal, None };

// The keyboard outputs worth trying on this session, best first. A Wayland session never falls
// back to XTest: through Xwayland it reaches only X11 windows, so keys could land in a window the
// user is not looking at.
std::vector<KeyboardOutputKind> keyboardOutputCandidates(const SessionFacts& facts);
bool isWaylandSession(const SessionFacts& facts);
SessionFacts currentSessionFacts();

} // namespace ombrix
