// The settings window at work: loading and writing settings, buttons, posted updates, the log keys.
#include "core/ReaderSession.h"
#include "SettingsViewFixture.h"

namespace ombrix {
namespace {

using test::ConsoleCapture;
using test::controlText;
using test::rawStore;
using test::RecordingDesktop;
using test::RecordingSettingsDelegate;
using test::SettingsView;

// Raw values written to the store before the view is built, and the control states expected after
// loading. The defaults are what a fresh store shows: keyboard mode, automatic connection, launch
// at login, LF only, speed 1 and 115200 baud.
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
    // Loaded speeds are shown between 1 and 20: 50 becomes 20, while -3 and 0 become 1. A baud
    // rate that is not listed shows the nearest listed one, 12345 giving 9600, and zero shows
    // 115200. When both modes are stored, both radio buttons show as checked. A stored port is
    // never listed.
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
        // Runs the fixture's SetUp again, so each case starts as a separate test would.
        SetUp();
        {
            auto raw = rawStore();
            raw->setValue(QStringLiteral("IsEnabled"), true); // already seeded: nothing is rewritten
            for (const auto& [key, value] : c.stored)
                raw->setValue(key, value);
            // Flushes the raw values before the ConfigurationManager reads them. The scope also
            // ends the raw handle before the store is created.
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
        // Runs any posted work first, so a deferred write would already show in the raw store.
        loop.runPending();
        // A stored speed must still be in the raw store, passed only through the setting's own
        // bounded(). An unset speed must stay unset.
        EXPECT_EQ(rawStore()->value(QStringLiteral("KeyboardSpeed")),
                  c.stored.count("KeyboardSpeed")
                      ? QVariant(findSetting(QStringLiteral("KeyboardSpeed"))->bounded(c.stored.at("KeyboardSpeed").toInt()))
                      : QVariant());
    }
}

// The action applied to a freshly loaded view, then the key it must write and the expected raw
// value.
struct WriteCase {
    const char* name;
    std::function<void(SettingsViewController&)> act;
    const char* key;
    QVariant stored;
};

TEST_F(SettingsView, EachSettingControlWritesItsValueThenTellsTheDelegate)
{
    // Every action starts from the loaded defaults. Each checkbox flips its default. Right moves
    // the speed from 1 to 2, Home sets it to 0 and End to 20. Up in the baud list moves from
    // 115200 to 57600. The port list's one item is written as its title.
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
        // Compared as strings, so it does not matter whether the value was stored as a bool, an
        // int or a string.
        EXPECT_EQ(rawStore()->value(QString::fromLatin1(c.key)).toString(), c.stored.toString());
        // Each action makes exactly one "change" call, and that call comes after the write.
        EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("change")});
    }
}

// Unchecking both writes false and removes the program from the login items. Checking again writes
// true. Each click notifies once.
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

// A title that does not parse as a number leaves BaudRate at 115200, yet the delegate is still
// told once.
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

// Both modes are stored as on, so both radio buttons start checked. Any click on one of them
// checks it, clears the other and writes both keys, even when it was already the only one checked.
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

// Without a store, the checkboxes, the slider and the baud list neither write nor notify. The
// radio pair still switches and notifies once, but still writes nothing.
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

// Each connection state is applied and the loop run before the click, because a disabled button
// ignores mouse clicks. After setDelegate(nullptr), clicks reach nobody and the count stays at
// four.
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
    // Connect is enabled only when the reader is neither connected nor detecting.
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

// Each update call is only posted. The controls keep their initial look, "État: Déconnecté", no
// serial and an enabled update button, until runPending applies the queued work in call order, so
// the second status wins.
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

    // updateInstallationCompleted restores the default title and enables the button again, also
    // through the loop.
    view->updateInstallationCompleted();
    loop.runPending();
    EXPECT_EQ(update->text(), QStringLiteral("Rechercher les mises à jour du lecteur"));
    EXPECT_TRUE(update->isEnabled());
}

