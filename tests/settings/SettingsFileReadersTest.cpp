// The program's other readers of the settings file open the file the settings store writes.
#include "SettingsTestSupport.h"

#include "core/ProgramNames.h"
#include "core/VirtualMainLoop.h"
#include "platform/wayland/PortalRestoreTokenFile.h"
#include "settings/ConfigurationManager.h"

#include <QSettings>

namespace ombrix::test {
namespace {

class SettingsFileReaders : public SettingsFixture {
protected:
    VirtualMainLoop loop;
};

TEST_F(SettingsFileReaders, TheProgramsOtherReadersOpenTheFileTheManagerWrites)
{
    // The settings file is where users have it, whichever reader opens it.
    EXPECT_EQ(openSettingsStore()->fileName(), settingsFile());
    {
        ConfigurationManager manager(&loop, program);
        manager.setLastConnectedPort(QStringLiteral("/dev/ttyACM0"));
        manager.saveConfiguration();
    }
    // An earlier version kept the RemoteDesktop portal's restore token among the settings; the
    // keyboard output moves it out of the file it is given at start.
    {
        QSettings earlier(settingsFile(), QSettings::IniFormat);
        earlier.setValue(QStringLiteral("RemoteDesktopRestoreToken"), QStringLiteral("token-1"));
    }
    const QString tokenPath = temp.filePath(QStringLiteral("state/OmbrixMonitor/remote-desktop-token"));
    const PortalRestoreTokenFile tokenFile(tokenPath, openSettingsStore()->fileName(),
                                           QStringLiteral("RemoteDesktopRestoreToken"));
    EXPECT_EQ(tokenFile.load(), QStringLiteral("token-1"));
    EXPECT_FALSE(QSettings(settingsFile(), QSettings::IniFormat).contains(QStringLiteral("RemoteDesktopRestoreToken")));

    // The move keeps the manager's values, and the manager reads them as before.
    ConfigurationManager again(&loop, program);
    EXPECT_EQ(again.lastConnectedPort(), QStringLiteral("/dev/ttyACM0"));
    EXPECT_TRUE(again.isEnabled());
}

} // namespace
} // namespace ombrix::test
