/*
 * Tests KeyboardSimulator against a RecordingKeyboardOutput whose clock is a VirtualMainLoop, over
 * a settings store placed under a temporary HOME. Each test builds a simulator, hands it text to
 * type or paste, advances virtual time and compares the recorded key plans and console lines.
 * Expected plans are built with typed, pressed and paused, joined by operator+. Covered are the
 * mapping of characters to keys and pauses, the ControlCharacters setting and its parser,
 * KeyboardSpeed read at each run, the accessibility permission check and its stored flag, and the
 * typing queue's order, slicing and cancellation.
 */
#include "input/KeyboardSimulator.h"
#include "input/ControlCharacterPolicy.h"

#include "core/ProgramNames.h"
#include "core/VirtualMainLoop.h"
#include "support/ConsoleCapture.h"
#include "settings/ConfigurationManager.h"
#include "support/RecordingKeyboardOutput.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace ombrix {
namespace {

// The key where the simulator records that it has made the permission prompt. It is passed to the
// constructor and also read and written directly in the tests.
const QString kPermissionKey = QStringLiteral("com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions");

// Each scalar gets a down and an up with no pause between them, so several scalars in one call
// stand for one character, such as a letter and its combining mark.
KeyPlan typed(std::initializer_list<char32_t> scalars)
{
    KeyPlan plan;
    for (char32_t scalar : scalars) {
        plan.push_back(KeyAction::unicodeDown(scalar));
        plan.push_back(KeyAction::unicodeUp(scalar));
    }
    return plan;
}

KeyPlan pressed(Key key)
{
    return {KeyAction::keyDown(key), KeyAction::keyUp(key)};
}

KeyPlan paused(double seconds)
{
    return {KeyAction::pause(seconds)};
}

// left is taken by value, so a chain of + builds a new plan and leaves the named plans it joins
// unchanged.
KeyPlan operator+(KeyPlan left, const KeyPlan& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// A temporary home for the settings store, and the console lines printed meanwhile.
class KeyboardSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        // With both variables pointing into the temporary directory, the user-scope store is
        // written there and not in the account's real settings.
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home_.filePath(QStringLiteral("config")).toUtf8());
        console_.emplace();
        // Recorded pauses follow loop_.advance rather than the wall clock.
        output_.clock = &loop_;
    }
    void TearDown() override { console_.reset(); }

    // The store as the program sees it, for arranging and checking stored values directly.
    static QSettings rawStore()
    {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, programNames::organizationName,
                         programNames::applicationName);
    }

    // A simulator over a fresh store; the console lines of the store's own start are dropped.
    std::unique_ptr<KeyboardSimulator> makeSimulator(std::optional<QVariant> storedSpeed = 1)
    {
        auto configuration = std::make_unique<ConfigurationManager>();
        {
            QSettings store = rawStore();
            // nullopt removes the key, to test the missing case. The default of 1 gives the 1 ms
            // pause most tests expect.
            if (storedSpeed)
                store.setValue(QStringLiteral("KeyboardSpeed"), *storedSpeed);
            else
                store.remove(QStringLiteral("KeyboardSpeed"));
            // Flushed so the value is on disk before the simulator first reads it.
            store.sync();
        }
        // Cleared before the simulator is built, so the permission lines printed by its
        // constructor stay for PermissionIsAskedOnceAndRemembered to check.
        console_->clear();
        return std::make_unique<KeyboardSimulator>(1, std::move(configuration), kPermissionKey, output_, loop_);
    }

    // Lets the typing queue deliver everything handed over, and returns each plan as carried out.
    std::vector<KeyPlan> delivered()
    {
        // Ten virtual seconds is well past the longest plan here: 2000 characters at 1 ms each
        // take 2 s.
        loop_.advance(10);
        return output_.timeline();
    }

    QTemporaryDir home_;
    VirtualMainLoop loop_;
    RecordingKeyboardOutput output_;
    std::optional<testsupport::ConsoleCapture> console_;
};

struct TypingCase {
    const char* name;
    QString text;
    bool sendCR;
    bool sendLF;
    KeyPlan expected;
};

