/*
 * Runs the monitor as a child process in a Wayland session with no X and no answering compositor.
 * A recording RemoteDesktop portal answers it from a private session bus and counts consents,
 * options and keys. SetUp brings up the bus, the portal's connection, its thread and its
 * registered name before the simulated reader starts, and TearDown takes them down in reverse. The
 * tests check three cases: consent asked once and reused through a token kept in a private file, a
 * portal that keeps no token, and a portal that offers no keyboard.
 */
#include "../support/ChildProcess.h"
#include "../support/TestApplication.h"

#include "../support/PrivateBus.h"
#include "../support/RecordingRemoteDesktopPortal.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSettings>
#include <QThread>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::test::SuiteApplication;
using ombrix::testsupport::PrivateBus;
using ombrix::testsupport::RecordingRemoteDesktopPortal;
using ombrix::testsupport::waitUntil;

namespace {

// The whole program on a Wayland session whose compositor offers no virtual keyboard (as GNOME):
// the RemoteDesktop portal is played by a recording portal on a private session bus.
class PortalTypingTest : public ::testing::Test {
protected:
    // Creates the application that the private bus connection and the portal thread's event
    // handling need, unless one already exists.
    static void SetUpTestSuite() { SuiteApplication::start(); }
    static void TearDownTestSuite() { SuiteApplication::stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        address = bus.start();
        ASSERT_FALSE(address.isEmpty());
        // The connection name "portal-service" is the handle that TearDown later passes to
        // disconnectFromBus.
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "portal-service"));
        ASSERT_TRUE(service->isConnected());
        // The thread runs before the portal moves onto it, so the portal can answer the monitor's
        // calls while the test thread blocks in its waits.
        portalThread.start();
        portal.setConnection(*service);
        portal.moveToThread(&portalThread);
        ASSERT_TRUE(service->registerObject("/org/freedesktop/portal/desktop", &portal,
                                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        // The name is claimed after the object is registered, so the monitor's first lookup finds
        // the interface at its path.
        ASSERT_TRUE(service->registerService("org.freedesktop.portal.Desktop"));
        ASSERT_NO_FATAL_FAILURE(startReaderSim(reader, home, {"--ending", "none"}));
    }
    void TearDown() override
    {
        // The monitor stops first so it makes no calls during teardown. The thread is joined
        // before the connection is released, so no portal slot runs on a destroyed connection.
        stopMonitor();
        reader.reset();
        service->unregisterService("org.freedesktop.portal.Desktop");
        service->unregisterObject("/org/freedesktop/portal/desktop");
        portalThread.quit();
        portalThread.wait();
        service.reset();
        QDBusConnection::disconnectFromBus("portal-service");
    }

    // A Wayland session (no compositor answers on its socket, so no virtual keyboard), no X.
    void startMonitor()
    {
        // DISPLAY is removed so no X output is chosen. WAYLAND_DISPLAY names a socket nothing
        // listens on, offscreen lets the monitor run without a screen, and the bus address leads
        // it to the recording portal.
        QProcessEnvironment env = home.environment();
        env.remove("DISPLAY");
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("WAYLAND_DISPLAY", "wayland-absent");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
        ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << monitor->output().toStdString();
    }
    void stopMonitor()
    {
        // A failed start leaves monitor null, and the reset makes a second call harmless.
        if (monitor)
            monitor->terminate();
        monitor.reset();
    }
    // The restore token is kept in a private file, never in the settings.
    QString tokenFile() const { return home.stateHome() + "/OmbrixMonitor/remote-desktop-token"; }
    QString storedToken() const
    {
        // Each read of the token also checks that the settings never hold it; EXPECT keeps the
        // returned value usable after a failure.
        EXPECT_FALSE(QSettings(home.settingsFile(), QSettings::IniFormat).contains("RemoteDesktopRestoreToken"));
        return readFile(tokenFile()).trimmed();
    }

    TemporaryHome home;
    PrivateBus bus;
    QString address;
    std::unique_ptr<QDBusConnection> service;
    QThread portalThread;
    RecordingRemoteDesktopPortal portal;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_F(PortalTypingTest, ConsentOnceThenScansAreTypedThroughThePortalAndLaterStartsAreNotAsked)
{
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    EXPECT_GE(monitor->waitForLine("⌨️ Keyboard output: RemoteDesktop portal (Wayland session; no Wayland compositor "
                                   "answers on WAYLAND_DISPLAY)"),
              0)
        << monitor->output().toStdString();
    EXPECT_EQ(monitor->count("✅ Autorisations d'accessibilité déjà accordées"), 1) << "trusted = a granted session";
    EXPECT_EQ(portal.consentsAsked(), 1);
    EXPECT_FALSE(storedToken().isEmpty());
    EXPECT_EQ(storedToken(), portal.lastIssuedToken());
    // The mask clears the owner's read and write bits, so any other bit left means a failure. For
    // example, mode 0644 leaves the group and other read bits, which gives a nonzero result.
    EXPECT_EQ(QFile(tokenFile()).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFile::Permissions()) << "only the user may read the token";

    // The scan mixes an ASCII letter, a Latin-1 letter and one outside Latin-1; each is expected
    // as its own keysym press and release.
    reader->writeLine(QString::fromUtf8("Aé€"));
    using Sent = RecordingRemoteDesktopPortal::Key;
    // The session's harmless first key, then the scan.
    const std::vector<Sent> expected{{XKB_KEY_Shift_L, 1}, {XKB_KEY_Shift_L, 0}, {'A', 1},           {'A', 0},           {XKB_KEY_eacute, 1}, {XKB_KEY_eacute, 0},
                                     {XKB_KEY_EuroSign, 1}, {XKB_KEY_EuroSign, 0}, {XKB_KEY_Return, 1},
                                     {XKB_KEY_Return, 0}};
    // This waits only for the count; the comparison then also catches keys in the wrong order.
    EXPECT_TRUE(waitUntil([&] { return portal.keys().size() >= expected.size(); }));
    EXPECT_EQ(portal.keys(), expected) << monitor->output().toStdString();

    // The next start is granted with the kept token, without asking.
    const QString first = storedToken();
    stopMonitor();
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    EXPECT_EQ(monitor->count("✅ Autorisations d'accessibilité déjà accordées"), 1) << monitor->output().toStdString();
    EXPECT_EQ(portal.consentsAsked(), 1) << "asked once";
    // The second start must pass the kept token back in its select options, and the portal's new
    // token replaces it in the file.
    EXPECT_EQ(portal.lastSelectOptions().value("restore_token").toString(), first);
    EXPECT_EQ(storedToken(), portal.lastIssuedToken());
}

// A portal without restore tokens asks at every start: the console says so, and nothing is kept.
TEST_F(PortalTypingTest, APortalWithoutRestoreTokensIsSaidToAskAtEveryStart)
{
    // Version 1 stands for a portal without restore tokens, so two starts must ask twice and no
    // token file may appear.
    portal.portalVersion = 1;
    for (int start = 1; start <= 2; ++start) {
        ASSERT_NO_FATAL_FAILURE(startMonitor());
        EXPECT_EQ(monitor->count("🔐 RemoteDesktop portal: please allow OMBRIX Monitor to use the keyboard in the "
                                 "desktop's dialog if it shows one (this desktop keeps no permission: it asks at "
                                 "every start)"),
                  1)
            << monitor->output().toStdString();
        EXPECT_EQ(monitor->count("(asked once)"), 0);
        EXPECT_EQ(portal.consentsAsked(), start);
        EXPECT_FALSE(portal.lastSelectOptions().contains("restore_token"));
        EXPECT_FALSE(QFile::exists(tokenFile()));
        stopMonitor();
    }
}

TEST_F(PortalTypingTest, WithNeitherOutputTheStartLineSaysWhyAndNothingIsTyped)
{
    portal.deviceTypes = 2; // the portal offers a pointer only
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    EXPECT_EQ(monitor->count("⚠️ Keyboard output: none (Wayland session; no Wayland compositor answers on "
                             "WAYLAND_DISPLAY; the desktop portal's RemoteDesktop session has no keyboard): typing "
                             "mode cannot type on this desktop, clipboard mode still puts each scan on the clipboard"),
              1)
        << monitor->output().toStdString();
    // Only the "none" line may mention keyboard output; a "⌨️" line would mean an output had been
    // chosen.
    EXPECT_EQ(monitor->count("⌨️ Keyboard output"), 0);

    // With no keyboard, typing mode must refuse the scan at once, without opening a portal
    // session.
    reader->writeLine("ABC");
    ASSERT_GE(monitor->waitForLine("⚠️ Autorisations d'accessibilité non accordées - simulation annulée"), 0)
        << monitor->output().toStdString();
    EXPECT_TRUE(portal.calls().isEmpty()) << "no session is asked for";
    EXPECT_TRUE(portal.keys().empty());
}

} // namespace
