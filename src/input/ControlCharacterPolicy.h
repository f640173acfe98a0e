#pragma once

#include <QString>

#include <optional>

namespace ombrix {

// What becomes of a scan's control characters other than Tab, CR and LF (GS between the fields
// of a GS1 code, EOT, ...), from the "ControlCharacters" setting: dropped, typed as their Control
// chord, or replaced by a text.
struct ControlCharacterPolicy {
    enum class Mode { drop, keystroke, text };

    Mode mode = Mode::drop;
    QString replacement; // typed in place of each such character in text mode

    // "drop", "keystroke" or "text:" followed by the replacement; nothing for any other value.
    static std::optional<ControlCharacterPolicy> parse(const QString& setting);

    // Whether the policy decides the fate of this character: U+0000 to U+001F but Tab, CR and LF.
    static bool governs(const QString& character);
    // Backspace and Escape, which have keys of their own: pressed in drop and keystroke modes.
    static bool hasOwnKey(const QString& character);
    // The key that, with Control held, types the control character: "]" for GS, "d" for EOT.
    static char32_t chordKey(char32_t control);

    // How many characters of the text typing leaves out: those dropped in drop mode (Backspace
    // and Escape have keys of their own and are pressed), and none otherwise.
    int droppedWhenTyped(const QString& text) const;
    // The text a paste puts on the clipboard: the replacement in text mode, else the text as it came.
    QString pastedText(const QString& text) const;
};

} // namespace ombrix
