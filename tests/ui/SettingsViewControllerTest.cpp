#include "UiFakes.h"

#include "core/VirtualMainLoop.h"
#include "logging/LogManager.h"
#include "settings/ConfigurationManager.h"
#include "ui/SettingsViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace ombrix {
namespace {

using test::ConsoleCapture;
using test::RecordingDesktop;
using test::RecordingSettingsDelegate;

// The same per-user store that ConfigurationManager uses, for writing raw values and reading
// back exactly what was stored.
std::unique_ptr<QSettings> rawStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tavelle"),
                                       QStringLiteral("OmbrixMonitor"));
}

class SettingsView : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto store = rawStore();
        store->clear();
        store->sync();
    }

    std::unique_ptr<SettingsViewController> makeView(ConfigurationManager* store, LogManager* log = nullptr)
    {
        auto view = std::make_unique<SettingsViewController>(loop, store, log, desktop);
        view->setDelegate(&delegate);
        view->show();
        return view;
    }

    template <typename T>
    static T* control(const SettingsViewController& view, const char* name)
    {
        T* widget = view.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    VirtualMainLoop loop;
    RecordingDesktop desktop;
    RecordingSettingsDelegate delegate;
};

QString controlText(const QWidget* widget)
{
    // Mnemonic marks (&) are not part of what the control says.
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return QString(label->text()).remove(QLatin1Char('&'));
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return QString(button->text()).remove(QLatin1Char('&'));
    if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        return items.join(QLatin1Char('|'));
    }
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(widget))
        return edit->toPlainText();
    return QString();
}

struct LayoutCase {
    const char* name;
    const char* kind;
    const char* text;
    QRect frame; // top-left origin, in the parent's coordinates; a label may grow about its centre line
    const char* parent;
};

const LayoutCase kLayout[] = {
    {"portLabel", "QLabel", "Port COM:", {16, 17, 65, 13}, "settingsViewController"},
    {"portPopUpButton", "QComboBox", "Recherche automatique...", {85, 14, 185, 21}, "settingsViewController"},
    {"baudRateLabel", "QLabel", "Vitesse:", {278, 17, 50, 13}, "settingsViewController"},
    {"baudRatePopUpButton", "QComboBox", "9600|19200|38400|57600|115200", {332, 14, 78, 21}, "settingsViewController"},
    {"imageButton", "QPushButton", "Image", {563, 284, 93, 25}, "settingsViewController"},
    {"updateButton", "QPushButton", "Rechercher les mises à jour du lecteur", {418, 10, 247, 25}, "settingsViewController"},
    {"keyboardModeRadioButton", "QRadioButton", "Simulation clavier", {16, 44, 201, 16}, "settingsViewController"},
    {"clipboardModeRadioButton", "QRadioButton", "Copier/Coller", {223, 44, 120, 16}, "settingsViewController"},
    {"connectButton", "QPushButton", "Connecter", {390, 40, 95, 25}, "settingsViewController"},
    {"disconnectButton", "QPushButton", "Déconnecter", {555, 40, 110, 25}, "settingsViewController"},
    {"endingsBox", "QFrame", "", {16, 64, 220, 38}, "settingsViewController"},
    {"crCheckbox", "QCheckBox", "CR - ASCII 13", {6, 10, 104, 17}, "endingsBox"},
    {"lfCheckbox", "QCheckBox", "LF - ASCII 10", {114, 10, 102, 17}, "endingsBox"},
    {"keyboardSpeedLabel", "QLabel", "Vitesse clavier", {245, 69, 120, 13}, "settingsViewController"},
    {"keyboardSpeedSlider", "QSlider", "", {340, 68, 150, 19}, "settingsViewController"},
    {"autoConnectCheckbox", "QCheckBox", "Connexion automatique", {500, 70, 180, 17}, "settingsViewController"},
    {"launchAtStartupCheckbox", "QCheckBox", "Lancer au démarrage", {500, 90, 180, 17}, "settingsViewController"},
    {"lastDataTextView", "QPlainTextEdit", "", {16, 108, 640, 170}, "settingsViewController"},
    {"statusLabel", "QLabel", "État: Déconnecté", {16, 317, 400, 13}, "settingsViewController"},
    {"serialLabel", "QLabel", "", {390, 317, 275, 13}, "settingsViewController"},
};