TEST_F(KeyboardSimulatorTest, TypingTurnsEachCharacterIntoKeysAndAPause)
{
    // The pause after each character at speed 1.
    const double ms = 0.001;
    const TypingCase cases[] = {
        {"letters then LF", QStringLiteral("Ab1"), false, true,
         typed({U'A'}) + paused(ms) + typed({U'b'}) + paused(ms) + typed({U'1'}) + paused(ms) + pressed(Key::Return) +
             paused(ms)},
        {"both flags give two Returns", QStringLiteral("x"), true, true,
         typed({U'x'}) + paused(ms) + pressed(Key::Return) + paused(ms) + pressed(Key::Return) + paused(ms)},
        {"CR only", QStringLiteral("x"), true, false, typed({U'x'}) + paused(ms) + pressed(Key::Return) + paused(ms)},
        {"no flags, empty text", QString(), false, false, {}},
        {"tab, escape and backspace are keys", QStringLiteral("\t\x1b\b"), false, false,
         pressed(Key::Tab) + paused(ms) + pressed(Key::Escape) + paused(ms) + pressed(Key::Delete) + paused(ms)},
        // (pauses in a row are one wait on the main loop)
        {"other control characters type nothing but still pause",
         QStringLiteral("a") + QChar(0x07) + QChar(0x00) + QChar(0x1f) + QStringLiteral("b"), false, false,
         typed({U'a'}) + paused(0.004) + typed({U'b'}) + paused(ms)},
        {"CR and LF inside the text", QStringLiteral("a\rb\nc"), false, false,
         typed({U'a'}) + paused(ms) + pressed(Key::Return) + paused(ms) + typed({U'b'}) + paused(ms) +
             pressed(Key::Return) + paused(ms) + typed({U'c'}) + paused(ms)},
        {"a CR LF pair is one Return", QStringLiteral("ABC123\r\n"), false, true,
         typed({U'A'}) + paused(ms) + typed({U'B'}) + paused(ms) + typed({U'C'}) + paused(ms) + typed({U'1'}) +
             paused(ms) + typed({U'2'}) + paused(ms) + typed({U'3'}) + paused(ms) + pressed(Key::Return) + paused(ms) +
             pressed(Key::Return) + paused(ms)},
        {"precomposed accent, Greek, euro", QStringLiteral("é€α"), false, false,
         typed({U'é'}) + paused(ms) + typed({U'€'}) + paused(ms) + typed({U'α'}) + paused(ms)},
        {"decomposed accent keeps its combining mark, one pause", QStringLiteral("e\u0301!"), false, false,
         typed({U'e', U'\u0301'}) + paused(ms) + typed({U'!'}) + paused(ms)},
        {"emoji above U+FFFF is sent whole", QStringLiteral("😀"), false, false, typed({U'\U0001F600'}) + paused(ms)},
        {"emoji with a skin tone is one character", QStringLiteral("👍🏽"), false, false,
         typed({U'\U0001F44D', U'\U0001F3FD'}) + paused(ms)},
    };
    // Every case gets a fresh simulator and a cleared recording. Even the empty text must give
    // exactly one plan, empty, and one finish.
    for (const TypingCase& c : cases) {
        SCOPED_TRACE(c.name);
        output_.clear();
        auto simulator = makeSimulator();
        simulator->simulateKeyboardInput(c.text, c.sendCR, c.sendLF);
        const std::vector<KeyPlan> plans = delivered();
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans.front(), c.expected);
        EXPECT_EQ(output_.finished, 1);
    }
}

