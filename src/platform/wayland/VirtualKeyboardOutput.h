#pragma once

#include "platform/KeyboardOutput.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace ombrix {

class WaylandConnection;

// Types a plan on a wlroots compositor (sway, Hyprland, river, labwc...) through a virtual
// keyboard of the zwp_virtual_keyboard_v1 protocol. Each run uploads a keymap holding exactly the
// keysyms it needs, so every Unicode scalar arrives as itself whatever the layout, and the user's
// own keymap is uploaded again once the run is over. The keyboard is created at start and kept:
// the seat then has a keyboard with a keymap long before the first key, so no first key is lost.
class VirtualKeyboardOutput final : public KeyboardOutput {
public:
    using ClipboardWriter = std::function<void(const QString&)>;

    // Connects to the session's compositor (WAYLAND_DISPLAY) and creates the virtual keyboard.
    // Null when that is not possible; whyNot then says why in a few words.
    static std::unique_ptr<VirtualKeyboardOutput> create(ClipboardWriter clipboard, QString* whyNot = nullptr);
    ~VirtualKeyboardOutput() override;
    VirtualKeyboardOutput(const VirtualKeyboardOutput&) = delete;
    VirtualKeyboardOutput& operator=(const VirtualKeyboardOutput&) = delete;

    // The compositor connection is alive and the virtual keyboard exists.
    bool isTrusted() override;
    void perform(const KeyPlan& plan) override;

    // The user's keymap, as the seat shows it when we are not typing (empty until the compositor
    // sent one).
    const QByteArray& userKeymap() const;

private:
    struct Proxies;
    explicit VirtualKeyboardOutput(ClipboardWriter clipboard);

    bool connectToCompositor(QString* whyNot);
    bool uploadKeymap(const QByteArray& text);
    void sendKey(std::uint32_t evdevCode, bool pressed);
    void sendModifiers(std::uint32_t depressed);
    void restoreUserKeymap();
    bool connectionLost();

    ClipboardWriter clipboard_;
    std::unique_ptr<WaylandConnection> connection_;
    std::unique_ptr<Proxies> proxies_;
    bool reportedLoss_ = false;
};

} // namespace ombrix
