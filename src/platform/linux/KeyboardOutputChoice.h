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

// The keyboard outputs this build has (a build may leave X11 or Wayland out).
struct BuiltOutputs {
    bool x11 = true;
    bool wayland = true;
};

BuiltOutputs builtOutputs();

enum class KeyboardOutputKind { X11, VirtualKeyboard, Portal, None };

// The keyboard outputs worth trying on this session among those built, best first. A Wayland
// session never falls back to XTest: through Xwayland it reaches only X11 windows, so keys could
// land in a window the user is not looking at.
std::vector<KeyboardOutputKind> keyboardOutputCandidates(const SessionFacts& facts, BuiltOutputs built = builtOutputs());
// Why the session's own outputs are not offered (they were left out of this build); empty otherwise.
QString outputsLeftOut(const SessionFacts& facts, BuiltOutputs built = builtOutputs());
bool isWaylandSession(const SessionFacts& facts);
SessionFacts currentSessionFacts();

} // namespace ombrix
