#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <vector>

namespace ombrix {

// One setting of the per-user store: its key exactly as written on disk (users' files rely on
// these spellings), the kind of value, the default used when it is absent or unreadable, and for
// numbers the values the settings window offers. Adding a setting is adding a row.
struct SettingDefinition {
    enum class Type { Boolean, Integer, Text };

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

    bool isBounded() const { return type == Type::Integer && (!choices.isEmpty() || minimum < maximum); }
    // The nearest value the settings window offers.
    int bounded(int value) const;
    // How the offered values read in a message: "0 to 20", or "9600, 19200, ...".
    QString describeBounds() const;
};

// Every setting the program keeps, in one table that every reader of settings goes through.
const std::vector<SettingDefinition>& settingDefinitions();
// The row of a key, or null for keys the table does not know.
const SettingDefinition* findSetting(const QString& key);
// The default of a key the table knows (an invalid value otherwise).
QVariant settingDefault(const QString& key);

} // namespace ombrix
