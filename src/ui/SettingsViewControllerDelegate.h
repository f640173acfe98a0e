#pragma once

#include <QString>

namespace ombrix {

// The settings window's requests towards the application controller.
class SettingsViewControllerDelegate {
public:
    virtual ~SettingsViewControllerDelegate() = default;

    // A setting control has written its value to the store.
    virtual void settingsDidChange() = 0;
    virtual void settingsDidRequestConnect() = 0;
    virtual void settingsDidRequestDisconnect() = 0;
    // A downloaded firmware file is ready to be installed into the reader.
    virtual void settingsDidRequestUpdateInstall(const QString& filePath) = 0;
    virtual void settingsDidRequestImage() = 0;
    // The reader update button was clicked; the controller runs the manual update check.
    virtual void settingsDidRequestUpdateCheck() = 0;
    // "Quitter" or Control+Q in the window: the user asks the monitor to end.
    virtual void settingsDidRequestQuit() {}
};

} // namespace ombrix
