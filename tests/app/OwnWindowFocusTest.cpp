/*
 * Tests `OwnWindowFocus`, which tells whether a typed scan would land in one of the monitor's own
 * windows and, if so, gives the reason as text. `refusalFor` decides from four facts: an open
 * menu, the toolkit's active window, what the display server says receives the keys, and the
 * window it names. `typingRefusal` gathers those facts from live widgets. It asks an injected
 * `KeyboardFocusProbe` about the ids of the windows currently shown, and names the window by the
 * index the probe returns. The tests use a scripted probe, real shown widgets, and a construction
 * with no probe.
 */
#include "app/OwnWindowFocus.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

using Receiver = KeyboardFocusProbe::Receiver;

// Traced through the table: an open menu refuses even when the server says keys go elsewhere. A
// known server answer beats the toolkit, so OtherWindow clears a stale active window and OwnWindow
// refuses although the toolkit saw nothing. NoWindow refuses too. Only when the server answer is
// absent or Unknown does the toolkit's active window decide.
TEST(OwnWindowFocus, TheDisplayServerDecidesWhereItAnswersAndAnOpenMenuAlwaysRefuses)
{
    const QString ours = "the monitor's window \"W\"";
    const struct {
        const char* name;
        OwnWindowFocus::Facts facts; // open menu, toolkit's active window, server's receiver, server's window
        const char* reason;          // empty: the scan may be typed
    } cases[] = {
        {"nothing of ours", {"", "", std::nullopt, ""}, ""},
        {"toolkit: our window active", {"", ours, std::nullopt, ""}, "the monitor's window \"W\" has the keyboard focus"},
        {"menu open", {"the monitor's menu", "", std::nullopt, ""}, "the monitor's menu is open"},
        {"menu open, server says elsewhere", {"the monitor's menu", "", Receiver::OtherWindow, ""},
         "the monitor's menu is open"},
        {"server: our window, toolkit unaware", {"", "", Receiver::OwnWindow, ours},
         "the monitor's window \"W\" has the keyboard focus"},
        {"server: another program, toolkit stale", {"", ours, Receiver::OtherWindow, ""}, ""},
        {"server: keys go nowhere", {"", "", Receiver::NoWindow, ""}, "no window has the keyboard focus"},
        {"server cannot tell", {"", ours, Receiver::Unknown, ""}, "the monitor's window \"W\" has the keyboard focus"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OwnWindowFocus::refusalFor(c.facts).toStdString(), std::string(c.reason)) << c.name;
}

// Answers as told and remembers which windows it was asked about.
class ScriptedProbe final : public KeyboardFocusProbe {
public:
    Answer receiverOfKeys(const QList<quintptr>& ownWindows) const override
    {
        asked = ownWindows;
        return answer;
    }
    Answer answer;
    // Mutable because `receiverOfKeys` is const and still has to record the list.
    mutable QList<quintptr> asked;
};

TEST(OwnWindowFocus, NamesTheWindowTheServerFoundAmongTheShownOnes)
{
    QWidget window;
    window.setWindowTitle("OMBRIX Monitor - V1.0");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ScriptedProbe probe;
    const OwnWindowFocus focus(&probe);

    // The answer pairs a receiver with an index into the list of windows asked about. −1 goes with
    // a window that is not ours.
    probe.answer = {Receiver::OtherWindow, -1};
    EXPECT_EQ(focus.typingRefusal(), "");
    const qsizetype index = probe.asked.indexOf(quintptr(window.windowHandle()->winId()));
    ASSERT_GE(index, 0) << "the shown window is among those the server is asked about";

    // Answering with our window's index makes the refusal quote that window's title.
    probe.answer = {Receiver::OwnWindow, index};
    EXPECT_EQ(focus.typingRefusal(), "the monitor's window \"OMBRIX Monitor - V1.0\" has the keyboard focus");

    window.hide();
    focus.typingRefusal();
    // Only shown windows are put to the probe, so after `hide` the id is no longer in the list.
    EXPECT_FALSE(probe.asked.contains(quintptr(window.windowHandle()->winId()))) << "a hidden window gets no key";
}

TEST(OwnWindowFocus, WithoutAServerAnswerTheToolkitsActiveWindowAndMenusRefuse)
{
    // With no probe, no server answer exists, so the toolkit's active window and open menus decide
    // alone.
    const OwnWindowFocus focus;
    QMessageBox question(QMessageBox::Question, "", "Mise à jour du lecteur disponible");
    question.show();
    question.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&question));
    EXPECT_EQ(focus.typingRefusal(), "the monitor's message \"Mise à jour du lecteur disponible\" has the keyboard focus");
    // Built with `false` as its second argument, the same active message box gives no refusal.
    EXPECT_EQ(OwnWindowFocus(nullptr, false).typingRefusal(), "") << "drawn off any screen, it gets no key";

    QMenu menu;
    menu.addAction("Quitter");
    menu.popup(QPoint(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    EXPECT_EQ(focus.typingRefusal(), "the monitor's menu is open");
    menu.close();
    question.close();
    QApplication::processEvents();
    // Closing and deactivation finish asynchronously, so the check polls until no refusal is left.
    EXPECT_TRUE(QTest::qWaitFor([&] { return focus.typingRefusal().isEmpty(); }));
}

} // namespace
