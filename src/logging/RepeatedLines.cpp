/*
 * Decides which lines to write for repeated messages: occurrence returns a message on its first
 * sighting, then nothing until interval_ has passed, when it returns a summary with the count and
 * starts a new window; flush returns pending counts and forgets every message.
 */
#include "RepeatedLines.h"

#include <algorithm>

namespace ombrix {

RepeatedLines::RepeatedLines(double intervalSeconds)
    : interval_(intervalSeconds)
{
}

QString RepeatedLines::summary(const QString& message, int count)
{
    return QStringLiteral("%1 (repeated %2 times)").arg(message).arg(count);
}

QStringList RepeatedLines::occurrence(const QString& message, double now)
{
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.message == message; });
    if (it == entries_.end()) {
        entries_.push_back({message, now, 0});
        return {message};
    }
    ++it->count;
    // A clock that went back (a changed system time) starts a new window rather than never ending one.
    if (now - it->windowStart < interval_ && now >= it->windowStart)
        return {};
    const QString line = summary(message, it->count);
    it->windowStart = now;
    it->count = 0;
    return {line};
}

QStringList RepeatedLines::flush()
{
    QStringList lines;
    for (const Entry& e : entries_) {
        if (e.count > 0)
            lines << summary(e.message, e.count);
    }
    entries_.clear();
    return lines;
}

} // namespace ombrix