// Fifty calls from a worker thread are queued. After join, the main loop applies them in order, so
// the last one, "État: 49", is what remains.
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

// Work posted for a view that is then destroyed still runs without touching it, and it leaves the
// queue empty.
TEST_F(SettingsView, PostedUpdatesDoNothingOnceTheViewIsGone)
{
    auto view = makeView(nullptr);
    view->updateStatus(QStringLiteral("late"));
    view->updateLastData(QStringLiteral("late"));
    view.reset();
    loop.runPending();
    EXPECT_EQ(loop.pendingCount(), 0u);
}

// Each text replaces the previous one rather than being appended. CRLF line ends show as LF: 60
// lines plus a trailing newline. The view ends scrolled to the bottom, and an empty string clears
// it.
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
    // Connected wins over detecting. An empty port leaves "Connecté sur " with nothing after it,
    // while the port is ignored whenever the reader is not connected.
    EXPECT_EQ(ReaderSession::connectionStatus(true, true, QStringLiteral("/dev/ttyACM0")),
              QStringLiteral("État: Connecté sur /dev/ttyACM0"));
    EXPECT_EQ(ReaderSession::connectionStatus(true, false, QString()), QStringLiteral("État: Connecté sur "));
    EXPECT_EQ(ReaderSession::connectionStatus(false, true, QStringLiteral("/dev/ttyACM0")),
              QStringLiteral("État: Détection en cours..."));
    EXPECT_EQ(ReaderSession::connectionStatus(false, false, QStringLiteral("/dev/ttyACM0")),
              QStringLiteral("État: Déconnecté"));

    struct Case {
        const char* serial;
        const char* version;
        const char* line;
    };
    // A missing half is replaced by "Non disponible", still after the "S/N: " or "V" prefix. When
    // both halves are empty the line is empty.
    const Case cases[] = {
        {"OMX-0042", "2.3.1", "S/N: OMX-0042 - V2.3.1"},
        {"OMX-0042", "", "S/N: OMX-0042 - VNon disponible"},
        {"", "2.3.1", "S/N: Non disponible - V2.3.1"},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReaderSession::deviceLineFor(QString::fromUtf8(c.serial), QString::fromUtf8(c.version)),
                  QString::fromUtf8(c.line))
            << c.serial << "/" << c.version;
    // With both halves null, the result is a null QString and not just an empty one.
    EXPECT_TRUE(ReaderSession::deviceLineFor(QString(), QString()).isNull());
}

// Only Ctrl+L without Shift opens the log folder, which is under XDG_STATE_HOME/OmbrixMonitor.
// Plain L, Ctrl+K and Ctrl+Shift+L neither open anything nor print anything.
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
    // The shortcut typed into the text view still reaches the window and opens the folder a second
    // time. No delegate call is ever made.
    EXPECT_EQ(desktop.openedFolders.size(), 2);
    EXPECT_TRUE(delegate.calls.isEmpty());
}

TEST_F(SettingsView, ControlLThatOpensNothingSaysSoWithTheFolder)
{
    LogManager log;
    auto view = makeView(nullptr, &log);
    const QString folder = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/OmbrixMonitor");
    // Makes the recording desktop report that the folder could not be opened.
    desktop.opens = false;
    ConsoleCapture console;

    QTest::keyClick(view.get(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(desktop.openedFolders, QStringList{folder});
    const QString message = QStringLiteral("Impossible d'ouvrir le dossier des logs: ") + folder;
    // The failure is printed with a ❌ mark and also shown, without the mark, in the status label.
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("❌ ") + message});
    EXPECT_EQ(control<QLabel>(*view, "statusLabel")->text(), message);

    // The next connection state replaces the message as usual.
    view->updateStatus(QStringLiteral("État: Déconnecté"));
    loop.runPending();
    EXPECT_EQ(control<QLabel>(*view, "statusLabel")->text(), QStringLiteral("État: Déconnecté"));
}

// Without a LogManager nothing is opened and only the console message appears.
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
