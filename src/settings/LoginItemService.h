#pragma once

#include <QString>

#include <optional>

namespace ombrix {

// Registration state of the login item, with the numeric values the console shows.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// "enabled (1)" and so on, for console lines.
QString describeLoginItemStatus(LoginItemStatus status);

// Why a registration or unregistration failed: a description, an error domain and a numeric code.
struct LoginItemError {
    QString description;
    QString domain;
    int code = 0;

    QString text() const;
};

// Starts this program at login through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/ombrix-monitor.desktop. A small value type: copies act on the same entry.
class LoginItemService {
public:
    // programPath: the program the entry starts; empty means this program.
    explicit LoginItemService(QString programPath = {});

    QString entryPath() const;
    QString programPath() const { return programPath_; }

    LoginItemStatus status() const;
    // Writes an enabled entry atomically (temporary file and rename).
    std::optional<LoginItemError> registerLoginItem() const;
    std::optional<LoginItemError> unregisterLoginItem() const;
    // The simpler fallback: writes or removes the entry in place. True on success.
    bool setEnabledLegacy(bool enabled) const;

    // The desktop entry that starts the given program.
    static QString desktopEntryText(const QString& program);
    // The program named by an Exec value (first argument, quoting and escapes undone).
    static QString programFromExec(const QString& exec);
    // The Exec value that starts the given program, quoted as desktop entries require.
    static QString execForProgram(const QString& program);

private:
    QString programPath_;
};

} // namespace ombrix
