/*
 * Tests the two main loops that hand out Timer handles. VirtualMainLoop's clock moves only under
 * advance or runPending, so its ordering and timing can be checked exactly; QtMainLoop runs posted
 * work on a running Qt event loop. The tests cover ordering by due time and then posting order,
 * repetition without drift, cancellation when a Timer is reassigned, cancelled or destroyed, and
 * LifetimeGuard.
 */
#include "core/QtMainLoop.h"
#include "core/VirtualMainLoop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace ombrix;

TEST(VirtualMainLoop, RunsDueTasksInTimeThenPostingOrder)
{
    VirtualMainLoop loop;
    const double start = loop.now();
    std::vector<std::pair<int, double>> ran;
    auto record = [&](int id) { return [&, id] { ran.emplace_back(id, loop.now() - start); }; };

    // Tasks 3 and 4 fall due together at 0.5 and must run in posting order. advance(0.4) reaches
    // only task 1 (no delay) and task 2 (0.1).
    loop.postAfter(0.5, record(3));
    loop.post(record(1));
    loop.postAfter(0.1, record(2));
    loop.postAfter(0.5, record(4));
    loop.advance(0.4);
    ASSERT_EQ(ran.size(), 2u);
    loop.advance(0.1);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0].first, 1);
    EXPECT_EQ(ran[1].first, 2);
    EXPECT_EQ(ran[2].first, 3);
    EXPECT_EQ(ran[3].first, 4);
    EXPECT_NEAR(ran[1].second, 0.1, 1e-6);
    EXPECT_NEAR(ran[3].second, 0.5, 1e-6);
    EXPECT_NEAR(loop.now() - start, 0.5, 1e-6);
}

TEST(VirtualMainLoop, RepeatingTimerDoesNotDriftAndStopsWhenHandleGoes)
{
    VirtualMainLoop loop;
    int ticks = 0;
    {
        Timer t = loop.repeating(0.01, [&] { ++ticks; });
        loop.advance(15.0);
        // 15 s at 0.01 s is exactly 1500 ticks; a period added up with rounding error would gain
        // or lose one.
        EXPECT_EQ(ticks, 1500);
        EXPECT_TRUE(t.isActive());
    }
    // The Timer was destroyed with its scope, so no tick follows and nothing stays queued.
    loop.advance(1.0);
    EXPECT_EQ(ticks, 1500);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(VirtualMainLoop, AssigningANewTimerCancelsTheOld)
{
    VirtualMainLoop loop;
    std::vector<int> fired;
    Timer field = loop.oneShot(1.0, [&] { fired.push_back(1); });
    // The assignment cancels the one-shot due at 1.0, so only the second fires.
    field = loop.oneShot(2.0, [&] { fired.push_back(2); });
    loop.advance(5.0);
    EXPECT_EQ(fired, std::vector<int>{2});
    EXPECT_FALSE(field.isActive());
}

TEST(VirtualMainLoop, TimerTaskMayReplaceOrCancelItsOwnField)
{
    VirtualMainLoop loop;
    int ticks = 0;
    Timer field;
    // A task may cancel its own Timer, which stops at 3 ticks, and may reassign its own Timer,
    // which chains 4 runs.
    field = loop.repeating(1.0, [&] {
        if (++ticks == 3)
            field.cancel();
    });
    Timer chain;
    int chained = 0;
    std::function<void()> again = [&] {
        if (++chained < 4)
            chain = loop.oneShot(1.0, again);
    };
    chain = loop.oneShot(1.0, again);
    loop.advance(10.0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(chained, 4);
}

TEST(LifetimeGuard, GuardedTaskDoesNothingOnceOwnerIsGone)
{
    VirtualMainLoop loop;
    int runs = 0;
    {
        LifetimeGuard guard;
        loop.postAfter(1.0, guard.guard([&] { ++runs; }));
        loop.post(guard.guard([&] { ++runs; }));
        // Only the posted task runs now; the guard is gone before the 1.0 task falls due, so that
        // one does nothing.
        loop.runPending();
    }
    loop.advance(2.0);
    EXPECT_EQ(runs, 1);
}

TEST(QtMainLoop, PostsFromOtherThreadsRunOnTheMainThreadInOrder)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    QtMainLoop loop;
    std::vector<int> order;
    const auto mainThread = std::this_thread::get_id();
    bool allOnMain = true;
    // Posts and postAfter come from another thread; the main-thread check below proves they run on
    // the thread that calls exec.
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
                order.push_back(i);
            });
        loop.postAfter(0.05, [&] { QCoreApplication::quit(); });
    });
    worker.join();
    Timer keep = loop.repeating(0.01, [] {});
    int oneShots = 0;
    Timer once = loop.oneShot(0.01, [&] { ++oneShots; });
    // exit(1) makes exec return 1 and fail the check below, instead of hanging when the quit never
    // runs.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); }); // safety net if nothing quits
    EXPECT_EQ(app.exec(), 0);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(oneShots, 1);
    EXPECT_FALSE(once.isActive());
    EXPECT_TRUE(keep.isActive());
}
