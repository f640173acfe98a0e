#include "platform/KeyPlanExecutor.h"

#include "core/VirtualMainLoop.h"
#include "input/TypingQueue.h"
#include "support/TestApplication.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>

namespace ombrix {
namespace {

// An output of the executor that writes down what it is asked, as the real outputs' desktop
// would see it. Keys whose scalar is in busyOnce ask to be retried once; with queueing on, keys and
// clipboard writes are queued until the test confirms or refuses them, as the portal's calls are.
class ScriptedOutput final : public KeyPlanExecutor {
public:
    explicit ScriptedOutput(MainLoop* loop)
        : KeyPlanExecutor(loop, [this](const QString& text) { log.push_back("clip " + text.toStdString()); })
    {
    }

    std::vector<std::string> log;
    std::set<char32_t> busyOnce;
    bool queueing = false;
    std::deque<std::string> queued;
    std::function<OutputOutcome(bool resumed)> runStart;
    OutputOutcome planStart = OutputOutcome::done();
    int runsOpen = 0;
    int plansEnded = 0;
    std::vector<OutputOutcome> completions;

    bool isTrusted() override { return true; }

    // Carries out the first n queued steps, in order.
    void confirm(std::size_t n)
    {
        for (; n > 0 && !queued.empty(); --n) {
            log.push_back(queued.front());
            queued.pop_front();
            stepFinished();
        }
    }
    void refuseNext(const QString& why)
    {
        queued.clear();
        stepFinished(why);
    }
    void sessionEnded() { abandonSlice(QStringLiteral("session closed")); }

private:
    OutputOutcome preparePlan(const KeyPlan&, bool) override { return planStart; }
    void endPlan() override { ++plansEnded; }
    OutputOutcome beginRun(std::span<const KeyAction>, bool, bool resumed) override
    {
        ++runsOpen;
        return runStart ? runStart(resumed) : OutputOutcome::done();
    }
    OutputOutcome endRun() override
    {
        --runsOpen;
        return OutputOutcome::done();
    }
    Step pressKey(const KeyAction& action) override { return step(action, "down "); }
    Step releaseKey(const KeyAction& action) override { return step(action, "up "); }
    Step writeClipboard(const QString& text) override
    {
        if (!queueing)
            return KeyPlanExecutor::writeClipboard(text);
        queued.push_back("clip " + text.toStdString());
        return Step::queued();
    }
    void flush() override { log.push_back("flush"); }

    Step step(const KeyAction& action, const std::string& what)
    {
        if (action.type == KeyAction::Type::KeyDown && busyOnce.erase(action.scalar))
            return Step::retry(0.5);
        const std::string entry = what + static_cast<char>(action.scalar);
        if (queueing) {
            queued.push_back(entry);
            return Step::queued();
        }
        log.push_back(entry);
        return Step::done();
    }
};

KeyPlan keys(const std::string& text)
{
    KeyPlan plan;
    for (char c : text) {
        plan.push_back(KeyAction::unicodeDown(static_cast<char32_t>(c)));
        plan.push_back(KeyAction::unicodeUp(static_cast<char32_t>(c)));
    }
    return plan;
}

class KeyPlanExecutorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::SuiteApplication::start(); }
    static void TearDownTestSuite() { test::SuiteApplication::stop(); }

    void SetUp() override
    {
        output_.setCompletionHandler([this](const OutputOutcome& outcome) { output_.completions.push_back(outcome); });
    }

    VirtualMainLoop loop_;
    ScriptedOutput output_{&loop_};
};

TEST_F(KeyPlanExecutorTest, StepsAreCarriedOutInOrderAndAPlanOnItsOwnFlushesBeforeEachPause)
{
    KeyPlan plan = {KeyAction::setClipboard("x")};
    for (const KeyAction& action : keys("ab"))
        plan.push_back(action);
    plan.insert(plan.begin() + 3, KeyAction::pause(0.001));
    EXPECT_TRUE(output_.perform(plan).isDone());
    EXPECT_EQ(output_.log, (std::vector<std::string>{"clip x", "down a", "up a", "flush", "down b", "up b"}));
    EXPECT_EQ(output_.plansEnded, 1) << "a plan on its own is ended by perform";
    EXPECT_EQ(output_.runsOpen, 0);
}

