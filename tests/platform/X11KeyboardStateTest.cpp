// Typing through the keyboard states users leave behind: locks on, modifiers held, another layout,
// a layout switched while a scan is typed, a client stopped in the middle of a scan, a display
// that goes away. Real Xvfb, real xterm, the layout changed with setxkbmap.
#include "platform/x11/X11KeyboardOutput.h"

#include "core/VirtualMainLoop.h"
#include "input/KeyboardSimulator.h"
#include "settings/ConfigurationManager.h"
#include "support/X11SuiteFixture.h"
#include "testkit/XSession.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <functional>
#include <thread>

namespace ombrix {
namespace {

using testsupport::Xvfb;
using testsupport::XtermCapture;

// The test's own connection to the server: it locks and presses keys as the user would.
class UserKeyboard {
public:
    UserKeyboard() : display_(XOpenDisplay(nullptr)) {}
    ~UserKeyboard()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    UserKeyboard(const UserKeyboard&) = delete;
    UserKeyboard& operator=(const UserKeyboard&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    unsigned modsOf(KeySym keysym) const { return XkbKeysymToModifiers(display_, keysym); }
    void lock(unsigned mods)
    {
        XkbLockModifiers(display_, XkbUseCoreKbd, 0xff, mods);
        XSync(display_, False);
    }
    void lockGroup(int group)
    {
        XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(group));
        XSync(display_, False);
    }
    void key(KeySym keysym, bool down)
    {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

class X11KeyboardStateTest : public test::X11SuiteFixture {
public:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(X11SuiteFixture::SetUp());
        ASSERT_TRUE(user_.isOpen());
        output_ = std::make_unique<X11KeyboardOutput>(loop_);
        simulator_ = std::make_unique<KeyboardSimulator>(
            1, std::make_unique<ConfigurationManager>(),
            QStringLiteral("com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions"), *output_, loop_);
        simulator_->typingQueue().setUndeliveredHandler([this](const UndeliveredText& text) { undelivered_.push_back(text); });
    }
    void TearDown() override
    {
        simulator_.reset();
        output_.reset();
        user_.lock(0);
        user_.lockGroup(0);
        setLayout({QStringLiteral("us")});
    }

    bool setLayout(const QStringList& arguments)
    {
        bool ok = false;
        testsupport::runProgram(QStringLiteral("setxkbmap"), arguments + QStringList{QStringLiteral("-option"), QString()},
                                xvfb_->environment(), &ok);
        return ok;
    }

    // Runs the typing queue a millisecond at a time on both clocks until it is idle; `during`
    // runs between steps and may stop early by returning false.
    void deliver(const std::function<bool()>& during = {})
    {
        for (int step = 0; step < 1000000 && !simulator_->isIdle(); ++step) {
            loop_.advance(0.001);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (during && !during())
                return;
        }
    }

    std::unique_ptr<XtermCapture> startXterm()
    {
        auto xterm = std::make_unique<XtermCapture>(*xvfb_, dir_.path(), QStringLiteral("xterm%1").arg(++xterms_));
        QString error;
        EXPECT_TRUE(xterm->start({}, &error)) << error.toStdString();
        return xterm;
    }

    QTemporaryDir dir_;
    int xterms_ = 0;
    VirtualMainLoop loop_;
    UserKeyboard user_;
    std::unique_ptr<X11KeyboardOutput> output_;
    std::unique_ptr<KeyboardSimulator> simulator_;
    std::vector<UndeliveredText> undelivered_;
};

TEST_F(X11KeyboardStateTest, TheTextDoesNotDependOnLocksOrLayout)
{
    struct Case {
        const char* name;
        QStringList layout;     // setxkbmap arguments
        QList<KeySym> locks;    // locked through the modifiers these keys set
        QString text;
        bool layoutOnly;        // every character is on some level of the layout: nothing is borrowed
    };
    const QString mixed = QStringLiteral("abcDEF-123 xyz XYZ é α €");
    const Case cases[] = {
        {"Caps Lock", {QStringLiteral("us")}, {XK_Caps_Lock}, mixed, false},
        {"Num Lock", {QStringLiteral("us")}, {XK_Num_Lock}, QStringLiteral("0123456789 +-*/., abcDEF"), true},
        {"Caps Lock and Num Lock", {QStringLiteral("us")}, {XK_Caps_Lock, XK_Num_Lock}, mixed, false},
        {"Shift locked", {QStringLiteral("us")}, {XK_Shift_L}, mixed, false},
        {"French layout, AltGr characters", {QStringLiteral("fr")}, {},
         QStringLiteral("jean@exemple.fr #42 {ok} [x] éèçàù AZERTY qwerty"), true},
        {"French layout with Caps Lock", {QStringLiteral("fr")}, {XK_Caps_Lock},
         QStringLiteral("jean@exemple.fr #42 {ok} [x] éèçàù AZERTY qwerty 1234"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setLayout(c.layout));
        unsigned mods = 0;
        for (KeySym lock : c.locks)
            mods |= lock == XK_Shift_L ? ShiftMask : user_.modsOf(lock);
        ASSERT_TRUE(c.locks.isEmpty() || mods != 0);
        user_.lock(mods);
        // Borrowed keys of the previous case are given back, so this case starts from the layout alone
        // (the simulator, which types through the output, goes first).
        simulator_.reset();
        output_ = std::make_unique<X11KeyboardOutput>(loop_);
        simulator_ = std::make_unique<KeyboardSimulator>(
            1, std::make_unique<ConfigurationManager>(),
            QStringLiteral("com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions"), *output_, loop_);
        auto xterm = startXterm();
        simulator_->simulateKeyboardInput(c.text, false, false);
        deliver();
        const QByteArray expected = c.text.toUtf8();
        EXPECT_EQ(QString::fromUtf8(xterm->waitForBytes(expected.size())).toStdString(), c.text.toStdString());
        if (c.layoutOnly) {
            EXPECT_EQ(output_->remappedKeyCount(), 0) << "a character of the layout went through a borrowed key";
        }
        user_.lock(0);
    }
}

TEST_F(X11KeyboardStateTest, ModifiersHeldByTheUserDelayTheScanThenRefuseIt)
{
    auto xterm = startXterm();
    // Let go within the patience: the scan waits, then arrives exactly.
    user_.key(XK_Control_L, true);
    simulator_->simulateKeyboardInput(QStringLiteral("ctl-abc"), false, false);
    for (int step = 0; step < 500; ++step) {
        loop_.advance(0.001);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(simulator_->isIdle()) << "typed while Control was held";
    user_.key(XK_Control_L, false);
    deliver();
    EXPECT_EQ(QString::fromUtf8(xterm->waitForBytes(7)).toStdString(), "ctl-abc");
    EXPECT_TRUE(undelivered_.empty());

    // Held on: the scan is not typed, and its text comes back with the reason.
    user_.key(XK_Control_L, true);
    simulator_->simulateKeyboardInput(QStringLiteral("held-xyz"), false, false);
    const double started = loop_.monotonicNow();
    deliver();
    EXPECT_GE(loop_.monotonicNow() - started, X11KeyboardOutput::kHeldModifiersPatience);
    user_.key(XK_Control_L, false);
    ASSERT_EQ(undelivered_.size(), 1u);
    EXPECT_EQ(undelivered_[0].text, QStringLiteral("held-xyz"));
    EXPECT_TRUE(undelivered_[0].reason.contains(QStringLiteral("Control"))) << undelivered_[0].reason.toStdString();
    // Nothing of it arrived: the next scan follows the first one directly.
    simulator_->simulateKeyboardInput(QStringLiteral("|next"), false, false);
    deliver();
    EXPECT_EQ(QString::fromUtf8(xterm->waitForBytes(12)).toStdString(), "ctl-abc|next");
}

TEST_F(X11KeyboardStateTest, AClientStoppedForTenSecondsMidScanReadsEveryBorrowedCharacter)
{
    auto xterm = startXterm();
    QString text;
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("café-€-ж-ü ");
    simulator_->simulateKeyboardInput(text, false, false);
    bool stopped = false;
    deliver([&] {
        if (!stopped && xterm->received().size() >= 4) {
            ::kill(static_cast<pid_t>(xterm->processId()), SIGSTOP);
            stopped = true;
        }
        return true;
    });
    ASSERT_TRUE(stopped);
    // Ten seconds stopped: whatever the output gives back on its clock, it does meanwhile.
    loop_.advance(10.0);
    ::kill(static_cast<pid_t>(xterm->processId()), SIGCONT);
    const QByteArray expected = text.toUtf8();
    EXPECT_EQ(QString::fromUtf8(xterm->waitForBytes(expected.size())).toStdString(), text.toStdString());
}

TEST_F(X11KeyboardStateTest, ALayoutSwitchedDuringALongScanTypesTheRestForTheNewLayout)
{
    struct Case {
        const char* name;
        QStringList startLayout;
        std::function<void(X11KeyboardStateTest&)> switchLayout;
    };
    const Case cases[] = {
        {"setxkbmap us to de (y and z swap places)", {QStringLiteral("us")},
         [](X11KeyboardStateTest& t) { ASSERT_TRUE(t.setLayout({QStringLiteral("de")})); }},
        {"group switch within us,de", {QStringLiteral("-layout"), QStringLiteral("us,de")},
         [](X11KeyboardStateTest& t) { t.user_.lockGroup(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setLayout(c.startLayout));
        user_.lockGroup(0);
        auto xterm = startXterm();
        QString text;
        for (int i = 0; i < 500; ++i)
            text += QStringLiteral("yz");
        simulator_->simulateKeyboardInput(text, false, false);
        bool switched = false;
        deliver([&] {
            if (!switched && xterm->received().size() >= 200) {
                c.switchLayout(*this);
                switched = true;
            }
            return true;
        });
        EXPECT_TRUE(switched);
        EXPECT_EQ(QString::fromUtf8(xterm->waitForBytes(text.size())).toStdString(), text.toStdString());
        user_.lockGroup(0);
        ASSERT_TRUE(setLayout({QStringLiteral("us")}));
    }
}

TEST_F(X11KeyboardStateTest, ALostDisplayIsReportedAndTheProcessGoesOn)
{
    Xvfb doomed;
    QString error;
    ASSERT_TRUE(doomed.start({}, &error)) << error.toStdString();
    qputenv("DISPLAY", doomed.display().toUtf8());
    VirtualMainLoop loop;
    X11KeyboardOutput output(loop);
    ASSERT_TRUE(output.isTrusted());
    const KeyPlan plan{KeyAction::unicodeDown(U'ж'), KeyAction::unicodeUp(U'ж')};
    ASSERT_EQ(output.perform(plan).kind, OutputOutcome::Kind::Done);
    doomed.stop();
    EXPECT_EQ(output.beginPlan(plan).kind, OutputOutcome::Kind::Lost);
    EXPECT_EQ(output.perform(plan).kind, OutputOutcome::Kind::Lost);
    EXPECT_FALSE(output.isTrusted());
}

} // namespace
} // namespace ombrix
