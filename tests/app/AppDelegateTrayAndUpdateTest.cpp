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
    const QString help = MenuBarController::trayHelpText("GNOME");
    EXPECT_TRUE(help.contains("gnome-shell-extension-appindicator"));
    EXPECT_EQ(controller->settings()->noticeText(), help);
    EXPECT_EQ(console.lines().count(help), 1);
    loop.advance(10.0);
    EXPECT_EQ(console.lines().count(help), 1) << "said once, not at every look for a tray";

    // Its close button cannot hide the only way back in: the window goes to the task bar.
    EXPECT_FALSE(controller->windowShouldClose(*window));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    window->showNormal();

    // A panel with a tray starts: the notice goes, and closing hides the window again.
    trayAvailable = true;
    loop.advance(2.5);
    EXPECT_EQ(controller->settings()->noticeText(), "");
    EXPECT_EQ(console.lines().count("🧭 Zone de notification disponible : l'icône OMBRIX Monitor y est"), 1);
    EXPECT_FALSE(controller->windowShouldClose(*window));
    EXPECT_FALSE(window->isVisible());

    // The panel goes away: the window comes back with the notice.
    trayAvailable = false;
    loop.advance(2.5);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller->settings()->noticeText(), help);
    EXPECT_EQ(console.lines().count(help), 2);
    qunsetenv("XDG_CURRENT_DESKTOP");
}

TEST(TrayHelpText, NamesTheWayToATrayOfEachDesktop)
{
    const struct {
        const char* desktop;
        const char* hint;
    } cases[] = {
        {"GNOME", "gnome-shell-extension-appindicator"},
        {"ubuntu:GNOME", "gnome-shell-extension-appindicator"},
        {"KDE", "Zone de notification"},
        {"sway", "swaybar"},
        {"Hyprland", "waybar"},
        {"", "stalonetray"},
        {"XFCE", "stalonetray"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(MenuBarController::trayHelpText(c.desktop).contains(c.hint)) << c.desktop;
}

} // namespace
