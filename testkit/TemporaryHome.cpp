#include "testkit/TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace ombrix::test {

TemporaryHome::TemporaryHome()
{
    if (!dir_.isValid())
        return;
    qputenv("HOME", QFile::encodeName(home()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(filePath(QStringLiteral("data"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(filePath(QStringLiteral("cache"))));
    QDir().mkpath(configHome());
    // Qt reads the settings folder once per process: each home sets it again.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
}

} // namespace ombrix::test
