/*
 * Runs queued output jobs one at a time on the main loop. enqueue stores a job and wakes the loop;
 * runSlice takes the next job, asks the guard, has the output begin the plan, then hands the plan
 * over in slices cut at pauses or after kSliceActions actions once no key is held. Each slice's
 * outcome, returned at once or later through the completion handler, goes to afterSlice, which
 * continues, stops the job or treats the display as gone. Untyped rests become UndeliveredText
 * through restOfCurrent, counted in actions performed; once lostReason_ is set, every later job is
 * reported instead of run.
 */
#include "input/TypingQueue.h"

namespace ombrix {

TypingQueue::TypingQueue(MainLoop& loop, KeyboardOutput& output) : loop_(loop), output_(output)
{
    // The output reports an asynchronous slice here; the awaiting_ check ignores outcomes that
    // arrive when no slice is outstanding, such as after cancel() cleared the flag.
    output_.setCompletionHandler([this](const OutputOutcome& outcome) {
        if (!awaiting_)
            return;
        awaiting_ = false;
        afterSlice(outcome);
    });
}

TypingQueue::~TypingQueue()
{
    // Clearing the handler first keeps the output from calling back into a queue being destroyed;
    // finishPlan runs only for a plan that beginPlan accepted.
    output_.setCompletionHandler({});
    if (current_ && begun_)
        output_.finishPlan();
}

void TypingQueue::enqueue(OutputJob job)
{
    // After the display is gone no job runs: its text goes straight to the undelivered handler,
    // and an empty text, with nothing to lose, is dropped without a report.
    if (!lostReason_.isEmpty()) {
        if (!job.text.isEmpty())
            report({job.paste, job.text, lostReason_});
        return;
    }
    waiting_.push_back(std::move(job));
    // A wake is scheduled only when nothing runs or waits on a timer; otherwise continueCurrent or
    // stopCurrent picks the new job up when the current one ends.
    if (!current_ && !wake_.isActive())
        schedule(0);
}

void TypingQueue::schedule(double delay)
{
    wake_ = loop_.oneShot(delay, [this] { runSlice(); });
}

void TypingQueue::runSlice()
{
    // A slice still out with the output must end first; its completion resumes the job through
    // afterSlice.
    if (awaiting_)
        return;
    if (!current_) {
        if (waiting_.empty())
            return;
        current_ = std::move(waiting_.front());
        waiting_.pop_front();
        next_ = 0;
        begun_ = false;
    }
    // The guard is asked before every slice, so a job can stop between slices; next_ then marks
    // how much was typed.
    if (guard_) {
        const QString reason = guard_();
        if (!reason.isEmpty())
            return stopCurrent(next_, reason, begun_);
    }
    if (!begun_ && !startCurrent())
        return;

    const KeyPlan& plan = current_->plan;
    sliceStart_ = next_;
    KeyPlan slice;
    int held = 0;
    resumeDelay_ = -1;
    // Example: 40 key actions with no pause and no key held across the cut points go out as 16,
    // 16, then 8 actions, each later slice scheduled with resumeDelay_ 0; a Pause action ends a
    // slice and its seconds become the delay.
    while (next_ < plan.size()) {
        const KeyAction& action = plan[next_];
        if (action.type == KeyAction::Type::Pause) {
            ++next_;
            resumeDelay_ = action.seconds;
            break;
        }
        slice.push_back(action);
        ++next_;
        held += action.type == KeyAction::Type::KeyDown ? 1 : action.type == KeyAction::Type::KeyUp ? -1 : 0;
        // A cut happens only when held is zero, so a chord's modifier is never left down between
        // turns, and never at the plan's last action, so resumeDelay_ stays -1 there and the job
        // ends.
        if (held <= 0 && slice.size() >= kSliceActions && next_ < plan.size()) {
            resumeDelay_ = 0;
            break;
        }
    }
    // A slice is empty when a pause comes next or the plan is empty; it counts as done, so the
    // pause's timer or the job's end follows.
    if (slice.empty())
        return afterSlice(OutputOutcome::done());
    const OutputOutcome outcome = output_.perform(slice);
    if (outcome.kind == OutputOutcome::Kind::Pending) {
        awaiting_ = true;
        return;
    }
    afterSlice(outcome);
}

// Asks the output to prepare the current plan; false when the plan does not start now.
bool TypingQueue::startCurrent()
{
    // Wait retries beginPlan after retryAfter seconds with the job kept; Refused or Stopped drops
    // the job before any key with no plan to finish; Lost ends the whole queue.
    const OutputOutcome outcome = output_.beginPlan(current_->plan);
    switch (outcome.kind) {
    case OutputOutcome::Kind::Wait:
        schedule(outcome.retryAfter);
        return false;
    case OutputOutcome::Kind::Refused:
    case OutputOutcome::Kind::Stopped:
        stopCurrent(0, outcome.reason, false);
        return false;
    case OutputOutcome::Kind::Lost:
        outputLost(0, outcome.reason);
        return false;
    case OutputOutcome::Kind::Done:
    case OutputOutcome::Kind::Pending:
        begun_ = true;
        return true;
    }
    return true;
}

void TypingQueue::afterSlice(const OutputOutcome& outcome)
{
    // Wait or Refused after a slice counts the whole slice as untyped; Stopped counts its
    // performed actions. Example: a slice starting at action 32 stopped after 5 reports the rest
    // from the first character whose keys end past 37.
    switch (outcome.kind) {
    case OutputOutcome::Kind::Done:
    case OutputOutcome::Kind::Pending:
        return continueCurrent();
    case OutputOutcome::Kind::Wait:
    case OutputOutcome::Kind::Refused:
        return stopCurrent(sliceStart_, outcome.reason, true);
    case OutputOutcome::Kind::Stopped:
        return stopCurrent(sliceStart_ + outcome.performed, outcome.reason, true);
    case OutputOutcome::Kind::Lost:
        return outputLost(sliceStart_ + outcome.performed, outcome.reason);
    }
}

void TypingQueue::continueCurrent()
{
    // A resumeDelay_ of zero or more means the plan has more actions; -1 means it ended, so the
    // job is finished and the next waiting job started.
    if (resumeDelay_ >= 0)
        return schedule(resumeDelay_);
    finishCurrent();
    if (!waiting_.empty())
        schedule(0);
}

void TypingQueue::finishCurrent()
{
    if (begun_)
        output_.finishPlan();
    current_.reset();
    begun_ = false;
}

// Ends the current job after its first typedActions actions; the rest goes to the handler.
void TypingQueue::stopCurrent(std::size_t typedActions, const QString& reason, bool finish)
{
    // The rest is taken before current_ is reset, since restOfCurrent reads it.
    std::optional<UndeliveredText> rest = restOfCurrent(typedActions);
    if (finish)
        finishCurrent();
    else {
        current_.reset();
        begun_ = false;
    }
    if (rest) {
        rest->reason = reason;
        report(*rest);
    }
    if (!waiting_.empty())
        schedule(0);
}

void TypingQueue::outputLost(std::size_t typedActions, const QString& reason)
{
    // lostReason_ stays set for the queue's whole life, so enqueue reports every later job instead
    // of running it.
    lostReason_ = reason.isEmpty() ? QStringLiteral("the display connection was lost") : reason;
    wake_.cancel();
    std::optional<UndeliveredText> rest = current_ ? restOfCurrent(typedActions) : std::nullopt;
    current_.reset();
    begun_ = false;
    if (rest) {
        rest->reason = lostReason_;
        report(*rest);
    }
    // Swapping empties waiting_ before the reports, so a handler that enqueues meets lostReason_
    // and is reported at once instead of joining the list being walked.
    std::deque<OutputJob> waiting;
    waiting.swap(waiting_);
    for (const OutputJob& job : waiting)
        if (!job.text.isEmpty())
            report({job.paste, job.text, lostReason_});
    if (lostHandler_)
        lostHandler_(lostReason_);
}

// The rest begins at the first character whose keys were not all performed.
std::optional<UndeliveredText> TypingQueue::restOfCurrent(std::size_t typedActions) const
{
    if (!current_)
        return std::nullopt;
    // characters is in text order. Example: keysEnd 2, 4, 6 with 4 actions typed returns the text
    // from the third character; when none passes typedActions everything was typed.
    for (const OutputJob::Character& character : current_->characters)
        if (character.keysEnd > typedActions)
            return UndeliveredText{current_->paste, current_->text.mid(character.textStart), {}};
    return std::nullopt;
}

void TypingQueue::report(UndeliveredText text)
{
    if (undelivered_)
        undelivered_(text);
}

std::vector<UndeliveredText> TypingQueue::cancel()
{
    // pending() is read before anything is reset, so the slice still out counts as untyped;
    // finishCurrent then has the output end the plan.
    std::vector<UndeliveredText> left = pending();
    wake_.cancel();
    if (current_) {
        awaiting_ = false;
        finishCurrent();
    }
    waiting_.clear();
    return left;
}

std::vector<UndeliveredText> TypingQueue::pending(bool lastSliceUnconfirmed) const
{
    std::vector<UndeliveredText> left;
    if (current_) {
        // A slice still being carried out may not have arrived: it counts as not typed.
        const std::size_t typed = awaiting_ || lastSliceUnconfirmed ? sliceStart_ : next_;
        if (std::optional<UndeliveredText> rest = restOfCurrent(typed))
            left.push_back(*rest);
    }
    for (const OutputJob& job : waiting_)
        if (!job.text.isEmpty())
            left.push_back({job.paste, job.text, {}});
    return left;
}

} // namespace ombrix
