#pragma once

#include <QString>
#include <QTemporaryDir>

namespace ombrix::test {

// A fresh home for a test or a benchmark: HOME and the XDG folders (config, state, data, cache)
// point into a temporary directory and the settings store follows them, so settings, logs,
// downloads and autostart entries never touch the user's own files. Made before anything reads
// the variables; the directory goes with the object.
class TemporaryHome {
public:
    TemporaryHome();
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    bool isValid() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }
    QString filePath(const QString& relative) const { return dir_.filePath(relative); }
    QString home() const { return filePath(QStringLiteral("home")); }
    QString configHome() const { return filePath(QStringLiteral("config")); }
    QString stateHome() const { return filePath(QStringLiteral("state")); }

private:
    QTemporaryDir dir_;
};

} // namespace ombrix::test
