#include "input/TypingQueue.h"

namespace ombrix {

TypingQueue::TypingQueue(MainLoop& loop, KeyboardOutput& output) : loop_(loop), output_(output) {}

TypingQueue::~TypingQueue()
{
    if (current_)
        output_.finishPlan();
}

void TypingQueue::enqueue(OutputJob job)
{
    waiting_.push_back(std::move(job));
    if (!current_ && !wake_.isActive())
        schedule(0);
}

void TypingQueue::schedule(double delay)
{
    wake_ = loop_.oneShot(delay, [this] { runSlice(); });
}

void TypingQueue::runSlice()
{
    if (!current_) {
        if (waiting_.empty())
            return;
        current_ = std::move(waiting_.front());
        waiting_.pop_front();
        next_ = 0;
        output_.beginPlan(current_->plan);
    }
    const KeyPlan& plan = current_->plan;
    KeyPlan slice;
    int held = 0;
    while (next_ < plan.size()) {
        const KeyAction& action = plan[next_++];
        if (action.type == KeyAction::Type::Pause) {
            if (!slice.empty())
                output_.perform(slice);
            schedule(action.seconds);
            return;
        }
        slice.push_back(action);
        held += action.type == KeyAction::Type::KeyDown ? 1 : action.type == KeyAction::Type::KeyUp ? -1 : 0;
        if (held <= 0 && slice.size() >= kSliceActions && next_ < plan.size()) {
            output_.perform(slice);
            schedule(0);
            return;
        }
    }
    if (!slice.empty())
        output_.perform(slice);
    finishCurrent();
    if (!waiting_.empty())
        schedule(0);
}

void TypingQueue::finishCurrent()
{
    output_.finishPlan();
    current_.reset();
}

std::vector<UndeliveredText> TypingQueue::cancel()
{
    std::vector<UndeliveredText> left;
    wake_.cancel();
    if (current_) {
        // The rest begins at the first character whose keys were not all performed.
        for (const OutputJob::Character& character : current_->characters) {
            if (character.keysEnd > next_) {
                left.push_back({current_->paste, current_->text.mid(character.textStart)});
                break;
            }
        }
        finishCurrent();
    }
    for (const OutputJob& job : waiting_)
        if (!job.text.isEmpty())
            left.push_back({job.paste, job.text});
    waiting_.clear();
    return left;
}

} // namespace ombrix
