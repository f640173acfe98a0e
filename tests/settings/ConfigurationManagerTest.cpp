/*
 * Tests ConfigurationManager against a real settings file and a real login-item entry prepared by
 * SettingsFixture, driving time with a VirtualMainLoop so that delayed checks run only when the
 * test advances it. Each test writes the settings file or leaves it absent, constructs a manager,
 * which reads the store, seeds missing keys and reconciles the launch-at-login wish with
 * LoginItemService, and then compares stored key=value lines, the entry's status and the console
 * lines. takeLines returns and clears the gathered lines, so a bare call discards what one step
 * printed before the next step is checked. Managers made one after another share the same settings
 * store.
 */
#include "SettingsTestSupport.h"

#include "core/VirtualMainLoop.h"
#include "settings/ConfigurationManager.h"
#include "settings/LoginItemService.h"

#include <QSettings>

#include <algorithm>

#include <gmock/gmock.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

namespace ombrix::test {
namespace {

// Adds to SettingsFixture one virtual main loop for every manager of a test, plus two helpers.
class ConfigurationManagerTest : public SettingsFixture {
protected:
    // The key=value lines of the settings file on disk, sorted.
    QStringList storedLines()
    {
        QStringList out;
        // Only lines holding = are kept, so the [General] header and blank lines drop out.
        for (const QByteArray& line : readFile(settingsFile()).split('\n')) {
            if (line.contains('='))
                out << QString::fromUtf8(line);
        }
        // Sorting makes the comparison independent of the order in which keys are written.
        out.sort();
        return out;
    }

    void registerThisProgram()
    {
        // Creates the entry straight through the service, as a previous run would have, and checks
        // it took effect before a manager is built.
        ASSERT_FALSE(LoginItemService(program).registerLoginItem().has_value());
        ASSERT_EQ(LoginItemService(program).status(), LoginItemStatus::enabled);
    }

    // As a fixture member the loop outlives managers made in inner scopes, so callbacks they
    // scheduled can still be run by advancing it.
    VirtualMainLoop loop;
};

// No settings file and no entry: the first start writes six keys and registers launch at login
// once.
TEST_F(ConfigurationManagerTest, FreshAccountSeedsSixKeysAndRegistersOnce)
{
    {
        // The inner scope ends the manager before the file is read back.
        ConfigurationManager manager(&loop, program);
        manager.saveConfiguration();
        EXPECT_EQ(manager.sendCR(), false);
        EXPECT_EQ(manager.sendLF(), true);
        EXPECT_EQ(manager.keyboardSpeed(), 1);
        EXPECT_EQ(manager.lastConnectedPort(), QString());
        EXPECT_EQ(manager.selectedPort(), QStringLiteral("Recherche automatique..."));
        EXPECT_EQ(manager.baudRate(), 115200);
    }
    // Only these six keys are written; SendCR, SendLF, KeyboardSpeed and the two ports report
    // defaults without being stored.
    EXPECT_EQ(storedLines(), (QStringList{"AutoConnect=true", "BaudRate=115200", "ClipboardMode=false",
                                          "IsEnabled=true", "KeyboardMode=true", "LaunchAtStartup=true"}));
    const QStringList first = takeLines();
    // The notice that launch at login is on must also tell how to turn it off, by naming
    // LaunchAtStartup=false.
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("ℹ️ Launch at login is on")) && line.contains(QStringLiteral("LaunchAtStartup=false"));
    })) << first.join('\n').toStdString();
    // The sequence is: status notRegistered before, a successful registration, then the
    // reconciliation finding wish and entry consistent.
    EXPECT_THAT(first, IsSupersetOf({QStringLiteral("Current SMAppService status: notRegistered (0)"),
                                     QStringLiteral("Successfully registered app for launch at startup"),
                                     QStringLiteral("Launch at startup status is consistent")}));
    EXPECT_EQ(LoginItemService(program).status(), LoginItemStatus::enabled);

    // The check after registering runs half a second later, even though its store is gone.
    loop.advance(0.49);
    // At 0.49 s the delayed status check has not yet run; the further 0.01 s reaches 0.5 s and
    // that line appears alone.
    EXPECT_THAT(takeLines(), Not(Contains(QStringLiteral("Post-registration status: enabled (1)"))));
    loop.advance(0.01);
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("Post-registration status: enabled (1)")));

    // A second start with the store seeded and the entry present must leave the file byte for byte
    // unchanged and only verify the state.
    const QByteArray before = readFile(settingsFile());
    {
        ConfigurationManager second(&loop, program);
        second.saveConfiguration();
    }
    EXPECT_EQ(readFile(settingsFile()), before);
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("Current SMAppService status check: enabled (1)"),
                                         QStringLiteral("Launch at startup verification:"),
                                         QStringLiteral("- User preference: true"),
                                         QStringLiteral("- Actually registered: true"),
                                         QStringLiteral("Launch at startup status is consistent")));
}

