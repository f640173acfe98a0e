// The tray, the settings window and the image window render the reader session they observe:
// what it holds when they start observing, then every change, with nothing kept of their own.
#include "SettingsViewFixture.h"

#include "core/ReaderSession.h"
#include "ui/ImageWindow.h"
#include "ui/ImageWindowPresenter.h"
#include "ui/MenuBarController.h"

#include "../support/ScriptedAlerts.h"

namespace ombrix {
namespace {

using Step = ReaderSession::UpdateStep;

// Snapshot of the six settings controls that follow the session, so that one comparison covers a
// whole step.
struct SettingsShown {
    QString status;
    QString serial;
    bool connectEnabled;
    bool disconnectEnabled;
    QString updateTitle;
    bool updateEnabled;
};

class SessionRendering : public test::SettingsView {
protected:
    // Controls are found by object name through the fixture's control helper, and each is read at
    // the moment of the call.
    SettingsShown shown(const SettingsViewController& view) const
    {
        return {control<QLabel>(view, "statusLabel")->text(),
                control<QLabel>(view, "serialLabel")->text(),
                control<QPushButton>(view, "connectButton")->isEnabled(),
                control<QPushButton>(view, "disconnectButton")->isEnabled(),
                control<QPushButton>(view, "updateButton")->text(),
                control<QPushButton>(view, "updateButton")->isEnabled()};
    }
    // Compares field by field so a failure names the one control that differs, tagged with the
    // step label.
    void expectShown(const SettingsViewController& view, const SettingsShown& expected, const char* step) const
    {
        const SettingsShown now = shown(view);
        EXPECT_EQ(now.status, expected.status) << step;
        EXPECT_EQ(now.serial, expected.serial) << step;
        EXPECT_EQ(now.connectEnabled, expected.connectEnabled) << step;
        EXPECT_EQ(now.disconnectEnabled, expected.disconnectEnabled) << step;
        EXPECT_EQ(now.updateTitle, expected.updateTitle) << step;
        EXPECT_EQ(now.updateEnabled, expected.updateEnabled) << step;
    }

