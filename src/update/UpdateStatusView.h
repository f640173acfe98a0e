#pragma once

#include <QString>

namespace ombrix {

// The settings window as the reader update flows see it: a status line and the update button.
class UpdateStatusView {
public:
    virtual ~UpdateStatusView() = default;

    // The update button's title while no update flow runs.
    static QString idleButtonTitle() { return QStringLiteral("Rechercher les mises à jour du lecteur"); }

    // Any thread; each applies its change on the main thread.
    virtual void updateStatus(const QString& text) = 0;
    virtual void updateUpdateButton(const QString& title, bool enabled) = 0;
    // The update button back to idle after a successful installation.
    virtual void updateInstallationCompleted() = 0;
};

} // namespace ombrix
