/*
 * Checks the tray controller, from setup through display to commands. setupMenuBar creates the
 * tray item and its menu and prints two console lines. The enabled, connected and detecting flags
 * combine into one display state, and that state picks the icon, the tooltip and the title of the
 * first menu item. The icon is the state's resource image, or else the fallback image in the icon
 * directory, or else a dot drawn in the state's colour. Menu commands and tray clicks go to a
 * recording delegate, and the update command goes to an updater when there is one. Flags set
 * before setup are kept and shown once setup runs.
 */
#include "UiFakes.h"

#include "ui/MenuBarController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

namespace ombrix {
namespace {

using test::ConsoleCapture;
using test::RecordingMenuDelegate;
using test::RecordingUpdater;
using State = MenuBarController::DisplayState;

// Renders the tray icon at 16x16 and converts it to ARGB32, as resourceImage does, so that QImage
// equality compares pixel values only and not storage formats.
QImage iconImage(const MenuBarController& controller)
{
    return controller.statusIcon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Loads a picture from the resource prefix that holds the controller's images, converted the same
// way as iconImage so the two can be compared directly.
QImage resourceImage(const QString& name)
{
    return QImage(QStringLiteral(":/ombrix/icons/") + name).convertToFormat(QImage::Format_ARGB32);
}

// Number of fully opaque pixels of exactly this colour.
int pixelsOfColor(const QImage& image, const QColor& color)
{
    int count = 0;
    // pixel() on an ARGB32 image gives the full QRgb, alpha included, and color.rgba() has alpha
    // 255. Antialiased edge pixels with partial alpha therefore never match.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == color.rgba())
                ++count;
    return count;
}

// One row of the flag table: the three flags fed to the controller, then the display state, image
// file, tooltip and first menu title they must produce.
struct StateCase {
    bool enabled;
    bool connected;
    bool detecting;
    State state;
    const char* icon;
    const char* toolTip;
    const char* firstItem;
};

// The eight rows cover every combination of the three flags. Disabled gives Off whatever the other
// two flags say. Connected beats detecting. Detecting alone gives Searching, which shares the
// green image with Connected.
const StateCase kStateCases[] = {
    {true, false, false, State::Disconnected, "qrcode_red.png", "OMBRIX Monitor - Déconnecté", "Désactiver"},
    {true, false, true, State::Searching, "qrcode_green.png", "OMBRIX Monitor - Détection en cours...", "Désactiver"},
    {true, true, false, State::Connected, "qrcode_green.png", "OMBRIX Monitor - Connecté à /dev/ttyACM0", "Désactiver"},
    {true, true, true, State::Connected, "qrcode_green.png", "OMBRIX Monitor - Connecté à /dev/ttyACM0", "Désactiver"},
    {false, false, false, State::Off, "qrcode_gray.png", "OMBRIX Monitor - Désactivé", "Activer"},
    {false, true, false, State::Off, "qrcode_gray.png", "OMBRIX Monitor - Désactivé", "Activer"},
    {false, false, true, State::Off, "qrcode_gray.png", "OMBRIX Monitor - Désactivé", "Activer"},
    {false, true, true, State::Off, "qrcode_gray.png", "OMBRIX Monitor - Désactivé", "Activer"},
};

// A row that is not connected passes an empty port, so only connected rows name /dev/ttyACM0 in
// the tooltip.
void applyState(MenuBarController& controller, const StateCase& c)
{
    controller.setEnabledState(c.enabled);
    controller.setConnectionState(c.connected, c.connected ? QStringLiteral("/dev/ttyACM0") : QString());
    controller.setDetectionState(c.detecting);
}

// The constructor creates neither the tray item nor the menu; both stay null until setupMenuBar.
// The console is captured only around setup, so the check sees exactly the two lines setup prints.
// Setup makes no delegate call.
TEST(MenuBarController, SetupCreatesTheItemWithTheDisconnectedLookAndReportsIt)
{
    RecordingMenuDelegate delegate;
    MenuBarController controller(&delegate, nullptr);
    EXPECT_EQ(controller.statusItem(), nullptr);
    EXPECT_EQ(controller.menu(), nullptr);

    ConsoleCapture console;
    controller.setupMenuBar();

    ASSERT_NE(controller.statusItem(), nullptr);
    ASSERT_NE(controller.menu(), nullptr);
    EXPECT_EQ(controller.statusItem()->contextMenu(), controller.menu());
    EXPECT_EQ(console.lines(), (QStringList{QStringLiteral("Status item created: true"),
                                            QStringLiteral("Status item button: true")}));
    EXPECT_EQ(controller.displayState(), State::Disconnected);
    EXPECT_EQ(controller.statusToolTip(), QStringLiteral("OMBRIX Monitor - Déconnecté"));
    EXPECT_EQ(controller.enabledMenuItem()->text(), QStringLiteral("Désactiver"));
    EXPECT_EQ(controller.iconSource(), MenuBarController::IconSource::StateImage);
    EXPECT_EQ(iconImage(controller), resourceImage(QStringLiteral("qrcode_red.png")));
    EXPECT_TRUE(delegate.calls.isEmpty());
}

// With no icon set before setup, statusIcon is null. The port given before setup is still in the
// tooltip afterwards.
TEST(MenuBarController, StateChangesBeforeSetupAreKeptAndShownAtSetup)
{
    MenuBarController controller(nullptr, nullptr);
    controller.setConnectionState(true, QStringLiteral("/dev/ttyUSB3"));
    EXPECT_TRUE(controller.statusIcon().isNull());
    controller.setupMenuBar();
    EXPECT_EQ(controller.statusToolTip(), QStringLiteral("OMBRIX Monitor - Connecté à /dev/ttyUSB3"));
}

// Each row gets a fresh controller, so no state carries over between rows. detectingState reports
// the raw flag even when the display state is Connected or Off, and the settings item stays
// enabled in every state.
TEST(MenuBarController, EveryCombinationOfFlagsShowsItsStateIconTooltipAndTitle)
{
    for (const StateCase& c : kStateCases) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " connected " << c.connected << " detecting "
                                        << c.detecting);
        MenuBarController controller(nullptr, nullptr);
        controller.setupMenuBar();
        applyState(controller, c);

        EXPECT_EQ(controller.displayState(), c.state);
        // iconResourceName is static and maps only the display state to a file name, with no image
        // loading involved.
        EXPECT_EQ(MenuBarController::iconResourceName(c.state), QString::fromUtf8(c.icon));
        EXPECT_EQ(iconImage(controller), resourceImage(QString::fromUtf8(c.icon)));
        EXPECT_EQ(controller.statusToolTip(), QString::fromUtf8(c.toolTip));
        EXPECT_EQ(controller.enabledMenuItem()->text(), QString::fromUtf8(c.firstItem));
        EXPECT_TRUE(controller.settingsMenuItem()->isEnabled());
        EXPECT_EQ(controller.detectingState(), c.detecting);
    }
}

// All four images must be 16x16. Only the three state images are compared with each other, so the
// fallback may match none of them.
TEST(MenuBarController, TheStatusImagesAreDistinctSixteenPixelPictures)
{
    const QImage gray = resourceImage(QStringLiteral("qrcode_gray.png"));
    const QImage green = resourceImage(QStringLiteral("qrcode_green.png"));
    const QImage red = resourceImage(QStringLiteral("qrcode_red.png"));
    const QImage fallback = resourceImage(QStringLiteral("OmbrixIcon.png"));
    for (const QImage& image : {gray, green, red, fallback})
        EXPECT_EQ(image.size(), QSize(16, 16));
    EXPECT_NE(gray, green);
    EXPECT_NE(green, red);
    EXPECT_NE(red, gray);
}

// Only OmbrixIcon.png is copied into the temporary directory, so no state image can be found
// there. The icon directory must be set before setup. Every state then shows the fallback image,
// while the tooltip still follows the state.
TEST(MenuBarController, WithoutStateImagesTheFallbackImageIsShown)
{
    QTemporaryDir icons;
    ASSERT_TRUE(icons.isValid());
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/ombrix/icons/OmbrixIcon.png"), icons.filePath(QStringLiteral("OmbrixIcon.png"))));

    MenuBarController controller(nullptr, nullptr);
    controller.setIconDirectory(icons.path());
    controller.setupMenuBar();
    for (const StateCase& c : kStateCases) {
        applyState(controller, c);
        EXPECT_EQ(controller.iconSource(), MenuBarController::IconSource::FallbackImage);
        EXPECT_EQ(iconImage(controller), resourceImage(QStringLiteral("OmbrixIcon.png")));
        EXPECT_EQ(controller.statusToolTip(), QString::fromUtf8(c.toolTip));
    }
}

// The directory holds no image at all, so the controller draws a dot whose colour comes from
// fallbackDotColor.
TEST(MenuBarController, WithoutAnyImageADotOfTheStateColourIsDrawn)
{
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    MenuBarController controller(nullptr, nullptr);
    controller.setIconDirectory(empty.path());
    controller.setupMenuBar();

    // Rows 0, 1, 2 and 4 are the first row of each display state: Disconnected, Searching,
    // Connected and Off.
    const std::pair<StateCase, QColor> cases[] = {
        {kStateCases[0], QColor(0xFF, 0x3B, 0x30)}, // disconnected: red
        {kStateCases[1], QColor(0xFF, 0xCC, 0x00)}, // searching: yellow, unlike the green image
        {kStateCases[2], QColor(0x34, 0xC7, 0x59)}, // connected: green
        {kStateCases[4], QColor(0x8E, 0x8E, 0x93)}, // off: grey
    };
    for (const auto& [c, color] : cases) {
        SCOPED_TRACE(c.toolTip);
        applyState(controller, c);
        EXPECT_EQ(controller.iconSource(), MenuBarController::IconSource::Dot);
        EXPECT_EQ(MenuBarController::fallbackDotColor(c.state), color);
        const QImage dot = iconImage(controller);
        EXPECT_EQ(dot.size(), QSize(16, 16));
        // A solid disc: a good part of the icon is exactly that colour, the corners stay clear.
        EXPECT_GE(pixelsOfColor(dot, color), 20);
        // The top-left corner must be fully transparent, which shows the dot is a disc and not a
        // filled square.
        EXPECT_EQ(qAlpha(dot.pixel(0, 0)), 0);
        EXPECT_EQ(controller.statusToolTip(), QString::fromUtf8(c.toolTip));
    }
}

// The menu has four commands separated by three separators. A null title or name marks a separator
// slot. Each command carries an object name and has no keyboard shortcut.
TEST(MenuBarController, TheMenuHasSevenEntriesInOrder)
{
    MenuBarController controller(nullptr, nullptr);
    controller.setupMenuBar();
    const QList<QAction*> actions = controller.menu()->actions();
    ASSERT_EQ(actions.size(), 7);

    const char* titles[] = {"Désactiver", nullptr, "Afficher", nullptr, "Vérifier les mises à jour...", nullptr,
                            "Quitter"};
    const char* names[] = {"enabledMenuItem", nullptr, "settingsMenuItem", nullptr, "checkUpdatesMenuItem", nullptr,
                           "quitMenuItem"};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        if (!titles[i]) {
            EXPECT_TRUE(actions[i]->isSeparator());
            continue;
        }
        EXPECT_FALSE(actions[i]->isSeparator());
        EXPECT_EQ(actions[i]->text(), QString::fromUtf8(titles[i]));
        EXPECT_EQ(actions[i]->objectName(), QString::fromLatin1(names[i]));
        EXPECT_TRUE(actions[i]->shortcut().isEmpty());
    }
    EXPECT_EQ(actions[0], controller.enabledMenuItem());
    EXPECT_EQ(actions[2], controller.settingsMenuItem());
    EXPECT_EQ(actions[4], controller.checkUpdatesMenuItem());
    EXPECT_EQ(actions[6], controller.quitMenuItem());
}

