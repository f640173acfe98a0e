#pragma once

// What the typing benchmarks share: the plan the keyboard simulator makes of a text, and how much
// of a text arrived exactly.
#include "core/QtMainLoop.h"
#include "core/Text.h"
#include "input/TypingQueue.h"
#include "platform/KeyboardOutput.h"
#include "testkit/XSession.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

namespace ombrix::bench {

// Longest common subsequence of the characters, over the expected count: characters lost,
// doubled or changed all lower it.
inline double exactShare(const QString& expected, const QString& received)
{
    const QStringList a = graphemes(expected);
    const QStringList b = graphemes(received);
    if (a.isEmpty())
        return 1.0;
    std::vector<int> previous(b.size() + 1, 0), current(b.size() + 1, 0);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        for (qsizetype j = 1; j <= b.size(); ++j)
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
        std::swap(previous, current);
    }
    return static_cast<double>(previous[b.size()]) / static_cast<double>(a.size());
}

// One character per grapheme, every scalar of it, then the pause: what the keyboard simulator
// plans at a speed of 1 ms.
inline KeyPlan planFor(const QString& text, double pause = 0.001)
{
    KeyPlan plan;
    for (const QString& character : graphemes(text)) {
        for (uint scalar : character.toUcs4()) {
            plan.push_back(KeyAction::unicodeDown(static_cast<char32_t>(scalar)));
            plan.push_back(KeyAction::unicodeUp(static_cast<char32_t>(scalar)));
        }
        plan.push_back(KeyAction::pause(pause));
    }
    return plan;
}

// Types a plan as the program does: through the typing queue, in slices on the Qt main loop, its
// pauses being the loop's timers. Returns once the queue is idle.
inline void typeThroughQueue(MainLoop& loop, KeyboardOutput& output, const KeyPlan& plan)
{
    TypingQueue queue(loop, output);
    queue.enqueue(OutputJob{plan, QString(), false, {}});
    while (!queue.isIdle())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The same on a loop of its own, for outputs that schedule nothing.
inline void typeThroughQueue(KeyboardOutput& output, const KeyPlan& plan)
{
    QtMainLoop loop;
    typeThroughQueue(loop, output, plan);
}

// Waits until the whole text arrived, or until nothing more arrived for a second.
inline QByteArray collect(const std::function<QByteArray()>& received, qsizetype expectedBytes)
{
    QByteArray last;
    auto quietSince = std::chrono::steady_clock::now();
    testsupport::waitUntil(
        [&] {
            const QByteArray now = received();
            if (now != last) {
                last = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return now.size() >= expectedBytes || std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1);
        },
        60000);
    return received();
}

} // namespace ombrix::bench