TEST_F(SettingsView, EveryControlHasItsKindTextAndFrame)
{
    auto view = makeView(nullptr);
    EXPECT_EQ(view->size(), QSize(680, 340));
    for (const LayoutCase& c : kLayout) {
        SCOPED_TRACE(c.name);
        auto* widget = control<QWidget>(*view, c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), c.kind);
        EXPECT_EQ(controlText(widget), QString::fromUtf8(c.text));
        if (qobject_cast<QLabel*>(widget)) {
            const QRect frame = widget->geometry();
            EXPECT_EQ(frame.x(), c.frame.x());
            EXPECT_EQ(frame.width(), c.frame.width());
            EXPECT_EQ(frame.height(), std::max(c.frame.height(), widget->fontMetrics().height()));
            EXPECT_LE(std::abs(frame.center().y() - c.frame.center().y()), 1);
        } else {
            EXPECT_EQ(widget->geometry(), c.frame);
        }
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromLatin1(c.parent));
    }
}

TEST_F(SettingsView, ControlsStartInTheirInitialStates)
{
    auto view = makeView(nullptr);
    EXPECT_EQ(control<QComboBox>(*view, "portPopUpButton")->currentText(), QStringLiteral("Recherche automatique..."));
    EXPECT_EQ(control<QComboBox>(*view, "baudRatePopUpButton")->currentIndex(), 4);
    EXPECT_TRUE(control<QPushButton>(*view, "imageButton")->isHidden());
    EXPECT_TRUE(control<QPushButton>(*view, "updateButton")->isEnabled());
    EXPECT_TRUE(control<QPushButton>(*view, "updateButton")->isVisible());
    EXPECT_TRUE(control<QRadioButton>(*view, "keyboardModeRadioButton")->isChecked());
    EXPECT_FALSE(control<QRadioButton>(*view, "clipboardModeRadioButton")->isChecked());
    EXPECT_TRUE(control<QPushButton>(*view, "connectButton")->isEnabled());
    EXPECT_FALSE(control<QPushButton>(*view, "disconnectButton")->isEnabled());
    EXPECT_FALSE(control<QCheckBox>(*view, "crCheckbox")->isChecked());
    EXPECT_FALSE(control<QCheckBox>(*view, "lfCheckbox")->isChecked());
    auto* slider = control<QSlider>(*view, "keyboardSpeedSlider");
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 20);
    EXPECT_EQ(slider->value(), 1);
    EXPECT_TRUE(control<QCheckBox>(*view, "autoConnectCheckbox")->isChecked());
    EXPECT_TRUE(control<QCheckBox>(*view, "launchAtStartupCheckbox")->isChecked());
    auto* text = control<QPlainTextEdit>(*view, "lastDataTextView");
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    const QFontMetrics mono(text->font());
    EXPECT_EQ(mono.horizontalAdvance(QStringLiteral("iiii")), mono.horizontalAdvance(QStringLiteral("MMMM")));
    EXPECT_EQ(text->font().pointSize(), 11);
    EXPECT_TRUE(control<QLabel>(*view, "serialLabel")->alignment() & Qt::AlignRight);
    EXPECT_TRUE(delegate.calls.isEmpty());
}

// Every text must be readable at the window's size with the default style and fonts: nothing
// wider or taller than its frame, no two visible controls on top of each other.
// The area a control really paints: for a label, only its text.
QRect paintedArea(const QWidget* widget)
{
    const auto* label = qobject_cast<const QLabel*>(widget);
    if (!label)
        return widget->geometry();
    // A mnemonic mark is drawn as an underline, not as a character.
    const int textWidth = label->fontMetrics().horizontalAdvance(QString(label->text()).remove(QLatin1Char('&')));
    const QRect frame = label->geometry();
    const int x = (label->alignment() & Qt::AlignRight) ? frame.right() + 1 - textWidth : frame.x();
    return QRect(x, frame.y(), textWidth, frame.height());
}

