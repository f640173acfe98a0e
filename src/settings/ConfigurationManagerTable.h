#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <array>
#include <cstddef>

namespace ombrix {

// Every setting the program keeps in the per-user store.
enum class Setting {
    LastConnectedPort,
    BaudRate,
    IsEnabled,
    KeyboardMode,
    ClipboardMode,
    AutoConnect,
    LaunchAtStartup,
    SendCR,
    SendLF,
    KeyboardSpeed,
    SelectedPort,
    UpdateServerBaseURL,
    ShowImageButton,
    UploadServerBaseURL,
    ExternalModuleInterpreterPath,
    ExternalModuleScriptPath,
    AutoUpdateCheck,
    ControlCharacters,
    ExternalModuleTimeout,
    // The keyboard simulator's record that it asked for the permission to post keys.
    HasRequestedAccessibilityPermissions,
};
inline constexpr std::size_t settingCount = std::size_t(Setting::HasRequestedAccessibilityPermissions) + 1;

// One setting of the per-user store: its key exactly as written on disk (users' files rely on
// these spellings), the kind of value, the default used when it is absent or unreadable, and for
// numbers the values the settings window offers. Adding a setting is adding a row.
struct SettingDefinition {
    enum class Type { Boolean, Integer, Text };

    Setting setting = Setting::LastConnectedPort;
    QString key;
    Type type = Type::Text;
    QVariant defaultValue;
    // Integers: the bounds the settings window offers, or (when choices is not empty) its list of
    // values; a stored 0 reads as the default where zeroIsDefault holds.
    int minimum = 0;
    int maximum = 0;
    QList<int> choices;
    bool zeroIsDefault = false;
    // A value outside the bounds reads as the default rather than the nearest bound.
    bool outsideIsDefault = false;
    // Texts: an empty stored text reads as the default; surrounding spaces are dropped first
    // where trimmed holds.
    bool emptyIsDefault = false;
    bool trimmed = false;

    bool isBounded() const { return type == Type::Integer && (!choices.isEmpty() || minimum < maximum); }
    // The nearest value the settings window offers.
    int bounded(int value) const;
    // How the offered values read in a message: "0 to 20", or "9600, 19200, ...".
    QString describeBounds() const;
};

// The table of every setting, in the order of Setting; every reader of settings goes through it.
const std::array<SettingDefinition, settingCount>& settingDefinitions();
const SettingDefinition& settingDefinition(Setting setting);
inline const QString& settingKey(Setting setting)
{
    return settingDefinition(setting).key;
}
// The row of a key as spelled on disk, or null for keys the table does not know.
const SettingDefinition* findSetting(const QString& key);

} // namespace ombrix