TEST_F(KeyboardSimulatorTest, ControlCharactersFollowTheSetting)
{
    const double ms = 0.001;
    // A GS1 code: the fields are separated by GS (0x1D); an EOT (0x04) and a backspace for good measure.
    const QString scan = QStringLiteral("01") + QChar(0x1d) + QStringLiteral("10") + QChar(0x04) + QChar(0x08);
    // Control characters typed as chords hold Key::Command around the character from chordKey:
    // 0x1D gives ']' and 0x04 gives 'd'.
    const KeyPlan chordGS{KeyAction::keyDown(Key::Command), KeyAction::unicodeDown(U']'), KeyAction::unicodeUp(U']'),
                          KeyAction::keyUp(Key::Command)};
    const KeyPlan chordEOT{KeyAction::keyDown(Key::Command), KeyAction::unicodeDown(U'd'), KeyAction::unicodeUp(U'd'),
                           KeyAction::keyUp(Key::Command)};
    struct Case {
        const char* name;
        std::optional<QString> setting;
        KeyPlan typedPlan;
        QString pasted;
        int dropped;
        bool warns;
    };
    // (pauses in a row are one wait on the main loop)
    const KeyPlan dropped = typed({U'0'}) + paused(ms) + typed({U'1'}) + paused(2 * ms) + typed({U'1'}) + paused(ms) +
                            typed({U'0'}) + paused(2 * ms) + pressed(Key::Delete) + paused(ms);
    // A replacement is typed as its characters with no pause inside. The whole marker takes one
    // character's pause.
    const KeyPlan marker = typed({U'<'}) + typed({U'G'}) + typed({U'S'}) + typed({U'>'});
    // Under text:, the backspace is replaced as well. The empty replacement therefore ends with 3
    // ms after the last '0': its own pause, plus EOT's, plus the backspace's.
    const Case cases[] = {
        {"unset drops, as before", std::nullopt, dropped, scan, 2, false},
        {"drop", QStringLiteral("drop"), dropped, scan, 2, false},
        {"keystroke: Control chords", QStringLiteral("keystroke"),
         typed({U'0'}) + paused(ms) + typed({U'1'}) + paused(ms) + chordGS + paused(ms) + typed({U'1'}) + paused(ms) +
             typed({U'0'}) + paused(ms) + chordEOT + paused(ms) + pressed(Key::Delete) + paused(ms),
         scan, 0, false},
        {"text: the replacement, pasted too", QStringLiteral("text:<GS>"),
         typed({U'0'}) + paused(ms) + typed({U'1'}) + paused(ms) + marker + paused(ms) + typed({U'1'}) + paused(ms) +
             typed({U'0'}) + paused(ms) + marker + paused(ms) + marker + paused(ms),
         QStringLiteral("01<GS>10<GS><GS>"), 0, false},
        {"text: with nothing after it removes them", QStringLiteral("text:"),
         typed({U'0'}) + paused(ms) + typed({U'1'}) + paused(2 * ms) + typed({U'1'}) + paused(ms) + typed({U'0'}) +
             paused(3 * ms),
         QStringLiteral("0110"), 0, false},
        {"an unknown value drops and says so", QStringLiteral("chord"), dropped, scan, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output_.clear();
        // The setting is written after the simulator is built, so these cases also show that it is
        // read when text is typed or pasted.
        auto simulator = makeSimulator();
        {
            QSettings store = rawStore();
            if (c.setting)
                store.setValue(QStringLiteral("ControlCharacters"), *c.setting);
            else
                store.remove(QStringLiteral("ControlCharacters"));
        }
        // Counts the characters that typing loses: GS and EOT under drop, or an unknown value,
        // which falls back to drop. The backspace is not counted because it becomes Delete.
        EXPECT_EQ(simulator->droppedWhenTyped(scan), c.dropped);
        simulator->simulateKeyboardInput(scan, false, false);
        // Pasted text keeps the raw control characters except under text:, which writes the same
        // replacement into the clipboard.
        simulator->copyToClipboardAndPaste(scan, false, false);
        const std::vector<KeyPlan> plans = delivered();
        ASSERT_EQ(plans.size(), 2u);
        EXPECT_EQ(plans.front(), c.typedPlan);
        // Only the paste's first action, the clipboard write, is compared.
        EXPECT_EQ(plans.back().front(), KeyAction::setClipboard(c.pasted));
        const QStringList lines = console_->lines();
        const bool warned = std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            // Only an unrecognised value prints this warning; an unset key drops silently.
            return line.startsWith(QStringLiteral("⚠️ Setting \"ControlCharacters\" holds"));
        });
        EXPECT_EQ(warned, c.warns);
        console_->clear();
    }
    rawStore().remove(QStringLiteral("ControlCharacters")); // the store outlives the test
}

TEST(ControlCharacterPolicyTest, EveryC0ControlHasItsChord)
{
    // 0x00 maps to '@', 0x01 to 0x1A to the lower-case letters 'a' to 'z', and 0x1C to 0x1F to the
    // punctuation that follows.
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x00), U'@');
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x01), U'a');
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x04), U'd');
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x1a), U'z');
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x1c), U'\\');
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x1d), U']');
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x1e), U'^');
    EXPECT_EQ(ControlCharacterPolicy::chordKey(0x1f), U'_');
    // Parsing ignores case and the spaces around a keyword.
    for (const char* setting : {"DROP", " keystroke ", "Text: <GS> "})
        EXPECT_TRUE(ControlCharacterPolicy::parse(QString::fromUtf8(setting)).has_value()) << setting;
    // The replacement keeps the spaces on both sides of "<GS>", so only the "text:" prefix is
    // matched without regard to case.
    EXPECT_EQ(ControlCharacterPolicy::parse(QStringLiteral("Text: <GS> "))->replacement, QStringLiteral(" <GS> "));
    // An empty value, near misses, and "text" without its colon are all rejected.
    for (const char* setting : {"", "drops", "text", "keystrokes"})
        EXPECT_FALSE(ControlCharacterPolicy::parse(QString::fromUtf8(setting)).has_value()) << setting;
}

