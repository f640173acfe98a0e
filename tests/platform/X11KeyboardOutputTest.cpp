#include "platform/x11/X11KeyboardOutput.h"

#include "core/VirtualMainLoop.h"
#include "input/KeyboardSimulator.h"
#include "settings/ConfigurationManager.h"
#include "support/ConsoleCapture.h"
#include "support/RunInChild.h"
#include "support/X11SuiteFixture.h"
#include "testkit/XSession.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace ombrix {
namespace {

using testsupport::Xvfb;
using testsupport::XtermCapture;

// One private X server and one GUI application (for the clipboard) for the whole suite; every
// test gets its own xterm, temporary home and keyboard output.
class X11KeyboardOutputTest : public test::X11SuiteFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(X11SuiteFixture::SetUp());
        output_ = std::make_unique<X11KeyboardOutput>(loop_);
    }

    std::unique_ptr<KeyboardSimulator> makeSimulator()
    {
        return std::make_unique<KeyboardSimulator>(
            1, std::make_unique<ConfigurationManager>(),
            QStringLiteral("com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions"), *output_, loop_);
    }

    // Runs the typing queue until everything handed over is delivered, a millisecond at a time on
    // the virtual clock and on the real one, so clients are paced as by the program's own loop.
    void deliver(const KeyboardSimulator& simulator)
    {
        for (int step = 0; step < 1000000 && !simulator.isIdle(); ++step) {
            loop_.advance(0.001);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Lets our event loop serve the clipboard while a client fetches it.
    static void spin() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

    // Keycodes the server currently maps to nothing at all.
    static int emptyKeycodes()
    {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return -1;
        int minKeycode = 0, maxKeycode = 0, per = 0;
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &per);
        int empty = 0;
        for (int k = 0; k <= maxKeycode - minKeycode; ++k)
            empty += std::all_of(map + k * per, map + (k + 1) * per, [](KeySym s) { return s == NoSymbol; });
        XFree(map);
        XCloseDisplay(display);
        return empty;
    }

    VirtualMainLoop loop_;
    std::unique_ptr<X11KeyboardOutput> output_;
};

