/*
 * Reads and writes the user's settings through a QSettings store, looking up each setting through
 * its row of the definition table. Construction runs three steps in order: it reports an
 * unparseable or unreadable file and bad or out-of-range entries, seeds missing defaults on a
 * first start, and then checks the login registration against the stored wish. Getters go through
 * readBool, readInteger or storedText and fall back to the row's default when a value is absent or
 * unreadable. Setters go through store(), which clamps bounded integers. Every read goes to the
 * store, so a change made through any setter shows in every getter.
 */
#include "settings/ConfigurationManager.h"

#include "core/Console.h"
#include "core/ProgramNames.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace ombrix {

namespace {

// Accepts a real boolean, any integer type (nonzero is true), or a string. Strings "true", "yes",
// "false" and "no" match in any case and with surrounding spaces, and a numeric string also works:
// "2" gives true and " No " gives false. "maybe" or a double gives nullopt.
std::optional<bool> readBool(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong() != 0;
    case QMetaType::QString: {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("yes"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("no"))
            return false;
        bool ok = false;
        const qlonglong number = text.toLongLong(&ok);
        if (ok)
            return number != 0;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// toInt's ok flag rejects values that do not fit in int, so a LongLong of 5000000000 reads as
// absent. Floating-point values and other types also give nullopt.
std::optional<int> readInteger(const QVariant& value)
{
    bool ok = false;
    int number = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        number = value.toInt(&ok);
        break;
    case QMetaType::QString:
        number = value.toString().trimmed().toInt(&ok);
        break;
    default:
        break;
    }
    return ok ? std::optional<int>(number) : std::nullopt;
}

// Keeps a copy of a settings file that the store could not parse, before the store rewrites it.
QString keepCopyOf(const QString& path)
{
    // Takes the first free name: path.unreadable, then path.unreadable-2, -3 and so on, so an
    // earlier copy is never overwritten. An empty result means the copy failed.
    QString copy = path + QStringLiteral(".unreadable");
    for (int n = 2; QFileInfo::exists(copy); ++n)
        copy = path + QStringLiteral(".unreadable-%1").arg(n);
    return QFile::copy(path, copy) ? copy : QString();
}

} // namespace

ConfigurationManager::ConfigurationManager(MainLoop* mainLoop, const QString& programPath)
    : store_(openSettingsStore())
    , mainLoop_(mainLoop)
    , loginItem_(programPath)
{
    // The report runs before seeding, so it judges what the user's file held. Verification runs
    // last, so it sees the wish that seeding may have just written.
    reportUnreadableStore();
    setDefaultsIfNeeded();
    verifyLaunchAtStartupStatus();
}

ConfigurationManager::~ConfigurationManager() = default;

// Unreadable values are only reported and left in the store, and the getters fall back to defaults
// for them. Only an out-of-range integer is rewritten.
void ConfigurationManager::reportUnreadableStore()
{
    const QString path = store_->fileName();
    if (store_->status() == QSettings::FormatError) {
        const QString copy = keepCopyOf(path);
        consoleLine(copy.isEmpty()
                        ? QStringLiteral("⚠️ Settings file %1 is not valid: unreadable entries take their default values")
                              .arg(path)
                        : QStringLiteral("⚠️ Settings file %1 is not valid: unreadable entries take their default values "
                                         "(the original is kept as %2)")
                              .arg(path, copy));
    } else if (store_->status() == QSettings::AccessError) {
        consoleLine(QStringLiteral("⚠️ Settings file %1 cannot be read (access denied): default values are used").arg(path));
    }

    // Text settings are not checked here. Booleans are checked only for being parseable; integers
    // are checked for being parseable and then for bounds.
    for (const SettingDefinition& row : settingDefinitions()) {
        if (!store_->contains(row.key))
            continue;
        const QVariant value = store_->value(row.key);
        if (row.type == SettingDefinition::Type::Boolean && !readBool(value)) {
            consoleLine(QStringLiteral("⚠️ Setting \"%1\" holds %2, which is not a boolean: its default value is used")
                            .arg(row.key, value.toString()));
        } else if (row.type == SettingDefinition::Type::Integer) {
            const std::optional<int> number = readInteger(value);
            if (!number) {
                consoleLine(QStringLiteral("⚠️ Setting \"%1\" holds %2, which is not an integer: its default value is used")
                                .arg(row.key, value.toString()));
            } else if (row.isBounded() && row.bounded(*number) != *number) {
                // Brought into the range the settings window offers, in the store too.
                const int bounded = row.bounded(*number);
                consoleLine(QStringLiteral("⚠️ Setting \"%1\" holds %2, outside the values offered (%3): %4 is used")
                                .arg(row.key, value.toString(), row.describeBounds())
                                .arg(bounded));
                // The clamped value replaces the stored one, so the file and later reads agree.
                store_->setValue(row.key, bounded);
            }
        }
    }
}

std::optional<bool> ConfigurationManager::storedBool(const QString& key) const
{
    if (!store_->contains(key))
        return std::nullopt;
    return readBool(store_->value(key));
}

std::optional<QString> ConfigurationManager::storedText(const QString& key) const
{
    if (!store_->contains(key))
        return std::nullopt;
    const QVariant value = store_->value(key);
    // A string-list value is joined with ", " rather than treated as unreadable.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));
    if (!value.canConvert<QString>())
        return std::nullopt;
    return value.toString();
}

int ConfigurationManager::integerSetting(Setting setting) const
{
    const SettingDefinition& row = settingDefinition(setting);
    // An absent or unreadable value gives the default. A bounded row clamps first, and a result of
    // 0 also gives the default when the row has zeroIsDefault. For example, a stored "abc" gives
    // the default, and so does a stored 0 on a zeroIsDefault row.
    const std::optional<int> stored = store_->contains(row.key) ? readInteger(store_->value(row.key)) : std::nullopt;
    const int value = stored ? (row.isBounded() ? row.bounded(*stored) : *stored) : 0;
    return !stored || (value == 0 && row.zeroIsDefault) ? row.defaultValue.toInt() : value;
}

bool ConfigurationManager::booleanSetting(Setting setting) const
{
    const SettingDefinition& row = settingDefinition(setting);
    return storedBool(row.key).value_or(row.defaultValue.toBool());
}

QString ConfigurationManager::textSetting(Setting setting) const
{
    const SettingDefinition& row = settingDefinition(setting);
    std::optional<QString> stored = storedText(row.key);
    // Trimming comes before the empty check, so "   " on a trimmed row with emptyIsDefault gives
    // the default.
    if (stored && row.trimmed)
        stored = stored->trimmed();
    if (!stored || (stored->isEmpty() && row.emptyIsDefault))
        return row.defaultValue.toString();
    return *stored;
}

void ConfigurationManager::store(Setting setting, const QVariant& value)
{
    const SettingDefinition& row = settingDefinition(setting);
    // Only bounded rows go through toInt. A text value that does not convert there becomes
    // bounded(0), because toInt yields 0. Unbounded values are stored as given.
    store_->setValue(row.key, row.isBounded() ? QVariant(row.bounded(value.toInt())) : value);
}

void ConfigurationManager::storeDefault(Setting setting)
{
    store(setting, settingDefinition(setting).defaultValue);
}

QString ConfigurationManager::lastConnectedPort() const
{
    return textSetting(Setting::LastConnectedPort);
}

void ConfigurationManager::setLastConnectedPort(const QString& port)
{
    store(Setting::LastConnectedPort, port);
}

int ConfigurationManager::baudRate() const
{
    return integerSetting(Setting::BaudRate);
}

void ConfigurationManager::setBaudRate(int rate)
{
    store(Setting::BaudRate, rate);
}

bool ConfigurationManager::isEnabled() const
{
    return booleanSetting(Setting::IsEnabled);
}

void ConfigurationManager::setIsEnabled(bool value)
{
    store(Setting::IsEnabled, value);
}

bool ConfigurationManager::keyboardMode() const
{
    return booleanSetting(Setting::KeyboardMode);
}

void ConfigurationManager::setKeyboardMode(bool value)
{
    store(Setting::KeyboardMode, value);
}

bool ConfigurationManager::clipboardMode() const
{
    return booleanSetting(Setting::ClipboardMode);
}

void ConfigurationManager::setClipboardMode(bool value)
{
    store(Setting::ClipboardMode, value);
}

bool ConfigurationManager::autoConnect() const
{
    return booleanSetting(Setting::AutoConnect);
}

void ConfigurationManager::setAutoConnect(bool value)
{
    store(Setting::AutoConnect, value);
}

bool ConfigurationManager::launchAtStartup() const
{
    return booleanSetting(Setting::LaunchAtStartup);
}

void ConfigurationManager::setLaunchAtStartup(bool value)
{
    store(Setting::LaunchAtStartup, value);
    // The wish is stored before the registration is attempted, so a failed registration still
    // leaves the stored wish set.
    applyLaunchAtStartup(value);
}

bool ConfigurationManager::sendCR() const
{
    return booleanSetting(Setting::SendCR);
}

void ConfigurationManager::setSendCR(bool value)
{
    store(Setting::SendCR, value);
}

bool ConfigurationManager::sendLF() const
{
    return booleanSetting(Setting::SendLF);
}

void ConfigurationManager::setSendLF(bool value)
{
    store(Setting::SendLF, value);
}

int ConfigurationManager::keyboardSpeed() const
{
    return integerSetting(Setting::KeyboardSpeed);
}

void ConfigurationManager::setKeyboardSpeed(int value)
{
    store(Setting::KeyboardSpeed, value);
}

QString ConfigurationManager::selectedPort() const
{
    return textSetting(Setting::SelectedPort);
}

void ConfigurationManager::setSelectedPort(const QString& port)
{
    store(Setting::SelectedPort, port);
}

QString ConfigurationManager::updateServerBaseURL() const
{
    return textSetting(Setting::UpdateServerBaseURL);
}

void ConfigurationManager::setUpdateServerBaseURL(const QString& address)
{
    store(Setting::UpdateServerBaseURL, address);
}

bool ConfigurationManager::showImageButton() const
{
    return booleanSetting(Setting::ShowImageButton);
}

QString ConfigurationManager::uploadServerBaseURL() const
{
    return textSetting(Setting::UploadServerBaseURL);
}

QString ConfigurationManager::externalModuleInterpreterPath() const
{
    return textSetting(Setting::ExternalModuleInterpreterPath);
}

QString ConfigurationManager::externalModuleScriptPath() const
{
    return textSetting(Setting::ExternalModuleScriptPath);
}

bool ConfigurationManager::autoUpdateCheck() const
{
    return booleanSetting(Setting::AutoUpdateCheck);
}

void ConfigurationManager::setAutoUpdateCheck(bool value)
{
    store(Setting::AutoUpdateCheck, value);
}

QString ConfigurationManager::controlCharacters() const
{
    return textSetting(Setting::ControlCharacters);
}

void ConfigurationManager::setControlCharacters(const QString& value)
{
    store(Setting::ControlCharacters, value);
}

int ConfigurationManager::externalModuleTimeout() const
{
    return integerSetting(Setting::ExternalModuleTimeout);
}

bool ConfigurationManager::hasValue(const QString& key) const
{
    return store_->contains(key);
}

bool ConfigurationManager::boolValue(const QString& key) const
{
    // An absent or unreadable key reads as false.
    return storedBool(key).value_or(false);
}

void ConfigurationManager::setBoolValue(const QString& key, bool value)
{
    store_->setValue(key, value);
}

void ConfigurationManager::saveConfiguration()
{
    // sync writes pending changes and reloads entries changed in the file meanwhile. The status is
    // read afterwards, so a refused write is reported.
    store_->sync();
    if (store_->status() == QSettings::AccessError)
        consoleLine(QStringLiteral("⚠️ Settings could not be saved to %1 (access denied)").arg(store_->fileName()));
}

void ConfigurationManager::loadConfiguration()
{
    // Picks up changes made to the file from outside and writes any pending ones.
    store_->sync();
}

void ConfigurationManager::resetToDefaults()
{
    // Resets only the listed settings. LastConnectedPort, the server addresses, the update check,
    // the control characters and the generic keys keep their stored values. LaunchAtStartup goes
    // through its setter so that the registration follows.
    for (const Setting setting : {Setting::IsEnabled, Setting::KeyboardMode, Setting::ClipboardMode, Setting::AutoConnect,
                                  Setting::BaudRate, Setting::SendCR, Setting::SendLF, Setting::KeyboardSpeed,
                                  Setting::SelectedPort})
        storeDefault(setting);
    setLaunchAtStartup(settingDefinition(Setting::LaunchAtStartup).defaultValue.toBool());
}

void ConfigurationManager::setDefaultsIfNeeded()
{
    // The presence of IsEnabled marks a store that was already seeded; its absence is taken as a
    // first start.
    if (store_->contains(settingKey(Setting::IsEnabled)))
        return;
    // A first start seeds only what is missing: a settings file written by hand keeps its values.
    const bool wishWasSet = store_->contains(settingKey(Setting::LaunchAtStartup));
    for (const Setting setting : {Setting::IsEnabled, Setting::KeyboardMode, Setting::ClipboardMode,
                                  Setting::AutoConnect, Setting::BaudRate, Setting::LaunchAtStartup})
        if (!store_->contains(settingKey(setting)))
            storeDefault(setting);
    if (wishWasSet)
        return;
    consoleLine(QStringLiteral("ℹ️ Launch at login is on: OMBRIX Monitor will start when you log in. To turn it off, "
                               "untick \"Lancer au démarrage\" in the settings window, or set LaunchAtStartup=false "
                               "in %1")
                    .arg(store_->fileName()));
    // Registration is requested directly here. The constructor's verification, which runs next,
    // then compares the stored wish with the resulting registration.
    applyLaunchAtStartup(true);
}

} // namespace ombrix
