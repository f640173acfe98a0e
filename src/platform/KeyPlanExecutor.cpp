/*
 * Runs typing plans for keyboard outputs by walking each slice's actions in order and counting
 * them as done at once or queued. A plan on its own blocks: it sleeps through waits and pauses and
 * spins a nested event loop until queued steps finish. Within a plan, a wait ends the run and a
 * main-loop timer resumes it, with the outcome sent through reportCompletion. stepFinished and
 * abandonSlice can end a slice while run is on the stack; settle then stores the outcome for run
 * to return rather than reporting it.
 */
#include "platform/KeyPlanExecutor.h"

#include <QEventLoop>

#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace ombrix {

namespace {

// Pauses of a millisecond are the typing speed: while one lasts, the thread's timers wake on time
// instead of up to the kernel's default slack later.
class PreciseSleeps {
public:
#ifdef __linux__
    // prctl's PR_GET_TIMERSLACK returns the current slack in nanoseconds (or -1 on error); the
    // slack is then set to 1 ns for this thread.
    PreciseSleeps() : previous_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0); }
    ~PreciseSleeps()
    {
        // Skipped when reading the previous slack failed, leaving the 1 ns slack in place.
        if (previous_ > 0)
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
    }
#endif
    PreciseSleeps(const PreciseSleeps&) = delete;
    PreciseSleeps& operator=(const PreciseSleeps&) = delete;

private:
#ifdef __linux__
    long previous_;
#endif
};

