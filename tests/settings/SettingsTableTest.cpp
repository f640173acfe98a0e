// The table of settings against the file users keep: every key as spelled on disk, its default
// and its reading rules.
#include "SettingsTestSupport.h"

#include "core/VirtualMainLoop.h"
#include "settings/ConfigurationManager.h"

#include <QSet>
#include <QSettings>

#include <functional>

namespace ombrix::test {
namespace {

// Adds a raw reader of the settings file and the main loop every ConfigurationManager in these
// tests is built on.
class SettingsTable : public SettingsFixture {
protected:
    // Opens a new QSettings on the INI file at each call, so it shows what saveConfiguration put
    // on disk, not what the manager holds in memory; an absent key gives an invalid QVariant.
    QVariant storedValue(const QString& key) { return QSettings(settingsFile(), QSettings::IniFormat).value(key); }

    VirtualMainLoop loop;
};

// One setting as users' files hold it: the spelling on disk, what a fresh account reads, a value
// written into the file by hand and what is then read. set writes that value back through the
// manager, where the manager offers a setter.
struct KeyCase {
    // Must map to key through settingKey and findSetting; the first test checks both directions.
    Setting setting;
    const char* key;
    // What get returns when no settings file exists; the write-back test also sets this value and
    // expects it on disk.
    QVariant fresh;
    // Raw text written after "key=" in the file, parsed by QSettings; for example "19200" under
    // BaudRate reads back through baudRate as the int 19200.
    const char* stored;
    QVariant read;
    // Wraps the manager's typed getter in a QVariant so every row compares the same way.
    std::function<QVariant(ConfigurationManager&)> get;
    // Null where the manager offers no setter; the write-back test skips those rows.
    std::function<void(ConfigurationManager&, const QVariant&)> set;
};

// This setting has no named getter, so its row reads and writes it by key through boolValue and
// setBoolValue; the text must stay equal to the row's key field.
const QString kAccessibilityKey = QStringLiteral("com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions");

// A function-local static, built once on first call and shared by all three tests; the
// reading-rules test looks rows up in it by key.
const std::vector<KeyCase>& keyCases()
{
    using M = ConfigurationManager;
    using V = const QVariant&;
    // Rows with a null setter (showImageButton, uploadServerBaseURL, the two module paths,
    // externalModuleTimeout) are only read here.
    static const std::vector<KeyCase> cases = {
        {Setting::LastConnectedPort, "LastConnectedPort", QString(), "/dev/ttyUSB3", QStringLiteral("/dev/ttyUSB3"),
         [](M& m) { return QVariant(m.lastConnectedPort()); }, [](M& m, V v) { m.setLastConnectedPort(v.toString()); }},
        {Setting::BaudRate, "BaudRate", 115200, "19200", 19200, [](M& m) { return QVariant(m.baudRate()); },
         [](M& m, V v) { m.setBaudRate(v.toInt()); }},
        {Setting::IsEnabled, "IsEnabled", true, "false", false, [](M& m) { return QVariant(m.isEnabled()); },
         [](M& m, V v) { m.setIsEnabled(v.toBool()); }},
        {Setting::KeyboardMode, "KeyboardMode", true, "false", false, [](M& m) { return QVariant(m.keyboardMode()); },
         [](M& m, V v) { m.setKeyboardMode(v.toBool()); }},
        {Setting::ClipboardMode, "ClipboardMode", false, "true", true, [](M& m) { return QVariant(m.clipboardMode()); },
         [](M& m, V v) { m.setClipboardMode(v.toBool()); }},
        {Setting::AutoConnect, "AutoConnect", true, "false", false, [](M& m) { return QVariant(m.autoConnect()); },
         [](M& m, V v) { m.setAutoConnect(v.toBool()); }},
        {Setting::LaunchAtStartup, "LaunchAtStartup", true, "false", false,
         [](M& m) { return QVariant(m.launchAtStartup()); }, [](M& m, V v) { m.setLaunchAtStartup(v.toBool()); }},
        {Setting::SendCR, "SendCR", false, "true", true, [](M& m) { return QVariant(m.sendCR()); },
         [](M& m, V v) { m.setSendCR(v.toBool()); }},
        {Setting::SendLF, "SendLF", true, "false", false, [](M& m) { return QVariant(m.sendLF()); },
         [](M& m, V v) { m.setSendLF(v.toBool()); }},
        {Setting::KeyboardSpeed, "KeyboardSpeed", 1, "7", 7, [](M& m) { return QVariant(m.keyboardSpeed()); },
         [](M& m, V v) { m.setKeyboardSpeed(v.toInt()); }},
        {Setting::SelectedPort, "SelectedPort", QStringLiteral("Recherche automatique..."), "ttyACM1",
         QStringLiteral("ttyACM1"), [](M& m) { return QVariant(m.selectedPort()); },
         [](M& m, V v) { m.setSelectedPort(v.toString()); }},
        {Setting::UpdateServerBaseURL, "UpdateServerBaseURL", QStringLiteral("https://www.tavelle.com"),
         "https://updates.example.test", QStringLiteral("https://updates.example.test"),
         [](M& m) { return QVariant(m.updateServerBaseURL()); },
         [](M& m, V v) { m.setUpdateServerBaseURL(v.toString()); }},
        {Setting::ShowImageButton, "showImageButton", false, "true", true,
         [](M& m) { return QVariant(m.showImageButton()); }, nullptr},
        {Setting::UploadServerBaseURL, "uploadServerBaseURL", QStringLiteral("https://www.tavelle.com"),
         "https://upload.example.test", QStringLiteral("https://upload.example.test"),
         [](M& m) { return QVariant(m.uploadServerBaseURL()); }, nullptr},
        {Setting::ExternalModuleInterpreterPath, "externalModuleInterpreterPath", QStringLiteral("/usr/bin/python3"),
         "/usr/local/bin/python3", QStringLiteral("/usr/local/bin/python3"),
         [](M& m) { return QVariant(m.externalModuleInterpreterPath()); }, nullptr},
        {Setting::ExternalModuleScriptPath, "externalModuleScriptPath", QStringLiteral("/opt/vorel/download_image.py"),
         "/srv/picture.py", QStringLiteral("/srv/picture.py"),
         [](M& m) { return QVariant(m.externalModuleScriptPath()); }, nullptr},
        {Setting::AutoUpdateCheck, "AutoUpdateCheck", true, "false", false,
         [](M& m) { return QVariant(m.autoUpdateCheck()); }, [](M& m, V v) { m.setAutoUpdateCheck(v.toBool()); }},
        {Setting::ControlCharacters, "ControlCharacters", QStringLiteral("drop"), "keystroke",
         QStringLiteral("keystroke"), [](M& m) { return QVariant(m.controlCharacters()); },
         [](M& m, V v) { m.setControlCharacters(v.toString()); }},
        {Setting::ExternalModuleTimeout, "externalModuleTimeout", 120, "30", 30,
         [](M& m) { return QVariant(m.externalModuleTimeout()); }, nullptr},
        {Setting::HasRequestedAccessibilityPermissions, "com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions",
         false, "true", true, [](M& m) { return QVariant(m.boolValue(kAccessibilityKey)); },
         [](M& m, V v) { m.setBoolValue(kAccessibilityKey, v.toBool()); }},
    };
    return cases;
}

TEST_F(SettingsTable, EveryKeyKeepsItsSpellingOnDiskAndItsDefault)
{
    // The table names each setting once, in its own order, under a distinct key.
    QSet<QString> keys;
    // Row i must carry Setting(i), so the definitions can be indexed by the enum value.
    for (std::size_t i = 0; i < settingCount; ++i) {
        const SettingDefinition& row = settingDefinitions()[i];
        EXPECT_EQ(row.setting, Setting(i)) << row.key.toStdString();
        EXPECT_FALSE(row.key.isEmpty()) << i;
        keys.insert(row.key);
    }
    // A key used by two rows shrinks the set below settingCount and fails here.
    EXPECT_EQ(keys.size(), qsizetype(settingCount));

    QSet<QString> caseKeys;
    // Built before any settings file is written, so each getter must report its default.
    ConfigurationManager fresh(&loop, program);
    for (const KeyCase& c : keyCases()) {
        const QString key = QString::fromLatin1(c.key);
        SCOPED_TRACE(c.key);
        caseKeys.insert(key);
        EXPECT_EQ(settingKey(c.setting), key);
        // Compares addresses: lookup by the spelling must land on the table's own row.
        EXPECT_EQ(findSetting(key), &settingDefinition(c.setting));
        EXPECT_EQ(c.get(fresh), c.fresh);
    }
    // Equal sets mean keyCases covers every setting and nothing else; a setting added without a
    // row here fails this line.
    EXPECT_EQ(caseKeys, keys) << "each key of the table is pinned to its spelling on disk here";
}

TEST_F(SettingsTable, EveryKeyIsReadFromAndWrittenToItsSpellingOnDisk)
{
    // One file holding every key under [General], each as "key=stored", for example
    // "BaudRate=19200".
    QByteArray file("[General]\n");
    for (const KeyCase& c : keyCases())
        file += QByteArray(c.key) + '=' + c.stored + '\n';
    // Written before the manager is constructed, so the construction reads it.
    writeFile(settingsFile(), file);

    ConfigurationManager manager(&loop, program);
    for (const KeyCase& c : keyCases()) {
        SCOPED_TRACE(c.key);
        // Each getter must report the hand-written value, proving the manager reads the spelling
        // on disk.
        EXPECT_EQ(c.get(manager), c.read);
    }

    // Back to the defaults through the setters: the file holds them under the same spellings.
    for (const KeyCase& c : keyCases()) {
        // Rows without a setter cannot be written back.
        if (!c.set)
            continue;
        SCOPED_TRACE(c.key);
        // Setting and saving one row at a time puts each default on disk before the next row is
        // checked.
        c.set(manager, c.fresh);
        manager.saveConfiguration();
        EXPECT_EQ(c.get(manager), c.fresh);
        // Compared as text because an INI value comes back as a string; 115200 and "115200" then
        // match.
        EXPECT_EQ(storedValue(QString::fromLatin1(c.key)).toString(), c.fresh.toString());
    }
}

TEST_F(SettingsTable, ReadingRulesOfTheTable)
{
    // One raw line for the file and what the matching getter must return.
    struct Case {
        const char* key;
        const char* stored;
        QVariant read;
    };
    // Bounds are pinned from both sides: externalModuleTimeout 86401 reads 120 while 86400 and 1
    // are kept, and a quoted "  " address reads as unset while a quoted address with spaces around
    // it reads trimmed.
    const Case cases[] = {
        // Texts: an empty port is a port not known yet; an empty address or program is unset.
        {"LastConnectedPort", "", QString()},
        {"UpdateServerBaseURL", "\"  \"", QStringLiteral("https://www.tavelle.com")},
        {"uploadServerBaseURL", "\" https://upload.example.test \"", QStringLiteral("https://upload.example.test")},
        {"externalModuleInterpreterPath", "", QStringLiteral("/usr/bin/python3")},
        {"ControlCharacters", "", QStringLiteral("drop")},
        // Numbers: 0 reads as the default; the module's time-out outside one second to a day too.
        {"KeyboardSpeed", "0", 1},
        {"BaudRate", "0", 115200},
        {"externalModuleTimeout", "0", 120},
        {"externalModuleTimeout", "-5", 120},
        {"externalModuleTimeout", "86401", 120},
        {"externalModuleTimeout", "86400", 86400},
        {"externalModuleTimeout", "1", 1},
    };
    // Each case truncates the file and builds a new manager, so no value carries over between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE((QByteArray(c.key) + '=' + c.stored).toStdString());
        writeFile(settingsFile(), QByteArray("[General]\nIsEnabled=true\nLaunchAtStartup=false\n") + c.key + '=' +
                                      c.stored + '\n');
        ConfigurationManager manager(&loop, program);
        // Reuses the table row's getter; qstrcmp compares the texts, not the pointers.
        const auto found = std::find_if(keyCases().begin(), keyCases().end(),
                                        [&c](const KeyCase& k) { return qstrcmp(k.key, c.key) == 0; });
        // ASSERT ends the test before end() would be dereferenced when a key has no row.
        ASSERT_NE(found, keyCases().end());
        EXPECT_EQ(found->get(manager), c.read);
    }
}

} // namespace
} // namespace ombrix::test
