#pragma once

#include "core/MainLoop.h"
#include "platform/KeyboardOutput.h"

#include <QString>

#include <deque>
#include <optional>
#include <vector>

namespace ombrix {

// One scan's delivery: its plan, the text it delivers, and for each character of that text where
// its keys end in the plan, so that what is still untyped can be told at any point.
struct OutputJob {
    struct Character {
        qsizetype textStart = 0;
        std::size_t keysEnd = 0;
    };

    KeyPlan plan;
    QString text;
    bool paste = false;
    std::vector<Character> characters;
};

// Text a job had not delivered when its output was stopped.
struct UndeliveredText {
    bool pasted = false;
    QString text;
};

// Delivers output jobs one after the other, each to its end, in the order they came: never twice,
// never two at once. A job runs in short slices through the main loop and its pauses are timers,
// so the loop (the serial port, signals, windows) keeps running while a long text is typed.
class TypingQueue {
public:
    // At most this many actions per turn of the main loop when a plan has no pauses.
    static constexpr std::size_t kSliceActions = 16;

    TypingQueue(MainLoop& loop, KeyboardOutput& output);
    ~TypingQueue();
    TypingQueue(const TypingQueue&) = delete;
    TypingQueue& operator=(const TypingQueue&) = delete;

    void enqueue(OutputJob job);
    bool isIdle() const { return !current_ && waiting_.empty(); }
    // Stops at once: keys held are let go and nothing more is delivered. Returns, in order, the
    // untyped rest of the job under way and every waiting job's text.
    std::vector<UndeliveredText> cancel();

private:
    void schedule(double delay);
    void runSlice();
    void finishCurrent();

    MainLoop& loop_;
    KeyboardOutput& output_;
    std::deque<OutputJob> waiting_;
    std::optional<OutputJob> current_;
    std::size_t next_ = 0; // the current plan's next action
    Timer wake_;
};

} // namespace ombrix
