#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

struct _XDisplay;

namespace ombrix {

// Which key, with which modifier keys held, gives each keysym of the active layout in the
// keyboard's current state: its group and its locked modifiers (Caps Lock, Num Lock, Shift Lock),
// which the server adds to every press. Every level a key type offers through Shift, level-three
// or level-five keys counts; a level that would come out changed (Caps Lock upper-casing a letter
// whose key type ignores it) does not.
class X11KeyboardOutputLayout {
public:
    struct State {
        int group = 0;
        unsigned lockedMods = 0;
        friend bool operator==(const State&, const State&) = default;
    };
    struct Binding {
        unsigned keycode = 0;
        std::vector<unsigned> modifierKeys; // pressed in this order before the key, released after it
        bool exact = true;                  // false: no level gives the keysym in this state
    };

    // Reads the keymap from the server; keycodes for which isBorrowed answers true are left out
    // (their symbols are our own, put there for the moment).
    void load(_XDisplay* display, const State& state, const std::function<bool(unsigned)>& isBorrowed);

    // The key for a keysym in the state loaded; null when no reachable level holds it.
    const Binding* find(unsigned long keysym) const;
    // The key whose first level holds the keysym, pressed without modifiers: what shortcuts such as
    // Control+V use, whatever locks are on. Zero when there is none.
    unsigned plainKeycode(unsigned long keysym) const;

    // How to press a borrowed keycode for keysym in the state loaded, by the key type the server
    // gave it: read from the server once per keycode and keysym after each change of borrowed keys
    // (generation).
    Binding borrowedBinding(_XDisplay* display, unsigned keycode, unsigned long keysym, std::uint64_t generation);

    const State& state() const { return state_; }
    bool hasShiftKey() const { return shiftKeycode_ != 0; }
    bool isLoaded() const { return loaded_; }
    void invalidate() { loaded_ = false; }

private:
    State state_;
    bool loaded_ = false;
    std::unordered_map<unsigned long, Binding> bindings_;
    std::unordered_map<unsigned long, unsigned> plain_;
    unsigned shiftKeycode_ = 0;
    unsigned shiftMask_ = 0;
    std::uint64_t borrowedGeneration_ = ~std::uint64_t{0};
    std::map<std::pair<unsigned, unsigned long>, Binding> borrowed_;
};

} // namespace ombrix
