#pragma once

#include "platform/KeyboardOutput.h"

#include <QString>

#include <memory>

namespace ombrix {

class ConfigurationManager;

// Delivers a scanned text to the focused application: typed one character at a time, or put on
// the clipboard and pasted, optionally followed by Return for CR and for LF. It turns the text
// into a plan of key events, pauses and clipboard writes and hands it to the keyboard output.
class KeyboardSimulator {
public:
    // typingSpeed: the initial pause per character in milliseconds (the store's value replaces
    // it at every typing run). permissionKey: the settings key remembering that we asked once.
    KeyboardSimulator(double typingSpeed, std::unique_ptr<ConfigurationManager> configuration,
                      QString permissionKey, KeyboardOutput& output);
    ~KeyboardSimulator();
    KeyboardSimulator(const KeyboardSimulator&) = delete;
    KeyboardSimulator& operator=(const KeyboardSimulator&) = delete;

    void requestAccessibilityPermissionsIfNeeded();
    // Types the text, then Return for sendCR and another for sendLF; blocks until done.
    void simulateKeyboardInput(const QString& text, bool sendCR, bool sendLF);
    // Replaces the clipboard with the text (plus "\r" and/or "\n") and presses Command+V.
    void copyToClipboardAndPaste(const QString& text, bool sendCR, bool sendLF);
    bool isAccessibilityEnabled() const;

    int keyboardSpeed() const { return keyboardSpeed_; }

private:
    void simulateCharacter(const QString& character, KeyPlan& plan) const;
    void simulateUnicodeCharacter(char32_t scalar, KeyPlan& plan) const;
    void simulateCommandV(KeyPlan& plan) const;

    int keyboardSpeed_;
    std::unique_ptr<ConfigurationManager> configurationManager_;
    const QString hasRequestedPermissionsKey_;
    KeyboardOutput& output_;
};

} // namespace ombrix