TEST_F(SettingsView, EveryTextFitsItsFrameAndNoControlsOverlap)
{
    auto view = makeView(nullptr);
    view->updateStatus(QStringLiteral("État: Connecté sur /dev/ttyACM0"));
    view->updateSerial(QStringLiteral("S/N: OMX-0042 - V2.3.1"));
    view->updateLastData(QStringLiteral("ABC123\r\n"));
    loop.runPending();

    QList<QWidget*> placed;
    for (const LayoutCase& c : kLayout) {
        SCOPED_TRACE(c.name);
        auto* widget = control<QWidget>(*view, c.name);
        ASSERT_NE(widget, nullptr);
        const QString text = controlText(widget);
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)) {
            EXPECT_LE(widget->sizeHint().width(), widget->width());
            EXPECT_LE(widget->fontMetrics().height(), widget->height());
        } else if (qobject_cast<QLabel*>(widget) && !text.isEmpty()) {
            const QFontMetrics metrics = widget->fontMetrics();
            EXPECT_LE(metrics.horizontalAdvance(text), widget->width());
            EXPECT_LE(metrics.height(), widget->height());
        }
        if (widget->isVisibleTo(view.get()) && widget->parentWidget() == view.get())
            placed << widget;
    }
    for (QWidget* a : placed) {
        for (QWidget* b : placed) {
            if (a != b) {
                EXPECT_FALSE(paintedArea(a).intersects(paintedArea(b)))
                    << a->objectName().toStdString() << " overlaps " << b->objectName().toStdString();
            }
        }
    }

    const QString shots = qEnvironmentVariable("OMBRIX_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        EXPECT_TRUE(view->grab().save(QDir(shots).filePath(QStringLiteral("settings-view.png"))));
    }
}

// The "Image" button stays hidden unless the showImageButton setting is on; shown, it overlaps no
// other visible control and asks for the picture.
TEST_F(SettingsView, ImageButtonShowsOnlyWhenSetAndOverlapsNothing)
{
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown);
        SetUp();
        {
            auto raw = rawStore();
            raw->setValue(QStringLiteral("IsEnabled"), true);
            raw->setValue(QStringLiteral("LaunchAtStartup"), false);
            if (shown)
                raw->setValue(QStringLiteral("showImageButton"), true);
            raw->sync();
        }
        ConfigurationManager store;
        auto view = makeView(&store);
        auto* button = control<QPushButton>(*view, "imageButton");
        EXPECT_EQ(button->isVisible(), shown);
        if (!shown)
            continue;
        EXPECT_LE(button->sizeHint().width(), button->width());
        for (QWidget* other : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (other != button && other->isVisible()) {
                EXPECT_FALSE(paintedArea(other).intersects(button->geometry())) << other->objectName().toStdString();
            }
        }
        button->click();
        EXPECT_EQ(delegate.calls, QStringList{"image"});
    }
}

