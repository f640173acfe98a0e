#include "platform/wayland/PortalKeyboardOutput.h"

#include "support/ConsoleCapture.h"
#include "support/PrivateBus.h"
#include "support/RecordingRemoteDesktopPortal.h"
#include "testkit/XSession.h"
#include "support/TestApplication.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QThread>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

using Portal = testsupport::RecordingRemoteDesktopPortal;
using Sent = Portal::Key;

// A private session bus with a recording RemoteDesktop portal living in a thread of its own, as
// the real portal lives in a process of its own.
class PortalKeyboardOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test::SuiteApplication::start();
    }
    static void TearDownTestSuite() { test::SuiteApplication::stop(); }

    void SetUp() override
    {
        address_ = bus.start();
        ASSERT_FALSE(address_.isEmpty()) << "dbus-daemon gave no address";
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, QStringLiteral("client")));
        ASSERT_TRUE(client->isConnected());
        portalThread.start();
    }

    void TearDown() override
    {
        if (registered) {
            service->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            service->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        }
        portalThread.quit();
        portalThread.wait();
        client.reset();
        service.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    }

    void startPortal()
    {
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, QStringLiteral("portal")));
        ASSERT_TRUE(service->isConnected());
        portal.setConnection(*service);
        portal.moveToThread(&portalThread);
        ASSERT_TRUE(service->registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(service->registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        registered = true;
    }

    // The program's settings, as far as the portal output sees them.
    RestoreTokenStore tokenStore()
    {
        return {[this] { return storedToken; }, [this](const QString& token) { storedToken = token; }};
    }

    std::unique_ptr<PortalKeyboardOutput> grantedOutput()
    {
        auto output = std::make_unique<PortalKeyboardOutput>(*client, tokenStore(),
                                                             [this](const QString& text) { clipboard.append(text); });
        // Counted before the session starts: its first keys may arrive while it is being granted.
        const std::size_t before = portal.keys().size();
        output->startSession();
        EXPECT_TRUE(output->waitForSession(20000));
        // A granted session first gets a harmless Shift, which a new desktop session may lose.
        const std::vector<Sent> warmUp{{XKB_KEY_Shift_L, 1}, {XKB_KEY_Shift_L, 0}};
        spinUntil([&] { return portal.keys().size() >= before + warmUp.size(); });
        const std::vector<Sent> all = portal.keys();
        EXPECT_EQ(std::vector<Sent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), warmUp);
        keysBefore = portal.keys().size();
        return output;
    }

    static bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        return testsupport::waitUntil(condition, timeoutMs,
                                      [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
    }

    // The keys the desktop received since the session's warm-up.
    std::vector<Sent> typed() const
    {
        const std::vector<Sent> all = portal.keys();
        return std::vector<Sent>(all.begin() + static_cast<std::ptrdiff_t>(std::min(keysBefore, all.size())), all.end());
    }
    std::vector<Sent> waitForKeys(std::size_t count)
    {
        spinUntil([&] { return typed().size() >= count; });
        spinUntil([] { return false; }, 200);
        return typed();
    }

    testsupport::PrivateBus bus;
    QString address_;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<QDBusConnection> service;
    QThread portalThread;
    Portal portal;
    bool registered = false;
    QString storedToken;
    QStringList clipboard;
    std::size_t keysBefore = 0;
};

TEST_F(PortalKeyboardOutputTest, AvailableOnlyWhenThePortalOffersAKeyboard)
{
    QString whyNot;
    EXPECT_FALSE(PortalKeyboardOutput::isAvailable(*client, &whyNot)) << "no portal on the bus yet";
    EXPECT_EQ(whyNot, "the desktop portal offers no RemoteDesktop session");

    portal.deviceTypes = 2; // pointer only
    ASSERT_NO_FATAL_FAILURE(startPortal());
    EXPECT_FALSE(PortalKeyboardOutput::isAvailable(*client, &whyNot));
    EXPECT_EQ(whyNot, "the desktop portal's RemoteDesktop session has no keyboard");

    portal.deviceTypes = 7;
    EXPECT_TRUE(PortalKeyboardOutput::isAvailable(*client));
}

