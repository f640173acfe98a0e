#include "../support/ConsoleCapture.h"
#include "logging/LogManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <thread>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace ombrix::test {
namespace {

using ::testing::ElementsAre;

const QByteArray kRule(48, '=');

// A log manager on a temporary state folder with a clock the test sets.
class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        stateHome = temp.filePath(QStringLiteral("state"));
        logDir = stateHome + QStringLiteral("/OmbrixMonitor");
        console.emplace();
    }
    void TearDown() override { console.reset(); }

    std::unique_ptr<LogManager> makeManager(const QString& state = {})
    {
        return std::make_unique<LogManager>([this] { return now; }, state.isEmpty() ? stateHome : state);
    }

    static QDateTime at(int year, int month, int day, int hour, int minute, int second)
    {
        return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
    }

    QByteArray read(const QString& name)
    {
        QFile file(logDir + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QStringList takeLines() { return console->take(); }

    QTemporaryDir temp;
    QString stateHome;
    QString logDir;
    QDateTime now = at(2025, 3, 7, 14, 5, 9);
    std::optional<testsupport::ConsoleCapture> console;
};

TEST_F(LogManagerTest, DailyFileBeginsWithHeaderAndTakesLinesInOrder)
{
    auto manager = makeManager();
    EXPECT_EQ(manager->getLogDirectoryURL(), std::optional<QString>(logDir));
    EXPECT_EQ(manager->getLogFileURL(), std::optional<QString>(logDir + QStringLiteral("/OmbrixMonitor_2025-03-07.log")));
    manager->log(QStringLiteral("Auto-detection started"));
    now = now.addSecs(1);
    manager->log(QStringLiteral("Scan: ligne 1\nligne 2 é"));
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")),
              "Journal OMBRIX Monitor - 2025-03-07\n" + kRule + "\n"
              "2025-03-07 14:05:09 [INFO] Auto-detection started\n"
              "2025-03-07 14:05:10 [INFO] Scan: ligne 1\nligne 2 \xc3\xa9\n");
    EXPECT_TRUE(takeLines().isEmpty());
}

TEST_F(LogManagerTest, MidnightStartsTheNextDaysFile)
{
    auto manager = makeManager();
    now = at(2025, 3, 7, 23, 59, 59);
    manager->log(QStringLiteral("before"));
    now = at(2025, 3, 8, 0, 0, 1);
    manager->log(QStringLiteral("after"));
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")),
              "Journal OMBRIX Monitor - 2025-03-07\n" + kRule + "\n2025-03-07 23:59:59 [INFO] before\n");
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-08.log")),
              "Journal OMBRIX Monitor - 2025-03-08\n" + kRule + "\n2025-03-08 00:00:01 [INFO] after\n");
}

TEST_F(LogManagerTest, SecondStartOnTheSameDayKeepsEarlierLines)
{
    makeManager()->log(QStringLiteral("first run"));
    now = now.addSecs(60);
    makeManager()->log(QStringLiteral("second run"));
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")),
              "Journal OMBRIX Monitor - 2025-03-07\n" + kRule + "\n2025-03-07 14:05:09 [INFO] first run\n"
              "Journal OMBRIX Monitor - 2025-03-07\n" + kRule + "\n2025-03-07 14:06:09 [INFO] second run\n");
}

TEST_F(LogManagerTest, DeletedFileIsRecreatedWithoutHeader)
{
    auto manager = makeManager();
    manager->log(QStringLiteral("one"));
    ASSERT_TRUE(QFile::remove(logDir + QStringLiteral("/OmbrixMonitor_2025-03-07.log")));
    manager->log(QStringLiteral("two"));
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")), "2025-03-07 14:05:09 [INFO] two\n");
}