// Without a tray the window holds the way out: a visible "Quitter" beside the notice, which
// overlaps nothing (the Image button included) and asks to quit, like Control+Q.
TEST_F(SettingsView, QuitterShowsOnRequestBesideTheNoticeAndQuitsLikeControlQ)
{
    {
        auto raw = rawStore();
        raw->setValue(QStringLiteral("IsEnabled"), true);
        raw->setValue(QStringLiteral("LaunchAtStartup"), false);
        raw->setValue(QStringLiteral("showImageButton"), true);
        raw->sync();
    }
    ConfigurationManager store;
    auto view = makeView(&store);
    auto* quit = control<QPushButton>(*view, "quitButton");
    ASSERT_NE(quit, nullptr);
    EXPECT_FALSE(quit->isVisible()) << "with a tray, the menu holds Quitter";

    view->updateNotice(QStringLiteral("Aucune zone de notification sur ce bureau."));
    view->updateQuitButton(true);
    loop.runPending();
    ASSERT_TRUE(quit->isVisible());
    EXPECT_EQ(quit->text().remove(u'&'), QStringLiteral("Quitter"));
    EXPECT_LE(quit->sizeHint().width(), quit->width());
    for (QWidget* other : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (other != quit && other->isVisible()) {
            EXPECT_FALSE(paintedArea(other).intersects(quit->geometry())) << other->objectName().toStdString();
        }
    }
    EXPECT_FALSE(control<QLabel>(*view, "noticeLabel")->geometry().intersects(
        control<QPushButton>(*view, "imageButton")->geometry()));

    quit->click();
    EXPECT_EQ(delegate.calls, QStringList{"quit"});
    view->activateWindow();
    QApplication::setActiveWindow(view.get());
    QTest::keyClick(control<QPushButton>(*view, "connectButton"), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(delegate.calls, (QStringList{"quit", "quit"}));

    view->updateQuitButton(false);
    loop.runPending();
    EXPECT_FALSE(quit->isVisible());
}

struct LoadCase {
    const char* name;
    std::map<QString, QVariant> stored = {};
    bool keyboard = true;
    bool clipboard = false;
    bool autoConnect = true;
    bool launch = true;
    bool cr = false;
    bool lf = true;
    int speed = 1;
    const char* baud = "115200";
};

TEST_F(SettingsView, LoadingShowsTheStoredSettings)
{
    const LoadCase cases[] = {
        {.name = "fresh store"},
        {.name = "speed above the range", .stored = {{"KeyboardSpeed", 50}}, .speed = 20},
        {.name = "negative speed", .stored = {{"KeyboardSpeed", -3}}, .speed = 1},
        {.name = "speed in range", .stored = {{"KeyboardSpeed", 7}}, .speed = 7},
        {.name = "speed zero reads as one", .stored = {{"KeyboardSpeed", 0}}, .speed = 1},
        {.name = "listed baud rate", .stored = {{"BaudRate", 9600}}, .baud = "9600"},
        {.name = "unlisted baud rate: the nearest listed", .stored = {{"BaudRate", 12345}}, .baud = "9600"},
        {.name = "baud rate zero", .stored = {{"BaudRate", 0}}, .baud = "115200"},
        {.name = "no output mode", .stored = {{"KeyboardMode", false}, {"ClipboardMode", false}}, .keyboard = false},
        {.name = "clipboard mode",
         .stored = {{"KeyboardMode", false}, {"ClipboardMode", true}},
         .keyboard = false,
         .clipboard = true},
        {.name = "both modes", .stored = {{"KeyboardMode", true}, {"ClipboardMode", true}}, .clipboard = true},
        {.name = "switches flipped",
         .stored = {{"AutoConnect", false}, {"SendCR", true}, {"SendLF", false}},
         .autoConnect = false,
         .cr = true,
         .lf = false},
        {.name = "no launch at login", .stored = {{"LaunchAtStartup", false}}, .launch = false},
        {.name = "selected port is not shown", .stored = {{"SelectedPort", "/dev/ttyACM9"}}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        {
            auto raw = rawStore();
            raw->setValue(QStringLiteral("IsEnabled"), true); // already seeded: nothing is rewritten
            for (const auto& [key, value] : c.stored)
                raw->setValue(key, value);
            raw->sync();
        }
        ConfigurationManager store;
        auto view = makeView(&store);
        EXPECT_EQ(control<QRadioButton>(*view, "keyboardModeRadioButton")->isChecked(), c.keyboard);
        EXPECT_EQ(control<QRadioButton>(*view, "clipboardModeRadioButton")->isChecked(), c.clipboard);
        EXPECT_EQ(control<QCheckBox>(*view, "autoConnectCheckbox")->isChecked(), c.autoConnect);
        EXPECT_EQ(control<QCheckBox>(*view, "launchAtStartupCheckbox")->isChecked(), c.launch);
        EXPECT_EQ(control<QCheckBox>(*view, "crCheckbox")->isChecked(), c.cr);
        EXPECT_EQ(control<QCheckBox>(*view, "lfCheckbox")->isChecked(), c.lf);
        EXPECT_EQ(control<QSlider>(*view, "keyboardSpeedSlider")->value(), c.speed);
        EXPECT_EQ(control<QComboBox>(*view, "baudRatePopUpButton")->currentText(), QString::fromLatin1(c.baud));
        auto* port = control<QComboBox>(*view, "portPopUpButton");
        EXPECT_EQ(port->count(), 1);
        EXPECT_EQ(port->currentText(), QStringLiteral("Recherche automatique..."));
        // Loading writes nothing back and tells nobody (the store only brings a value outside the
        // offered ones into range).
        EXPECT_TRUE(delegate.calls.isEmpty());
        loop.runPending();
        EXPECT_EQ(rawStore()->value(QStringLiteral("KeyboardSpeed")),
                  c.stored.count("KeyboardSpeed")
                      ? QVariant(findSetting(QStringLiteral("KeyboardSpeed"))->bounded(c.stored.at("KeyboardSpeed").toInt()))
                      : QVariant());
    }
}

struct WriteCase {
    const char* name;
    std::function<void(SettingsViewController&)> act;
    const char* key;
    QVariant stored;
};

TEST_F(SettingsView, EachSettingControlWritesItsValueThenTellsTheDelegate)
{
    const WriteCase cases[] = {
        {"automatic connection off",
         [](auto& view) { QTest::mouseClick(control<QCheckBox>(view, "autoConnectCheckbox"), Qt::LeftButton); },
         "AutoConnect", false},
        {"launch at login off",
         [](auto& view) { QTest::mouseClick(control<QCheckBox>(view, "launchAtStartupCheckbox"), Qt::LeftButton); },
         "LaunchAtStartup", false},
        {"CR on", [](auto& view) { QTest::mouseClick(control<QCheckBox>(view, "crCheckbox"), Qt::LeftButton); },
         "SendCR", true},
        {"LF off", [](auto& view) { QTest::mouseClick(control<QCheckBox>(view, "lfCheckbox"), Qt::LeftButton); },
         "SendLF", false},
        {"speed up one step",
         [](auto& view) { QTest::keyClick(control<QSlider>(view, "keyboardSpeedSlider"), Qt::Key_Right); },
         "KeyboardSpeed", 2},
        {"speed to the minimum",
         [](auto& view) { QTest::keyClick(control<QSlider>(view, "keyboardSpeedSlider"), Qt::Key_Home); },
         "KeyboardSpeed", 0},
        {"speed to the maximum",
         [](auto& view) { QTest::keyClick(control<QSlider>(view, "keyboardSpeedSlider"), Qt::Key_End); },
         "KeyboardSpeed", 20},
        {"lower baud rate",
         [](auto& view) { QTest::keyClick(control<QComboBox>(view, "baudRatePopUpButton"), Qt::Key_Up); },
         "BaudRate", 57600},
        {"the single port item",
         [](auto& view) { emit control<QComboBox>(view, "portPopUpButton")->activated(0); }, "SelectedPort",
         QStringLiteral("Recherche automatique...")},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        delegate.calls.clear();
        ConfigurationManager store;
        auto view = makeView(&store);
        c.act(*view);
        EXPECT_EQ(rawStore()->value(QString::fromLatin1(c.key)).toString(), c.stored.toString());
        EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("change")});
    }
}

