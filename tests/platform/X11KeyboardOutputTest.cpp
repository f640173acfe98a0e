#include "platform/linux/X11KeyboardOutput.h"

#include "core/VirtualMainLoop.h"
#include "input/KeyboardSimulator.h"
#include "settings/ConfigurationManager.h"
#include "support/XSession.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace ombrix {
namespace {

using testsupport::Xvfb;
using testsupport::XtermCapture;

// One private X server and one GUI application (for the clipboard) for the whole suite; every
// test gets its own xterm, temporary home and keyboard output.
class X11KeyboardOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xvfb_ = std::make_unique<Xvfb>();
        QString error;
        if (!xvfb_->start({}, &error)) {
            startError_ = error;
            return;
        }
        qputenv("DISPLAY", xvfb_->display().toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "ombrix_platform_keyboard_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QGuiApplication>(argc, argv);
    }
    static void TearDownTestSuite()
    {
        app_.reset();
        xvfb_.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
        ASSERT_TRUE(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home_.filePath(QStringLiteral("config")).toUtf8());
        output_ = std::make_unique<X11KeyboardOutput>(loop_);
    }

    std::unique_ptr<KeyboardSimulator> makeSimulator()
    {
        return std::make_unique<KeyboardSimulator>(
            1, std::make_unique<ConfigurationManager>(),
            QStringLiteral("com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions"), *output_, loop_);
    }

    // Runs the typing queue on virtual time until everything handed over is delivered (pauses take
    // no real time; the output's own waits for slow clients do).
    void deliver(const KeyboardSimulator& simulator)
    {
        for (int step = 0; step < 1000000 && !simulator.isIdle(); ++step)
            loop_.advance(0.001);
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

    inline static std::unique_ptr<Xvfb> xvfb_;
    inline static std::unique_ptr<QGuiApplication> app_;
    inline static QString startError_;
    QTemporaryDir home_;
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
    loop_.advance(1.0);
    EXPECT_GT(output_->remappedKeyCount(), 0) << "given back too early: a slow client could still need them";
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