void sleepFor(double seconds)
{
    const PreciseSleeps precise;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

KeyPlanExecutor::KeyPlanExecutor(MainLoop* loop, ClipboardWriter clipboard)
    : loop_(loop), clipboard_(std::move(clipboard))
{
}

KeyPlanExecutor::~KeyPlanExecutor()
{
    // A nested wait in awaitQueuedSteps would otherwise keep running with a dangling waiting_.
    if (waiting_)
        waiting_->quit();
}

OutputOutcome KeyPlanExecutor::beginPlan(const KeyPlan& plan)
{
    const OutputOutcome outcome = preparePlan(plan, false);
    // Only Done enters plan mode; after Wait, Refused or Lost, perform treats slices as plans on
    // their own.
    inPlan_ = outcome.isDone();
    return outcome;
}

void KeyPlanExecutor::finishPlan()
{
    endSlice();
    inPlan_ = false;
    endPlan();
}

OutputOutcome KeyPlanExecutor::perform(const KeyPlan& plan)
{
    if (inPlan_)
        return startSlice(plan, false);
    // A plan on its own: prepared, carried out with its pauses, and ended here.
    OutputOutcome begun = preparePlan(plan, true);
    // A plan on its own cannot be asked again later, so Wait becomes Refused.
    if (begun.kind == OutputOutcome::Kind::Wait)
        begun = OutputOutcome::refused(begun.reason);
    if (!begun.isDone())
        return begun;
    const OutputOutcome outcome = startSlice(plan, true);
    endSlice();
    endPlan();
    return outcome;
}

KeyPlanExecutor::Step KeyPlanExecutor::writeClipboard(const QString& text)
{
    if (clipboard_)
        clipboard_(text);
    return Step::done();
}

OutputOutcome KeyPlanExecutor::startSlice(const KeyPlan& slice, bool blocking)
{
    endSlice();
    slice_ = slice;
    blocking_ = blocking;
    active_ = true;
    return run(false);
}

OutputOutcome KeyPlanExecutor::run(bool resumed)
{
    running_ = true;
    // next_ is nonzero when a run resumes after a wait, so beginRun sees only the actions still to
    // carry out.
    const std::span<const KeyAction> rest(slice_.begin() + static_cast<std::ptrdiff_t>(next_), slice_.end());
    const OutputOutcome ready = beginRun(rest, blocking_, resumed);
    switch (ready.kind) {
    case OutputOutcome::Kind::Done:
    case OutputOutcome::Kind::Pending:
        break;
    case OutputOutcome::Kind::Wait:
        if (waitsOnLoop(ready.retryAfter))
            return OutputOutcome::pending();
        endRun();
        running_ = false;
        // Blocking wait: the run is closed with endRun before sleeping, because the retry calls
        // beginRun again.
        sleepFor(ready.retryAfter);
        return run(true);
    case OutputOutcome::Kind::Stopped:
        // The output's Stopped carries no count; it gets doneAtOnce_ plus finished_ here.
        return endRunWith(OutputOutcome::stopped(performedCount(), ready.reason));
    case OutputOutcome::Kind::Refused:
    case OutputOutcome::Kind::Lost:
        return endRunWith(ready);
    }

    while (next_ < slice_.size() && !settled_) {
        const KeyAction& action = slice_[next_];
        Step step;
        switch (action.type) {
        case KeyAction::Type::KeyDown:
            step = pressKey(action);
            break;
        case KeyAction::Type::KeyUp:
            step = releaseKey(action);
            break;
        case KeyAction::Type::SetClipboard:
            step = writeClipboard(action.text);
            break;
        case KeyAction::Type::Pause:
            // step keeps its default Done, so a pause counts in doneAtOnce_ and moves next_ on.
            pause(action.seconds);
            break;
        }
        if (step.kind == Step::Kind::Retry) {
            if (waitsOnLoop(step.retryAfter))
                return OutputOutcome::pending();
            flush();
            sleepFor(step.retryAfter);
            // next_ is not advanced, so the same action is asked again after the sleep.
            continue;
        }
        if (step.kind == Step::Kind::Queued)
            ++queued_;
        else
            ++doneAtOnce_;
        ++next_;
    }

    OutputOutcome ended = endRun();
    // Only a blocking slice waits here; otherwise Pending is returned and the last stepFinished
    // reports completion.
    if (ended.isDone() && !settled_ && queued_ > finished_ && blocking_)
        awaitQueuedSteps();
    running_ = false;
    // An outcome settled during the run takes precedence over the endRun result.
    if (settled_) {
        const OutputOutcome outcome = *settled_;
        endSlice();
        return outcome;
    }
    if (!ended.isDone()) {
        endSlice();
        return ended;
    }
    if (queued_ > finished_)
        return OutputOutcome::pending();
    endSlice();
    return OutputOutcome::done();
}

// Ends a run that stops before its steps with the given outcome.
OutputOutcome KeyPlanExecutor::endRunWith(const OutputOutcome& outcome)
{
    endRun();
    running_ = false;
    endSlice();
    return outcome;
}

// Within a plan a wait ends the run, and the slice resumes later on the loop; a plan on its own
// waits on the spot instead (false).
bool KeyPlanExecutor::waitsOnLoop(double seconds)
{
    if (blocking_ || !loop_)
        return false;
    endRun();
    running_ = false;
    // The timer resumes from next_ with resumed set; a still-pending result is later reported by
    // stepFinished or abandonSlice.
    resume_ = loop_->oneShot(seconds, [this] {
        const OutputOutcome outcome = run(true);
        if (outcome.kind != OutputOutcome::Kind::Pending)
            reportCompletion(outcome);
    });
    return true;
}

void KeyPlanExecutor::pause(double seconds)
{
    flush();
    // The keys before a pause have arrived when it begins.
    if (blocking_)
        awaitQueuedSteps();
    if (seconds > 0 && !settled_)
        sleepFor(seconds);
}

void KeyPlanExecutor::awaitQueuedSteps()
{
    if (settled_ || finished_ >= queued_)
        return;
    // The nested loop runs until stepFinished sees the last queued step, settle quits it, or the
    // destructor quits it.
    QEventLoop loop;
    waiting_ = &loop;
    loop.exec();
    waiting_ = nullptr;
}

void KeyPlanExecutor::stepFinished(const QString& failure)
{
    if (!active_ || settled_)
        return;
    // The count excludes the failed step: for the slice [down, up, pause, down, up] with the keys
    // queued, a failure reported after two finished gives 1 + 2 = 3.
    if (!failure.isEmpty())
        return settle(OutputOutcome::stopped(performedCount(), failure));
    ++finished_;
    if (finished_ < queued_)
        return;
    if (waiting_)
        waiting_->quit();
    // Inside run, run itself returns the result; reporting here would give a second outcome.
    if (!running_ && next_ == slice_.size())
        settle(OutputOutcome::done());
}

void KeyPlanExecutor::abandonSlice(const QString& reason)
{
    if (active_ && !settled_)
        settle(OutputOutcome::stopped(performedCount(), reason));
}

void KeyPlanExecutor::settle(const OutputOutcome& outcome)
{
    if (running_) {
        // The run under way returns it.
        settled_ = outcome;
        if (waiting_)
            waiting_->quit();
        return;
    }
    endSlice();
    reportCompletion(outcome);
}

void KeyPlanExecutor::endSlice()
{
    resume_.cancel();
    active_ = false;
    slice_.clear();
    // The counters start from zero for the next slice, so a later stepFinished with active_ false
    // is ignored.
    next_ = doneAtOnce_ = queued_ = finished_ = 0;
    settled_.reset();
}

} // namespace ombrix
