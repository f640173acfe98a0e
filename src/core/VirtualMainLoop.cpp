/*
 * Implements the main loop on virtual time for tests: nothing runs until advance is called. Each
 * piece of scheduled work is a shared Entry in a binary min-heap guarded by the mutex, ordered by
 * due time and then by scheduling sequence, so work due at the same time runs in the order it was
 * scheduled. advance pops the due entries one at a time, moves the clock to each entry's due time,
 * reinserts repeating ones and runs each task outside the lock. Timer handles hold weak references
 * and cancel by flagging their entry, which stays in the heap until it is popped and skipped.
 */
#include "VirtualMainLoop.h"

#include <algorithm>
#include <cmath>

namespace ombrix {

struct VirtualMainLoop::Entry {
    std::int64_t due = 0;      // microseconds since the loop's start
    std::int64_t interval = 0; // 0 for one-shot work
    // Tie-break for equal due times, renewed each time a repeating entry is rescheduled.
    std::uint64_t sequence = 0;
    Task task;
    // Atomic because handles set and read the flags while advance reads them outside the mutex.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
};

namespace {

std::int64_t micros(double seconds)
{
    // 1.5 s gives 1500000 µs, and zero or negative delays give 0.
    return seconds <= 0 ? 0 : static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

using EntryPtr = std::shared_ptr<VirtualMainLoop::Entry>;

// Min-heap order: earliest due first, then earliest scheduled.
bool later(const EntryPtr& a, const EntryPtr& b)
{
    // Returns true when a should run after b, which puts the earliest entry at the heap's front.
    if (a->due != b->due)
        return a->due > b->due;
    return a->sequence > b->sequence;
}

class VirtualTimerControl final : public TimerControl {
public:
    // The weak reference keeps no entry alive; once a run one-shot entry is dropped, isActive sees
    // nothing and reports false.
    explicit VirtualTimerControl(std::weak_ptr<VirtualMainLoop::Entry> entry) : entry_(std::move(entry)) {}
    void cancel() override
    {
        if (auto e = entry_.lock())
            e->cancelled = true;
    }
    bool isActive() const override
    {
        auto e = entry_.lock();
        return e && !e->cancelled && !e->done;
    }

private:
    std::weak_ptr<VirtualMainLoop::Entry> entry_;
};

} // namespace

VirtualMainLoop::VirtualMainLoop(double start) : start_(start) {}

VirtualMainLoop::~VirtualMainLoop() = default;

double VirtualMainLoop::now() const
{
    // Unlike monotonicNow, this adds the wall offset, so the two clocks can move apart.
    return start_ + static_cast<double>(nowMicros_.load() + wallOffsetMicros_.load()) / 1e6;
}

double VirtualMainLoop::monotonicNow() const
{
    // Depends only on virtual elapsed time and not on the start value given to the constructor.
    return 1000.0 + static_cast<double>(nowMicros_.load()) / 1e6;
}

std::shared_ptr<VirtualMainLoop::Entry> VirtualMainLoop::schedule(double delay, double interval, Task task)
{
    auto entry = std::make_shared<Entry>();
    entry->interval = micros(interval);
    entry->task = std::move(task);
    std::lock_guard lock(mutex_);
    // A zero delay is due at once and runs on the next advance, even advance(0).
    entry->due = nowMicros_.load() + micros(delay);
    entry->sequence = sequence_++;
    queue_.push_back(entry);
    std::push_heap(queue_.begin(), queue_.end(), later);
    return entry;
}

void VirtualMainLoop::post(Task task)
{
    schedule(0, 0, std::move(task));
}

void VirtualMainLoop::postAfter(double seconds, Task task)
{
    schedule(seconds, 0, std::move(task));
}

Timer VirtualMainLoop::oneShot(double seconds, Task task)
{
    return Timer(std::make_unique<VirtualTimerControl>(schedule(seconds, 0, std::move(task))));
}

Timer VirtualMainLoop::repeating(double interval, Task task)
{
    // The first run comes one interval after scheduling. A zero or negative interval becomes 0 µs
    // and makes the entry run once like a one-shot.
    return Timer(std::make_unique<VirtualTimerControl>(schedule(interval, interval, std::move(task))));
}

void VirtualMainLoop::advance(double seconds)
{
    // The target is fixed at the call, so work that tasks schedule on or before it runs in this
    // same call: advance(2) with a 0.5 s repeating timer runs it at 0.5, 1.0, 1.5 and 2.0.
    const std::int64_t target = nowMicros_.load() + micros(seconds);
    for (;;) {
        EntryPtr entry;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || queue_.front()->due > target)
                break;
            std::pop_heap(queue_.begin(), queue_.end(), later);
            entry = std::move(queue_.back());
            queue_.pop_back();
        }
        // A cancelled entry is dropped here and never reinserted.
        if (entry->cancelled)
            continue;
        // The max keeps the clock from ever going back.
        nowMicros_ = std::max(nowMicros_.load(), entry->due);
        if (entry->interval > 0) {
            // Reschedule before running, so the task may cancel its own timer.
            std::lock_guard lock(mutex_);
            entry->due += entry->interval;
            entry->sequence = sequence_++;
            queue_.push_back(entry);
            std::push_heap(queue_.begin(), queue_.end(), later);
        } else {
            entry->done = true;
        }
        // A repeating task is copied because its entry runs it again, while a one-shot task is
        // moved out. It runs without the lock, so it may schedule more work.
        Task task = entry->interval > 0 ? entry->task : std::move(entry->task);
        task();
    }
    // The clock reaches the target even when the queue empties before it.
    nowMicros_ = std::max(nowMicros_.load(), target);
}

std::size_t VirtualMainLoop::pendingCount() const
{
    std::lock_guard lock(mutex_);
    // Entries cancelled but not yet popped are not counted, and a repeating timer counts once.
    return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), [](const EntryPtr& e) { return !e->cancelled; }));
}

} // namespace ombrix