TEST_F(KeyboardSimulatorTest, StoredSpeedSetsThePauseAtEveryRun)
{
    struct SpeedCase {
        const char* name;
        std::optional<QVariant> stored;
        int keyboardSpeed;
        std::optional<double> pause;   // none: no pause at all
    };
    // The pause in ms equals the stored speed. Zero and negatives read as 1, and anything above 20
    // is held at 20, so 100000 gives a 20 ms pause.
    const SpeedCase cases[] = {
        {"missing", std::nullopt, 1, 0.001},
        {"zero", QVariant(0), 1, 0.001},
        {"twenty", QVariant(20), 20, 0.020},
        {"negative: brought into the offered range, 0 reads as 1", QVariant(-5), 1, 0.001},
        {"above the offered range", QVariant(100000), 20, 0.020},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        output_.clear();
        auto simulator = makeSimulator(c.stored);
        // Until the first run the speed reads 1, whatever is stored.
        EXPECT_EQ(simulator->keyboardSpeed(), 1);
        simulator->simulateKeyboardInput(QStringLiteral("ab"), false, true);
        EXPECT_EQ(simulator->keyboardSpeed(), c.keyboardSpeed);
        const KeyPlan expected = c.pause ? typed({U'a'}) + paused(*c.pause) + typed({U'b'}) + paused(*c.pause) +
                                               pressed(Key::Return) + paused(*c.pause)
                                         : typed({U'a', U'b'}) + pressed(Key::Return);
        const std::vector<KeyPlan> plans = delivered();
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans.front(), expected);
    }

    // The store is read again at the next run, not remembered.
    output_.clear();
    auto simulator = makeSimulator(3);
    simulator->simulateKeyboardInput(QStringLiteral("a"), false, false);
    // Written between two runs on the same simulator: the first run pauses 3 ms and the second 7
    // ms.
    rawStore().setValue(QStringLiteral("KeyboardSpeed"), 7);
    simulator->simulateKeyboardInput(QStringLiteral("a"), false, false);
    const std::vector<KeyPlan> plans = delivered();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0], typed({U'a'}) + paused(0.003));
    EXPECT_EQ(plans[1], typed({U'a'}) + paused(0.007));
}

TEST_F(KeyboardSimulatorTest, TypingWithoutPermissionTypesNothing)
{
    auto simulator = makeSimulator();
    // Permission is withdrawn only after construction, so it is the check at typing time that
    // fails. begun stays 0, so no plan is started.
    output_.trusted = false;
    console_->clear();
    simulator->simulateKeyboardInput(QStringLiteral("secret"), true, true);
    loop_.advance(1);
    EXPECT_TRUE(output_.plans.empty());
    EXPECT_EQ(output_.begun, 0);
    EXPECT_EQ(console_->lines(), QStringList{QStringLiteral("⚠️ Autorisations d'accessibilité non accordées - simulation annulée")});
}

TEST_F(KeyboardSimulatorTest, PasteWritesTheClipboardThenPressesCommandV)
{
    struct PasteCase {
        const char* name;
        bool trusted;
        bool sendCR;
        bool sendLF;
        QString clipboard;
        bool keys;
    };
    const PasteCase cases[] = {
        {"both flags, CR before LF", true, true, true, QStringLiteral("Scan é😀\r\n"), true},
        {"CR only", true, true, false, QStringLiteral("Scan é😀\r"), true},
        {"LF only", true, false, true, QStringLiteral("Scan é😀\n"), true},
        {"no flags", true, false, false, QStringLiteral("Scan é😀"), true},
        {"no permission still replaces the clipboard", false, true, true, QStringLiteral("Scan é😀\r\n"), false},
    };
    for (const PasteCase& c : cases) {
        SCOPED_TRACE(c.name);
        output_.clear();
        // The constructor sees permission granted, so the case's value applies only to the paste.
        output_.trusted = true;
        auto simulator = makeSimulator();
        output_.trusted = c.trusted;
        console_->clear();
        simulator->copyToClipboardAndPaste(QStringLiteral("Scan é😀"), c.sendCR, c.sendLF);
        // CR comes before LF in the clipboard text. Without permission the clipboard is still
        // replaced, but Command+V is not pressed.
        KeyPlan expected{KeyAction::setClipboard(c.clipboard)};
        if (c.keys)
            expected = expected + KeyPlan{KeyAction::keyDown(Key::Command), KeyAction::keyDown(Key::V),
                                          KeyAction::keyUp(Key::V), KeyAction::keyUp(Key::Command)};
        const std::vector<KeyPlan> plans = delivered();
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans.front(), expected);
        EXPECT_EQ(console_->lines(), c.keys ? QStringList()
                                   : QStringList{QStringLiteral(
                                         "⚠️ Autorisations d'accessibilité non accordées - Cmd+V annulé")});
    }
}

