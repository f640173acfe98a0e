#pragma once

#include <QString>

#include <functional>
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

// What an output did with the actions it was handed.
struct OutputOutcome {
    enum class Kind {
        Done,     // every action was carried out, in order
        Pending,  // being carried out: the output reports the outcome through its completion handler
        Wait,     // beginPlan only: not ready to type yet (keys held by the user...); ask again later
        Refused,  // nothing of the plan or slice was typed
        Stopped,  // the first `performed` actions were carried out, the rest was not
        Lost,     // the display connection is gone: nothing more can be typed in this run
    };

    Kind kind = Kind::Done;
    QString reason;            // why not (Refused, Stopped, Lost)
    std::size_t performed = 0; // Stopped: actions of the slice carried out
    double retryAfter = 0;     // Wait: seconds before beginPlan is asked again

    static OutputOutcome done() { return {}; }
    static OutputOutcome pending() { return {Kind::Pending, {}, 0, 0}; }
    static OutputOutcome wait(double seconds) { return {Kind::Wait, {}, 0, seconds}; }
    static OutputOutcome refused(QString why) { return {Kind::Refused, std::move(why), 0, 0}; }
    static OutputOutcome stopped(std::size_t performed, QString why) { return {Kind::Stopped, std::move(why), performed, 0}; }
    static OutputOutcome lost(QString why) { return {Kind::Lost, std::move(why), 0, 0}; }

    bool isDone() const { return kind == Kind::Done; }
};

// Posts synthesised key events and clipboard writes to the desktop: the seam between the
// platform-free typing logic and the display server.
//
// The typing queue delivers each scan's plan in short slices through the main loop, so typing
// never holds it: beginPlan(whole plan), then perform(slice) for each slice (slices hold no
// pauses: the queue waits between them on the main loop, and never cuts a slice while a key is
// down), then finishPlan(). perform() called on its own acts as a whole plan.
//
// Each call says what it did. An output that carries out a slice asynchronously returns Pending
// and later calls the completion handler once with the slice's outcome; the queue hands it
// nothing more until then. The desktop outputs get all of this from KeyPlanExecutor and only
// press and release keys.
class KeyboardOutput {
public:
    using CompletionHandler = std::function<void(const OutputOutcome&)>;

    virtual ~KeyboardOutput() = default;

    // Whether synthesised input can be posted at all (on X11: a display with XTEST is reachable).
    virtual bool isTrusted() = 0;
    // Carries out the actions in order; pauses (only in a plan performed on its own) block.
    virtual OutputOutcome perform(const KeyPlan& plan) = 0;
    // A scan's plan is about to be performed slice by slice: a chance to prepare for all of it
    // (load the layout, make room for the characters it needs), to refuse it whole before its
    // first key, or to ask for a moment (Wait). After Refused or Lost, finishPlan is not called.
    virtual OutputOutcome beginPlan(const KeyPlan& plan)
    {
        (void)plan;
        return OutputOutcome::done();
    }
    // The plan is over, typed to its end or stopped part way: keys still down are let go, and
    // anything borrowed for it (remapped keys) is given back once clients have read it.
    virtual void finishPlan() {}
    // What the user should know about the desktop's permission to type (shown in the settings
    // window); empty when there is nothing to say.
    virtual QString permissionNote() const { return {}; }

    void setCompletionHandler(CompletionHandler handler) { completion_ = std::move(handler); }

protected:
    // For outputs that answered Pending: the slice's outcome, once known.
    void reportCompletion(const OutputOutcome& outcome)
    {
        if (completion_)
            completion_(outcome);
    }

private:
    CompletionHandler completion_;
};

// The session's keyboard output (X11 XTest, a Wayland virtual keyboard or the RemoteDesktop portal),
// chosen at start; one console line says which and why. The loop schedules the clean-up of remapped keys.
std::unique_ptr<KeyboardOutput> createKeyboardOutput(MainLoop& loop);

} // namespace ombrix
