#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace ombrix {

class MainLoop;

// Keys the typing plan can name besides Unicode characters. Command is the paste modifier
// (Control on Linux) and Delete is the backspace key.
enum class Key { Unicode, Return, Tab, Delete, Escape, Command, V };

// One step of a typing plan: a key going down or up, a pause, or a clipboard write.
struct KeyAction {
    enum class Type { KeyDown, KeyUp, Pause, SetClipboard };

    Type type = Type::Pause;
    Key key = Key::Unicode;
    char32_t scalar = 0;   // for Key::Unicode
    double seconds = 0;    // for Pause
    QString text;          // for SetClipboard

    static KeyAction keyDown(Key key) { return {Type::KeyDown, key, 0, 0, {}}; }
    static KeyAction keyUp(Key key) { return {Type::KeyUp, key, 0, 0, {}}; }
    static KeyAction unicodeDown(char32_t scalar) { return {Type::KeyDown, Key::Unicode, scalar, 0, {}}; }
    static KeyAction unicodeUp(char32_t scalar) { return {Type::KeyUp, Key::Unicode, scalar, 0, {}}; }
    static KeyAction pause(double seconds) { return {Type::Pause, Key::Unicode, 0, seconds, {}}; }
    static KeyAction setClipboard(const QString& text) { return {Type::SetClipboard, Key::Unicode, 0, 0, text}; }

    friend bool operator==(const KeyAction&, const KeyAction&) = default;
};

using KeyPlan = std::vector<KeyAction>;

// Posts synthesised key events and clipboard writes to the desktop: the seam between the
// platform-free typing logic and the display server.
//
// The typing queue delivers each scan's plan in short slices through the main loop, so typing
// never holds it: beginPlan(whole plan), then perform(slice) for each slice (slices hold no
// pauses: the queue waits between them on the main loop, and never cuts a slice while a key is
// down), then finishPlan(). perform() called on its own acts as a whole plan.
class KeyboardOutput {
public:
    virtual ~KeyboardOutput() = default;

    // Whether synthesised input can be posted at all (on X11: a display with XTEST is reachable).
    virtual bool isTrusted() = 0;
    // Carries out the actions in order; pauses (only in a plan performed on its own) block.
    virtual void perform(const KeyPlan& plan) = 0;
    // A scan's plan is about to be performed slice by slice: a chance to prepare for all of it
    // (load the layout, make room for the characters it needs).
    virtual void beginPlan(const KeyPlan& plan) { (void)plan; }
    // The plan is over, typed to its end or stopped part way: keys still down are let go, and
    // anything borrowed for it (remapped keys) is given back once clients have read it.
    virtual void finishPlan() {}
};

// The session's keyboard output (X11 XTest, a Wayland virtual keyboard or the RemoteDesktop portal),
// chosen at start; one console line says which and why. The loop schedules the clean-up of remapped keys.
std::unique_ptr<KeyboardOutput> createKeyboardOutput(MainLoop& loop);

} // namespace ombrix