TEST_F(LogManagerTest, UnwritableFileReportsAndDropsTheLine)
{
    auto manager = makeManager();
    // A folder where today's file should be: neither the header nor a line can be written.
    ASSERT_TRUE(QDir().mkpath(logDir + QStringLiteral("/OmbrixMonitor_2025-03-07.log")));
    manager->log(QStringLiteral("lost"));
    manager->log(QStringLiteral("lost too"));
    const QStringList printed = takeLines();
    ASSERT_EQ(printed.size(), 2);
    EXPECT_TRUE(printed[0].startsWith(QStringLiteral("Échec de création du fichier de log: "))) << printed[0].toStdString();
    EXPECT_TRUE(printed[1].startsWith(QStringLiteral("Échec d'écriture dans le fichier de log: "))) << printed[1].toStdString();
}

TEST_F(LogManagerTest, UnavailableFolderWritesNothingAndStaysQuiet)
{
    QFile blocker(temp.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto manager = makeManager(temp.filePath(QStringLiteral("blocker/state")));
    const QStringList printed = takeLines();
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed[0].startsWith(QStringLiteral("Échec de configuration du dossier de logs: "))) << printed[0].toStdString();
    EXPECT_FALSE(manager->getLogDirectoryURL().has_value());
    manager->log(QStringLiteral("nowhere"));
    EXPECT_TRUE(takeLines().isEmpty());
}

// Creates log-folder files oldest first, each with a distinct modification time as well, so the
// order holds whether the file system keeps birth times or not.
class LogPruningTest : public LogManagerTest {
protected:
    void create(const QString& name, int age)
    {
        ASSERT_TRUE(QDir().mkpath(logDir));
        QFile file(logDir + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x\n");
        ASSERT_TRUE(file.flush()); // a later flush would overwrite the modification time set below
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-age), QFileDevice::FileModificationTime));
    }
    QStringList remaining()
    {
        QStringList names = QDir(logDir).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names;
    }
};

TEST_F(LogPruningTest, ThirtyOneLogFilesLoseTheOldest)
{
    create(QStringLiteral("other-stem.log"), 100); // oldest, counted whatever its stem
    create(QStringLiteral("ancient.txt"), 200);
    create(QStringLiteral("ANCIENT.LOG"), 200);
    for (int day = 30; day >= 1; --day)
        create(QStringLiteral("OmbrixMonitor_2025-01-%1.log").arg(day, 2, 10, QLatin1Char('0')), day);
    makeManager();
    const QStringList names = remaining();
    EXPECT_EQ(names.size(), 32);
    EXPECT_FALSE(names.contains(QStringLiteral("other-stem.log")));
    EXPECT_TRUE(names.contains(QStringLiteral("ancient.txt")));
    EXPECT_TRUE(names.contains(QStringLiteral("ANCIENT.LOG")));
    EXPECT_TRUE(takeLines().isEmpty());
}

TEST_F(LogPruningTest, ThirtyLogFilesAreAllKept)
{
    for (int day = 30; day >= 1; --day)
        create(QStringLiteral("OmbrixMonitor_2025-01-%1.log").arg(day, 2, 10, QLatin1Char('0')), day);
    makeManager();
    EXPECT_EQ(remaining().size(), 30);
}

TEST_F(LogManagerTest, ConcurrentCallersNeverInterleave)
{
    auto manager = makeManager();
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&manager, t] {
            for (int i = 0; i < kLines; ++i)
                manager->log(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(100, QLatin1Char('x')));
        });
    }
    for (auto& thread : threads)
        thread.join();
    const QList<QByteArray> fileLines = read(QStringLiteral("OmbrixMonitor_2025-03-07.log")).split('\n');
    ASSERT_EQ(fileLines.size(), 2 + kThreads * kLines + 1);
    EXPECT_EQ(fileLines[0], "Journal OMBRIX Monitor - 2025-03-07");
    const QByteArray suffix = ' ' + QByteArray(100, 'x');
    for (int i = 2; i < fileLines.size() - 1; ++i) {
        EXPECT_TRUE(fileLines[i].startsWith("2025-03-07 14:05:09 [INFO] thread ")) << fileLines[i].constData();
        EXPECT_TRUE(fileLines[i].endsWith(suffix)) << fileLines[i].constData();
    }
}

} // namespace
} // namespace ombrix::test