TEST_F(SettingsView, LaunchAtLoginBoxRegistersAndUnregistersTheProgram)
{
    ConfigurationManager store;
    auto view = makeView(&store);
    auto* box = control<QCheckBox>(*view, "launchAtStartupCheckbox");
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(store.launchAtStartup());
    EXPECT_FALSE(store.isCurrentlyInLoginItems());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(store.launchAtStartup());
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("change"), QStringLiteral("change")}));
}

TEST_F(SettingsView, ABaudRateTitleThatIsNoNumberWritesNothingButStillNotifies)
{
    ConfigurationManager store;
    auto view = makeView(&store);
    auto* baud = control<QComboBox>(*view, "baudRatePopUpButton");
    baud->addItem(QStringLiteral("rapide"));
    baud->setCurrentIndex(baud->count() - 1);
    emit baud->activated(baud->count() - 1);
    EXPECT_EQ(rawStore()->value(QStringLiteral("BaudRate")).toInt(), 115200);
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("change")});
}

TEST_F(SettingsView, RadioButtonsSwitchEachOtherAndWriteBothModes)
{
    {
        auto raw = rawStore();
        raw->setValue(QStringLiteral("IsEnabled"), true);
        raw->setValue(QStringLiteral("KeyboardMode"), true);
        raw->setValue(QStringLiteral("ClipboardMode"), true);
    }
    ConfigurationManager store;
    auto view = makeView(&store);
    auto* keyboard = control<QRadioButton>(*view, "keyboardModeRadioButton");
    auto* clipboard = control<QRadioButton>(*view, "clipboardModeRadioButton");

    // Already on: clicking it keeps it on, turns the other off and writes the pair.
    QTest::mouseClick(keyboard, Qt::LeftButton);
    EXPECT_TRUE(keyboard->isChecked());
    EXPECT_FALSE(clipboard->isChecked());
    EXPECT_TRUE(rawStore()->value(QStringLiteral("KeyboardMode")).toBool());
    EXPECT_FALSE(rawStore()->value(QStringLiteral("ClipboardMode")).toBool());

    QTest::mouseClick(clipboard, Qt::LeftButton);
    EXPECT_FALSE(keyboard->isChecked());
    EXPECT_TRUE(clipboard->isChecked());
    EXPECT_FALSE(rawStore()->value(QStringLiteral("KeyboardMode")).toBool());
    EXPECT_TRUE(rawStore()->value(QStringLiteral("ClipboardMode")).toBool());

    QTest::mouseClick(clipboard, Qt::LeftButton);
    EXPECT_TRUE(clipboard->isChecked());
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("change"), QStringLiteral("change"), QStringLiteral("change")}));
}

