#include "ConfigurationManager.h"
#include "ConfigurationManagerTable.h"
#include "core/Text.h"

#include "core/Console.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace ombrix {

namespace {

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
    QString copy = path + QStringLiteral(".unreadable");
    for (int n = 2; QFileInfo::exists(copy); ++n)
        copy = path + QStringLiteral(".unreadable-%1").arg(n);
    return QFile::copy(path, copy) ? copy : QString();
}

} // namespace

ConfigurationManager::ConfigurationManager(MainLoop* mainLoop, const QString& programPath)
    : store_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tavelle"),
                                         QStringLiteral("OmbrixMonitor")))
    , mainLoop_(mainLoop)
    , loginItem_(programPath)
{
    reportUnreadableStore();
    setDefaultsIfNeeded();
    verifyLaunchAtStartupStatus();
}

ConfigurationManager::~ConfigurationManager() = default;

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

int ConfigurationManager::integerSetting(const QString& key) const
{
    const SettingDefinition* row = findSetting(key);
    const int fallback = row ? row->defaultValue.toInt() : 0;
    const std::optional<int> stored = store_->contains(key) ? readInteger(store_->value(key)) : std::nullopt;
    if (!stored || !row)
        return stored.value_or(fallback);
    const int value = row->isBounded() ? row->bounded(*stored) : *stored;
    return value == 0 && row->zeroIsDefault ? fallback : value;
}

void ConfigurationManager::setIntegerSetting(const QString& key, int value)
{
    const SettingDefinition* row = findSetting(key);
    store_->setValue(key, row && row->isBounded() ? row->bounded(value) : value);
}

bool ConfigurationManager::booleanSetting(const QString& key) const
{
    const SettingDefinition* row = findSetting(key);
    return storedBool(key).value_or(row && row->defaultValue.toBool());
}

QString ConfigurationManager::textSetting(const QString& key) const
{
    const SettingDefinition* row = findSetting(key);
    return storedText(key).value_or(row ? row->defaultValue.toString() : QString());
}

std::optional<QString> ConfigurationManager::storedText(const QString& key) const
{
    if (!store_->contains(key))
        return std::nullopt;
    const QVariant value = store_->value(key);
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));
    if (!value.canConvert<QString>())
        return std::nullopt;
    return value.toString();
}

QString ConfigurationManager::lastConnectedPort() const
{
    return textSetting(kLastConnectedPort);
}

void ConfigurationManager::setLastConnectedPort(const QString& port)
{
    store_->setValue(kLastConnectedPort, port);
}

int ConfigurationManager::baudRate() const
{
    return integerSetting(kBaudRate);
}

void ConfigurationManager::setBaudRate(int rate)
{
    setIntegerSetting(kBaudRate, rate);
}

bool ConfigurationManager::isEnabled() const
{
    return booleanSetting(kIsEnabled);
}

void ConfigurationManager::setIsEnabled(bool value)
{
    store_->setValue(kIsEnabled, value);
}

bool ConfigurationManager::keyboardMode() const
{
    return booleanSetting(kKeyboardMode);
}

void ConfigurationManager::setKeyboardMode(bool value)
{
    store_->setValue(kKeyboardMode, value);
}

bool ConfigurationManager::clipboardMode() const
{
    return booleanSetting(kClipboardMode);
}

void ConfigurationManager::setClipboardMode(bool value)
{
    store_->setValue(kClipboardMode, value);
}

bool ConfigurationManager::autoConnect() const
{
    return booleanSetting(kAutoConnect);
}

void ConfigurationManager::setAutoConnect(bool value)
{
    store_->setValue(kAutoConnect, value);
}

bool ConfigurationManager::launchAtStartup() const
{
    return booleanSetting(kLaunchAtStartup);
}

void ConfigurationManager::setLaunchAtStartup(bool value)
{
    store_->setValue(kLaunchAtStartup, value);
    applyLaunchAtStartup(value);
}

bool ConfigurationManager::sendCR() const
{
    return booleanSetting(kSendCR);
}

void ConfigurationManager::setSendCR(bool value)
{
    store_->setValue(kSendCR, value);
}

bool ConfigurationManager::sendLF() const
{
    return booleanSetting(kSendLF);
}

void ConfigurationManager::setSendLF(bool value)
{
    store_->setValue(kSendLF, value);
}

int ConfigurationManager::keyboardSpeed() const
{
    return integerSetting(kKeyboardSpeed);
}

void ConfigurationManager::setKeyboardSpeed(int value)
{
    setIntegerSetting(kKeyboardSpeed, value);
}

