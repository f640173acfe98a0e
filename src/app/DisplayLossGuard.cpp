#include "app/DisplayLossGuard.h"

#include "app/AppDelegate.h"

#include <cstdlib>

#include <dlfcn.h>

namespace ombrix {

namespace {

AppDelegate* guardedController = nullptr;

void onExit()
{
    AppDelegate* controller = guardedController;
    if (!controller)
        return; // the program's own end: main returned
    guardedController = nullptr;
    controller->endAfterDisplayLoss();
    // The end is complete and logged; what remains of exit() would only tear down a dead display.
    std::_Exit(EXIT_SUCCESS);
}

} // namespace

DisplayLossGuard::DisplayLossGuard(AppDelegate& controller) : controller_(controller) {}

void DisplayLossGuard::arm()
{
    static const bool registered = std::atexit(onExit) == 0;
    if (registered)
        guardedController = &controller_;
}

DisplayLossGuard::~DisplayLossGuard()
{
    guardedController = nullptr;
}

} // namespace ombrix

// The platform's exit() on a lost display runs the handlers registered last first; a library that
// started work late (a network lookup) tears its threads down there and may crash the process
// before the clean end's turn. So the program's own exit() does the clean end first, then the C
// library's exit runs as usual. The handler registered by arm() stays as the fallback.
extern "C" void exit(int status) noexcept
{
    ombrix::onExit();
    using ExitFunction = void (*)(int);
    static const auto libraryExit = reinterpret_cast<ExitFunction>(::dlsym(RTLD_NEXT, "exit"));
    if (libraryExit)
        libraryExit(status);
    std::_Exit(status);
}