    // One session per test, observed by every view or presenter the test makes.
    ReaderSession session;
};

// The session is filled before observe, which checks that observe draws the current state at once.
// No runPending is needed here: session changes appear on the view without running the loop.
TEST_F(SessionRendering, ASettingsWindowShowsTheSessionAsItIsThenEveryChange)
{
    // A window made while an update check runs on a connected reader shows that at once.
    session.setLinkActivity(true, false);
    session.setDeviceLine(QStringLiteral("S/N: 7001234 - V2.10"));
    session.setStatus(QStringLiteral("État: Connecté sur /dev/ttyACM0"));
    session.setUpdateStep(Step::checking);
    const auto view = makeView(nullptr);
    view->observe(session);
    // setLinkActivity(true, false) means connected, so connect is disabled and disconnect enabled.
    // The checking step disables the update button and sets its title to "Vérification...".
    expectShown(*view, {"État: Connecté sur /dev/ttyACM0", "S/N: 7001234 - V2.10", false, true, "Vérification...", false},
                "observed while checking");

    // The cases run in order and build on each other. For instance the installing status text is
    // still shown after "installed", because that step changes only the update step.
    const struct {
        const char* step;
        std::function<void()> change;
        SettingsShown expected;
    } cases[] = {
        {"installing",
         [&] {
             session.setUpdateStep(Step::installing);
             session.setStatus(QStringLiteral("Installation: 42.7%"));
         },
         {"Installation: 42.7%", "S/N: 7001234 - V2.10", false, true, "Installation...", false}},
        {"installed",
         [&] { session.setUpdateStep(Step::installed); },
         {"Installation: 42.7%", "S/N: 7001234 - V2.10", false, true, "Rechercher les mises à jour du lecteur", true}},
        {"lost",
         [&] {
             // connectionStatus(false, false, …) yields "État: Déconnecté". Link activity (false,
             // true) means detecting, which still leaves disconnect enabled so the search can be
             // stopped.
             session.setStatus(ReaderSession::connectionStatus(false, false, QString()));
             session.setDeviceLine(QString());
             session.setLinkActivity(false, true);
         },
         {"État: Déconnecté", "", false, true, "Rechercher les mises à jour du lecteur", true}},
        {"error",
         [&] {
             session.setStatus(QStringLiteral("État: Aucun port série disponible"));
             // Neither connected nor detecting is the only link state that enables connect. The
             // error text is shown as given.
             session.setLinkActivity(false, false);
         },
         {"État: Aucun port série disponible", "", true, false, "Rechercher les mises à jour du lecteur", true}},
        {"reconnected",
         [&] {
             session.setStatus(ReaderSession::connectionStatus(true, false, QStringLiteral("/dev/ttyUSB0")));
             session.setDeviceLine(QStringLiteral("S/N: 7001234 - V2.11"));
             session.setLinkActivity(true, false);
         },
         {"État: Connecté sur /dev/ttyUSB0", "S/N: 7001234 - V2.11", false, true, "Rechercher les mises à jour du lecteur",
          true}},
    };
    for (const auto& c : cases) {
        c.change();
        expectShown(*view, c.expected, c.step);
    }

    // The session outlives a window that is gone: its changes reach no destroyed control.
    auto second = makeView(nullptr);
    second->observe(session);
    second.reset();
    session.setStatus(QStringLiteral("État: Détection en cours..."));
    EXPECT_EQ(shown(*view).status, "État: Détection en cours...");
}

// setupMenuBar is never called here; the display state follows the session regardless. The
// connected port is cleared on disconnection, while the detection flag stays on until it is set
// false.
TEST_F(SessionRendering, TheTrayShowsTheSessionsLink)
{
    test::RecordingMenuDelegate delegate;
    MenuBarController tray(&delegate, nullptr);
    session.setDetecting(true);
    tray.observe(session);
    EXPECT_EQ(tray.displayState(), MenuBarController::DisplayState::Searching);

    session.setConnected(QStringLiteral("/dev/ttyACM0"));
    EXPECT_EQ(tray.displayState(), MenuBarController::DisplayState::Connected);
    EXPECT_EQ(tray.connectedPort(), QStringLiteral("/dev/ttyACM0"));
    session.setDisconnected();
    EXPECT_EQ(tray.displayState(), MenuBarController::DisplayState::Searching) << "a loss alone ends no detection";
    session.setDetecting(false);
    EXPECT_EQ(tray.displayState(), MenuBarController::DisplayState::Disconnected);
    EXPECT_TRUE(tray.connectedPort().isEmpty());
}

// The upload callback does nothing because no upload happens here. The screen area is set before
// the window is shown. Unlike the settings view, the image window shows session changes only after
// loop.runPending.
TEST_F(SessionRendering, TheImageWindowShowsTheIdentityTheProgressAndTheRunningRequest)
{
    test::ScriptedAlerts alerts;
    ImageWindowPresenter presenter(loop, alerts, [](const QByteArray&, ImageWindowPresenter::UploadCompletion) {});
    presenter.setScreenArea(QRect(0, 0, 1920, 1200));
    presenter.observe(session);
    presenter.showImageWindow(std::nullopt, QString());
    ImageWindow& window = *presenter.window();
    EXPECT_EQ(window.serialLabel()->text(), "Non disponible");

    session.setIdentity(QStringLiteral("A123-V1.05"), QStringLiteral("1.05"));
    session.setPictureProgress(0.5, 294912);
    session.setPictureRequestRunning(true);
    loop.runPending();
    // The identity "A123-V1.05" shows up as serial "A123", and the version label uses the separate
    // "1.05" argument.
    EXPECT_EQ(window.serialLabel()->text(), "S/N: A123");
    EXPECT_EQ(window.versionLabel()->text(), "Version: 1.05");
    // Progress 0.5 is shown as 50% together with the byte count passed alongside it.
    EXPECT_EQ(window.progressLabel()->text(), "Téléchargement de l'image... 50% (294912 bytes)");
    EXPECT_FALSE(window.cancelButton()->isHidden());

    session.setPictureRequestRunning(false);
    loop.runPending();
    EXPECT_TRUE(window.cancelButton()->isHidden());
}

} // namespace
} // namespace ombrix