// Stored values are parsed per type; wrong or missing ones fall back to defaults, and setters
// bring numbers into the offered range.
TEST_F(ConfigurationManagerTest, StoredValuesFollowTheMissingAndWrongValueRules)
{
    // Booleans appear in several spellings (false, 1, yes, 0) beside a non-boolean and a
    // non-integer; AutoConnect is absent.
    writeFile(settingsFile(), "[General]\nIsEnabled=false\nLaunchAtStartup=false\nKeyboardMode=banana\n"
                              "ClipboardMode=1\nSendCR=yes\nSendLF=0\nBaudRate=abc\nKeyboardSpeed=7\n"
                              "LastConnectedPort=/dev/ttyACM0\n");
    ConfigurationManager manager(&loop, program);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_TRUE(manager.keyboardMode()); // not a boolean: default
    // 1 and yes read as true and 0 as false, so only banana is rejected among the booleans.
    EXPECT_TRUE(manager.clipboardMode());
    EXPECT_TRUE(manager.sendCR());
    EXPECT_FALSE(manager.sendLF());
    EXPECT_TRUE(manager.autoConnect()); // absent: default
    EXPECT_FALSE(manager.launchAtStartup());
    EXPECT_EQ(manager.baudRate(), 115200);
    EXPECT_EQ(manager.keyboardSpeed(), 7);
    EXPECT_EQ(manager.lastConnectedPort(), QStringLiteral("/dev/ttyACM0"));
    // The two values that cannot be parsed each get a warning line naming the key and the stored
    // text.
    EXPECT_THAT(takeLines(),
                IsSupersetOf({QStringLiteral("⚠️ Setting \"KeyboardMode\" holds banana, which is not a boolean: its "
                                             "default value is used"),
                              QStringLiteral("⚠️ Setting \"BaudRate\" holds abc, which is not an integer: its default "
                                             "value is used")}));

    // Within the values the settings window offers: the slider's 0 to 20 ms (0 reads as 1), the
    // listed serial speeds (the nearest one).
    struct IntegerCase {
        int stored;
        int keyboardSpeed;
        int baudRate;
    };
    // Traced: 0 gives speed 1 and baud 115200, since 0 falls back to the default; -3 gives 1 and
    // the lowest rate 9600; 50000 gives 20 and 57600, being 7600 from it and 65200 from 115200;
    // 100000 is 15200 from 115200, so that one wins.
    for (const IntegerCase c : {IntegerCase{0, 1, 115200}, {7, 7, 9600}, {-3, 1, 9600}, {9600, 20, 9600},
                                {50000, 20, 57600}, {100000, 20, 115200}}) {
        manager.setKeyboardSpeed(c.stored);
        manager.setBaudRate(c.stored);
        EXPECT_EQ(manager.keyboardSpeed(), c.keyboardSpeed) << c.stored;
        EXPECT_EQ(manager.baudRate(), c.baudRate) << c.stored;
    }

    // Every instance reads the same store.
    ConfigurationManager other(&loop, program);
    // The second manager sees values set through the first without any reload, as both read one
    // store.
    manager.setSendCR(false);
    manager.setSelectedPort(QStringLiteral("ttyUSB1"));
    EXPECT_FALSE(other.sendCR());
    EXPECT_EQ(other.selectedPort(), QStringLiteral("ttyUSB1"));
}