TEST_F(PortalKeyboardOutputTest, ConsentIsAskedOnceAndTheRestoreTokenIsKeptForLaterStarts)
{
    ASSERT_NO_FATAL_FAILURE(startPortal());
    {
        const auto output = grantedOutput();
        EXPECT_TRUE(output->isTrusted());
        const QStringList calls = portal.calls();
        ASSERT_EQ(calls.size(), 3) << calls.join(", ").toStdString();
        EXPECT_EQ(calls[0], "CreateSession");
        EXPECT_TRUE(calls[1].startsWith("SelectDevices /org/freedesktop/portal/desktop/session/"));
        EXPECT_EQ(calls[2].mid(6), calls[1].mid(14)) << "Start goes to the session that was created";
        const QVariantMap options = portal.lastSelectOptions();
        EXPECT_EQ(options.value("types").toUInt(), 1u) << "a keyboard, nothing else";
        EXPECT_EQ(options.value("persist_mode").toUInt(), 2u) << "kept until the user revokes it";
        EXPECT_FALSE(options.contains("restore_token"));
        EXPECT_EQ(portal.consentsAsked(), 1);
        EXPECT_EQ(storedToken, portal.lastIssuedToken());
        EXPECT_FALSE(storedToken.isEmpty());
    }

    // A later start restores the session without asking, and keeps the new token.
    const QString firstToken = storedToken;
    const auto output = grantedOutput();
    EXPECT_TRUE(output->isTrusted());
    EXPECT_EQ(portal.consentsAsked(), 1) << "the user is asked once";
    EXPECT_EQ(portal.lastSelectOptions().value("restore_token").toString(), firstToken);
    EXPECT_EQ(storedToken, portal.lastIssuedToken());
    EXPECT_NE(storedToken, firstToken) << "a token serves one restore";
}

TEST_F(PortalKeyboardOutputTest, KeysGoAsKeysymsInTheOrderOfThePlan)
{
    ASSERT_NO_FATAL_FAILURE(startPortal());
    const auto output = grantedOutput();
    ASSERT_TRUE(output->isTrusted());

    output->perform({KeyAction::unicodeDown(U'é'), KeyAction::unicodeUp(U'é'), KeyAction::pause(0.001),
                     KeyAction::unicodeDown(U'Ω'), KeyAction::unicodeUp(U'Ω'), KeyAction::unicodeDown(U'😀'),
                     KeyAction::unicodeUp(U'😀'), KeyAction::keyDown(Key::Return), KeyAction::keyUp(Key::Return),
                     KeyAction::setClipboard("copié"), KeyAction::keyDown(Key::Command), KeyAction::keyDown(Key::V),
                     KeyAction::keyUp(Key::V), KeyAction::keyUp(Key::Command)});
    const std::vector<Sent> expected{
        {XKB_KEY_eacute, 1},    {XKB_KEY_eacute, 0},    {XKB_KEY_Greek_OMEGA, 1}, {XKB_KEY_Greek_OMEGA, 0},
        {0x101F600, 1},         {0x101F600, 0},         {XKB_KEY_Return, 1},      {XKB_KEY_Return, 0},
        {XKB_KEY_Control_L, 1}, {XKB_KEY_v, 1},         {XKB_KEY_v, 0},           {XKB_KEY_Control_L, 0},
    };
    EXPECT_EQ(waitForKeys(expected.size()), expected);
    EXPECT_EQ(clipboard, QStringList{"copié"});
}

TEST_F(PortalKeyboardOutputTest, ATextTheLayoutCannotTypeIsRefusedWhole)
{
    ASSERT_NO_FATAL_FAILURE(startPortal());
    const auto output = grantedOutput();
    ASSERT_TRUE(output->isTrusted());
    // A French layout without Greek: the desktop would drop the omega and type the rest.
    output->setLayoutCheck([](std::uint32_t keysym) { return keysym != XKB_KEY_Greek_OMEGA; });

    const OutputOutcome whole = output->perform({KeyAction::unicodeDown(U'a'), KeyAction::unicodeUp(U'a'),
                                                 KeyAction::unicodeDown(U'Ω'), KeyAction::unicodeUp(U'Ω'),
                                                 KeyAction::keyDown(Key::Return), KeyAction::keyUp(Key::Return)});
    EXPECT_EQ(whole.kind, OutputOutcome::Kind::Refused);
    EXPECT_EQ(whole.reason, "the keyboard layout has no key for 'Ω' (U+03A9)");

    // Handed over in slices, the plan is judged whole before its first slice.
    const KeyPlan plan{KeyAction::unicodeDown(U'b'), KeyAction::unicodeUp(U'b'), KeyAction::unicodeDown(U'Ω'),
                       KeyAction::unicodeUp(U'Ω')};
    EXPECT_EQ(output->beginPlan(plan).kind, OutputOutcome::Kind::Refused);

    output->perform({KeyAction::unicodeDown(U'é'), KeyAction::unicodeUp(U'é')});
    const std::vector<Sent> expected{{XKB_KEY_eacute, 1}, {XKB_KEY_eacute, 0}};
    EXPECT_EQ(waitForKeys(expected.size()), expected) << "only the text the layout can type reaches the desktop";
}

