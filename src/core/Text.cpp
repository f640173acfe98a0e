#include "Text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace ombrix {

namespace {

struct EscapeRules {
    bool quotes;         // " and ' get a backslash (inside a debug literal)
    bool backslash;      // \ is doubled
    bool lineSeparators; // U+2028 and U+2029, which some viewers show as line breaks
};

// One escaping routine for the debug literal and for outside text in log and console lines.
QString escaped(const QString& text, EscapeRules rules)
{
    QString out;
    out.reserve(text.size() + 2);
    for (char32_t c : text.toUcs4()) {
        switch (c) {
        case U'\\': out += rules.backslash ? QStringLiteral("\\\\") : QStringLiteral("\\"); continue;
        case U'"': out += rules.quotes ? QStringLiteral("\\\"") : QStringLiteral("\""); continue;
        case U'\'': out += rules.quotes ? QStringLiteral("\\'") : QStringLiteral("'"); continue;
        case U'\0': out += QStringLiteral("\\0"); continue;
        case U'\t': out += QStringLiteral("\\t"); continue;
        case U'\n': out += QStringLiteral("\\n"); continue;
        case U'\r': out += QStringLiteral("\\r"); continue;
        default: break;
        }
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || (rules.lineSeparators && (c == 0x2028 || c == 0x2029)))
            out += QStringLiteral("\\u{%1}").arg(static_cast<uint>(c), 0, 16);
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

} // namespace

QString debugLiteral(const QString& text)
{
    return u'"' + escaped(text, {.quotes = true, .backslash = true, .lineSeparators = false}) + u'"';
}

QString escapeControlCharacters(const QString& text, bool escapeBackslash)
{
    // Most lines hold no control character at all: leave them untouched without copying.
    const bool plain = std::none_of(text.begin(), text.end(), [escapeBackslash](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || (escapeBackslash && u == u'\\');
    });
    if (plain)
        return text;
    return escaped(text, {.quotes = false, .backslash = escapeBackslash, .lineSeparators = true});
}

QStringList graphemes(const QString& text)
{
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            result.append(text.mid(start, end - start));
        start = end;
    }
    return result;
}

qsizetype graphemeCount(const QString& text)
{
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype last = 0;
    while (finder.toNextBoundary() != -1) {
        if (finder.position() > last)
            ++count;
        last = finder.position();
    }
    return count;
}

QString graphemePrefix(const QString& text, qsizetype n)
{
    if (n <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    qsizetype last = 0;
    while (finder.toNextBoundary() != -1) {
        if (finder.position() > last && ++count == n)
            return text.left(finder.position());
        last = finder.position();
    }
    return text;
}

QString trimmedText(const QString& text)
{
    // QString::trimmed covers Unicode white space, including line and paragraph separators.
    return text.trimmed();
}

} // namespace ombrix
