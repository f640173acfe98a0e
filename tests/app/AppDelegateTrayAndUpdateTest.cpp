// The controller and the reader's update check and installation, and a start without a tray.
#include "AppDelegateFixture.h"

using namespace ombrix;
using ombrix::test::AppDelegateTest;
using ombrix::test::ConsoleCapture;
using ombrix::test::PtyReader;

namespace {

// Quitter during an installation asks first; quitting anyway leaves a warning that the reader
// stays in update mode, with the bytes sent and the total.
TEST_F(AppDelegateTest, QuitDuringAnInstallationAsksFirstAndLeavesAWarning)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    connectReader();
    const auto answerIdentity = [&] {
        loop.advance(0.5);
        reader->serve(10); // $VERSION?
        loop.advance(0.5);
        reader->serve(9); // $SERIAL?
        loop.advance(0.05);
    };
    answerIdentity();
    ASSERT_EQ(controller->serialNumber(), "7001234");
    const QString file = temp.filePath("fw.bin");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(25600, 'U'));
    }
    controller->settingsDidRequestUpdateInstall(file);
    loop.advance(0.0); // the identity check's request goes out at once
    reader->serve(10);
    loop.advance(0.5);
    reader->serve(9);
    loop.advance(0.05);
    ASSERT_TRUE(controller->updates()->isInstalling());

    alerts.answer(QStringLiteral("Non"));
    controller->menuBarControllerDidRequestQuit();
    EXPECT_EQ(alerts.last().message, QStringLiteral("Mise à jour du lecteur en cours"));
    EXPECT_EQ(alerts.last().buttons, (QStringList{"Oui", "Non"}));
    EXPECT_FALSE(controller->quittingIntentionally());
    EXPECT_TRUE(controller->updates()->isInstalling());

    alerts.answer(QStringLiteral("Oui"));
    controller->menuBarControllerDidRequestQuit();
    loop.runPending();
    EXPECT_TRUE(controller->quittingIntentionally());
    static const QRegularExpression warning(QStringLiteral(
        R"(\[WARNING\] Reader update interrupted by Quitter: reader S/N 7001234 was left in update mode after \d+ of 25600 bytes sent)"));
    EXPECT_TRUE(warning.match(logText()).hasMatch()) << logText().toStdString();
    reader->drain();
}

