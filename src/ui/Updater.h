#pragma once

namespace ombrix {

// The program's self-updater, target of the tray menu's update command. Linux has none, so the
// tray gets no updater and shows that command disabled.
class Updater {
public:
    virtual ~Updater() = default;

    // Starts an update check that the user asked for.
    virtual void checkForUpdates() = 0;
};

} // namespace ombrix