// The delegate records one name per call. Trigger and DoubleClick each open the settings, while
// Context and MiddleClick add nothing. So the expected list holds three menu commands followed by
// two "settings" entries.
TEST(MenuBarController, MenuCommandsAndClicksReachTheDelegate)
{
    RecordingMenuDelegate delegate;
    MenuBarController controller(&delegate, nullptr);
    controller.setupMenuBar();

    controller.enabledMenuItem()->trigger();
    controller.settingsMenuItem()->trigger();
    controller.quitMenuItem()->trigger();
    emit controller.statusItem()->activated(QSystemTrayIcon::Trigger);
    // The second press of a quick pair of left clicks is a left click too.
    emit controller.statusItem()->activated(QSystemTrayIcon::DoubleClick);
    // A right click only opens the menu; a middle click does nothing of its own.
    emit controller.statusItem()->activated(QSystemTrayIcon::Context);
    emit controller.statusItem()->activated(QSystemTrayIcon::MiddleClick);

    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("toggle"), QStringLiteral("settings"),
                                           QStringLiteral("quit"), QStringLiteral("settings"),
                                           QStringLiteral("settings")}));
}

// The inner scope destroys the first controller before the second one is built, and both share the
// delegate. Without an updater the item is disabled, and calling checkForUpdatesAction directly
// records nothing. With an updater, a trigger reaches the updater once and never the delegate.
TEST(MenuBarController, TheUpdateCommandIsDisabledWithoutAnUpdaterAndCallsItOtherwise)
{
    RecordingMenuDelegate delegate;
    {
        MenuBarController controller(&delegate, nullptr);
        controller.setupMenuBar();
        EXPECT_FALSE(controller.checkUpdatesMenuItem()->isEnabled());
        controller.checkForUpdatesAction();
    }
    RecordingUpdater updater;
    MenuBarController controller(&delegate, &updater);
    controller.setupMenuBar();
    EXPECT_TRUE(controller.checkUpdatesMenuItem()->isEnabled());
    controller.checkUpdatesMenuItem()->trigger();
    EXPECT_EQ(updater.checks, 1);
    EXPECT_TRUE(delegate.calls.isEmpty());
}

// Without a delegate the toggle does not flip the controller itself: it stays enabled and the
// title stays "Désactiver". The enabled state changes only through setEnabledState.
TEST(MenuBarController, CommandsWithoutADelegateDoNothing)
{
    MenuBarController controller(nullptr, nullptr);
    controller.setupMenuBar();
    controller.enabledMenuItem()->trigger();
    controller.settingsMenuItem()->trigger();
    controller.quitMenuItem()->trigger();
    controller.statusItemLeftClicked();
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_EQ(controller.enabledMenuItem()->text(), QStringLiteral("Désactiver"));
}

} // namespace
} // namespace ombrix
