/*
 * Parses the control-character setting and answers what typing and pasting ask of it: which
 * characters it governs, which key types a control character as a Control chord, how many
 * characters typing drops, and what a paste puts in their place.
 */
#include "input/ControlCharacterPolicy.h"

#include "core/Text.h"

#include <QRegularExpression>

namespace ombrix {

bool ControlCharacterPolicy::hasOwnKey(const QString& character)
{
    return character == QString(QChar(0x08)) || character == QString(QChar(0x1b));
}

std::optional<ControlCharacterPolicy> ControlCharacterPolicy::parse(const QString& setting)
{
    const QString word = setting.trimmed().toLower();
    if (word == QLatin1String("drop"))
        return ControlCharacterPolicy{Mode::drop, {}};
    if (word == QLatin1String("keystroke"))
        return ControlCharacterPolicy{Mode::keystroke, {}};
    // The replacement is taken as written, spaces included.
    const QString trimmedStart = QString(setting).remove(QRegularExpression(QStringLiteral("^\\s+")));
    // Only leading whitespace is removed and the prefix is matched without case, so " Text: ab "
    // gives the replacement " ab ", with both of its spaces.
    if (trimmedStart.left(5).toLower() == QLatin1String("text:"))
        return ControlCharacterPolicy{Mode::text, trimmedStart.mid(5)};
    return std::nullopt;
}

bool ControlCharacterPolicy::governs(const QString& character)
{
    if (character.size() != 1)
        return false;
    const char16_t c = character.at(0).unicode();
    return c <= 0x1f && c != u'\t' && c != u'\r' && c != u'\n';
}

char32_t ControlCharacterPolicy::chordKey(char32_t control)
{
    // Control clears bit 6 of the character: Control+@ is NUL, Control+A is SOH ... Control+_ is US.
    const char32_t key = control + 0x40;
    // Example: GS 0x1D gives 0x5D, ']'; EOT 0x04 gives 0x44, which is lowered to 'd'.
    return key >= U'A' && key <= U'Z' ? key + 0x20 : key;
}

int ControlCharacterPolicy::droppedWhenTyped(const QString& text) const
{
    if (mode != Mode::drop)
        return 0;
    int dropped = 0;
    for (const QString& character : graphemes(text))
        dropped += governs(character) && !hasOwnKey(character);
    return dropped;
}

QString ControlCharacterPolicy::pastedText(const QString& text) const
{
    if (mode != Mode::text)
        return text;
    QString out;
    for (const QString& character : graphemes(text))
        out += governs(character) ? replacement : character;
    return out;
}

} // namespace ombrix
