#pragma once

#include "core/MainLoop.h"
#include "platform/KeyboardOutput.h"

#include <QString>

#include <deque>
#include <functional>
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

// Text a job did not deliver, and why (empty when the queue was cancelled at shutdown).
struct UndeliveredText {
    bool pasted = false;
    QString text;
    QString reason;
};

// Delivers output jobs one after the other, each to its end, in the order they came: never twice,
// never two at once. A job runs in short slices through the main loop and its pauses are timers,
// so the loop (the serial port, signals, windows) keeps running while a long text is typed.
// Whatever is not delivered (the output refused or stopped, the guard said no, the display went
// away) goes to the undelivered handler with the reason: nothing is dropped unseen.
class TypingQueue {
public:
    // Asked before a job's first key and before each slice: a non-empty reason stops the job there.
    using Guard = std::function<QString()>;
    using UndeliveredHandler = std::function<void(const UndeliveredText&)>;
    // The display connection is gone: every text has been handed to the undelivered handler.
    using LostHandler = std::function<void(const QString& reason)>;

    // At most this many actions per turn of the main loop when a plan has no pauses.
    static constexpr std::size_t kSliceActions = 16;

    TypingQueue(MainLoop& loop, KeyboardOutput& output);
    ~TypingQueue();
    TypingQueue(const TypingQueue&) = delete;
    TypingQueue& operator=(const TypingQueue&) = delete;

    void setGuard(Guard guard) { guard_ = std::move(guard); }
    void setUndeliveredHandler(UndeliveredHandler handler) { undelivered_ = std::move(handler); }
    void setLostHandler(LostHandler handler) { lostHandler_ = std::move(handler); }

    void enqueue(OutputJob job);
    bool isIdle() const { return !current_ && waiting_.empty(); }
    // Stops at once: keys held are let go and nothing more is delivered. Returns, in order, the
    // untyped rest of the job under way and every waiting job's text.
    std::vector<UndeliveredText> cancel();
    // What cancel() would return, without touching the queue or the output (whose display may be gone).
    // With lastSliceUnconfirmed, the last slice handed over counts as not typed too: after a lost
    // display nothing says it arrived.
    std::vector<UndeliveredText> pending(bool lastSliceUnconfirmed = false) const;

private:
    void schedule(double delay);
    void runSlice();
    bool startCurrent();
    void afterSlice(const OutputOutcome& outcome);
    void continueCurrent();
    void finishCurrent();
    void stopCurrent(std::size_t typedActions, const QString& reason, bool finish);
    void outputLost(std::size_t typedActions, const QString& reason);
    std::optional<UndeliveredText> restOfCurrent(std::size_t typedActions) const;
    void report(UndeliveredText text);

    MainLoop& loop_;
    KeyboardOutput& output_;
    Guard guard_;
    UndeliveredHandler undelivered_;
    LostHandler lostHandler_;
    std::deque<OutputJob> waiting_;
    std::optional<OutputJob> current_;
    bool begun_ = false;           // beginPlan accepted the current plan
    std::size_t next_ = 0;         // the current plan's next action
    std::size_t sliceStart_ = 0;   // where the slice handed to the output begins
    bool awaiting_ = false;        // a slice is being carried out asynchronously
    double resumeDelay_ = -1;      // after the slice: the pause before the next one, or -1 at the plan's end
    QString lostReason_;           // set once the display connection is gone
    Timer wake_;
};

} // namespace ombrix
