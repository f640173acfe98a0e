#pragma once

#include <QString>
#include <QStringList>

namespace ombrix {

// The text between double quotes with \\ \" \' \0 \t \n \r escaped and other control
// characters written as \u{hex}: how console lines show received and sent protocol text.
QString debugLiteral(const QString& text);

// Text from outside made safe for one line of the log or the console: control characters (C0, DEL,
// C1, and the Unicode line and paragraph separators) become \0 \t \n \r or \u{hex}, so the text
// can never start a line of its own. With escapeBackslash, \ becomes \\ too and the original text
// can be read back exactly.
QString escapeControlCharacters(const QString& text, bool escapeBackslash);

// User-perceived characters (grapheme clusters); a CR LF pair is one.
QStringList graphemes(const QString& text);
qsizetype graphemeCount(const QString& text);
// The first n user-perceived characters of text (all of it when shorter).
QString graphemePrefix(const QString& text, qsizetype n);

// Removes white space and line breaks (Unicode classes) from both ends.
QString trimmedText(const QString& text);

} // namespace ombrix
