#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace ombrix {

// Keeps a line that comes back again and again (no reader found, the same error) from filling the
// log: its first occurrence is written, its repetitions are counted and summarised at most once
// per interval, and every pending count is summarised before any other line is written.
class RepeatedLines {
public:
    explicit RepeatedLines(double intervalSeconds = 3600.0);

    // The lines to write for one occurrence of message at time now (seconds).
    QStringList occurrence(const QString& message, double now);
    // The summaries of every repetition not written yet; forgets every line seen so far.
    QStringList flush();

    static QString summary(const QString& message, int count);

private:
    struct Entry {
        QString message;
        double windowStart = 0;
        int count = 0;
    };

    const double interval_;
    std::vector<Entry> entries_; // in order of first occurrence, so summaries keep that order
};

} // namespace ombrix
