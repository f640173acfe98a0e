#pragma once

#include "settings/ConfigurationManagerTable.h"
#include "settings/LoginItemService.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QSettings;

namespace ombrix {

class MainLoop;

// The user's settings in the per-user store ($XDG_CONFIG_HOME/tavelle/OmbrixMonitor.conf); their
// keys, kinds, defaults and bounds are the rows of settingDefinitions(). It keeps no copy: getters
// read the store and setters write it at once, so every instance sees the same values.
// Construction seeds the store on first run and reconciles the launch-at-login registration.
class ConfigurationManager {
public:
    // mainLoop runs the delayed check after a registration (default: the application's loop);
    // programPath is the program the login item starts (default: this program).
    explicit ConfigurationManager(MainLoop* mainLoop = nullptr, const QString& programPath = {});
    ~ConfigurationManager();
    ConfigurationManager(const ConfigurationManager&) = delete;
    ConfigurationManager& operator=(const ConfigurationManager&) = delete;

    // The serial speeds the settings window lists.
    static inline const QList<int>& availableBaudRates = settingDefinition(Setting::BaudRate).choices;

    QString lastConnectedPort() const;
    void setLastConnectedPort(const QString& port);
    int baudRate() const;
    void setBaudRate(int rate);
    bool isEnabled() const;
    void setIsEnabled(bool value);
    bool keyboardMode() const;
    void setKeyboardMode(bool value);
    bool clipboardMode() const;
    void setClipboardMode(bool value);
    bool autoConnect() const;
    void setAutoConnect(bool value);
    bool launchAtStartup() const;
    // Stores the wish, then applies it to the login registration.
    void setLaunchAtStartup(bool value);
    bool sendCR() const;
    void setSendCR(bool value);
    bool sendLF() const;
    void setSendLF(bool value);
    int keyboardSpeed() const;
    void setKeyboardSpeed(int value);
    QString selectedPort() const;
    void setSelectedPort(const QString& port);
    // The reader firmware update service: "https://" and a host; unset or empty gives the default.
    QString updateServerBaseURL() const;
    void setUpdateServerBaseURL(const QString& address);
    // Whether the settings window shows its "Image" button (hidden unless set).
    bool showImageButton() const;
    // Scheme and host of the server that receives uploaded pictures.
    QString uploadServerBaseURL() const;
    // The picture download module: the program started, and its one argument (its script).
    QString externalModuleInterpreterPath() const;
    QString externalModuleScriptPath() const;
    // Whether the update service is asked about the reader's firmware after each connection.
    bool autoUpdateCheck() const;
    void setAutoUpdateCheck(bool value);
    // What becomes of control characters other than Tab, CR and LF in a scan: "drop",
    // "keystroke" or "text:" and the text typed in their place. Stored text as written.
    QString controlCharacters() const;
    void setControlCharacters(const QString& value);
    // Seconds the module may run before it is ended; a value that is not a positive number of
    // seconds (or more than a day) gives the default.
    int externalModuleTimeout() const;

    // Generic access for keys that belong to other components (the accessibility-prompt key).
    bool hasValue(const QString& key) const;
    bool boolValue(const QString& key) const;
    void setBoolValue(const QString& key, bool value);

    // Writes pending changes to disk.
    void saveConfiguration();
    void loadConfiguration();
    void resetToDefaults();

    // Whether the login item is registered (the autostart entry exists and starts this program).
    bool isCurrentlyInLoginItems() const;

private:
    void setDefaultsIfNeeded();
    void verifyLaunchAtStartupStatus();
    void applyLaunchAtStartup(bool enabled);   // registers or unregisters the login item
    void setLaunchAtStartupLegacy(bool enabled);
    void runFailureSequence(const QString& verb, const LoginItemError& error, bool enabled);
    void reportUnreadableStore();

    // The store's reading rules: a missing or unconvertible value is absent.
    std::optional<bool> storedBool(const QString& key) const;
    std::optional<QString> storedText(const QString& key) const;
    // A setting read through its row of the table: its default when absent or unreadable, an
    // integer within the values the settings window offers.
    int integerSetting(Setting setting) const;
    bool booleanSetting(Setting setting) const;
    QString textSetting(Setting setting) const;
    // Writes a value under the setting's key; an integer is first brought within its bounds.
    void store(Setting setting, const QVariant& value);
    void storeDefault(Setting setting);

    std::unique_ptr<QSettings> store_;
    MainLoop* mainLoop_;
    LoginItemService loginItem_;
};

} // namespace ombrix
