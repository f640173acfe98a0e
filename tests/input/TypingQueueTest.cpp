/*
 * Tests TypingQueue, which takes OutputJobs and hands their key plans to a keyboard output in
 * slices, stepped by a VirtualMainLoop. A guard is consulted before a job's first key and before
 * each later slice, and it can stop a job. The output's answer to each begin and perform call
 * decides what counts as typed. Text not typed comes back through the undelivered handler with a
 * reason, and a lost display also fires the lost handler. cancel() returns what was left instead
 * of reporting it, while RecordingKeyboardOutput records the plans and actions it receives and
 * answers with the outcomes a test sets.
 */
#include "input/TypingQueue.h"

#include "core/VirtualMainLoop.h"
#include "support/RecordingKeyboardOutput.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

// A job typing each character of text as one key press, with a pause after every character.
OutputJob typingJob(const QString& text, double pause = 0)
{
    // Each character record keeps its index in text and, in keysEnd, the plan size just after its
    // key up, so a pause lies outside the character's keys. For "ab" with a pause the plan is down
    // a, up a, pause, down b, up b, pause, and the two keysEnd values are 2 and 5.
    OutputJob job;
    job.text = text;
    for (qsizetype i = 0; i < text.size(); ++i) {
        job.characters.push_back({i, 0});
        job.plan.push_back(KeyAction::unicodeDown(text[i].unicode()));
        job.plan.push_back(KeyAction::unicodeUp(text[i].unicode()));
        job.characters.back().keysEnd = job.plan.size();
        if (pause > 0)
            job.plan.push_back(KeyAction::pause(pause));
    }
    return job;
}

QString typedText(const RecordingKeyboardOutput& output)
{
    QString text;
    // Only key downs are counted, so each typed character appears once. The scalar is narrowed to
    // one UTF-16 unit, which is enough for the ASCII texts these tests type.
    for (const KeyAction& action : output.actions())
        if (action.type == KeyAction::Type::KeyDown)
            text += QChar(static_cast<char16_t>(action.scalar));
    return text;
}

class TypingQueueTest : public ::testing::Test {
protected:
    TypingQueueTest()
    {
        // The recording output reads time from the virtual loop, so its waits move with advance().
        output_.clock = &loop_;
        // Reports are collected instead of acted on, so each test can check the text and reason it
        // expects.
        queue_.setUndeliveredHandler([this](const UndeliveredText& left) { undelivered_.push_back(left); });
        queue_.setLostHandler([this](const QString& reason) { lost_.push_back(reason); });
    }

    VirtualMainLoop loop_;
    RecordingKeyboardOutput output_;
    // queue_ is declared after loop_ and output_ so both are built before it takes them.
    TypingQueue queue_{loop_, output_};
    std::vector<UndeliveredText> undelivered_;
    QStringList lost_;
};

TEST_F(TypingQueueTest, AGuardStopsAJobBeforeItsFirstKeyOrBeforeTheNextSlice)
{
    QString blocked;
    // The guard returns why typing is blocked; the tests clear the string to let typing go on.
    queue_.setGuard([&] { return blocked; });

    blocked = QStringLiteral("a window of ours has the focus");
    queue_.enqueue(typingJob(QStringLiteral("FIRST")));
    // One virtual second is enough to run the whole job, so an empty result means the guard
    // stopped it before any key.
    loop_.advance(1);
    EXPECT_EQ(typedText(output_), QString());
    EXPECT_EQ(output_.begun, 0) << "nothing is prepared for a job that does not start";
    ASSERT_EQ(undelivered_.size(), 1u);
    EXPECT_EQ(undelivered_[0].text, "FIRST");
    EXPECT_EQ(undelivered_[0].reason, "a window of ours has the focus");

    // Mid-job: the guard turns after the first slice (one character per slice, paused between).
    blocked.clear();
    // With a pause after each character, every slice ends at a pause and holds one character.
    queue_.enqueue(typingJob(QStringLiteral("abc"), 0.01));
    // advance(0) runs only what is due now: the first slice, which types "a".
    loop_.advance(0);
    EXPECT_EQ(typedText(output_), "a");
    blocked = QStringLiteral("moved");
    loop_.advance(1);
    EXPECT_EQ(typedText(output_), "a");
    // The output was begun for this job and finished once, when the guard stopped it between
    // slices.
    EXPECT_EQ(output_.finished, 1) << "keys still held are let go";
    ASSERT_EQ(undelivered_.size(), 2u);
    EXPECT_EQ(undelivered_[1].text, "bc");
    EXPECT_EQ(undelivered_[1].reason, "moved");

    // Later jobs are judged on their own.
    blocked.clear();
    queue_.enqueue(typingJob(QStringLiteral("next")));
    loop_.advance(1);
    // "a" is still recorded from the stopped job; the new job runs whole once the guard allows it.
    EXPECT_EQ(typedText(output_), "anext");
}

