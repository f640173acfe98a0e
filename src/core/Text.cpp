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

namespace {

// Code units of the last character kept as context for the next chunk. Real characters are far
// shorter; a longer one (thousands of combining marks) keeps only its end, so the count stays
// linear whatever the input.
constexpr qsizetype kMaxTail = 32;

bool isAscii(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

} // namespace

void GraphemeCounter::append(QStringView input)
{
    // A surrogate pair cut in two waits for its second half: alone it is no character.
    QString joined;
    QStringView chunk = input;
    if (!pendingHighSurrogate_.isNull()) {
        joined = pendingHighSurrogate_ + input.toString();
        chunk = joined;
        pendingHighSurrogate_ = QChar();
    }
    if (!chunk.isEmpty() && chunk.back().isHighSurrogate()) {
        pendingHighSurrogate_ = chunk.back();
        chunk.chop(1);
    }
    if (chunk.isEmpty())
        return;
    // In ASCII text every code unit is a character except that CR LF makes one.
    if (isAscii(tail_) && isAscii(chunk)) {
        qsizetype characters = chunk.size();
        QChar previous = tail_.isEmpty() ? QChar() : tail_.back();
        for (const QChar c : chunk) {
            if (c == u'\n' && previous == u'\r')
                --characters;
            previous = c;
        }
        count_ += characters;
        const bool endsWithPair = chunk.back() == u'\n' && (chunk.size() > 1 ? chunk[chunk.size() - 2] == u'\r'
                                                                             : tail_.endsWith(u'\r'));
        tail_ = endsWithPair ? QStringLiteral("\r\n") : chunk.right(1).toString();
        tailClusters_ = 1;
        return;
    }
    const QString text = tail_ + chunk.toString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), text.size());
    qsizetype clusters = 0;
    qsizetype last = 0;
    qsizetype lastStart = 0;
    while (finder.toNextBoundary() != -1) {
        if (finder.position() > last) {
            ++clusters;
            lastStart = last;
        }
        last = finder.position();
    }
    // The kept tail was counted already: count what it became together with the chunk.
    count_ += clusters - tailClusters_;
    const qsizetype keepFrom = std::max(lastStart, text.size() - kMaxTail);
    tail_ = text.mid(keepFrom);
    tailClusters_ = keepFrom == lastStart ? 1 : graphemeCount(tail_);
}

qsizetype GraphemeCounter::count() const
{
    return count_ + (pendingHighSurrogate_.isNull() ? 0 : 1);
}

void GraphemeCounter::reset()
{
    pendingHighSurrogate_ = QChar();
    count_ = 0;
    tail_.clear();
    tailClusters_ = 0;
}

QString trimmedText(const QString& text)
{
    // QString::trimmed covers Unicode white space, including line and paragraph separators.
    return text.trimmed();
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace ombrix
