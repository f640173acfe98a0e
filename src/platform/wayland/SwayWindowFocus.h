#pragma once

#include "platform/WindowFocusControl.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace ombrix {

// sway's rules for this program's settings window, given through its IPC socket (SWAYSOCK): no
// focus when it maps by itself, the focus when the user asked for it.
class SwayWindowFocus final : public WindowFocusControl {
public:
    // Null unless the session is sway on Wayland (SWAYSOCK set and Qt on Wayland).
    static std::unique_ptr<SwayWindowFocus> fromEnvironment();
    explicit SwayWindowFocus(QString socketPath) : socketPath_(std::move(socketPath)) {}

    void keepNewWindowsUnfocused() override;
    bool focusShownWindow() override;

    // Runs one sway command; the reply's text, or nothing when sway could not be asked.
    std::optional<QByteArray> runCommand(const QString& command) const;

private:
    QString socketPath_;
    bool ruleGiven_ = false;
};

} // namespace ombrix