// A key that cannot go down yet (a borrowed keycode still in use) waits on the loop, not on the
// spot, and the slice is answered once, after its last key.
TEST_F(KeyPlanExecutorTest, AKeyThatMustWaitResumesTheSliceLaterOnTheLoop)
{
    ASSERT_TRUE(output_.beginPlan(keys("abc")).isDone());
    output_.busyOnce = {U'b'};
    std::vector<bool> resumedRuns;
    output_.runStart = [&](bool resumed) {
        resumedRuns.push_back(resumed);
        return OutputOutcome::done();
    };
    EXPECT_EQ(output_.perform(keys("abc")).kind, OutputOutcome::Kind::Pending);
    EXPECT_EQ(output_.log, (std::vector<std::string>{"down a", "up a"}));
    EXPECT_EQ(output_.runsOpen, 0) << "the run is closed while it waits";
    loop_.advance(0.4);
    EXPECT_TRUE(output_.completions.empty());
    loop_.advance(0.2);
    EXPECT_EQ(output_.log, (std::vector<std::string>{"down a", "up a", "down b", "up b", "down c", "up c"}));
    ASSERT_EQ(output_.completions.size(), 1u);
    EXPECT_TRUE(output_.completions[0].isDone());
    EXPECT_EQ(resumedRuns, (std::vector<bool>{false, true}));
    output_.finishPlan();
    EXPECT_EQ(output_.plansEnded, 1);
}

// What the output says before a run: wait (held modifier keys) and then stop, with the count of
// actions already done; or refuse and lose the slice as they are.
TEST_F(KeyPlanExecutorTest, ARunThatCannotStartWaitsStopsOrFailsWithTheCountDone)
{
    ASSERT_TRUE(output_.beginPlan(keys("ab")).isDone());
    output_.busyOnce = {U'b'};
    output_.runStart = [](bool resumed) {
        return resumed ? OutputOutcome::stopped(0, "modifier keys held") : OutputOutcome::done();
    };
    EXPECT_EQ(output_.perform(keys("ab")).kind, OutputOutcome::Kind::Pending);
    loop_.advance(0.5);
    ASSERT_EQ(output_.completions.size(), 1u);
    EXPECT_EQ(output_.completions[0].kind, OutputOutcome::Kind::Stopped);
    EXPECT_EQ(output_.completions[0].performed, 2u) << "a and its release were typed";
    EXPECT_EQ(output_.completions[0].reason, "modifier keys held");

    const struct {
        OutputOutcome start;
        OutputOutcome::Kind expected;
    } cases[] = {
        {OutputOutcome::refused("not granted"), OutputOutcome::Kind::Refused},
        {OutputOutcome::lost("display gone"), OutputOutcome::Kind::Lost},
        {OutputOutcome::wait(0.25), OutputOutcome::Kind::Pending},
    };
    for (const auto& c : cases) {
        output_.log.clear();
        output_.runStart = [&c](bool) { return c.start; };
        EXPECT_EQ(output_.perform(keys("c")).kind, c.expected) << c.start.reason.toStdString();
        EXPECT_TRUE(output_.log.empty());
        EXPECT_EQ(output_.runsOpen, 0);
    }
    // The waiting slice tries again after the output's delay, and then types.
    output_.runStart = {};
    output_.completions.clear();
    loop_.advance(0.25);
    EXPECT_EQ(output_.log, (std::vector<std::string>{"down c", "up c"}));
    ASSERT_EQ(output_.completions.size(), 1u);
    EXPECT_TRUE(output_.completions[0].isDone());
}