TEST_F(TypingQueueTest, TheOutputsAnswersDecideWhatIsTypedAndWhatIsReported)
{
    struct Case {
        const char* name;
        std::function<OutputOutcome(const KeyPlan&)> begin;
        std::function<OutputOutcome(const KeyPlan&)> perform;
        QString typed;
        QString rest;
        QString reason;
    };
    // calls drives the second case's begin answer and is reset before each case.
    int calls = 0;
    // Case two answers wait(0.05) twice and done on the third call, so the job starts 0.1 s late,
    // still within advance(1). Stopped after three actions means down a, up a and down b were
    // performed, so b's down shows in the recorded text, but b is reported with c and d because
    // its key up never came.
    const std::vector<Case> cases{
        {"refused whole before the first key", [](const KeyPlan&) { return OutputOutcome::refused("layout"); }, {}, "",
         "abcd", "layout"},
        {"a wait, then typed", [&](const KeyPlan&) { return ++calls < 3 ? OutputOutcome::wait(0.05) : OutputOutcome::done(); },
         {}, "abcd", "", ""},
        {"stopped after three actions: the character cut in two is not typed", {},
         [](const KeyPlan&) { return OutputOutcome::stopped(3, "modifier"); }, "ab", "bcd", "modifier"},
        {"a refused slice", {}, [](const KeyPlan&) { return OutputOutcome::refused("busy"); }, "", "abcd", "busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output_.clear();
        undelivered_.clear();
        calls = 0;
        output_.beginOutcome = c.begin;
        output_.performOutcome = c.perform;
        queue_.enqueue(typingJob(QStringLiteral("abcd")));
        loop_.advance(1);
        EXPECT_EQ(typedText(output_), c.typed);
        if (c.rest.isEmpty()) {
            EXPECT_TRUE(undelivered_.empty());
        } else {
            ASSERT_EQ(undelivered_.size(), 1u);
            EXPECT_EQ(undelivered_[0].text, c.rest);
            EXPECT_EQ(undelivered_[0].reason, c.reason);
        }
        // Every begin must be matched by a finish, whatever the outcome was.
        EXPECT_EQ(output_.begun, output_.finished);
        EXPECT_TRUE(queue_.isIdle());
    }
}

TEST_F(TypingQueueTest, AnAsynchronousOutputGetsTheNextSliceOnlyAfterItsAnswer)
{
    // pending() leaves each slice unanswered until complete() is called.
    output_.performOutcome = [](const KeyPlan&) { return OutputOutcome::pending(); };
    OutputJob job = typingJob(QString(40, u'x'));
    queue_.enqueue(std::move(job));
    loop_.advance(1);
    // advance(1) sends only the first slice while its answer is still pending.
    ASSERT_EQ(output_.plans.size(), 1u) << "one slice in flight at a time";
    output_.complete(OutputOutcome::done());
    loop_.advance(1);
    ASSERT_EQ(output_.plans.size(), 2u);
    // The desktop fails the second slice: the characters of that slice and after are reported.
    output_.complete(OutputOutcome::refused("the portal call failed"));
    loop_.advance(1);
    ASSERT_EQ(undelivered_.size(), 1u);
    // Each character costs a down and an up, so the first slice typed kSliceActions / 2 characters
    // and the rest of the 40 are reported.
    EXPECT_EQ(undelivered_[0].text.size(), 40 - qsizetype(TypingQueue::kSliceActions / 2));
    EXPECT_EQ(undelivered_[0].reason, "the portal call failed");
    EXPECT_EQ(output_.finished, 1);
}

TEST_F(TypingQueueTest, ALostDisplayReportsTheRestAndEveryLaterTextOnce)
{
    // The first perform already answers lost.
    output_.performOutcome = [](const KeyPlan&) { return OutputOutcome::lost("the X server closed the connection"); };
    queue_.enqueue(typingJob(QStringLiteral("one")));
    queue_.enqueue(typingJob(QStringLiteral("two")));
    loop_.advance(1);
    // A job queued after the loss is reported too, without any call to the output.
    queue_.enqueue(typingJob(QStringLiteral("three")));
    loop_.advance(1);
    ASSERT_EQ(undelivered_.size(), 3u);
    EXPECT_EQ(undelivered_[0].text, "one");
    EXPECT_EQ(undelivered_[1].text, "two");
    EXPECT_EQ(undelivered_[2].text, "three");
    for (const UndeliveredText& left : undelivered_)
        EXPECT_EQ(left.reason, "the X server closed the connection");
    // The lost handler fires once, though three texts are reported.
    EXPECT_EQ(lost_, QStringList{"the X server closed the connection"});
    EXPECT_EQ(output_.finished, 0) << "nothing is asked of an output whose display is gone";
}

TEST_F(TypingQueueTest, CancellingWhileASliceIsInFlightCountsThatSliceAsNotTyped)
{
    output_.performOutcome = [](const KeyPlan&) { return OutputOutcome::pending(); };
    queue_.enqueue(typingJob(QStringLiteral("abc")));
    queue_.enqueue(typingJob(QStringLiteral("def")));
    loop_.advance(1);
    // The in-flight job counts whole, since its slice never got an answer. Both jobs come back
    // here and are not also passed to the undelivered handler.
    const std::vector<UndeliveredText> left = queue_.cancel();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].text, "abc");
    EXPECT_EQ(left[1].text, "def");
    output_.complete(OutputOutcome::done()); // a late answer changes nothing
    loop_.advance(1);
    EXPECT_TRUE(undelivered_.empty());
    EXPECT_TRUE(queue_.isIdle());
}

} // namespace
} // namespace ombrix
