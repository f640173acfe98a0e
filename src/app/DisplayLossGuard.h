#pragma once

namespace ombrix {

class AppDelegate;

// When the display server goes away, the platform layer (Qt's X11 or Wayland connection, Xlib)
// ends the process with exit() from wherever it noticed. While this guard lives, such an exit
// first runs the controller's clean end: the text not typed is logged with the reason, the lock is
// released, the end is logged, and the process ends with status 0.
class DisplayLossGuard {
public:
    explicit DisplayLossGuard(AppDelegate& controller);
    ~DisplayLossGuard();
    // Takes effect from now on. Called once the program runs: what exit() tears down before the
    // guard's turn (statics made after this call) must not be what the clean end needs.
    void arm();
    DisplayLossGuard(const DisplayLossGuard&) = delete;
    DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;

private:
    AppDelegate& controller_;
};

} // namespace ombrix