// The answer to a request may reach us before the reply to the call: the next step still follows it.
TEST_F(PortalKeyboardOutputTest, AnAnswerThatArrivesBeforeItsCallsReplyStillLeadsToTheNextStep)
{
    portal.answerBeforeReply = true;
    ASSERT_NO_FATAL_FAILURE(startPortal());
    const auto output = grantedOutput();
    EXPECT_TRUE(output->isTrusted());
    EXPECT_EQ(portal.calls().size(), 3) << portal.calls().join(", ").toStdString();
}

TEST_F(PortalKeyboardOutputTest, RefusedConsentOrAClosedSessionTypesNothing)
{
    portal.userGrants = false;
    ASSERT_NO_FATAL_FAILURE(startPortal());
    auto refused = std::make_unique<PortalKeyboardOutput>(*client, tokenStore(), nullptr);
    refused->startSession();
    EXPECT_FALSE(refused->waitForSession(20000));
    EXPECT_EQ(refused->state(), PortalKeyboardOutput::State::Refused);
    EXPECT_TRUE(storedToken.isEmpty());
    refused->perform({KeyAction::unicodeDown(U'a'), KeyAction::unicodeUp(U'a')});

    portal.userGrants = true;
    const auto output = grantedOutput();
    ASSERT_TRUE(output->isTrusted());
    portal.closeSession();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !output->isTrusted(); }, 20000,
                                       [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }));
    EXPECT_EQ(output->state(), PortalKeyboardOutput::State::Closed);
    EXPECT_EQ(output->perform({KeyAction::unicodeDown(U'b'), KeyAction::unicodeUp(U'b')}).kind,
              OutputOutcome::Kind::Refused);
    spinUntil([] { return false; }, 300);
    EXPECT_TRUE(typed().empty()) << "no key reaches the desktop without a granted session";
}

// Within a plan each slice is answered later, once the desktop took its last key; a key the
// desktop refuses stops the plan there: nothing after it is sent, and the keys held are let go.
TEST_F(PortalKeyboardOutputTest, SlicesAreAnsweredOnceTypedAndARefusedKeyStopsThePlan)
{
    ASSERT_NO_FATAL_FAILURE(startPortal());
    const auto output = grantedOutput();
    ASSERT_TRUE(output->isTrusted());
    std::vector<OutputOutcome> outcomes;
    output->setCompletionHandler([&](const OutputOutcome& outcome) { outcomes.push_back(outcome); });

    const KeyPlan first{KeyAction::unicodeDown(U'a'), KeyAction::unicodeUp(U'a'), KeyAction::keyDown(Key::Return),
                        KeyAction::keyUp(Key::Return)};
    // The plan waits until the session's warm-up key is through.
    ASSERT_TRUE(spinUntil([&] { return output->beginPlan(first).isDone(); }));
    EXPECT_EQ(output->perform(first).kind, OutputOutcome::Kind::Pending);
    EXPECT_TRUE(outcomes.empty()) << "the answer comes from the main loop, after the replies";
    ASSERT_TRUE(spinUntil([&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes.front().kind, OutputOutcome::Kind::Done);
    EXPECT_EQ(typed().size(), 4u) << "every key was answered before the slice was";
    output->finishPlan();

    // The desktop refuses the fourth key of this plan (the second key of 'c').
    portal.refuseKeysFrom = static_cast<int>(portal.keys().size() + 3);
    outcomes.clear();
    const KeyPlan second{KeyAction::keyDown(Key::Command), KeyAction::unicodeDown(U'c'), KeyAction::unicodeUp(U'c'),
                         KeyAction::unicodeDown(U'd'), KeyAction::unicodeUp(U'd'), KeyAction::keyUp(Key::Command)};
    ASSERT_TRUE(output->beginPlan(second).isDone());
    EXPECT_EQ(output->perform(second).kind, OutputOutcome::Kind::Pending);
    ASSERT_TRUE(spinUntil([&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes.front().kind, OutputOutcome::Kind::Stopped);
    EXPECT_EQ(outcomes.front().performed, 3u);
    EXPECT_TRUE(outcomes.front().reason.startsWith("the desktop did not take a key: "))
        << outcomes.front().reason.toStdString();
    portal.refuseKeysFrom = -1;
    output->finishPlan();
    const std::vector<Sent> expected{{'a', 1}, {'a', 0}, {XKB_KEY_Return, 1}, {XKB_KEY_Return, 0},
                                     {XKB_KEY_Control_L, 1}, {'c', 1}, {'c', 0}, {XKB_KEY_Control_L, 0}};
    EXPECT_EQ(waitForKeys(expected.size()), expected) << "'d' is never sent; the held Control is let go";
    EXPECT_EQ(outcomes.size(), 1u);
}

} // namespace
} // namespace ombrix
