#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

struct _XDisplay;

namespace ombrix {

class X11KeyboardOutputJournal;

// Keycodes without symbols, borrowed to type characters that no level of the layout holds. A
// borrowed keycode keeps its character until another character needs it (least recently pressed
// first, and never sooner than a busy client needs to handle its last press) or until it is given
// back; every borrowing is written down in the journal first, so keys survive no crash of ours.
class X11KeyboardOutputSpareKeys {
public:
    using Clock = std::chrono::steady_clock;
    // How long a client may take to handle a press on a loaded machine: a borrowed keycode keeps its
    // keysym at least this long after its last press before it carries another one.
    static constexpr std::chrono::milliseconds kMinimumReuseAge{1000};

    explicit X11KeyboardOutputSpareKeys(_XDisplay* display);
    ~X11KeyboardOutputSpareKeys();
    X11KeyboardOutputSpareKeys(const X11KeyboardOutputSpareKeys&) = delete;
    X11KeyboardOutputSpareKeys& operator=(const X11KeyboardOutputSpareKeys&) = delete;

    // Whether the keycode is one of ours to borrow, and whether it carries a character of ours now.
    bool isSpare(unsigned keycode) const;
    bool isBorrowed(unsigned keycode) const;
    int borrowedCount() const;
    int capacity() const { return static_cast<int>(slots_.size()); }

    // Puts as many of these keysyms as fit on keycodes at once (one journal write, no waiting):
    // those already borrowed stay, free keycodes go first, then keycodes whose last press is old
    // enough. A plan whose foreign characters all fit then types without touching the keymap again.
    // twoPerKey: the locks leave Shift free, so a key may carry a second character on its Shift level
    // (used when the characters outnumber the keycodes).
    void prepare(const std::vector<unsigned long>& keysyms, bool twoPerKey);

    // The keycode carrying keysym, borrowing one if needed. Zero with *retryAfter set when every
    // keycode that could carry it is still too recently pressed (or held): ask again after that.
    unsigned keycodeFor(unsigned long keysym, Clock::duration* retryAfter);

    // Puts the character's capital on the key's second level: the server then gives the key a type
    // that takes Caps Lock into account, for a letter that Caps Lock would otherwise turn into its
    // capital (the character itself stays on the first level, so the journal still knows the key).
    void putCapitalOn(unsigned keycode);

    // Counts every change of what the keycodes carry.
    std::uint64_t generation() const { return generation_; }

    void pressed(unsigned keycode);
    void released(unsigned keycode);

    // Gives every borrowed keycode not held back its own symbols.
    void giveBackAll();

    // Someone else changed the keymap (a new layout loaded): keycodes that no longer carry what we
    // put on them are no longer ours to give back, and the spare ones are counted again.
    void keymapChanged();

private:
    struct Slot {
        unsigned keycode = 0;
        std::vector<unsigned long> original;
        unsigned long keysym = 0;   // on the first level (zero: free)
        unsigned long second = 0;   // on the Shift level, when the key carries two characters
        Clock::time_point lastPress{};
        std::uint64_t lastUse = 0;
        bool held = false;
        bool withCapital = false;
        bool carries(unsigned long wanted) const { return keysym != 0 && (keysym == wanted || second == wanted); }
    };

    void findSpareKeycodes();
    void writeJournal();
    void remap(Slot& slot, unsigned long keysym, unsigned long second, bool withCapital);
    Slot* slotOf(unsigned keycode);

    _XDisplay* display_;
    std::unique_ptr<X11KeyboardOutputJournal> journal_;
    std::vector<Slot> slots_;
    std::uint64_t useCounter_ = 0;
    std::uint64_t generation_ = 0;
};

} // namespace ombrix
