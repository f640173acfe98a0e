#include "app/DisplayLossGuard.h"

#include "app/AppDelegate.h"

#include <cstdlib>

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
