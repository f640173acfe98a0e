// The settings window's controls: their kinds, texts, frames and first states, and that every text fits.
#include "SettingsViewFixture.h"

#include <QApplication>

namespace ombrix {
namespace {

using test::ConsoleCapture;
using test::controlText;
using test::rawStore;
using test::RecordingDesktop;
using test::RecordingSettingsDelegate;
using test::SettingsView;

// kind is compared with the exact Qt class name, so a subclass would fail. parent is matched
// against the parent widget's object name, not its pointer.
struct LayoutCase {
    const char* name;
    const char* kind;
    const char* text;
    QRect frame; // top-left origin, in the parent's coordinates; a label may grow about its centre line
    const char* parent;
};

// Frames of crCheckbox and lfCheckbox are relative to endingsBox. crCheckbox at (6, 10) therefore
// sits at (22, 74) in the window, inside the box at (16, 64).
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

// Each row is checked for class name, text, frame and parent. With no store, the window must be
// 680 by 340, the same size SettingsWindow fixes.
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
        // A label's x and width must match exactly. Its height may grow to the font's line height,
        // and its centre may move by one pixel. For portLabel, {16,17,65,13} has centre y
        // (17+29)/2 = 23. Grown to height 16 at y 15, its centre is (15+30)/2 = 22, which is
        // within 1 and passes.
        if (qobject_cast<QLabel*>(widget)) {
            const QRect frame = widget->geometry();
            EXPECT_EQ(frame.x(), c.frame.x());
            EXPECT_EQ(frame.width(), c.frame.width());
            EXPECT_EQ(frame.height(), std::max(c.frame.height(), widget->fontMetrics().height()));
            EXPECT_LE(std::abs(frame.center().y() - c.frame.center().y()), 1);
        } else {
            // Every control that is not a label must sit exactly on its table frame.
            EXPECT_EQ(widget->geometry(), c.frame);
        }
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromLatin1(c.parent));
    }
}

TEST_F(SettingsView, ControlsStartInTheirInitialStates)
{
    auto view = makeView(nullptr);
    EXPECT_EQ(control<QComboBox>(*view, "portPopUpButton")->currentText(), QStringLiteral("Recherche automatique..."));
    // Index 4 is the last of the five rates, 115200.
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
    // The speed slider runs from 0 to 20 and starts at 1.
    EXPECT_EQ(slider->value(), 1);
    EXPECT_TRUE(control<QCheckBox>(*view, "autoConnectCheckbox")->isChecked());
    EXPECT_TRUE(control<QCheckBox>(*view, "launchAtStartupCheckbox")->isChecked());
    auto* text = control<QPlainTextEdit>(*view, "lastDataTextView");
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Four narrow and four wide letters have the same advance only in a fixed-pitch font, so this
    // checks the data view is monospaced without naming a family.
    const QFontMetrics mono(text->font());
    EXPECT_EQ(mono.horizontalAdvance(QStringLiteral("iiii")), mono.horizontalAdvance(QStringLiteral("MMMM")));
    EXPECT_EQ(text->font().pointSize(), 11);
    EXPECT_TRUE(control<QLabel>(*view, "serialLabel")->alignment() & Qt::AlignRight);
    // Building and showing the view must not call any delegate method.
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

// Status, serial and last-data texts are filled with realistic values, and the loop is run before
// anything is measured, so the fit checks cover shown content rather than empty defaults.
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
        // Buttons and combo boxes are checked through sizeHint, which includes their margins.
        // Labels are checked through the advance of their text, and empty labels are skipped.
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)) {
            EXPECT_LE(widget->sizeHint().width(), widget->width());
            EXPECT_LE(widget->fontMetrics().height(), widget->height());
        } else if (qobject_cast<QLabel*>(widget) && !text.isEmpty()) {
            const QFontMetrics metrics = widget->fontMetrics();
            EXPECT_LE(metrics.horizontalAdvance(text), widget->width());
            EXPECT_LE(metrics.height(), widget->height());
        }
        // Only visible direct children of the view are compared with each other. endingsBox's
        // checkboxes use the box's coordinates, and the hidden imageButton would otherwise count.
        if (widget->isVisibleTo(view.get()) && widget->parentWidget() == view.get())
            placed << widget;
    }
    // Every ordered pair is tested, so one overlap is reported twice, once from each side.
    for (QWidget* a : placed) {
        for (QWidget* b : placed) {
            if (a != b) {
                EXPECT_FALSE(paintedArea(a).intersects(paintedArea(b)))
                    << a->objectName().toStdString() << " overlaps " << b->objectName().toStdString();
            }
        }
    }

    // A screenshot is saved only when the environment variable names a folder; otherwise this step
    // does nothing.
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
        // The store is reset by hand so the shown case does not inherit the hidden case's values,
        // and the other way round.
        SetUp();
        {
            auto raw = rawStore();
            raw->setValue(QStringLiteral("IsEnabled"), true);
            raw->setValue(QStringLiteral("LaunchAtStartup"), false);
            if (shown)
                raw->setValue(QStringLiteral("showImageButton"), true);
            // The raw values are synced before ConfigurationManager is built, so the view created
            // on it starts from them.
            raw->sync();
        }
        ConfigurationManager store;
        auto view = makeView(&store);
        auto* button = control<QPushButton>(*view, "imageButton");
        EXPECT_EQ(button->isVisible(), shown);
        if (!shown)
            continue;
        EXPECT_LE(button->sizeHint().width(), button->width());
        // Other controls count with their painted area, but the button with its whole frame. This
        // catches a neighbouring label's text reaching under the button.
        for (QWidget* other : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (other != button && other->isVisible()) {
                EXPECT_FALSE(paintedArea(other).intersects(button->geometry())) << other->objectName().toStdString();
            }
        }
        // A click must reach the delegate as exactly one "image" call.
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
        // The Image button is turned on here so the Quitter button must also keep clear of it.
        raw->setValue(QStringLiteral("showImageButton"), true);
        raw->sync();
    }
    ConfigurationManager store;
    auto view = makeView(&store);
    auto* quit = control<QPushButton>(*view, "quitButton");
    ASSERT_NE(quit, nullptr);
    EXPECT_FALSE(quit->isVisible()) << "with a tray, the menu holds Quitter";

    view->updateNotice(QStringLiteral("Aucune zone de notification sur ce bureau."));
    // Both the notice and the button state are applied only after the loop runs its pending work.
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
    // The notice and the Image button are compared by full geometry, which is stricter than the
    // painted-area test used above.
    EXPECT_FALSE(control<QLabel>(*view, "noticeLabel")->geometry().intersects(
        control<QPushButton>(*view, "imageButton")->geometry()));

    quit->click();
    EXPECT_EQ(delegate.calls, QStringList{"quit"});
    // Ctrl+Q is sent to a child button only after the view is made the active window, because Qt
    // matches window shortcuts against the active window.
    view->activateWindow();
    QApplication::setActiveWindow(view.get());
    QTest::keyClick(control<QPushButton>(*view, "connectButton"), Qt::Key_Q, Qt::ControlModifier);
    // delegate.calls keeps accumulating, so the click and the shortcut together give two "quit"
    // entries.
    EXPECT_EQ(delegate.calls, (QStringList{"quit", "quit"}));

    // Turning the button off must hide it again once the loop has run.
    view->updateQuitButton(false);
    loop.runPending();
    EXPECT_FALSE(quit->isVisible());
}

} // namespace
} // namespace ombrix
