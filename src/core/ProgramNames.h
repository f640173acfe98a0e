#pragma once

#include <QSettings>
#include <QString>

#include <memory>

namespace ombrix {

// The names under which the program is known to the desktop and keeps its files. Users' files
// live under these spellings: the settings in $XDG_CONFIG_HOME/tavelle/OmbrixMonitor.conf, the
// logs in $XDG_STATE_HOME/OmbrixMonitor/.
namespace programNames {
inline constexpr QLatin1StringView organizationName("tavelle");
inline constexpr QLatin1StringView organizationDomain("tavelle.com");
inline constexpr QLatin1StringView applicationName("OmbrixMonitor");
// The reversed domain and the program's name, as the login item's fallback reports it.
inline constexpr QLatin1StringView bundleIdentifier("com.tavelle.OmbrixMonitor");
} // namespace programNames

// The user's settings store. Every reader of settings opens it here, so no two can read
// different files.
inline std::unique_ptr<QSettings> openSettingsStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QString(programNames::organizationName), QString(programNames::applicationName));
}

} // namespace ombrix
