#pragma once

#include "platform/wayland/PortalKeyboardOutput.h"

#include <QString>

namespace ombrix {

// The portal's restore token in a file of its own that only the user may read (0600, in a 0700
// folder): the token grants keyboard access without asking, so it stays out of the settings
// file. A token left in the settings by an earlier version (legacyKey) is moved here.
class PortalRestoreTokenFile {
public:
    // $XDG_STATE_HOME/OmbrixMonitor/remote-desktop-token (else ~/.local/state/...).
    static QString defaultPath();

    PortalRestoreTokenFile(QString path, QString settingsFile, QString legacyKey);

    QString load() const;
    // Replaces the token; false when the file could not be written.
    bool save(const QString& token) const;
    RestoreTokenStore store() const;

private:
    void migrate() const;

    QString path_;
    QString settingsFile_;
    QString legacyKey_;
};

} // namespace ombrix