TEST_F(KeyboardSimulatorTest, PermissionIsAskedOnceAndRemembered)
{
    const QString granted = QStringLiteral("✅ Autorisations d'accessibilité déjà accordées");
    const QString required = QStringLiteral("⚠️ Autorisations d'accessibilité requises");
    const QString grantThenRestart =
        QStringLiteral("ℹ️ Veuillez accorder les droits dans Préférences Système puis relancer l'application");
    const QString waiting =
        QStringLiteral("ℹ️ Autorisations déjà demandées - En attente que l'utilisateur accorde les droits et relance");

    struct PermissionCase {
        const char* name;
        bool trusted;
        std::optional<bool> stored;
        QStringList console;
    };
    const PermissionCase cases[] = {
        {"granted, never asked", true, std::nullopt, {granted}},
        {"granted, asked before", true, true, {granted}},
        {"missing, never asked", false, std::nullopt, {required, grantThenRestart}},
        {"missing, stored false", false, false, {required, grantThenRestart}},
        {"missing, asked before", false, true, {waiting}},
    };
    for (const PermissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings store = rawStore();
            if (c.stored)
                store.setValue(kPermissionKey, *c.stored);
            else
                store.remove(kPermissionKey);
        }
        output_.trusted = c.trusted;
        auto simulator = makeSimulator();
        EXPECT_EQ(console_->lines(), c.console);
        // Whether permission was granted or not, every start leaves the flag stored as true.
        EXPECT_TRUE(rawStore().value(kPermissionKey).toBool());
        // isAccessibilityEnabled() reports the output's trust and not the stored flag.
        EXPECT_EQ(simulator->isAccessibilityEnabled(), c.trusted);
    }

    // A second start without the permission only waits: the prompt is made once per account.
    rawStore().remove(kPermissionKey);
    output_.trusted = false;
    // The first start prompts and stores the flag, so the second only prints the waiting line.
    makeSimulator();
    auto again = makeSimulator();
    EXPECT_EQ(console_->lines(), QStringList{waiting});
}


// ---- The typing queue ---------------------------------------------------------------------

TEST_F(KeyboardSimulatorTest, ScansAreDeliveredInOrderEachWholeNeverTwice)
{
    auto simulator = makeSimulator();
    simulator->simulateKeyboardInput(QStringLiteral("αβ"), false, false);
    simulator->copyToClipboardAndPaste(QStringLiteral("P"), false, false);
    // Half a millisecond in, α has been typed and its pause is running.
    loop_.advance(0.0005); // the first scan is under way when the next one arrives
    simulator->simulateKeyboardInput(QStringLiteral("x"), false, true);
    // Three scans are queued and the first is unfinished, so the queue is not idle.
    EXPECT_FALSE(simulator->isIdle());

    const std::vector<KeyPlan> plans = delivered();
    ASSERT_EQ(plans.size(), 3u);
    const double ms = 0.001;
    EXPECT_EQ(plans[0], typed({U'α'}) + paused(ms) + typed({U'β'}) + paused(ms));
    EXPECT_EQ(plans[1], (KeyPlan{KeyAction::setClipboard(QStringLiteral("P")), KeyAction::keyDown(Key::Command),
                                 KeyAction::keyDown(Key::V), KeyAction::keyUp(Key::V), KeyAction::keyUp(Key::Command)}));
    EXPECT_EQ(plans[2], typed({U'x'}) + paused(ms) + pressed(Key::Return) + paused(ms));
    // One begin and one finish for each of the three scans.
    EXPECT_EQ(output_.begun, 3);
    EXPECT_EQ(output_.finished, 3);
    EXPECT_TRUE(simulator->isIdle());
    loop_.advance(10);
    EXPECT_EQ(output_.timeline().size(), 3u) << "nothing is delivered twice";
}

