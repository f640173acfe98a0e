#include "platform/wayland/PortalRestoreTokenFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ombrix {
namespace {

mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

struct TokenFolder {
    QTemporaryDir root;
    QString settings() const { return root.path() + "/config/OmbrixMonitor.conf"; }
    QString token() const { return root.path() + "/state/OmbrixMonitor/remote-desktop-token"; }
    PortalRestoreTokenFile file() const { return {token(), settings(), "RemoteDesktopRestoreToken"}; }
};

TEST(PortalRestoreTokenFileTest, TheTokenIsKeptWhereOnlyTheUserCanReadIt)
{
    TokenFolder folder;
    ASSERT_TRUE(folder.root.isValid());
    ::umask(022);
    const RestoreTokenStore store = folder.file().store();
    EXPECT_TRUE(store.load().isEmpty());
    store.save("first-token");
    EXPECT_EQ(store.load(), "first-token");
    EXPECT_EQ(modeOf(folder.token()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(folder.token()).absolutePath()), 0700u);
    store.save("second-token");
    EXPECT_EQ(store.load(), "second-token") << "a new token replaces the old one";
    EXPECT_EQ(modeOf(folder.token()), 0600u);

    // A symbolic link planted at the token's place is replaced, never written through.
    const QString elsewhere = folder.root.path() + "/elsewhere";
    {
        QFile victim(elsewhere);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("untouched");
    }
    ASSERT_TRUE(QFile::remove(folder.token()));
    ASSERT_TRUE(QFile::link(elsewhere, folder.token()));
    store.save("third-token");
    EXPECT_FALSE(QFileInfo(folder.token()).isSymLink());
    EXPECT_EQ(store.load(), "third-token");
    EXPECT_EQ(modeOf(folder.token()), 0600u);
    QFile victim(elsewhere);
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), "untouched");
}

// A token an earlier version left in the settings file leaves it for the private file, and the
// other settings stay.
TEST(PortalRestoreTokenFileTest, ATokenInTheSettingsFileMovesToThePrivateFile)
{
    TokenFolder folder;
    ASSERT_TRUE(folder.root.isValid());
    {
        QSettings settings(folder.settings(), QSettings::IniFormat);
        settings.setValue("RemoteDesktopRestoreToken", "old-token");
        settings.setValue("KeyboardSpeed", 20);
    }
    EXPECT_EQ(folder.file().load(), "old-token");
    EXPECT_EQ(modeOf(folder.token()), 0600u);
    QSettings settings(folder.settings(), QSettings::IniFormat);
    EXPECT_FALSE(settings.contains("RemoteDesktopRestoreToken"));
    EXPECT_EQ(settings.value("KeyboardSpeed").toInt(), 20);

    // Where both exist, the private file's (newer) token wins and the old key still goes.
    settings.setValue("RemoteDesktopRestoreToken", "stale-token");
    settings.sync();
    EXPECT_EQ(folder.file().load(), "old-token");
    settings.sync();
    EXPECT_FALSE(QSettings(folder.settings(), QSettings::IniFormat).contains("RemoteDesktopRestoreToken"));
}

} // namespace
} // namespace ombrix
