#pragma once

namespace ombrix {

// The tray menu's commands towards the application controller.
class MenuBarControllerDelegate {
public:
    virtual ~MenuBarControllerDelegate() = default;

    virtual void menuBarControllerDidRequestToggleEnabled() = 0;
    virtual void menuBarControllerDidRequestSettings() = 0;
    virtual void menuBarControllerDidRequestQuit() = 0;
};

} // namespace ombrix
