#include "core/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ombrix;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNothingElse)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.txt");
    ASSERT_TRUE(writeFileAtomically(path, "first"));
    ASSERT_TRUE(writeFileAtomically(path, "second, longer"));
    EXPECT_EQ(readAll(path), "second, longer");
    EXPECT_EQ(entries(dir.path()), QStringList{"data.txt"});
}

TEST(AtomicFile, NeverFollowsALinkAndNeverCreatesTheFolder)
{
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim");
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();

    // A link planted at the target's name is replaced by the file, the linked file untouched.
    const QString planted = dir.filePath("planted");
    ASSERT_TRUE(QFile::link(victim, planted));
    ASSERT_TRUE(writeFileAtomically(planted, "new"));
    EXPECT_EQ(readAll(victim), "keep");
    EXPECT_FALSE(QFileInfo(planted).isSymLink());
    EXPECT_EQ(readAll(planted), "new");

    // A folder reached through a link is not written into.
    const QString realFolder = dir.filePath("real");
    ASSERT_TRUE(QDir().mkpath(realFolder));
    ASSERT_TRUE(QFile::link(realFolder, dir.filePath("linked")));
    QString error;
    EXPECT_FALSE(writeFileAtomically(dir.filePath("linked/file"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(entries(realFolder).isEmpty());

    // A missing folder is an error, not created.
    EXPECT_FALSE(writeFileAtomically(dir.filePath("missing/file"), "x", &error));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing")));
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.txt");
    ASSERT_TRUE(writeFileAtomically(path, "old"));
    // A folder in the way of the rename: the write fails and the old file stays whole.
    const QString blocked = dir.filePath("blocked");
    ASSERT_TRUE(QDir().mkpath(blocked + "/inside"));
    QString error;
    EXPECT_FALSE(writeFileAtomically(blocked, "new", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readAll(path), "old");
    EXPECT_EQ(entries(dir.path()), (QStringList{"blocked", "data.txt"}));
}