TEST_F(X11KeyboardOutputTest, EveryCharacterArrivesExactlyInTheFocusedClient)
{
    struct Case {
        const char* name;
        QString text;
        bool sendCR;
        bool sendLF;
        QByteArray expected;
    };
    QString ascii;
    for (char c = 0x20; c < 0x7f; ++c)
        ascii += QLatin1Char(c);
    const Case cases[] = {
        {"printable ASCII, then LF as Return", ascii, false, true, ascii.toUtf8() + "\r"},
        {"accents, Greek, euro, emoji, combining mark",
         QStringLiteral("àéîõüç ÀÉ ñß αβγΩ € 😀👍🏽 e\u0301 n\u0303"), false, false,
         QStringLiteral("àéîõüç ÀÉ ñß αβγΩ € 😀👍🏽 e\u0301 n\u0303").toUtf8()},
        {"tab and line breaks inside, both flags", QStringLiteral("a\tb\r\nc\nd"), true, true,
         QByteArray("a\tb\rc\rd\r\r")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        XtermCapture xterm(*xvfb_, dir.path());
        QString error;
        ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
        auto simulator = makeSimulator();
        ASSERT_TRUE(simulator->isAccessibilityEnabled());
        simulator->simulateKeyboardInput(c.text, c.sendCR, c.sendLF);
        deliver(*simulator);
        const QByteArray received = xterm.waitForBytes(c.expected.size());
        EXPECT_EQ(QString::fromUtf8(received).toStdString(), QString::fromUtf8(c.expected).toStdString());
    }
}

TEST_F(X11KeyboardOutputTest, MoreForeignCharactersThanSpareKeycodesStillArriveAndKeysAreGivenBack)
{
    const int emptyBefore = emptyKeycodes();
    ASSERT_GT(emptyBefore, 0);
    // Greek and Cyrillic letters, far more distinct ones than the server has spare keycodes,
    // and repeated so that remapped keycodes are reused many times.
    QString text;
    for (int round = 0; round < 3; ++round) {
        for (char32_t c = U'α'; c <= U'ω'; ++c)
            text += QString::fromUcs4(&c, 1);
        for (char32_t c = U'а'; c <= U'я'; ++c)
            text += QString::fromUcs4(&c, 1);
    }
    QTemporaryDir dir;
    XtermCapture xterm(*xvfb_, dir.path());
    QString error;
    ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
    auto simulator = makeSimulator();
    simulator->simulateKeyboardInput(text, false, false);
    deliver(*simulator);
    const QByteArray expected = text.toUtf8();
    EXPECT_EQ(QString::fromUtf8(xterm.waitForBytes(expected.size())).toStdString(), text.toStdString());

    EXPECT_GT(output_->remappedKeyCount(), 0);
    EXPECT_LT(emptyKeycodes(), emptyBefore);
    loop_.advance(X11KeyboardOutput::kKeepBorrowedKeys - 1);
    EXPECT_GT(output_->remappedKeyCount(), 0) << "given back too early: a stopped client could still need them";
    loop_.advance(1.5);
    EXPECT_EQ(output_->remappedKeyCount(), 0);
    EXPECT_EQ(emptyKeycodes(), emptyBefore);
}

TEST_F(X11KeyboardOutputTest, GivingRemappedKeysBackRightAfterTypingLosesNothing)
{
    QTemporaryDir dir;
    XtermCapture xterm(*xvfb_, dir.path());
    QString error;
    ASSERT_TRUE(xterm.start({}, &error)) << error.toStdString();
    const QString text = QStringLiteral("naïve façade €");
    {
        X11KeyboardOutput output(loop_);
        KeyboardSimulator simulator(1, std::make_unique<ConfigurationManager>(),
                                    QStringLiteral("com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions"),
                                    output, loop_);
        simulator.simulateKeyboardInput(text, false, false);
        deliver(simulator);
    }
    const QByteArray expected = text.toUtf8();
    EXPECT_EQ(QString::fromUtf8(xterm.waitForBytes(expected.size())).toStdString(), text.toStdString());
}

TEST_F(X11KeyboardOutputTest, KeysLeftRemappedByAKilledRunAreGivenBackAtTheNextStart)
{
    const int emptyBefore = emptyKeycodes();
    ASSERT_GT(emptyBefore, 4);
    // A typing run in another process, killed while its keys are remapped (no clean-up at all).
    const int child = testsupport::runInChild([] {
        VirtualMainLoop loop;
        X11KeyboardOutput killed(loop);
        KeyPlan plan;
        for (char32_t c : {U'α', U'β', U'γ', U'δ'})
            plan.insert(plan.end(), {KeyAction::unicodeDown(c), KeyAction::unicodeUp(c)});
        killed.perform(plan);
        ::raise(SIGKILL);
        return 1;
    });
    ASSERT_EQ(child, testsupport::kChildDied);
    ASSERT_EQ(emptyKeycodes(), emptyBefore - 4) << "the killed run left four keys remapped";

    // Since then the user put a symbol of their own on one of those keys: not ours to undo.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    int minKeycode = 0, maxKeycode = 0, per = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    int usersKey = 0;
    for (int keycode = minKeycode; keycode <= maxKeycode && usersKey == 0; ++keycode) {
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per);
        if (syms[0] == (0x01000000 | U'δ'))
            usersKey = keycode;
        XFree(syms);
    }
    ASSERT_NE(usersKey, 0);
    KeySym users[2] = {XK_F20, XK_F20};
    XChangeKeyboardMapping(display, usersKey, 2, users, 1);
    XSync(display, False);

    testsupport::ConsoleCapture console;
    X11KeyboardOutput next(loop_);
    ASSERT_TRUE(next.isTrusted());
    EXPECT_TRUE(console.contains(QStringLiteral("🧹 Gave back 3 keyboard keys left remapped by an earlier run")))
        << console.lines().join(u'\n').toStdString();
    EXPECT_EQ(emptyKeycodes(), emptyBefore - 1) << "three given back; the user's key kept";
    KeySym* kept = XGetKeyboardMapping(display, static_cast<KeyCode>(usersKey), 1, &per);
    EXPECT_EQ(kept[0], static_cast<KeySym>(XK_F20));
    XFree(kept);
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, usersKey, 2, none, 1);
    XCloseDisplay(display);
}