TEST_F(SettingsView, WithoutAStoreSettingControlsAreSilentButRadioButtonsStillWork)
{
    auto view = makeView(nullptr);
    QTest::mouseClick(control<QCheckBox>(*view, "crCheckbox"), Qt::LeftButton);
    QTest::mouseClick(control<QCheckBox>(*view, "autoConnectCheckbox"), Qt::LeftButton);
    QTest::keyClick(control<QSlider>(*view, "keyboardSpeedSlider"), Qt::Key_Right);
    QTest::keyClick(control<QComboBox>(*view, "baudRatePopUpButton"), Qt::Key_Up);
    EXPECT_TRUE(delegate.calls.isEmpty());
    EXPECT_FALSE(rawStore()->contains(QStringLiteral("SendCR")));

    QTest::mouseClick(control<QRadioButton>(*view, "clipboardModeRadioButton"), Qt::LeftButton);
    EXPECT_FALSE(control<QRadioButton>(*view, "keyboardModeRadioButton")->isChecked());
    EXPECT_TRUE(control<QRadioButton>(*view, "clipboardModeRadioButton")->isChecked());
    EXPECT_FALSE(rawStore()->contains(QStringLiteral("ClipboardMode")));
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("change")});
}

TEST_F(SettingsView, ButtonsForwardTheirRequests)
{
    auto view = makeView(nullptr);
    view->updateConnectionState(true, false);
    loop.runPending();
    QTest::mouseClick(control<QPushButton>(*view, "disconnectButton"), Qt::LeftButton);
    view->updateConnectionState(false, false);
    loop.runPending();
    QTest::mouseClick(control<QPushButton>(*view, "connectButton"), Qt::LeftButton);
    QTest::mouseClick(control<QPushButton>(*view, "updateButton"), Qt::LeftButton);
    control<QPushButton>(*view, "imageButton")->click();
    EXPECT_EQ(delegate.calls, (QStringList{QStringLiteral("disconnect"), QStringLiteral("connect"),
                                           QStringLiteral("updateCheck"), QStringLiteral("image")}));

    view->setDelegate(nullptr);
    QTest::mouseClick(control<QPushButton>(*view, "connectButton"), Qt::LeftButton);
    EXPECT_EQ(delegate.calls.size(), 4);
}

