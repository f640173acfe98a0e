/*
 * Implements the main loop on Qt's event loop of the thread that builds it, with a private context
 * object as the anchor for all queued work and timers. The clocks are read from std::chrono's
 * system and steady clocks. Posted tasks are queued calls on the context object, and postAfter
 * first posts itself so its single-shot QTimer is created on the main thread. oneShot and
 * repeating both go through start, which parents a QTimer to the context and hands a
 * QtTimerControl wrapping it to the returned Timer.
 */
#include "QtMainLoop.h"

#include <QDateTime>
#include <QMetaObject>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace ombrix {

namespace {

int toMilliseconds(double seconds)
{
    // Zero or negative delays become 0 ms, and others are rounded to the nearest millisecond:
    // 0.0015 s gives 1.5, rounded to 2 ms.
    return seconds <= 0 ? 0 : static_cast<int>(std::lround(seconds * 1000.0));
}

// Owns a QTimer on the main thread; cancelling stops and deletes it.
class QtTimerControl final : public TimerControl {
public:
    explicit QtTimerControl(QTimer* timer) : timer_(timer) {}
    // The call is qualified because it runs in a destructor, so a control destroyed without cancel
    // still stops and frees its timer.
    ~QtTimerControl() override { QtTimerControl::cancel(); }
    void cancel() override
    {
        if (timer_) {
            timer_->stop();
            // Deletion is deferred to the event loop, so a task that cancels its own timer from
            // inside its timeout does not delete the QTimer while it is emitting.
            timer_->deleteLater();
            timer_.clear();
        }
    }
    bool isActive() const override { return timer_ && timer_->isActive(); }

private:
    // The QPointer empties itself if the timer is deleted with the context, so a later cancel or
    // isActive does not touch a freed object.
    QPointer<QTimer> timer_;
};

} // namespace

QtMainLoop::QtMainLoop() : context_(std::make_unique<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

double QtMainLoop::now() const
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double QtMainLoop::monotonicNow() const
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void QtMainLoop::post(Task task)
{
    // A queued call runs when the context's thread next processes events, so the task never runs
    // inside the caller's stack.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void QtMainLoop::postAfter(double seconds, Task task)
{
    // Timers belong to the main thread, so the delay starts there.
    QObject* context = context_.get();
    post([context, seconds, task = std::move(task)]() mutable {
        QTimer::singleShot(toMilliseconds(seconds), Qt::PreciseTimer, context, std::move(task));
    });
}

Timer QtMainLoop::oneShot(double seconds, Task task)
{
    return start(seconds, false, std::move(task));
}

Timer QtMainLoop::repeating(double interval, Task task)
{
    return start(interval, true, std::move(task));
}

Timer QtMainLoop::start(double seconds, bool repeat, Task task)
{
    auto* timer = new QTimer(context_.get()); // deleted by its control, or with the context
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeat);
    timer->setInterval(toMilliseconds(seconds));
    // The timer is the receiver, so the connection and task go away with the timer.
    QObject::connect(timer, &QTimer::timeout, timer, std::move(task));
    timer->start();
    return Timer(std::make_unique<QtTimerControl>(timer));
}

} // namespace ombrix