TEST_F(X11KeyboardOutputTest, ALiveTypistsKeysAreLeftToIt)
{
    const int emptyBefore = emptyKeycodes();
    auto first = std::make_unique<X11KeyboardOutput>(loop_);
    first->perform({KeyAction::unicodeDown(U'ж'), KeyAction::unicodeUp(U'ж')});
    ASSERT_EQ(first->remappedKeyCount(), 1);
    {
        testsupport::ConsoleCapture console;
        X11KeyboardOutput second(loop_);
        ASSERT_TRUE(second.isTrusted());
        EXPECT_EQ(emptyKeycodes(), emptyBefore - 1) << "the first output is alive: its key stays";
        EXPECT_TRUE(console.lines().isEmpty());
    }
    first.reset();
    EXPECT_EQ(emptyKeycodes(), emptyBefore) << "given back by its owner when it ends";
}

TEST_F(X11KeyboardOutputTest, APlanStoppedPartWayLetsGoOfItsKeys)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode a = XKeysymToKeycode(display, XK_a);
    auto isDown = [&] {
        char keys[32];
        XQueryKeymap(display, keys);
        return (keys[a / 8] & (1 << (a % 8))) != 0;
    };
    const KeyPlan plan{KeyAction::unicodeDown(U'a'), KeyAction::unicodeUp(U'a')};
    output_->beginPlan(plan);
    output_->perform({plan[0]});
    // A slice is sent without waiting for the server: the press shows a moment later.
    EXPECT_TRUE(testsupport::waitUntil(isDown, 5000));
    output_->finishPlan(); // stopped before the key-up, as at shutdown
    EXPECT_FALSE(isDown());
    XCloseDisplay(display);
}

TEST_F(X11KeyboardOutputTest, PasteFillsTheClipboardAndTheClientReceivesIt)
{
    QTemporaryDir dir;
    XtermCapture xterm(*xvfb_, dir.path());
    QString error;
    ASSERT_TRUE(xterm.start({QStringLiteral("-xrm"),
                             QStringLiteral("XTerm*VT100.translations: #override Ctrl<Key>v: insert-selection(CLIPBOARD)")},
                            &error))
        << error.toStdString();
    const QString text = QStringLiteral("Collé: é€α 😀 e\u0301");
    auto simulator = makeSimulator();
    simulator->copyToClipboardAndPaste(text, true, false);
    deliver(*simulator);

    const QByteArray expected = (text + QStringLiteral("\r")).toUtf8();
    EXPECT_EQ(QString::fromUtf8(xterm.waitForBytes(expected.size(), 30000, spin)).toStdString(),
              QString::fromUtf8(expected).toStdString());

    // The clipboard as another X client sees it; our loop serves it meanwhile.
    QProcess xclip;
    xclip.setProcessEnvironment(xvfb_->environment());
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    ASSERT_TRUE(testsupport::waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 30000, spin));
    EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()).toStdString(), (text + u'\r').toStdString());
}

TEST_F(X11KeyboardOutputTest, NotTrustedWithoutADisplayOrWithoutXTest)
{
    Xvfb withoutXTest;
    QString error;
    ASSERT_TRUE(withoutXTest.start({QStringLiteral("-extension"), QStringLiteral("XTEST")}, &error))
        << error.toStdString();

    const QByteArray display = qgetenv("DISPLAY");
    struct Case {
        const char* name;
        QByteArray display;
        bool trusted;
    };
    const Case cases[] = {
        {"display with XTEST", display, true},
        {"display without XTEST", withoutXTest.display().toUtf8(), false},
        {"no display", QByteArray(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("DISPLAY", c.display);
        X11KeyboardOutput output(loop_);
        EXPECT_EQ(output.isTrusted(), c.trusted);
    }
    qputenv("DISPLAY", display);

    // Without a display a paste still replaces the clipboard and types nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    qputenv("DISPLAY", "");
    X11KeyboardOutput output(loop_);
    output.perform({KeyAction::setClipboard(QStringLiteral("after")), KeyAction::keyDown(Key::Command),
                    KeyAction::keyUp(Key::Command)});
    qputenv("DISPLAY", display);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("after"));
}

} // namespace
} // namespace ombrix
