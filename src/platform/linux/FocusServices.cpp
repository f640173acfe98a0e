// The session's focus services, among the technologies this build has.
#include "platform/KeyboardFocusProbe.h"
#include "platform/WindowFocusControl.h"
#if OMBRIX_WITH_X11
#include "platform/x11/X11KeyboardFocusProbe.h"
#endif
#if OMBRIX_WITH_WAYLAND
#include "platform/wayland/SwayWindowFocus.h"
#endif

namespace ombrix {

std::unique_ptr<KeyboardFocusProbe> createKeyboardFocusProbe()
{
#if OMBRIX_WITH_X11
    return X11KeyboardFocusProbe::create();
#else
    return nullptr;
#endif
}

std::unique_ptr<WindowFocusControl> createWindowFocusControl()
{
#if OMBRIX_WITH_WAYLAND
    return SwayWindowFocus::fromEnvironment();
#else
    return nullptr;
#endif
}

} // namespace ombrix
