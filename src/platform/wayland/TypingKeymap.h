#pragma once

#include "platform/KeyboardOutput.h"

#include <QByteArray>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ombrix {

// The keysym a plan's key stands for (xkb keysyms; Command is the Control key).
std::uint32_t keysymForAction(const KeyAction& action);

// A keyboard map for one typing run: each keysym the text needs on a key of its own, at the first
// level, so every character arrives as itself whatever the user's layout. Keys are numbered from
// the first usable XKB keycode up to 255, which every client can read.
class TypingKeymap {
public:
    static constexpr std::uint32_t kFirstKeycode = 9;
    static constexpr std::uint32_t kLastKeycode = 255;
    static constexpr int kCapacity = static_cast<int>(kLastKeycode - kFirstKeycode + 1);
    // The Control real modifier of every XKB keymap (Shift, Lock, Control: bits 0, 1, 2).
    static constexpr std::uint32_t kControlMask = 1u << 2;
    // Names the keymap's sections, so that our own map is told apart from the user's.
    static constexpr const char* kName = "ombrix-typing";

    // Gives the keysym a key; false when the map is full (the keysym is then not added).
    bool add(std::uint32_t keysym);
    bool contains(std::uint32_t keysym) const { return keycodes_.count(keysym) != 0; }
    bool isEmpty() const { return order_.empty(); }
    int size() const { return static_cast<int>(order_.size()); }
    // The evdev code of the keysym's key (the XKB keycode less 8), as the protocol's key request takes it.
    std::uint32_t evdevCode(std::uint32_t keysym) const;
    // The map in XKB text format, version 1.
    QByteArray text() const;
    // Whether a keymap text is one that this class wrote.
    static bool isTypingKeymap(const QByteArray& text);

private:
    std::unordered_map<std::uint32_t, std::uint32_t> keycodes_;
    std::vector<std::uint32_t> order_;
};

// Cuts a plan's key actions into runs whose keysyms each fit in one keymap; a cut only falls
// where no key is held. Each run is [begin, end) into the plan, with its keymap.
struct KeymapRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    TypingKeymap keymap;
};
std::vector<KeymapRun> splitIntoKeymapRuns(const KeyPlan& plan);

} // namespace ombrix
