#pragma once

#include <functional>
#include <memory>

namespace ombrix {

using Task = std::function<void()>;

// Cancels a scheduled timer; implemented by each main loop.
class TimerControl {
public:
    virtual ~TimerControl() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

// Owned handle of a one-shot or repeating timer. Destroying it, or assigning another timer
// into it, cancels the timer it held: a timer never outlives its field.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::unique_ptr<TimerControl> control) : control_(std::move(control)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept
    {
        if (this != &other) {
            cancel();
            control_ = std::move(other.control_);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel()
    {
        if (control_) {
            control_->cancel();
            control_.reset();
        }
    }
    // True while the timer is scheduled (a fired one-shot timer is no longer active).
    bool isActive() const { return control_ && control_->isActive(); }
    explicit operator bool() const { return isActive(); }

private:
    std::unique_ptr<TimerControl> control_;
};

// The main thread's event loop: time, posted tasks and timers. Every delay of the program goes
// through it, so tests can run the same code on virtual time.
class MainLoop {
public:
    virtual ~MainLoop() = default;

    // Seconds since 1970-01-01 UTC, with fractions: only for time stamps people read.
    virtual double now() const = 0;
    // Seconds on a clock that never steps (unaffected by NTP or the user setting the time): every
    // interval and silence is measured on it.
    virtual double monotonicNow() const = 0;
    // Runs task on the main thread after the current work, in posting order. Any thread.
    virtual void post(Task task) = 0;
    // Runs task on the main thread after the given delay. Any thread.
    virtual void postAfter(double seconds, Task task) = 0;
    // Main thread only.
    virtual Timer oneShot(double seconds, Task task) = 0;
    // Main thread only. Runs task every interval until the handle is cancelled or destroyed.
    virtual Timer repeating(double interval, Task task) = 0;
};

// Gives an object a weak lifetime token for the delayed work it schedules: a task wrapped with
// guard() does nothing once the object (and so its LifetimeGuard member) is gone.
class LifetimeGuard {
public:
    LifetimeGuard() : token_(std::make_shared<char>(0)) {}
    LifetimeGuard(const LifetimeGuard&) = delete;
    LifetimeGuard& operator=(const LifetimeGuard&) = delete;

    std::weak_ptr<char> token() const { return token_; }

    template <typename F>
    Task guard(F&& f) const
    {
        return [weak = std::weak_ptr<char>(token_), fn = std::forward<F>(f)]() mutable {
            if (auto alive = weak.lock())
                fn();
        };
    }

private:
    std::shared_ptr<char> token_;
};

} // namespace ombrix
