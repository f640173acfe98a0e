/*
 * Creates the temporary home's folders and, for this process, switches its home variables and
 * settings store over to them. environment() is the one place the variable values are built, so
 * the constructor copies them from it instead of repeating the paths. storeSettings writes an INI
 * file at settingsFile().
 */
#include "testkit/TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace ombrix::test {

namespace {

// The runtime folder stays this process's own: its display and bus connections live there.
const char* const kHomeVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

} // namespace

TemporaryHome::TemporaryHome(Use use)
{
    // If the temporary directory could not be made, no folders are created and no variable
    // changes; callers check isValid().
    if (!root.isValid())
        return;
    for (const QString& folder : {home(), deviceDir(), configHome(), stateHome(), runtimeDir()})
        QDir().mkpath(folder);
    // The runtime folder is limited to the owner (read, write, execute), the mode expected of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // With forChildProcesses the constructor stops here, leaving this process's variables as they
    // were.
    if (use != forThisProcess)
        return;
    const QProcessEnvironment env = environment();
    // Only the variables in kHomeVariables are copied, so the runtime folder, device folder, lock
    // file, locale and bus address of this process stay unchanged.
    for (const char* name : kHomeVariables)
        qputenv(name, QFile::encodeName(env.value(QString::fromLatin1(name))));
    // Qt reads the settings folder once per process: each home sets it again.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
}

QProcessEnvironment TemporaryHome::environment() const
{
    // Starting from the current environment lets other variables such as PATH reach child
    // programs.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("OMBRIX_DEVICE_DIR"), deviceDir());
    env.insert(QStringLiteral("OMBRIX_LOCK_FILE"), lockFile());
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // The bus address names a socket path inside the temporary folder that this code never
    // creates.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root.path()
                                                              + QStringLiteral("/no-bus"));
    return env;
}

void TemporaryHome::storeSettings(const QList<std::pair<QString, QVariant>>& values) const
{
    QSettings store(settingsFile(), QSettings::IniFormat);
    // These two keys are written first, so an entry in values with the same key replaces them.
    store.setValue(QStringLiteral("IsEnabled"), true);
    store.setValue(QStringLiteral("LaunchAtStartup"), false);
    for (const auto& [key, value] : values)
        store.setValue(key, value);
}

} // namespace ombrix::test
