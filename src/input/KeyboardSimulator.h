#pragma once

#include "input/TypingQueue.h"
#include "platform/KeyboardOutput.h"

#include <QString>

#include <memory>

namespace ombrix {

class ConfigurationManager;
class MainLoop;
struct ControlCharacterPolicy;

// Delivers a scanned text to the focused application: typed one character at a time, or put on
// the clipboard and pasted, optionally followed by Return for CR and for LF. It turns the text
// into a plan of key events, pauses and clipboard writes; a queue delivers the plans one after the
// other through the main loop, which stays free while a long text is typed.
class KeyboardSimulator {
public:
    // typingSpeed: the initial pause per character in milliseconds (the store's value replaces
    // it at every typing run). permissionKey: the settings key remembering that we asked once.
    KeyboardSimulator(double typingSpeed, std::unique_ptr<ConfigurationManager> configuration,
                      QString permissionKey, KeyboardOutput& output, MainLoop& loop);
    ~KeyboardSimulator();
    KeyboardSimulator(const KeyboardSimulator&) = delete;
    KeyboardSimulator& operator=(const KeyboardSimulator&) = delete;

    void requestAccessibilityPermissionsIfNeeded();
    // Types the text, then Return for sendCR and another for sendLF, after what is already queued.
    void simulateKeyboardInput(const QString& text, bool sendCR, bool sendLF);
    // Replaces the clipboard with the text (plus "\r" and/or "\n") and presses Command+V, after
    // what is already queued.
    void copyToClipboardAndPaste(const QString& text, bool sendCR, bool sendLF);
    bool isAccessibilityEnabled() const;

    // Whether everything handed over so far has been delivered.
    bool isIdle() const { return queue_.isIdle(); }
    // Stops delivering; returns what was not typed or pasted, in order.
    std::vector<UndeliveredText> cancelPendingOutput() { return queue_.cancel(); }
    // The delivery queue: where the owner says when typing must not happen and hears what was not typed.
    TypingQueue& typingQueue() { return queue_; }

    int keyboardSpeed() const { return keyboardSpeed_; }
    // How many characters of the text typing would leave out under the current settings.
    int droppedWhenTyped(const QString& text) const;

private:
    void simulateCharacter(const QString& character, KeyPlan& plan) const;
    void simulateUnicodeCharacter(char32_t scalar, KeyPlan& plan) const;
    void simulateControlChord(char32_t control, KeyPlan& plan) const;
    // The "ControlCharacters" setting, read at every run; an unknown value drops, and says so.
    ControlCharacterPolicy controlCharacterPolicy() const;
    void simulateCommandV(KeyPlan& plan) const;

    int keyboardSpeed_;
    std::unique_ptr<ConfigurationManager> configurationManager_;
    const QString hasRequestedPermissionsKey_;
    KeyboardOutput& output_;
    TypingQueue queue_;
};

} // namespace ombrix