TEST_F(AppDelegateTest, ReaderUpdateCheckFollowsDeviceInfoAndTheButtonRunsTheManualCheck)
{
    // The update service is not reachable here: the start-up check stays silent about that.
    storeSettings({{"AutoConnect", false}, {"UpdateServerBaseURL", "https://127.0.0.1:9"}});
    launch();
    ConsoleCapture console;
    // No reader answered on the link: the version is not one the reader gave, so the check, run
    // 2 s after the report, asks nothing and says why.
    const QString skipped = "🔄 Vérification automatique ignorée - le lecteur n'a pas donné sa version ou son numéro "
                            "de série (v2.10 n'est qu'une valeur par défaut)";

    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "2.10", "7001234");
    loop.advance(1.99);
    EXPECT_FALSE(console.contains(skipped));
    loop.advance(0.01);
    EXPECT_TRUE(console.contains(skipped));
    EXPECT_FALSE(logMessages().contains("Automatic reader update check started for version 2.10"));

    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "", "7001234");
    loop.advance(2.0);
    EXPECT_TRUE(console.contains("🔄 Pas de version du lecteur disponible, ignorer la vérification"));

    // The settings window's button: without a version, an alert says why nothing is checked.
    controller->showSettingsWindow();
    loop.runPending();
    auto* button = controller->settings()->findChild<QPushButton*>("updateButton");
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_FALSE(alerts.shown.empty());
    EXPECT_EQ(alerts.last().message, "Mise à jour");
    EXPECT_EQ(alerts.last().informative,
              "Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version inconnue.");

    // An installation needs an open port.
    controller->settingsDidRequestUpdateInstall(temp.filePath("fw.bin"));
    loop.runPending();
    EXPECT_EQ(alerts.last().message, "Erreur");
    EXPECT_EQ(alerts.last().informative, "Aucune connexion active pour installer la mise à jour");
    EXPECT_EQ(button->text(), "Rechercher les mises à jour du lecteur");
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(AppDelegateTest, WithoutATrayTheSettingsWindowOpensSaysHowToGetOneAndTheTrayTakesOverWhenItComes)
{
    storeSettings({{"AutoConnect", false}});
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    trayAvailable = false;
    ConsoleCapture console;
    launch();
    loop.advance(0.2);

    ASSERT_NE(controller->settings(), nullptr) << "the settings window is the way in";
    QWidget* window = controller->settings()->window();
    EXPECT_TRUE(window->isVisible()) << "stray windows are hidden, not this one";
    const QString help = MenuBarController::trayHelpText({"GNOME", "", false, false, true});
    EXPECT_TRUE(help.contains("gnome-shell-extension-appindicator"));
    EXPECT_EQ(controller->settings()->noticeText(), help);
    auto* quit = controller->settings()->findChild<QPushButton*>("quitButton");
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(quit->isVisible()) << "without a tray the window holds the way out";
    EXPECT_EQ(console.lines().count(help), 1);
    loop.advance(10.0);
    EXPECT_EQ(console.lines().count(help), 1) << "said once, not at every look for a tray";

    // Its close button hides it (a second start brings it back).
    EXPECT_FALSE(controller->windowShouldClose(*window));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(console.contains("ℹ️ Start OMBRIX Monitor again to show its window"));
    controller->showSettingsWindow();

    // A panel with a tray starts: the notice and the button go.
    trayAvailable = true;
    loop.advance(2.5);
    EXPECT_EQ(controller->settings()->noticeText(), "");
    EXPECT_FALSE(quit->isVisible());
    EXPECT_EQ(console.lines().count("🧭 Zone de notification disponible : l'icône OMBRIX Monitor y est"), 1);
    EXPECT_FALSE(controller->windowShouldClose(*window));
    EXPECT_FALSE(window->isVisible());

    // The panel goes away: the window comes back with the notice.
    trayAvailable = false;
    loop.advance(2.5);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller->settings()->noticeText(), help);
    EXPECT_TRUE(quit->isVisible());
    EXPECT_EQ(console.lines().count(help), 2);

    // "Quitter" ends the program as the menu's command does.
    quit->click();
    loop.runPending();
    EXPECT_TRUE(controller->quittingIntentionally());
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    qunsetenv("XDG_CURRENT_DESKTOP");
}

TEST(TrayHelpText, NamesWhatWorksOnEachDesktopAndNeverAnX11TrayOnWayland)
{
    using Session = MenuBarController::DesktopSession;
    const struct {
        const char* name;
        Session session;
        const char* hint;
    } cases[] = {
        // name, {XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP, SWAYSOCK, Wayland, DISPLAY}, hint
        {"GNOME", {"GNOME", "", false, true, true}, "gnome-shell-extension-appindicator"},
        {"Ubuntu", {"ubuntu:GNOME", "", false, false, true}, "gnome-shell-extension-appindicator"},
        {"KDE", {"KDE", "", false, true, false}, "Zone de notification"},
        {"sway by name", {"sway", "", false, true, false}, "tray_output"},
        {"sway by its socket only", {"", "", true, true, true}, "tray_output"},
        {"sway by the session name", {"", "sway", false, true, false}, "waybar"},
        {"another wlroots compositor", {"Hyprland", "", false, true, false}, "waybar"},
        {"an unknown Wayland desktop", {"", "", false, true, true}, "barre avec zone de notification"},
        {"a bare X11 session", {"", "", false, false, true}, "stalonetray ou trayer"},
        {"XFCE on X11", {"XFCE", "", false, false, true}, "stalonetray"},
        {"nothing known", {"", "", false, false, false}, "ajoutez une zone de notification à votre bureau"},
    };
    for (const auto& c : cases) {
        const QString text = MenuBarController::trayHelpText(c.session);
        EXPECT_TRUE(text.contains(c.hint)) << c.name << ": " << text.toStdString();
        if (c.session.wayland) {
            EXPECT_FALSE(text.contains("stalonetray") || text.contains("trayer")) << c.name;
        }
    }
}

} // namespace
