#pragma once

#include "core/MainLoop.h"
#include "platform/KeyboardOutput.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

class QEventLoop;

namespace ombrix {

// Carries out typing plans for every keyboard output: walks a plan's keys, pauses and clipboard
// writes in order, asks the output only to press or release each key and to put text on the
// clipboard, and says what was done (done, pending, refused, stopped after N actions, lost).
//
// An output carries out each step at once (Done), later in order (Queued: it calls stepFinished
// for each), or asks for the step again after a while (Retry: a borrowed key not free yet). An
// output queues all of its keys and clipboard writes or none of them, so that the count of
// actions carried out is always the first N of the slice. Pauses block only in a plan performed
// on its own; within a plan the caller waits between slices.
class KeyPlanExecutor : public KeyboardOutput {
public:
    using ClipboardWriter = std::function<void(const QString&)>;

    ~KeyPlanExecutor() override;
    KeyPlanExecutor(const KeyPlanExecutor&) = delete;
    KeyPlanExecutor& operator=(const KeyPlanExecutor&) = delete;

    OutputOutcome perform(const KeyPlan& plan) final;
    OutputOutcome beginPlan(const KeyPlan& plan) final;
    void finishPlan() final;

protected:
    // What the output did with one key or clipboard write.
    struct Step {
        enum class Kind { Done, Queued, Retry };
        Kind kind = Kind::Done;
        double retryAfter = 0; // Retry: seconds before the step is asked again

        static Step done() { return {}; }
        static Step queued() { return {Kind::Queued, 0}; }
        static Step retry(double seconds) { return {Kind::Retry, seconds}; }
    };

    // loop: where a slice waits without blocking (null: the output never asks to retry). Clipboard
    // writes go to clipboard unless the output handles them itself; a null writer drops them.
    KeyPlanExecutor(MainLoop* loop, ClipboardWriter clipboard);

    // A plan is about to be carried out; blocking when it was handed over whole on its own. Done
    // to go on, Wait to be asked again later (refused when blocking), Refused or Lost as they are.
    virtual OutputOutcome preparePlan(const KeyPlan& plan, bool blocking)
    {
        (void)plan;
        (void)blocking;
        return OutputOutcome::done();
    }
    // The plan is over, typed to its end or stopped part way: let go of keys still down and give
    // back what was borrowed for it.
    virtual void endPlan() {}
    // Before a run of steps: rest is what the slice still holds, resumed says the run follows a
    // wait. Done to go on, Wait to try again after its seconds, Stopped to end the slice here (the
    // count is filled in), Refused or Lost as they are. Every beginRun is followed by one endRun.
    virtual OutputOutcome beginRun(std::span<const KeyAction> rest, bool blocking, bool resumed)
    {
        (void)rest;
        (void)blocking;
        (void)resumed;
        return OutputOutcome::done();
    }
    // After a run of steps: send what is buffered; Lost when the connection broke meanwhile.
    virtual OutputOutcome endRun() { return OutputOutcome::done(); }
    virtual Step pressKey(const KeyAction& action) = 0;
    virtual Step releaseKey(const KeyAction& action) = 0;
    virtual Step writeClipboard(const QString& text);
    // Before a pause or a blocking retry: send what is buffered, so the keys arrive before it.
    virtual void flush() {}

    // A Queued step is over (in the order they were queued); a non-empty failure says why it was
    // not carried out, and the slice stops there.
    void stepFinished(const QString& failure = {});
    // Nothing more of the slice under way can be carried out (the output's session ended).
    void abandonSlice(const QString& reason);
    const ClipboardWriter& clipboard() const { return clipboard_; }

private:
    OutputOutcome startSlice(const KeyPlan& slice, bool blocking);
    // Carries out the slice from next_ on, until its end or a wait.
    OutputOutcome run(bool resumed);
    OutputOutcome endRunWith(const OutputOutcome& outcome);
    bool waitsOnLoop(double seconds);
    void pause(double seconds);
    void awaitQueuedSteps();
    void settle(const OutputOutcome& outcome);
    void endSlice();
    std::size_t performedCount() const { return doneAtOnce_ + finished_; }

    MainLoop* loop_;
    ClipboardWriter clipboard_;
    bool inPlan_ = false;

    KeyPlan slice_;
    bool blocking_ = false;
    bool active_ = false;     // a slice is under way
    bool running_ = false;    // inside run(): outcomes are returned, not reported
    std::size_t next_ = 0;
    std::size_t doneAtOnce_ = 0;
    std::size_t queued_ = 0;
    std::size_t finished_ = 0;
    std::optional<OutputOutcome> settled_; // how the slice ended while it was running
    QEventLoop* waiting_ = nullptr;
    Timer resume_;
};

} // namespace ombrix
