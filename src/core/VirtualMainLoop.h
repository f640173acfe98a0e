#pragma once

#include "MainLoop.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ombrix {

// A main loop on virtual time for tests: nothing runs until advance() moves the clock, and then
// every due task runs in time order (posting order for equal times), with now() set to its time.
// The monotonic clock starts at 1000 s and follows virtual time; the wall clock can be stepped.
// Time is kept in whole microseconds so repeated intervals do not drift.
class VirtualMainLoop final : public MainLoop {
public:
    explicit VirtualMainLoop(double start = 1'790'000'000.0);
    ~VirtualMainLoop() override;

    double now() const override;
    double monotonicNow() const override;
    void post(Task task) override;
    void postAfter(double seconds, Task task) override;
    Timer oneShot(double seconds, Task task) override;
    Timer repeating(double interval, Task task) override;

    // Runs every task due within the next `seconds`, then leaves the clock at the end of the span.
    void advance(double seconds);
    // Runs what is due now (posted tasks, zero delays) without moving the clock.
    void runPending() { advance(0); }
    // Steps the wall clock as NTP or the user would; virtual time and the monotonic clock go on.
    void stepWallClock(double seconds) { wallOffsetMicros_ += static_cast<std::int64_t>(seconds * 1e6); }
    // Number of scheduled, uncancelled tasks and timers.
    std::size_t pendingCount() const;

    struct Entry;

private:
    std::shared_ptr<Entry> schedule(double delay, double interval, Task task);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> queue_; // heap ordered by (due, sequence)
    const double start_;
    std::atomic<std::int64_t> nowMicros_{0};
    std::atomic<std::int64_t> wallOffsetMicros_{0};
    std::uint64_t sequence_ = 0;
};

} // namespace ombrix