QString ConfigurationManager::selectedPort() const
{
    return textSetting(kSelectedPort);
}

void ConfigurationManager::setSelectedPort(const QString& port)
{
    store_->setValue(kSelectedPort, port);
}

QString ConfigurationManager::updateServerBaseURL() const
{
    // Unset or empty gives the default.
    const QString stored = storedText(kUpdateServerBaseURL).value_or(QString()).trimmed();
    return stored.isEmpty() ? findSetting(kUpdateServerBaseURL)->defaultValue.toString() : stored;
}

void ConfigurationManager::setUpdateServerBaseURL(const QString& address)
{
    store_->setValue(kUpdateServerBaseURL, address);
}

bool ConfigurationManager::showImageButton() const
{
    return booleanSetting(kShowImageButton);
}

QString ConfigurationManager::uploadServerBaseURL() const
{
    // Unset or empty gives the default.
    const QString stored = storedText(kUploadServerBaseURL).value_or(QString()).trimmed();
    return stored.isEmpty() ? findSetting(kUploadServerBaseURL)->defaultValue.toString() : stored;
}

QString ConfigurationManager::externalModuleInterpreterPath() const
{
    const QString stored = storedText(kExternalModuleInterpreterPath).value_or(QString());
    return stored.isEmpty() ? findSetting(kExternalModuleInterpreterPath)->defaultValue.toString() : stored;
}

QString ConfigurationManager::externalModuleScriptPath() const
{
    const QString stored = storedText(kExternalModuleScriptPath).value_or(QString());
    return stored.isEmpty() ? findSetting(kExternalModuleScriptPath)->defaultValue.toString() : stored;
}

bool ConfigurationManager::autoUpdateCheck() const
{
    return booleanSetting(kAutoUpdateCheck);
}

void ConfigurationManager::setAutoUpdateCheck(bool value)
{
    store_->setValue(kAutoUpdateCheck, value);
}

QString ConfigurationManager::controlCharacters() const
{
    const QString stored = storedText(kControlCharacters).value_or(QString());
    return stored.isEmpty() ? findSetting(kControlCharacters)->defaultValue.toString() : stored;
}

void ConfigurationManager::setControlCharacters(const QString& value)
{
    store_->setValue(kControlCharacters, value);
}

int ConfigurationManager::externalModuleTimeout() const
{
    return integerSetting(kExternalModuleTimeout);
}

bool ConfigurationManager::hasValue(const QString& key) const
{
    return store_->contains(key);
}

bool ConfigurationManager::boolValue(const QString& key) const
{
    return storedBool(key).value_or(false);
}

void ConfigurationManager::setBoolValue(const QString& key, bool value)
{
    store_->setValue(key, value);
}

void ConfigurationManager::saveConfiguration()
{
    store_->sync();
    if (store_->status() == QSettings::AccessError)
        consoleLine(QStringLiteral("⚠️ Settings could not be saved to %1 (access denied)").arg(store_->fileName()));
}

void ConfigurationManager::loadConfiguration()
{
    store_->sync();
}

void ConfigurationManager::resetToDefaults()
{
    setIsEnabled(defaultIsEnabled);
    setKeyboardMode(defaultKeyboardMode);
    setClipboardMode(defaultClipboardMode);
    setAutoConnect(defaultAutoConnect);
    setBaudRate(defaultBaudRate);
    setSendCR(defaultSendCR);
    setSendLF(defaultSendLF);
    setKeyboardSpeed(defaultKeyboardSpeed);
    setSelectedPort(defaultSelectedPort);
    setLaunchAtStartup(defaultLaunchAtStartup);
}

void ConfigurationManager::setDefaultsIfNeeded()
{
    if (store_->contains(kIsEnabled))
        return;
    // A first start seeds only what is missing: a settings file written by hand keeps its values.
    const auto seed = [this](const QString& key, const QVariant& value) {
        if (!store_->contains(key))
            store_->setValue(key, value);
    };
    const bool wishWasSet = store_->contains(kLaunchAtStartup);
    seed(kIsEnabled, true);
    seed(kKeyboardMode, true);
    seed(kClipboardMode, false);
    seed(kAutoConnect, true);
    seed(kBaudRate, 115200);
    seed(kLaunchAtStartup, true);
    if (wishWasSet)
        return;
    consoleLine(QStringLiteral("ℹ️ Launch at login is on: OMBRIX Monitor will start when you log in. To turn it off, "
                               "untick \"Lancer au démarrage\" in the settings window, or set LaunchAtStartup=false "
                               "in %1")
                    .arg(store_->fileName()));
    applyLaunchAtStartup(true);
}

} // namespace ombrix
