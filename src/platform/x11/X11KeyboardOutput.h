#pragma once

#include "core/MainLoop.h"
#include "platform/KeyPlanExecutor.h"
#include "platform/x11/X11KeyboardOutputLayout.h"

#include <QString>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

struct _XDisplay;

namespace ombrix {

class X11ErrorTrap;
class X11KeyboardOutputSpareKeys;

// Types a plan into the focused X11 client through XTest, exactly whatever the keyboard layout and
// state. Before each plan and each slice it reads the keyboard state: while the user holds modifier
// keys it waits (at most a couple of seconds, then refuses); the locks (Caps Lock, Num Lock, Shift
// Lock) stay as the user set them and each character is typed through a key and level that give
// it under those locks; a layout or group switch is noticed before the next slice and the rest is
// typed for the new layout. Characters no level holds go through borrowed spare keycodes, all
// mapped before the plan's first key where they fit, and kept a while after it.
//
// A lost display connection does not end the process: the output answers Lost from then on.
class X11KeyboardOutput final : public KeyPlanExecutor {
public:
    // How long borrowed keycodes keep their characters after a plan: a client stopped or busy for
    // several seconds still reads its presses right, and the next scans reuse them as they are.
    static constexpr double kKeepBorrowedKeys = 30.0;
    // How long a plan waits for the user to let go of modifier keys before it is refused.
    static constexpr double kHeldModifiersPatience = 2.0;
    static constexpr double kHeldModifiersPoll = 0.025;

    // Without a clipboard writer, clipboard writes go through the toolkit.
    explicit X11KeyboardOutput(MainLoop& loop, double keepBorrowedKeys = kKeepBorrowedKeys,
                               ClipboardWriter clipboard = {});
    ~X11KeyboardOutput() override;
    X11KeyboardOutput(const X11KeyboardOutput&) = delete;
    X11KeyboardOutput& operator=(const X11KeyboardOutput&) = delete;

    bool isTrusted() override;

    // How many keycodes currently carry a character the layout lacks.
    int remappedKeyCount() const;

private:
    OutputOutcome preparePlan(const KeyPlan& plan, bool blocking) override;
    void endPlan() override;
    OutputOutcome beginRun(std::span<const KeyAction> rest, bool blocking, bool resumed) override;
    OutputOutcome endRun() override;
    Step pressKey(const KeyAction& action) override;
    Step releaseKey(const KeyAction& action) override;
    void flush() override;

    using KeySymbol = unsigned long;
    struct DisplayCloser {
        void operator()(_XDisplay* display) const;
    };
    struct Pressed {
        unsigned keycode = 0;
        std::vector<unsigned> modifierKeys;
        bool borrowed = false;
    };
    struct KeyboardState {
        X11KeyboardOutputLayout::State layout;
        unsigned heldMods = 0;
    };

    bool openDisplay();
    bool readState(KeyboardState& state);
    void readEvents();
    bool isOwnKeymapChange(const void* event) const;
    void useLayoutOf(const KeyboardState& state);
    void prepareBorrowedKeys();
    // Zero when pressed; otherwise how long to wait for a borrowed keycode.
    double keyDown(const KeyAction& action);
    void keyUp(const KeyAction& action);
    void releaseHeldKeys();
    OutputOutcome lostOutcome() const;
    static KeySymbol keysymFor(const KeyAction& action);
    static QString describeMods(unsigned mods);

    MainLoop& loop_;
    double keepBorrowedKeys_;
    bool lost_ = false;
    int xkbEventBase_ = 0;
    std::unique_ptr<_XDisplay, DisplayCloser> display_;
    std::unique_ptr<X11KeyboardOutputSpareKeys> spare_;
    X11KeyboardOutputLayout layout_;
    bool keymapChanged_ = false;

    bool inPlan_ = false;
    const KeyPlan* askedFor_ = nullptr; // the plan whose start waits for modifiers to be let go
    double askedAt_ = 0;
    std::vector<KeySymbol> planKeysyms_;

    double heldSince_ = -1;         // since when the user holds modifier keys in the slice
    std::unique_ptr<X11ErrorTrap> runTrap_;

    std::unordered_map<KeySymbol, Pressed> held_;
    Timer restoreTimer_;
    LifetimeGuard lifetime_;
};

} // namespace ombrix
