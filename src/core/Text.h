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

// Counts the user-perceived characters of a text that grows chunk by chunk, in time linear in
// its length: only the last character of what came before is looked at again, since the next
// chunk can extend it (a CR followed by LF, a letter followed by a combining mark).
class GraphemeCounter {
public:
    void append(QStringView chunk);
    qsizetype count() const;
    void reset();

private:
    qsizetype count_ = 0;
    QString tail_; // the last character so far (its last 32 code units at most)
    qsizetype tailClusters_ = 0; // how many characters the kept tail makes on its own (1 unless cut)
    QChar pendingHighSurrogate_;
};

// "true" or "false", as console lines show flags.
QString boolText(bool value);

// Removes white space and line breaks (Unicode classes) from both ends.
QString trimmedText(const QString& text);

} // namespace ombrix
