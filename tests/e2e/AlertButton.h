#pragma once

#include "../support/ChildProcess.h"

#include "testkit/XSession.h"

namespace ombrix::e2e {

// Presses Return in the program's alert as a user would, then returns the program's exit code.
// The first press waits for the alert to appear; a press is repeated only while the alert is
// still on screen (it can come before the window takes keys). Once the alert has gone, the exit
// is awaited with the usual generous deadline, however slowly the program ends.
inline int pressReturnInAlertAndWaitForExit(ChildProcess& program, const QProcessEnvironment& environment)
{
    const QStringList find = {"search", "--onlyvisible", "--name", "^OMBRIX Monitor$"};
    const QStringList press = find + QStringList{"windowfocus", "--sync", "key", "Return"};
    testsupport::runProgram("xdotool", QStringList{"search", "--sync"} + press.mid(1), environment, nullptr, 30000);
    testsupport::waitUntil([&] {
        bool alertShown = false;
        testsupport::runProgram("xdotool", find, environment, &alertShown, 10000);
        if (!program.running() || !alertShown)
            return true;
        testsupport::runProgram("xdotool", press, environment, nullptr, 10000);
        return false;
    });
    return program.waitForExit();
}

} // namespace ombrix::e2e