TEST_F(SettingsView, ConnectionButtonsFollowTheConnectionState)
{
    struct Case {
        bool connected, detecting, connectEnabled, disconnectEnabled;
    };
    const Case cases[] = {
        {false, false, true, false},
        {false, true, false, true}, // a detection or reconnection cycle can be stopped
        {true, false, false, true},
        {true, true, false, true},
    };
    auto view = makeView(nullptr);
    auto* connectButton = control<QPushButton>(*view, "connectButton");
    auto* disconnectButton = control<QPushButton>(*view, "disconnectButton");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "connected " << c.connected << " detecting " << c.detecting);
        view->updateConnectionState(c.connected, c.detecting);
        loop.runPending();
        EXPECT_EQ(connectButton->isEnabled(), c.connectEnabled);
        EXPECT_EQ(disconnectButton->isEnabled(), c.disconnectEnabled);
    }
}

TEST_F(SettingsView, UpdatesArePostedAndAppliedInOrder)
{
    auto view = makeView(nullptr);
    auto* status = control<QLabel>(*view, "statusLabel");
    auto* serial = control<QLabel>(*view, "serialLabel");
    auto* update = control<QPushButton>(*view, "updateButton");

    view->updateStatus(QStringLiteral("État: Détection en cours..."));
    view->updateStatus(QStringLiteral("État: Connecté sur /dev/ttyACM0"));
    view->updateSerial(QStringLiteral("S/N: 123 - V2.1"));
    view->updateConnectionState(true, false);
    view->updateUpdateButton(QStringLiteral("Installation..."), false);
    // Nothing changes before the main loop runs the posted work.
    EXPECT_EQ(status->text(), QStringLiteral("État: Déconnecté"));
    EXPECT_TRUE(serial->text().isEmpty());
    EXPECT_TRUE(update->isEnabled());

    loop.runPending();
    EXPECT_EQ(status->text(), QStringLiteral("État: Connecté sur /dev/ttyACM0"));
    EXPECT_EQ(view->serialText(), QStringLiteral("S/N: 123 - V2.1"));
    EXPECT_EQ(update->text(), QStringLiteral("Installation..."));
    EXPECT_FALSE(update->isEnabled());

    view->updateInstallationCompleted();
    loop.runPending();
    EXPECT_EQ(update->text(), QStringLiteral("Rechercher les mises à jour du lecteur"));
    EXPECT_TRUE(update->isEnabled());
}

TEST_F(SettingsView, UpdatesFromAnotherThreadArriveOnTheMainLoop)
{
    auto view = makeView(nullptr);
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            view->updateStatus(QStringLiteral("État: %1").arg(i));
    });
    worker.join();
    loop.runPending();
    EXPECT_EQ(control<QLabel>(*view, "statusLabel")->text(), QStringLiteral("État: 49"));
}

