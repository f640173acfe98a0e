#include "Text.h"

#include <QTextBoundaryFinder>

namespace ombrix {

QString debugLiteral(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (char32_t c : text.toUcs4()) {
        switch (c) {
        case U'\\': out += QStringLiteral("\\\\"); break;
        case U'"': out += QStringLiteral("\\\""); break;
        case U'\'': out += QStringLiteral("\\'"); break;
        case U'\0': out += QStringLiteral("\\0"); break;
        case U'\t': out += QStringLiteral("\\t"); break;
        case U'\n': out += QStringLiteral("\\n"); break;
        case U'\r': out += QStringLiteral("\\r"); break;
        default:
            if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                out += QStringLiteral("\\u{%1}").arg(static_cast<uint>(c), 0, 16);
            else
                out += QString::fromUcs4(&c, 1);
        }
    }
    out += u'"';
    return out;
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
