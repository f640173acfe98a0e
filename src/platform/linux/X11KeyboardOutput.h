#pragma once

#include "core/MainLoop.h"
#include "platform/KeyboardOutput.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

struct _XDisplay;

namespace ombrix {

class X11KeyboardOutputJournal;

// Types a plan into the focused X11 client through XTest, exactly whatever the keyboard layout:
// keysyms the layout has go through their keycodes (with Shift when needed); any other character
// goes through a spare keycode remapped on the fly. Remapped keycodes are reused least recently
// used first and never sooner than a busy client needs to handle their last press, so each press
// is read with the keysym it was made with; they are given back shortly after each plan ends.
//
// Every remapping is written down first in a property of the root window, which outlives this
// process: an output that starts finds there what a killed one left remapped, and gives those
// keys back (only if they still carry what was put on them, and only if their owner is gone).
class X11KeyboardOutput final : public KeyboardOutput {
public:
    explicit X11KeyboardOutput(MainLoop& loop, double restoreDelay = 2.0);
    ~X11KeyboardOutput() override;
    X11KeyboardOutput(const X11KeyboardOutput&) = delete;
    X11KeyboardOutput& operator=(const X11KeyboardOutput&) = delete;

    bool isTrusted() override;
    OutputOutcome perform(const KeyPlan& plan) override;
    OutputOutcome beginPlan(const KeyPlan& plan) override;
    void finishPlan() override;

    // How many keycodes currently carry a character the layout lacks.
    int remappedKeyCount() const;

private:
    using KeySymbol = unsigned long;
    struct DisplayCloser {
        void operator()(_XDisplay* display) const;
    };
    struct Binding {
        unsigned keycode = 0;
        bool shift = false;
    };
    // A keycode we may remap: its own symbols to give back, and what it carries now.
    struct Slot {
        unsigned keycode = 0;
        std::vector<KeySymbol> original;
        KeySymbol keysym = 0;
        std::uint64_t lastUse = 0;
        std::chrono::steady_clock::time_point lastPress;
        bool held = false;
    };

    bool openDisplay();
    void findSpareKeycodes();
    void loadLayout();
    void performActions(const KeyPlan& plan);
    void releaseHeldKeys();
    // Records the keys remapped now in the journal (before any change of the keymap).
    void writeJournal();
    static KeySymbol keysymFor(const KeyAction& action);
    Binding bindingFor(KeySymbol keysym);
    Slot* slotFor(KeySymbol keysym);
    // Clients read a keycode with the keymap of the moment they handle the press, so a keycode
    // changes meaning only once its last press is old enough for a busy client to have handled it.
    static void waitUntilOldEnough(const Slot& slot);
    void keyDown(const KeyAction& action);
    void keyUp(const KeyAction& action);
    void setClipboardText(const QString& text);
    void restoreRemappedKeys();

    MainLoop& loop_;
    double restoreDelay_;
    std::unique_ptr<_XDisplay, DisplayCloser> display_;
    std::unique_ptr<X11KeyboardOutputJournal> journal_;
    static QString lostReason();

    bool connectionLost_ = false; // the X server went away: nothing can be typed any more
    bool inPlan_ = false;
    bool layoutLoaded_ = false;
    int keysymsPerKeycode_ = 0;
    std::unordered_map<KeySymbol, Binding> layout_;
    unsigned shiftKeycode_ = 0;
    std::vector<Slot> pool_;
    std::unordered_map<KeySymbol, Binding> held_;
    std::uint64_t useCounter_ = 0;
    Timer restoreTimer_;
    LifetimeGuard lifetime_;
};

} // namespace ombrix
