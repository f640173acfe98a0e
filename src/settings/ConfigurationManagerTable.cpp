#include "settings/ConfigurationManagerTable.h"

#include <QStringList>

#include <algorithm>
#include <cstdlib>

namespace ombrix {

namespace {

SettingDefinition row(Setting setting, const char* key, SettingDefinition::Type type, QVariant defaultValue)
{
    SettingDefinition definition;
    definition.setting = setting;
    definition.key = QString::fromLatin1(key);
    definition.type = type;
    definition.defaultValue = std::move(defaultValue);
    return definition;
}

SettingDefinition boolean(Setting setting, const char* key, bool defaultValue)
{
    return row(setting, key, SettingDefinition::Type::Boolean, defaultValue);
}

// A text read as stored, empty included.
SettingDefinition text(Setting setting, const char* key, const QString& defaultValue)
{
    return row(setting, key, SettingDefinition::Type::Text, defaultValue);
}

// A text that cannot be empty: an empty one reads as the default.
SettingDefinition nonEmptyText(Setting setting, const char* key, const QString& defaultValue)
{
    SettingDefinition definition = text(setting, key, defaultValue);
    definition.emptyIsDefault = true;
    return definition;
}

// An address: surrounding spaces dropped, empty reads as the default.
SettingDefinition address(Setting setting, const char* key, const QString& defaultValue)
{
    SettingDefinition definition = nonEmptyText(setting, key, defaultValue);
    definition.trimmed = true;
    return definition;
}

SettingDefinition integer(Setting setting, const char* key, int defaultValue, int minimum, int maximum,
                          QList<int> choices = {})
{
    SettingDefinition definition = row(setting, key, SettingDefinition::Type::Integer, defaultValue);
    definition.minimum = minimum;
    definition.maximum = maximum;
    definition.choices = std::move(choices);
    definition.zeroIsDefault = true;
    return definition;
}

// A setting outside whose bounds the default holds (no window offers it).
SettingDefinition timeout(Setting setting, const char* key, int defaultValue, int minimum, int maximum)
{
    SettingDefinition definition = integer(setting, key, defaultValue, minimum, maximum);
    definition.outsideIsDefault = true;
    return definition;
}

} // namespace

int SettingDefinition::bounded(int value) const
{
    if (zeroIsDefault && value == 0)
        return 0; // reads as the default, which is offered
    if (!choices.isEmpty()) {
        int best = choices.front();
        for (int choice : choices)
            if (std::llabs(static_cast<long long>(choice) - value) < std::llabs(static_cast<long long>(best) - value))
                best = choice;
        return best;
    }
    if (outsideIsDefault && (value < minimum || value > maximum))
        return defaultValue.toInt();
    return minimum < maximum ? std::clamp(value, minimum, maximum) : value;
}

QString SettingDefinition::describeBounds() const
{
    if (choices.isEmpty())
        return QStringLiteral("%1 to %2").arg(minimum).arg(maximum);
    QStringList values;
    for (int choice : choices)
        values << QString::number(choice);
    return values.join(QStringLiteral(", "));
}

const std::array<SettingDefinition, settingCount>& settingDefinitions()
{
    using S = Setting;
    static const std::array<SettingDefinition, settingCount> table = {
        text(S::LastConnectedPort, "LastConnectedPort", QString()),
        // The serial speeds the settings window lists.
        integer(S::BaudRate, "BaudRate", 115200, 9600, 115200, {9600, 19200, 38400, 57600, 115200}),
        boolean(S::IsEnabled, "IsEnabled", true),
        boolean(S::KeyboardMode, "KeyboardMode", true),
        boolean(S::ClipboardMode, "ClipboardMode", false),
        boolean(S::AutoConnect, "AutoConnect", true),
        boolean(S::LaunchAtStartup, "LaunchAtStartup", true),
        boolean(S::SendCR, "SendCR", false),
        boolean(S::SendLF, "SendLF", true),
        // Milliseconds after each typed character: the settings window's slider runs from 0 to 20.
        integer(S::KeyboardSpeed, "KeyboardSpeed", 1, 0, 20),
        text(S::SelectedPort, "SelectedPort", QStringLiteral("Recherche automatique...")),
        address(S::UpdateServerBaseURL, "UpdateServerBaseURL", QStringLiteral("https://www.tavelle.com")),
        boolean(S::ShowImageButton, "showImageButton", false),
        address(S::UploadServerBaseURL, "uploadServerBaseURL", QStringLiteral("https://www.tavelle.com")),
        nonEmptyText(S::ExternalModuleInterpreterPath, "externalModuleInterpreterPath",
                     QStringLiteral("/usr/bin/python3")),
        nonEmptyText(S::ExternalModuleScriptPath, "externalModuleScriptPath",
                     QStringLiteral("/opt/vorel/download_image.py")),
        // Whether the update service is asked about the reader's firmware after each connection.
        boolean(S::AutoUpdateCheck, "AutoUpdateCheck", true),
        // What becomes of control characters in a scan: "drop", "keystroke" or "text:" and a text.
        nonEmptyText(S::ControlCharacters, "ControlCharacters", QStringLiteral("drop")),
        // Seconds the picture module may run: a positive number of seconds up to a day.
        timeout(S::ExternalModuleTimeout, "externalModuleTimeout", 120, 1, 86400),
        boolean(S::HasRequestedAccessibilityPermissions,
                "com.tavelle.ombrixmonitor.hasRequestedAccessibilityPermissions", false),
    };
    return table;
}

const SettingDefinition& settingDefinition(Setting setting)
{
    return settingDefinitions()[std::size_t(setting)];
}

const SettingDefinition* findSetting(const QString& key)
{
    const auto& table = settingDefinitions();
    const auto found =
        std::find_if(table.begin(), table.end(), [&key](const SettingDefinition& row) { return row.key == key; });
    return found == table.end() ? nullptr : &*found;
}

} // namespace ombrix