TEST_F(KeyboardSimulatorTest, TypingALongTextLeavesTheMainLoopFree)
{
    const QString text(2000, QLatin1Char('z'));
    {
        SCOPED_TRACE("no pause between characters: short slices, each turn of the loop");
        // Stored speeds never go below a pause of 1 ms; a plan without pauses is handed over directly.
        auto simulator = makeSimulator(1);
        KeyPlan plan;
        for (int i = 0; i < text.size(); ++i)
            plan.insert(plan.end(), {KeyAction::unicodeDown(U'z'), KeyAction::unicodeUp(U'z')});
        // The plan is put on the queue directly because it has no pauses, which
        // simulateKeyboardInput never produces at a stored speed.
        simulator->typingQueue().enqueue(OutputJob{plan, text, false, {}});
        std::size_t performedWhenOtherWorkRan = 0;
        // The posted task runs between slices. It seeing at least one action but no more than one
        // slice shows that the loop regains control while the plan is still going.
        loop_.post([&] { performedWhenOtherWorkRan = output_.actions().size(); });
        loop_.runPending();
        EXPECT_GT(performedWhenOtherWorkRan, 0u);
        EXPECT_LE(performedWhenOtherWorkRan, TypingQueue::kSliceActions);
        EXPECT_EQ(output_.actions().size(), 4000u);
        for (const KeyPlan& slice : output_.plans) {
            EXPECT_LE(slice.size(), TypingQueue::kSliceActions);
            const auto downs = std::count_if(slice.begin(), slice.end(),
                                             [](const KeyAction& a) { return a.type == KeyAction::Type::KeyDown; });
            // Each slice has as many downs as ups, so a down and its up are never split across
            // slices.
            EXPECT_EQ(2 * downs, static_cast<std::ptrdiff_t>(slice.size())) << "a slice never ends with a key down";
        }
    }
    {
        SCOPED_TRACE("1 ms pause per character: the pauses are timers on the loop");
        output_.clear();
        auto simulator = makeSimulator(1);
        simulator->simulateKeyboardInput(text, false, false);
        // At 0.1005 s, 101 characters have been typed: one at 0 and one after each of the 100 full
        // milliseconds, which is 202 actions.
        loop_.advance(0.1005);
        EXPECT_EQ(output_.actions().size(), 2u * 101) << "one character per millisecond, no more";
        EXPECT_FALSE(simulator->isIdle());
        // 2000 characters at 1 ms take 2 s, so the queue is empty by then.
        loop_.advance(2);
        EXPECT_TRUE(simulator->isIdle());
        EXPECT_EQ(output_.actions().size(), 4000u);
    }
}

TEST_F(KeyboardSimulatorTest, CancellingReturnsWhatWasNotDeliveredAndStopsAtOnce)
{
    auto simulator = makeSimulator();
    simulator->simulateKeyboardInput(QStringLiteral("abcdé"), false, true);
    simulator->copyToClipboardAndPaste(QStringLiteral("clip"), true, false);
    simulator->simulateKeyboardInput(QString(), false, false); // nothing to deliver, nothing to report
    // a is typed at 0, b at 1 ms and c at 2 ms; d is still waiting at 2.5 ms.
    loop_.advance(0.0025); // a, b and c are typed
    EXPECT_EQ(output_.actions(), typed({U'a', U'b', U'c'}));

    // Undelivered scans come back in queue order. Each includes the newline its flag would have
    // added: "dé\n" for the typing and "clip\r" for the paste. The empty scan is not listed.
    const std::vector<UndeliveredText> left = simulator->cancelPendingOutput();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_FALSE(left[0].pasted);
    EXPECT_EQ(left[0].text, QStringLiteral("dé\n"));
    EXPECT_TRUE(left[1].pasted);
    EXPECT_EQ(left[1].text, QStringLiteral("clip\r"));
    EXPECT_EQ(output_.finished, output_.begun) << "the plan under way is finished: its keys are let go";
    EXPECT_TRUE(simulator->isIdle());
    loop_.advance(10);
    // Six actions are the down and up of a, b and c. No further key comes after cancelling.
    EXPECT_EQ(output_.actions().size(), 6u) << "nothing more is typed";
    // A second cancel finds nothing left.
    EXPECT_TRUE(simulator->cancelPendingOutput().empty());
}

} // namespace
} // namespace ombrix