// Keys present in a hand-written file are kept, and only the missing ones among the six are added.
TEST_F(ConfigurationManagerTest, FirstStartWithAHandWrittenFileSeedsOnlyTheMissingKeys)
{
    struct Case {
        const char* name;
        QByteArray file;
        QStringList stored;
        bool registered;
    };
    // The first case stores LaunchAtStartup=false, so nothing is registered; in the second it is
    // missing, seeded true, and registration with its notice follows.
    const Case cases[] = {
        {"clipboard mode, login off",
         "[General]\nClipboardMode=true\nKeyboardMode=false\nLaunchAtStartup=false\nSendCR=true\nBaudRate=9600\n",
         {"AutoConnect=true", "BaudRate=9600", "ClipboardMode=true", "IsEnabled=true", "KeyboardMode=false",
          "LaunchAtStartup=false", "SendCR=true"},
         false},
        {"only the speed and no auto-connect", "[General]\nKeyboardSpeed=7\nAutoConnect=false\n",
         {"AutoConnect=false", "BaudRate=115200", "ClipboardMode=false", "IsEnabled=true", "KeyboardMode=true",
          "KeyboardSpeed=7", "LaunchAtStartup=true"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no entry, so the result depends only on its own file.
        QFile::remove(entryFile());
        writeFile(settingsFile(), c.file);
        {
            ConfigurationManager manager(&loop, program);
            manager.saveConfiguration();
        }
        // Existing values such as BaudRate=9600, KeyboardSpeed=7 and AutoConnect=false stay, and
        // SendCR stays although it is not among the seeded keys.
        EXPECT_EQ(storedLines(), c.stored);
        EXPECT_EQ(LoginItemService(program).status(),
                  c.registered ? LoginItemStatus::enabled : LoginItemStatus::notRegistered);
        const QStringList lines = takeLines();
        // The login notice appears exactly when this start registered the entry.
        EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                              [](const QString& line) { return line.startsWith(QStringLiteral("ℹ️ Launch at login is on")); }),
                  c.registered);
    }
}

// IsEnabled in the file marks an account that has already started, so the missing LaunchAtStartup
// is not seeded; the getter still reports its default true, while the reconciliation takes the
// wish as false and removes the entry planted by registerThisProgram.
TEST_F(ConfigurationManagerTest, MissingWishIsNotReseededButUnregistersAtStart)
{
    writeFile(settingsFile(), "[General]\nIsEnabled=true\n");
    registerThisProgram();
    ConfigurationManager manager(&loop, program);
    EXPECT_TRUE(manager.launchAtStartup());
    // The file is read with a separate QSettings to confirm the key was not written.
    EXPECT_FALSE(QSettings(settingsFile(), QSettings::IniFormat).contains(QStringLiteral("LaunchAtStartup")));
    EXPECT_THAT(takeLines(),
                IsSupersetOf({QStringLiteral("- User preference: false"), QStringLiteral("- Actually registered: true"),
                              QStringLiteral("MISMATCH: User doesn't want auto-startup but app is registered. "
                                             "Attempting to fix..."),
                              QStringLiteral("Successfully unregistered app from launch at startup")}));
    EXPECT_FALSE(QFileInfo::exists(entryFile()));
}

TEST_F(ConfigurationManagerTest, ReconciliationRegistersAMissingEntry)
{
    // Wish true and no entry: constructing the manager alone must register it.
    writeFile(settingsFile(), "[General]\nIsEnabled=true\nLaunchAtStartup=true\n");
    ConfigurationManager manager(&loop, program);
    EXPECT_THAT(takeLines(),
                IsSupersetOf({QStringLiteral("- User preference: true"), QStringLiteral("- Actually registered: false"),
                              QStringLiteral("MISMATCH: User wants auto-startup but app is not registered. Attempting "
                                             "to fix..."),
                              QStringLiteral("Successfully registered app for launch at startup")}));
    EXPECT_EQ(LoginItemService(program).status(), LoginItemStatus::enabled);
}

