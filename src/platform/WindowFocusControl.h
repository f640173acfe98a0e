#pragma once

#include <memory>

namespace ombrix {

// What a compositor must be told so that the monitor's window opens without taking the keyboard
// from the user's application, and takes it when the user asked for the window. Most desktops
// follow the toolkit's own hints and need nothing more; sway focuses every new window unless told.
class WindowFocusControl {
public:
    virtual ~WindowFocusControl() = default;

    // Before a window of this program is shown that must not take the focus.
    virtual void keepNewWindowsUnfocused() = 0;
    // After a window of this program was shown at the user's request: gives it the focus; false
    // while the compositor does not show it yet (the caller tries again shortly).
    virtual bool focusShownWindow() = 0;
};

// The session's compositor rules: sway's where the program runs on sway, else null.
std::unique_ptr<WindowFocusControl> createWindowFocusControl();

} // namespace ombrix
