/*
 * Tests the text helpers: debugLiteral quoting, counting and cutting text by user-perceived
 * characters, trimming, the incremental GraphemeCounter, and console lines written from several
 * threads reaching the observer whole.
 */
#include "core/Console.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace ombrix;

TEST(Text, DebugLiteralEscapes)
{
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"$OMBRIX?\r", "\"$OMBRIX?\\r\""},
        {"ABC123\r\n", "\"ABC123\\r\\n\""},
        {"a\"b'c\\d", "\"a\\\"b\\'c\\\\d\""},
        {QString::fromUtf8("t\tn\0x", 5), "\"t\\tn\\0x\""},
        {QString(QChar(0x1b)) + "[A", "\"\\u{1b}[A\""},
        {QString::fromUtf8("é€😀"), QString::fromUtf8("\"é€😀\"")},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debugLiteral(c.in), c.out) << c.in.toStdString();
}

TEST(Text, GraphemesCountUserPerceivedCharacters)
{
    const QString combining = QString::fromUtf8("e\xCC\x81"); // e + combining acute
    // CR LF is one character, so "ABC\r\n" counts 4.
    EXPECT_EQ(graphemeCount("ABC\r\n"), 4);
    EXPECT_EQ(graphemeCount(combining + "x"), 2);
    EXPECT_EQ(graphemeCount(QString::fromUtf8("😀€")), 2);
    EXPECT_EQ(graphemeCount(""), 0);
    EXPECT_EQ(graphemes("a\r\nb"), (QStringList{"a", "\r\n", "b"}));
    // A cut at 2 keeps the e with its combining acute whole.
    EXPECT_EQ(graphemePrefix(combining + "xyz", 2), combining + "x");
    EXPECT_EQ(graphemePrefix("ab", 50), "ab");
    EXPECT_EQ(trimmedText(" \r\n x y\t\n"), "x y");
}

TEST(Console, LinesFromManyThreadsNeverInterleave)
{
    std::vector<QString> seen;
    auto previous = setConsoleObserver([&](const QString& line) { seen.push_back(line); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                consoleLine(QString("thread %1 line %2").arg(t).arg(i));
        });
    for (auto& th : threads)
        th.join();
    setConsoleObserver(previous);
    // 4 threads × 50 lines give 200. A line broken into by another would leave a fragment not
    // starting with "thread ".
    ASSERT_EQ(seen.size(), 200u);
    for (const auto& line : seen)
        EXPECT_TRUE(line.startsWith("thread ")) << line.toStdString();
}

// Counted chunk by chunk, a text has as many characters as counted whole, however it is cut: CR
// LF pairs, combining marks, joiners, flags and surrogate pairs may all be split between chunks.
// (No emoji before a flag: Qt's whole count does not pair the flag's letters there.)
TEST(Text, GraphemeCounterMatchesAWholeCountForEveryCut)
{
    const QStringList pieces = {"A", "9", "\r", "\n", "\r\n", " ", QString::fromUtf8("\xCC\x81"), QString::fromUtf8("é"),
                                QString::fromUtf8("\xE2\x80\x8D"), QString::fromUtf8("🇫🇷"),
                                QString::fromUtf8("🇩"), "#END"};
    // A fixed-seed linear congruential generator gives the same 300 texts and cuts on every run;
    // each value is taken from above its lowest eight bits.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 300; ++round) {
        QString text;
        const int length = 1 + int(next(40));
        for (int i = 0; i < length; ++i)
            text += pieces[int(next(std::uint32_t(pieces.size())))];
        GraphemeCounter counter;
        for (qsizetype at = 0; at < text.size();) {
            // Chunks of 1 to 5 UTF-16 units may cut through a surrogate pair or a flag's two
            // letters.
            const qsizetype size = 1 + qsizetype(next(5));
            counter.append(QStringView(text).mid(at, size));
            at += size;
        }
        EXPECT_EQ(counter.count(), graphemeCount(text)) << debugLiteral(text).toStdString();
    }
    GraphemeCounter counter;
    // A lone CR counts as one character, giving 3. The following LF joins it, so the count stays
    // 3.
    counter.append(QStringLiteral("AB\r"));
    EXPECT_EQ(counter.count(), 3);
    counter.append(QStringLiteral("\n"));
    EXPECT_EQ(counter.count(), 3);
    counter.reset();
    EXPECT_EQ(counter.count(), 0);
}