TEST_F(ConfigurationManagerTest, SetterAppliesTheWishToEachStatus)
{
    writeFile(settingsFile(), "[General]\nIsEnabled=true\nLaunchAtStartup=false\n");
    ConfigurationManager manager(&loop, program);
    // Lines from the constructor are dropped so each setter call is checked on its own.
    takeLines();

    // Turning off when nothing is registered only reports it and touches nothing.
    manager.setLaunchAtStartup(false);
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("Current SMAppService status: notRegistered (0)"),
                                         QStringLiteral("App is already not registered for launch at startup")));

    manager.setLaunchAtStartup(true);
    EXPECT_TRUE(manager.launchAtStartup());
    EXPECT_EQ(LoginItemService(program).status(), LoginItemStatus::enabled);
    takeLines();
    // Turning on a second time finds the entry enabled and leaves it.
    manager.setLaunchAtStartup(true);
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("Current SMAppService status: enabled (1)"),
                                         QStringLiteral("App is already registered for launch at startup")));

    // Switched off by the desktop: still an entry of ours, so switching off removes it.
    writeFile(entryFile(), LoginItemService::desktopEntryText(program).toUtf8() + "Hidden=true\n");
    // An entry hidden by the desktop reads as requiresApproval, yet it is still ours, so turning
    // off deletes it.
    manager.setLaunchAtStartup(false);
    EXPECT_FALSE(manager.launchAtStartup());
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("Current SMAppService status: requiresApproval (2)"),
                                         QStringLiteral("Successfully unregistered app from launch at startup")));
    EXPECT_FALSE(QFileInfo::exists(entryFile()));
}

TEST_F(ConfigurationManagerTest, RegistrationThatDoesNotTakeEffectWarnsHalfASecondLater)
{
    // The seeding registers, and the reconciliation, still finding no working entry, registers again.
    const QString missingProgram = temp.filePath(QStringLiteral("gone/ombrix-monitor"));
    // The program lies in a folder never created, so the entry written for it reads as notFound
    // after registration.
    ConfigurationManager manager(&loop, missingProgram);
    takeLines();
    // Both registrations scheduled a check at 0.5 s; advancing that far runs both, each printing
    // the status and then the warning.
    loop.advance(0.5);
    const QString status = QStringLiteral("Post-registration status: notFound (3)");
    const QString warning = QStringLiteral("WARNING: Registration appeared to succeed but status is not enabled");
    EXPECT_THAT(takeLines(), ElementsAre(status, warning, status, warning));
}

