#pragma once

#include "MainLoop.h"

#include <QObject>
#include <QPointer>

namespace ombrix {

// The program's main loop: Qt's event loop of the thread that creates it (the main thread).
class QtMainLoop final : public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;

    double now() const override;
    double monotonicNow() const override;
    void post(Task task) override;
    void postAfter(double seconds, Task task) override;
    Timer oneShot(double seconds, Task task) override;
    Timer repeating(double interval, Task task) override;

private:
    Timer start(double seconds, bool repeat, Task task);

    std::unique_ptr<QObject> context_;
};

} // namespace ombrix
