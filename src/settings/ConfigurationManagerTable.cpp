#include "settings/ConfigurationManagerTable.h"

#include <QStringList>

#include <algorithm>
#include <cstdlib>

namespace ombrix {

namespace {

SettingDefinition boolean(const char* key, bool defaultValue)
{
    return {QString::fromLatin1(key), SettingDefinition::Type::Boolean, defaultValue, 0, 0, {}, false, false};
}

SettingDefinition text(const char* key, const QString& defaultValue)
{
    return {QString::fromLatin1(key), SettingDefinition::Type::Text, defaultValue, 0, 0, {}, false, false};
}

SettingDefinition integer(const char* key, int defaultValue, int minimum, int maximum, QList<int> choices = {})
{
    return {QString::fromLatin1(key), SettingDefinition::Type::Integer, defaultValue, minimum, maximum,
            std::move(choices), true, false};
}

// A setting outside whose bounds the default holds (no window offers it).
SettingDefinition timeout(const char* key, int defaultValue, int minimum, int maximum)
{
    SettingDefinition row = integer(key, defaultValue, minimum, maximum);
    row.outsideIsDefault = true;
    return row;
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

const std::vector<SettingDefinition>& settingDefinitions()
{
    static const std::vector<SettingDefinition> table = {
        text("LastConnectedPort", QString()),
        // The serial speeds the settings window lists.
        integer("BaudRate", 115200, 9600, 115200, {9600, 19200, 38400, 57600, 115200}),
        boolean("IsEnabled", true),
        boolean("KeyboardMode", true),
        boolean("ClipboardMode", false),
        boolean("AutoConnect", true),
        boolean("LaunchAtStartup", true),
        boolean("SendCR", false),
        boolean("SendLF", true),
        // Milliseconds after each typed character: the settings window's slider runs from 0 to 20.
        integer("KeyboardSpeed", 1, 0, 20),
        text("SelectedPort", QStringLiteral("Recherche automatique...")),
        text("UpdateServerBaseURL", QStringLiteral("https://www.tavelle.com")),
        boolean("showImageButton", false),
        text("uploadServerBaseURL", QStringLiteral("https://www.tavelle.com")),
        text("externalModuleInterpreterPath", QStringLiteral("/usr/bin/python3")),
        text("externalModuleScriptPath", QStringLiteral("/opt/vorel/download_image.py")),
        // Whether the update service is asked about the reader's firmware after each connection.
        boolean("AutoUpdateCheck", true),
        // What becomes of control characters in a scan: "drop", "keystroke" or "text:" and a text.
        text("ControlCharacters", QStringLiteral("drop")),
        // Seconds the picture module may run: a positive number of seconds up to a day.
        timeout("externalModuleTimeout", 120, 1, 86400),
    };
    return table;
}

const SettingDefinition* findSetting(const QString& key)
{
    const auto& table = settingDefinitions();
    const auto found =
        std::find_if(table.begin(), table.end(), [&key](const SettingDefinition& row) { return row.key == key; });
    return found == table.end() ? nullptr : &*found;
}

QVariant settingDefault(const QString& key)
{
    const SettingDefinition* row = findSetting(key);
    return row ? row->defaultValue : QVariant();
}

} // namespace ombrix