TEST_F(ConfigurationManagerTest, RegistrationFailurePrintsTheSequenceAndFallsBack)
{
    // A plain file named autostart where the folder belongs makes writing the entry fail with a
    // not-a-directory error.
    writeFile(configHome + QStringLiteral("/autostart"), "not a folder");
    ConfigurationManager manager(&loop, program);
    const QStringList all = takeLines();
    // Lines are located from the first status line because other lines come before it.
    const qsizetype first = all.indexOf(QStringLiteral("Current SMAppService status: notRegistered (0)"));
    ASSERT_GE(first, 0) << all.join('\n').toStdString();
    // The first status line plus the seven failure lines must all be there before they are
    // indexed.
    ASSERT_GE(all.size(), first + 8);
    // The error text is taken from the Error details line rather than written out, since its
    // wording comes from the system; only its Not a directory part is checked.
    const QString description = all.at(first + 2).mid(QStringLiteral("Error details: ").size());
    EXPECT_TRUE(description.contains(QStringLiteral("Not a directory"))) << description.toStdString();
    EXPECT_EQ(all.mid(first + 1, 7),
              (QStringList{QStringLiteral("ERROR: Failed to register launch at startup: %1 (POSIX error 20)").arg(description),
                           QStringLiteral("Error details: ") + description,
                           QStringLiteral("NSError domain: POSIX, code: 20"),
                           QStringLiteral("NSError description: ") + description,
                           QStringLiteral("Falling back to legacy launch at startup method"),
                           QStringLiteral("Using legacy method with bundle identifier: com.tavelle.OmbrixMonitor"),
                           QStringLiteral("ERROR: Legacy method failed to enable launch at startup")}));
    // The wish stays true after both methods fail, and a failed registration leaves no delayed
    // check in the loop.
    EXPECT_TRUE(manager.launchAtStartup());
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(ConfigurationManagerTest, GarbageSettingsFileGivesDefaultsAndKeepsTheOriginal)
{
    // The length is passed so the array is built from exactly those bytes, including ones that are
    // not valid UTF-8.
    const QByteArray garbage("\x01\x02garbage\xff\xfe\n[[[\n=====\n\"unterminated=1\n", 37);
    writeFile(settingsFile(), garbage);
    ConfigurationManager manager(&loop, program);
    manager.saveConfiguration();
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(manager.baudRate(), 115200);
    // The unreadable original is kept beside the settings file under a .unreadable suffix, with
    // its bytes unchanged.
    const QString copy = settingsFile() + QStringLiteral(".unreadable");
    EXPECT_EQ(readFile(copy), garbage);
    EXPECT_THAT(takeLines(), Contains(QStringLiteral("⚠️ Settings file %1 is not valid: unreadable entries take their "
                                                     "default values (the original is kept as %2)")
                                          .arg(settingsFile(), copy)));
}

TEST_F(ConfigurationManagerTest, UnreadableSettingsFileGivesDefaults)
{
    // Root reads a file whatever its permission bits, so the test cannot make the file unreadable
    // there.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions cannot make the settings file unreadable";
    writeFile(settingsFile(), "[General]\nIsEnabled=false\n");
    // With no permission bits left, opening fails with access denied, so the stored
    // IsEnabled=false is not seen and the default true applies.
    QFile::setPermissions(settingsFile(), QFileDevice::Permissions());
    ConfigurationManager manager(&loop, program);
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_THAT(takeLines(), Contains(QStringLiteral("⚠️ Settings file %1 cannot be read (access denied): default "
                                                     "values are used")
                                          .arg(settingsFile())));
}

TEST_F(ConfigurationManagerTest, StoredNumbersOutsideTheOfferedValuesAreBroughtIntoRangeWithAConsoleLine)
{
    struct Case {
        const char* stored;
        int keyboardSpeed;
        int baudRate;
        QStringList lines;
    };
    // Traced: 100000 becomes 20 and 250000, far above the list, 115200; -3 is reported as 0 and
    // then read as 1, while 9601 goes to the nearest 9600; 20 is in range and BaudRate=0 takes the
    // default silently.
    const Case cases[] = {
        {"KeyboardSpeed=100000\nBaudRate=250000\n", 20, 115200,
         {QStringLiteral("⚠️ Setting \"BaudRate\" holds 250000, outside the values offered (9600, 19200, 38400, 57600, "
                         "115200): 115200 is used"),
          QStringLiteral("⚠️ Setting \"KeyboardSpeed\" holds 100000, outside the values offered (0 to 20): 20 is used")}},
        {"KeyboardSpeed=-3\nBaudRate=9601\n", 1, 9600,
         {QStringLiteral("⚠️ Setting \"BaudRate\" holds 9601, outside the values offered (9600, 19200, 38400, 57600, "
                         "115200): 9600 is used"),
          QStringLiteral("⚠️ Setting \"KeyboardSpeed\" holds -3, outside the values offered (0 to 20): 0 is used")}},
        {"KeyboardSpeed=20\nBaudRate=0\n", 20, 115200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // LaunchAtStartup=false keeps registration lines out of the way of the range lines being
        // counted.
        writeFile(settingsFile(), QByteArray("[General]\nIsEnabled=true\nLaunchAtStartup=false\n") + c.stored);
        takeLines();
        {
            ConfigurationManager manager(&loop, program);
            EXPECT_EQ(manager.keyboardSpeed(), c.keyboardSpeed);
            EXPECT_EQ(manager.baudRate(), c.baudRate);
            manager.saveConfiguration();
        }
        const QStringList lines = takeLines();
        for (const QString& line : c.lines)
            EXPECT_THAT(lines, Contains(line));
        // Exactly as many range lines as expected, so the third case must print none.
        EXPECT_EQ(lines.filter(QStringLiteral("outside the values offered")).size(), c.lines.size());
        // The store holds the value in range: the next start says nothing more.
        ConfigurationManager again(&loop, program);
        EXPECT_EQ(again.keyboardSpeed(), c.keyboardSpeed);
        // Saving stored the value brought into range, so a new manager reading the store finds
        // nothing outside it.
        EXPECT_TRUE(takeLines().filter(QStringLiteral("outside the values offered")).isEmpty());
    }

    // Every numeric setting of the table has bounds.
    for (const SettingDefinition& row : settingDefinitions()) {
        // Every Integer row of settingDefinitions must report bounds, so no numeric key escapes
        // the range rule.
        if (row.type == SettingDefinition::Type::Integer) {
            EXPECT_TRUE(row.isBounded()) << row.key.toStdString();
        }
    }
    // The rates match the list quoted in the range warnings above.
    EXPECT_EQ(ConfigurationManager::availableBaudRates, (QList<int>{9600, 19200, 38400, 57600, 115200}));
}

} // namespace
} // namespace ombrix::test