// Queued steps (the portal's calls): the slice is pending until the last one is carried out, and
// stops at the first the desktop refuses, with the count of those carried out before it.
TEST_F(KeyPlanExecutorTest, QueuedStepsAnswerOnceAndStopAtTheFirstRefusal)
{
    output_.queueing = true;
    ASSERT_TRUE(output_.beginPlan(keys("ab")).isDone());
    EXPECT_EQ(output_.perform(keys("ab")).kind, OutputOutcome::Kind::Pending);
    output_.confirm(3);
    EXPECT_TRUE(output_.completions.empty());
    output_.confirm(1);
    ASSERT_EQ(output_.completions.size(), 1u);
    EXPECT_TRUE(output_.completions[0].isDone());

    output_.completions.clear();
    KeyPlan slice = keys("cd");
    slice.insert(slice.begin(), KeyAction::setClipboard("y"));
    EXPECT_EQ(output_.perform(slice).kind, OutputOutcome::Kind::Pending);
    output_.confirm(2);
    output_.refuseNext("the desktop did not take a key");
    output_.confirm(5); // nothing is left, and nothing more is told
    output_.refuseNext("late");
    ASSERT_EQ(output_.completions.size(), 1u);
    EXPECT_EQ(output_.completions[0].kind, OutputOutcome::Kind::Stopped);
    EXPECT_EQ(output_.completions[0].performed, 2u);
    EXPECT_EQ(output_.completions[0].reason, "the desktop did not take a key");

    // A session that ends stops the slice under way; a plan finished early hears nothing more.
    output_.completions.clear();
    EXPECT_EQ(output_.perform(keys("e")).kind, OutputOutcome::Kind::Pending);
    output_.confirm(1);
    output_.sessionEnded();
    ASSERT_EQ(output_.completions.size(), 1u);
    EXPECT_EQ(output_.completions[0].performed, 1u);
    EXPECT_EQ(output_.perform(keys("f")).kind, OutputOutcome::Kind::Pending);
    output_.finishPlan();
    output_.confirm(2);
    EXPECT_EQ(output_.completions.size(), 1u);
}

// A plan on its own with queued steps: each pause begins once the keys before it were carried
// out, and perform returns when the last one was.
TEST_F(KeyPlanExecutorTest, APlanOnItsOwnWaitsForItsQueuedStepsAtEachPause)
{
    output_.queueing = true;
    KeyPlan plan = keys("a");
    plan.push_back(KeyAction::pause(0));
    for (const KeyAction& action : keys("b"))
        plan.push_back(action);
    QTimer confirmer;
    QObject::connect(&confirmer, &QTimer::timeout, [this] { output_.confirm(1); });
    confirmer.start(1);
    EXPECT_TRUE(output_.perform(plan).isDone());
    // Queued keys show when they are carried out: a and its release before the pause ends.
    EXPECT_EQ(output_.log, (std::vector<std::string>{"flush", "down a", "up a", "down b", "up b"}));
    EXPECT_TRUE(output_.queued.empty());

    // A refusal before the pause ends the plan there.
    output_.log.clear();
    QObject::disconnect(&confirmer, nullptr, nullptr, nullptr);
    QObject::connect(&confirmer, &QTimer::timeout, [this] { output_.refuseNext("no"); });
    const OutputOutcome stopped = output_.perform(plan);
    EXPECT_EQ(stopped.kind, OutputOutcome::Kind::Stopped);
    EXPECT_EQ(stopped.performed, 0u);
    EXPECT_EQ(output_.log, (std::vector<std::string>{"flush"}));
}

TEST_F(KeyPlanExecutorTest, APlanOnItsOwnThatMustWaitIsRefusedWithTheReason)
{
    output_.planStart = OutputOutcome::wait(0.1);
    output_.planStart.reason = "modifier keys held on the keyboard";
    const OutputOutcome outcome = output_.perform(keys("a"));
    EXPECT_EQ(outcome.kind, OutputOutcome::Kind::Refused);
    EXPECT_EQ(outcome.reason, "modifier keys held on the keyboard");
    EXPECT_TRUE(output_.log.empty());
    EXPECT_EQ(output_.plansEnded, 0);
}

// The typing queue logs exactly the characters a stopped slice did not type.
TEST_F(KeyPlanExecutorTest, TheQueueHearsWhatWasNotTypedFromTheFirstUntypedCharacter)
{
    output_.queueing = true;
    TypingQueue queue(loop_, output_);
    std::vector<UndeliveredText> undelivered;
    queue.setUndeliveredHandler([&](const UndeliveredText& text) { undelivered.push_back(text); });
    OutputJob job;
    job.text = "abc";
    for (char c : std::string("abc")) {
        for (const KeyAction& action : keys(std::string(1, c)))
            job.plan.push_back(action);
        job.characters.push_back({static_cast<qsizetype>(c - 'a'), job.plan.size()});
    }
    job.plan.push_back(KeyAction::pause(0.001));
    queue.enqueue(job);
    loop_.runPending();
    output_.confirm(2);
    output_.refuseNext("the desktop did not take a key: busy");
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(undelivered[0].text, "bc");
    EXPECT_EQ(undelivered[0].reason, "the desktop did not take a key: busy");
    EXPECT_TRUE(queue.isIdle());
    EXPECT_EQ(output_.plansEnded, 1);
}

} // namespace
} // namespace ombrix
