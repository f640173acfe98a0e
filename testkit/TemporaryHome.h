#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <utility>

namespace ombrix::test {

// A fresh home for a test or a benchmark: HOME and the XDG folders (config, state, data, cache,
// runtime) point into a temporary directory, which also holds the device folder for a simulated
// reader's link and a lock file of its own; settings, logs, downloads and autostart entries never
// touch the user's own files. For programs started by a test, environment() describes the home;
// forThisProcess also points this process at it (before anything reads the variables), settings
// store included. The directory goes with the object.
class TemporaryHome {
public:
    enum Use { forChildProcesses, forThisProcess };

    explicit TemporaryHome(Use use = forChildProcesses);
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    bool isValid() const { return root.isValid(); }
    QString path() const { return root.path(); }
    QString filePath(const QString& relative) const { return root.filePath(relative); }

    QString home() const { return root.path() + QStringLiteral("/home"); }
    QString deviceDir() const { return root.path() + QStringLiteral("/dev"); }
    QString configHome() const { return home() + QStringLiteral("/.config"); }
    QString stateHome() const { return home() + QStringLiteral("/.local/state"); }
    QString runtimeDir() const { return root.path() + QStringLiteral("/runtime"); }
    QString settingsFile() const { return configHome() + QStringLiteral("/tavelle/OmbrixMonitor.conf"); }
    QString logDir() const { return stateHome() + QStringLiteral("/OmbrixMonitor"); }
    QString autostartFile() const { return configHome() + QStringLiteral("/autostart/ombrix-monitor.desktop"); }
    // Each home has its own lock file, so whole-program tests run beside a monitor in use.
    QString lockFile() const { return root.path() + QStringLiteral("/OmbrixMonitor.lock"); }

    // This process's environment with the home's variables, the device folder and the lock file,
    // a UTF-8 locale and no session bus (notifications go nowhere unless a test starts a bus).
    QProcessEnvironment environment() const;

    // Settings as a returning user left them (on, no login item to register), then `values`: the
    // first-run defaults do not apply.
    void storeSettings(const QList<std::pair<QString, QVariant>>& values = {}) const;

    QTemporaryDir root;
};

} // namespace ombrix::test
