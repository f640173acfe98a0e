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
class KeyboardOutput {
public:
    virtual ~KeyboardOutput() = default;

    // Whether synthesised input can be posted at all (on X11: a display with XTEST is reachable).
    virtual bool isTrusted() = 0;
    // Carries out the plan in order; pauses block the calling thread.
    virtual void perform(const KeyPlan& plan) = 0;
};

// The session's keyboard output (X11 XTest, a Wayland virtual keyboard or the RemoteDesktop portal),
// chosen at start; one console line says which and why. The loop schedules the clean-up of remapped keys.
std::unique_ptr<KeyboardOutput> createKeyboardOutput(MainLoop& loop);

} // namespace ombrix
