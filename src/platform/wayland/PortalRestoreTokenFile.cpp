#include "platform/wayland/PortalRestoreTokenFile.h"

#include "core/Console.h"
#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

namespace ombrix {

QString PortalRestoreTokenFile::defaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/OmbrixMonitor/remote-desktop-token");
}

PortalRestoreTokenFile::PortalRestoreTokenFile(QString path, QString settingsFile, QString legacyKey)
    : path_(std::move(path)), settingsFile_(std::move(settingsFile)), legacyKey_(std::move(legacyKey))
{
}

void PortalRestoreTokenFile::migrate() const
{
    if (settingsFile_.isEmpty() || !QFileInfo::exists(settingsFile_))
        return;
    QSettings settings(settingsFile_, QSettings::IniFormat);
    if (!settings.contains(legacyKey_))
        return;
    const QString token = settings.value(legacyKey_).toString();
    // A kept token is never lost: it leaves the settings only once it is in the private file.
    if (!token.isEmpty() && !QFileInfo::exists(path_) && !save(token))
        return;
    settings.remove(legacyKey_);
    settings.sync();
}

QString PortalRestoreTokenFile::load() const
{
    migrate();
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool PortalRestoreTokenFile::save(const QString& token) const
{
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    // Only the user may read it, from its first byte on.
    return !writeFileAtomically(path_, token.toUtf8(), 0600);
}

RestoreTokenStore PortalRestoreTokenFile::store() const
{
    return {[self = *this] { return self.load(); },
            [self = *this](const QString& token) {
                if (!self.save(token))
                    consoleLine(QStringLiteral("⚠️ RemoteDesktop portal: the restore token could not be kept in %1; "
                                               "the desktop will ask again at the next start")
                                    .arg(self.path_));
            }};
}

} // namespace ombrix
