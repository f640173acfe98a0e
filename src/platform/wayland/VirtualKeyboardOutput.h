#pragma once

#include "platform/KeyPlanExecutor.h"
#include "platform/wayland/TypingKeymap.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ombrix {

class WaylandConnection;

// Types a plan on a wlroots compositor (sway, Hyprland, river, labwc...) through a virtual
// keyboard of the zwp_virtual_keyboard_v1 protocol. A plan gets keymaps holding exactly the
// keysyms it needs, so every Unicode scalar arrives as itself whatever the layout, and the user's
// own keymap is uploaded again once the plan is over. The keyboard is created at start and kept:
// the seat then has a keyboard with a keymap long before the first key, so no first key is lost.
// A plan may come whole (perform) or in slices between beginPlan and finishPlan.
class VirtualKeyboardOutput final : public KeyPlanExecutor {
public:
    // Connects to the session's compositor (WAYLAND_DISPLAY) and creates the virtual keyboard.
    // Null when that is not possible; whyNot then says why in a few words.
    static std::unique_ptr<VirtualKeyboardOutput> create(ClipboardWriter clipboard, QString* whyNot = nullptr);
    ~VirtualKeyboardOutput() override;
    VirtualKeyboardOutput(const VirtualKeyboardOutput&) = delete;
    VirtualKeyboardOutput& operator=(const VirtualKeyboardOutput&) = delete;

    // The compositor connection is alive and the virtual keyboard exists.
    bool isTrusted() override;

    // The user's keymap, as the seat shows it when we are not typing (empty until the compositor
    // sent one).
    const QByteArray& userKeymap() const;

private:
    struct Proxies;
    explicit VirtualKeyboardOutput(ClipboardWriter clipboard);

    // The keymaps of a plan about to be typed, and the end of that plan.
    OutputOutcome preparePlan(const KeyPlan& plan, bool blocking) override;
    void endPlan() override;
    OutputOutcome beginRun(std::span<const KeyAction> rest, bool blocking, bool resumed) override;
    OutputOutcome endRun() override;
    Step pressKey(const KeyAction& action) override;
    Step releaseKey(const KeyAction& action) override;
    void flush() override;

    bool connectToCompositor(QString* whyNot);
    void sendKeyOf(const KeyAction& action, bool down);
    // Makes the keymap that holds keysym the one in use; false when no keymap of the plan has it.
    bool useKeymapFor(std::uint32_t keysym);
    bool uploadKeymap(const QByteArray& text);
    void sendKey(std::uint32_t evdevCode, bool pressed);
    void sendModifiers(std::uint32_t depressed);
    void restoreUserKeymap();
    bool connectionLost();

    std::unique_ptr<WaylandConnection> connection_;
    std::unique_ptr<Proxies> proxies_;
    bool reportedLoss_ = false;
    // The plan under way: its keymaps in order, the one in use (-1: none yet), whether keys went.
    std::vector<TypingKeymap> keymaps_;
    int keymapInUse_ = -1;
    std::vector<std::uint32_t> heldCodes_;
    bool typed_ = false;
    bool trustedInRun_ = false;
};

} // namespace ombrix