TEST_F(SettingsView, PostedUpdatesDoNothingOnceTheViewIsGone)
{
    auto view = makeView(nullptr);
    view->updateStatus(QStringLiteral("late"));
    view->updateLastData(QStringLiteral("late"));
    view.reset();
    loop.runPending();
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(SettingsView, LastDataReplacesTheTextAndScrollsToItsEnd)
{
    auto view = makeView(nullptr);
    auto* text = control<QPlainTextEdit>(*view, "lastDataTextView");
    view->updateLastData(QStringLiteral("first scan"));
    loop.runPending();
    EXPECT_EQ(text->toPlainText(), QStringLiteral("first scan"));

    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("ABC%1").arg(i);
    const QString scan = lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
    view->updateLastData(scan);
    loop.runPending();
    EXPECT_EQ(text->toPlainText(), lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QScrollBar* bar = text->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    view->updateLastData(QString());
    loop.runPending();
    EXPECT_TRUE(text->toPlainText().isEmpty());
}

TEST_F(SettingsView, StatusTextAndDeviceLine)
{
    EXPECT_EQ(SettingsViewController::connectionStatusText(true, true, QStringLiteral("/dev/ttyACM0")),
              QStringLiteral("État: Connecté sur /dev/ttyACM0"));
    EXPECT_EQ(SettingsViewController::connectionStatusText(true, false, QString()), QStringLiteral("État: Connecté sur "));
    EXPECT_EQ(SettingsViewController::connectionStatusText(false, true, QStringLiteral("/dev/ttyACM0")),
              QStringLiteral("État: Détection en cours..."));
    EXPECT_EQ(SettingsViewController::connectionStatusText(false, false, QStringLiteral("/dev/ttyACM0")),
              QStringLiteral("État: Déconnecté"));

    struct Case {
        const char* serial;
        const char* version;
        const char* line;
    };
    const Case cases[] = {
        {"OMX-0042", "2.3.1", "S/N: OMX-0042 - V2.3.1"},
        {"OMX-0042", "", "S/N: OMX-0042 - VNon disponible"},
        {"", "2.3.1", "S/N: Non disponible - V2.3.1"},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SettingsViewController::deviceLine(QString::fromUtf8(c.serial), QString::fromUtf8(c.version)),
                  QString::fromUtf8(c.line))
            << c.serial << "/" << c.version;
    EXPECT_TRUE(SettingsViewController::deviceLine(QString(), QString()).isNull());
}

TEST_F(SettingsView, ControlLOpensTheLogFolderAndControlShiftLDoesNot)
{
    LogManager log;
    auto view = makeView(nullptr, &log);
    const QString folder = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/OmbrixMonitor");
    ConsoleCapture console;

    QTest::keyClick(view.get(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(view.get(), Qt::Key_L);
    QTest::keyClick(view.get(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(desktop.openedFolders.isEmpty());
    EXPECT_TRUE(console.lines().isEmpty());

    QTest::keyClick(view.get(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(desktop.openedFolders, QStringList{folder});
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("📂 Dossier des logs ouvert")});

    // Keys typed into a control that does not use them reach the window's shortcut.
    QTest::keyClick(control<QPlainTextEdit>(*view, "lastDataTextView"), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(desktop.openedFolders.size(), 2);
    EXPECT_TRUE(delegate.calls.isEmpty());
}

TEST_F(SettingsView, ControlLThatOpensNothingSaysSoWithTheFolder)
{
    LogManager log;
    auto view = makeView(nullptr, &log);
    const QString folder = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/OmbrixMonitor");
    desktop.opens = false;
    ConsoleCapture console;

    QTest::keyClick(view.get(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(desktop.openedFolders, QStringList{folder});
    const QString message = QStringLiteral("Impossible d'ouvrir le dossier des logs: ") + folder;
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("❌ ") + message});
    EXPECT_EQ(control<QLabel>(*view, "statusLabel")->text(), message);

    // The next connection state replaces the message as usual.
    view->updateStatus(QStringLiteral("État: Déconnecté"));
    loop.runPending();
    EXPECT_EQ(control<QLabel>(*view, "statusLabel")->text(), QStringLiteral("État: Déconnecté"));
}

TEST_F(SettingsView, ControlLWithoutALogManagerOnlyReportsIt)
{
    auto view = makeView(nullptr);
    ConsoleCapture console;
    QTest::keyClick(view.get(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(desktop.openedFolders.isEmpty());
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("❌ LogManager non disponible")});
}

} // namespace
} // namespace ombrix
