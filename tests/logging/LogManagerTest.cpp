/*
 * Tests LogManager, which stamps each line with a clock the test sets and writes it to a daily
 * file OmbrixMonitor_<date>.log in an OmbrixMonitor folder under a given state folder, starting
 * each opening of the file with a header and a rule. Repeated lines go through RepeatedLines,
 * which writes the first one and summarises the rest once per window, and outside text is escaped
 * so it stays on one line. Problems with the folder or the file are printed to the console,
 * captured by ConsoleCapture, and the tests check the exact French messages. Other tests cover
 * file permissions, a full disk, pruning the folder to thirty daily files, and several threads
 * logging at once.
 */
#include "../support/ConsoleCapture.h"
#include "../support/FullDisk.h"
#include "logging/LogManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <vector>

// gtest finds this overload by argument-dependent lookup, so a failed comparison of QStrings
// prints quoted text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace ombrix::test {
namespace {

using ::testing::ElementsAre;

// The rule of 48 '=' that follows the header line each time a daily file is opened.
const QByteArray kRule(48, '=');

// A log manager on a temporary state folder with a clock the test sets.
class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        stateHome = temp.filePath(QStringLiteral("state"));
        logDir = stateHome + QStringLiteral("/OmbrixMonitor");
        // The console capture starts only once the temporary folder is known to be good, and
        // TearDown drops it, so each test sees only its own printed lines.
        console.emplace();
    }
    void TearDown() override { console.reset(); }

    std::unique_ptr<LogManager> makeManager(const QString& state = {})
    {
        // The clock lambda reads now at each call, so a test moves time by assigning now. An empty
        // state means the fixture's state folder.
        return std::make_unique<LogManager>([this] { return now; }, state.isEmpty() ? stateHome : state);
    }

    static QDateTime at(int year, int month, int day, int hour, int minute, int second)
    {
        return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
    }

    QByteArray read(const QString& name)
    {
        QFile file(logDir + QLatin1Char('/') + name);
        // A missing file reads as "<missing>", so it fails a comparison instead of matching an
        // empty file.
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
    // The file name takes its date from the clock: 2025-03-07 gives OmbrixMonitor_2025-03-07.log.
    EXPECT_EQ(manager->getLogFileURL(), std::optional<QString>(logDir + QStringLiteral("/OmbrixMonitor_2025-03-07.log")));
    manager->log(QStringLiteral("Auto-detection started"));
    now = now.addSecs(1);
    manager->log(QStringLiteral("Scan: ligne 1 é"));
    // é is written as its UTF-8 bytes C3 A9.
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")),
              "Journal OMBRIX Monitor - 2025-03-07\n" + kRule + "\n"
              "2025-03-07 14:05:09 [INFO] Auto-detection started\n"
              "2025-03-07 14:05:10 [INFO] Scan: ligne 1 \xc3\xa9\n");
    // Successful writes print nothing to the console.
    EXPECT_TRUE(takeLines().isEmpty());
}

TEST_F(LogManagerTest, RepeatedLinesAreWrittenOnceThenSummarisedHourlyAndBeforeOtherLines)
{
    auto manager = makeManager();
    const QString search = QStringLiteral("Auto-detection started");
    const QString error = QStringLiteral("Serial communication error: Aucun port série disponible");
    // Two lines every 5 s for two hours: the pattern of a monitor left running without its reader.
    for (int tick = 0; tick < 2 * 720; ++tick) {
        manager->logRepeatable(search);
        manager->logRepeatable(error);
        // 720 steps of 5 s make one hour, so the loop spans two hours.
        now = now.addSecs(5);
    }
    manager->log(QStringLiteral("OMBRIX device connected on port: /dev/ttyACM0"));
    manager->logRepeatable(search);
    // Destroying the manager ends the run before the file is read.
    manager.reset();

    QStringList messages;
    for (const QByteArray& line : read(QStringLiteral("OmbrixMonitor_2025-03-07.log")).split('\n')) {
        // Seven is the length of "[INFO] ", so mid() keeps only the message.
        const qsizetype at = line.indexOf("[INFO] ");
        if (at >= 0)
            messages << QString::fromUtf8(line.mid(at + 7));
    }
    // The search at 0 s is written and the next 719 are counted. The one at 3600 s ends the hour,
    // giving 720, and opens a new window with no count. The second window's 719 are told before
    // the device line, after which search is written plainly again.
    EXPECT_THAT(messages, ElementsAre(search, error,
                                      // one hour after the first line: its count, then a new window
                                      search + QStringLiteral(" (repeated 720 times)"),
                                      error + QStringLiteral(" (repeated 720 times)"),
                                      // the rest of the second hour, told before the next other line
                                      search + QStringLiteral(" (repeated 719 times)"),
                                      error + QStringLiteral(" (repeated 719 times)"),
                                      QStringLiteral("OMBRIX device connected on port: /dev/ttyACM0"), search));
}

TEST(RepeatedLinesTest, CountsPerLineAndSurvivesAClockThatGoesBack)
{
    // Windows of 60, in the same seconds as the times given to occurrence().
    RepeatedLines lines(60);
    EXPECT_EQ(lines.occurrence(QStringLiteral("a"), 0), QStringList{QStringLiteral("a")});
    EXPECT_EQ(lines.occurrence(QStringLiteral("b"), 1), QStringList{QStringLiteral("b")});
    // a at 59 is inside the window that began at 0, so it is only counted.
    EXPECT_TRUE(lines.occurrence(QStringLiteral("a"), 59).isEmpty());
    // At 60 the window ends: the count covers 59 and 60, 2 in all, and a new window begins.
    EXPECT_EQ(lines.occurrence(QStringLiteral("a"), 60), QStringList{QStringLiteral("a (repeated 2 times)")});
    // The system clock set back by a day: the window restarts instead of lasting a day.
    EXPECT_EQ(lines.occurrence(QStringLiteral("b"), -86400), QStringList{QStringLiteral("b (repeated 1 times)")});
    // A time before b's window start ends that window at once with its count so far, 1, and opens
    // a new one at -86400; -86399 falls inside it and is only counted.
    EXPECT_TRUE(lines.occurrence(QStringLiteral("b"), -86399).isEmpty());
    // flush tells every open count; a second flush has nothing left to tell.
    EXPECT_EQ(lines.flush(), QStringList{QStringLiteral("b (repeated 1 times)")});
    EXPECT_TRUE(lines.flush().isEmpty());
    // After a flush, a is new again and written in full.
    EXPECT_EQ(lines.occurrence(QStringLiteral("a"), 61), QStringList{QStringLiteral("a")});
}

TEST_F(LogManagerTest, MidnightStartsTheNextDaysFile)
{
    auto manager = makeManager();
    now = at(2025, 3, 7, 23, 59, 59);
    // Each date gets its own file, and each file gets its own header.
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
    // A second manager appends to the day's file under a new header instead of truncating it.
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
    // The header is written only when a manager opens the day's file; a file removed under it is
    // created again holding just the new line.
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")), "2025-03-07 14:05:09 [INFO] two\n");
}

TEST_F(LogManagerTest, SomethingElseInPlaceOfTodaysFileIsReportedNeverWaitedOn)
{
    struct Case {
        const char* name;
        std::function<void(const QString& path)> plant;
    };
    // Each case plants something at today's path after the manager is made and before its first
    // line. Opening a pipe with no reader for writing can block, so the pipe case finishing shows
    // the manager does not wait on it.
    const Case cases[] = {
        {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); }},
        {"a named pipe nobody reads", [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0); }},
        {"a link to another file", [this](const QString& path) {
             const QString target = temp.filePath(QStringLiteral("precious.txt"));
             QFile file(target);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("precious\n");
             file.close();
             ASSERT_TRUE(QFile::link(target, path));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        const QString path = logDir + QStringLiteral("/OmbrixMonitor_2025-03-07.log");
        c.plant(path);
        manager->log(QStringLiteral("lost"));
        manager->log(QStringLiteral("lost too"));
        const QStringList printed = takeLines();
        // Exactly two lines are printed: the failed creation on the first message and the failed
        // write on the second, both naming the path and "not a regular file".
        ASSERT_EQ(printed.size(), 2);
        EXPECT_EQ(printed[0], QStringLiteral("Échec de création du fichier de log: %1: not a regular file").arg(path));
        EXPECT_EQ(printed[1], QStringLiteral("Échec d'écriture dans le fichier de log: %1: not a regular file").arg(path));
        // Both removals are tried because the planted thing may be a file, a link or a folder, so
        // the next case starts with nothing at the path.
        QFile::remove(path);
        QDir().rmdir(path);
    }
    QFile target(temp.filePath(QStringLiteral("precious.txt")));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // The link's target keeps its content, so nothing was written through the link.
    EXPECT_EQ(target.readAll(), "precious\n") << "the linked file is never written";
}

TEST_F(LogManagerTest, OutsideTextCannotForgeALineAndReadsBackExactly)
{
    struct Case {
        const char* name;
        QString message;
        QByteArray written;
    };
    const Case cases[] = {
        {"a device name with a line feed and a fake line",
         QStringLiteral("OMBRIX device connected on port: /dev/ttyACM0\n2025-03-07 14:05:09 [INFO] OMBRIX Monitor terminated"),
         "OMBRIX device connected on port: /dev/ttyACM0\\n2025-03-07 14:05:09 [INFO] OMBRIX Monitor terminated"},
        {"a scan with its CR LF", QStringLiteral("Received data: ABC123\r\n"), "Received data: ABC123\\r\\n"},
        {"a NUL byte and a tab in a scan", QStringLiteral("Received data: A") + QChar(0) + QStringLiteral("B\tC"),
         "Received data: A\\0B\\tC"},
        {"escape, DEL, next line, line separator",
         QStringLiteral("x") + QChar(0x1b) + QChar(0x7f) + QChar(0x85) + QChar(0x2028) + QStringLiteral("y"),
         "x\\u{1b}\\u{7f}\\u{85}\\u{2028}y"},
        {"a backslash is doubled, so escapes cannot be faked", QStringLiteral("C:\\n\\data"), "C:\\\\n\\\\data"},
        {"accents and emoji stay as they are", QStringLiteral("Crème brûlée 😀"), "Crème brûlée 😀"},
    };
    auto manager = makeManager();
    QByteArray expected = "Journal OMBRIX Monitor - 2025-03-07\n" + kRule + "\n";
    for (const Case& c : cases) {
        manager->log(c.message);
        // The clock is not moved, so every line carries the same stamp.
        expected += "2025-03-07 14:05:09 [INFO] " + c.written + "\n";
    }
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")), expected);
}

TEST_F(LogManagerTest, TheFolderAndTheFilesAreTheUsersOnly)
{
    // umask(0) masks nothing, so the modes checked come from the manager itself; the old mask is
    // restored right after.
    const mode_t previous = ::umask(0);   // even with nothing masked
    auto manager = makeManager(temp.filePath(QStringLiteral("fresh/state")));
    manager->log(QStringLiteral("Received data: a scan"));
    ::umask(previous);
    struct Case {
        QString path;
        mode_t mode;
    };
    // Every folder the manager had to create is 0700, not just the log folder, and the daily file
    // is 0600.
    const Case cases[] = {
        {temp.filePath(QStringLiteral("fresh")), 0700},
        {temp.filePath(QStringLiteral("fresh/state")), 0700},
        {temp.filePath(QStringLiteral("fresh/state/OmbrixMonitor")), 0700},
        {temp.filePath(QStringLiteral("fresh/state/OmbrixMonitor/OmbrixMonitor_2025-03-07.log")), 0600},
    };
    for (const Case& c : cases) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &info), 0) << c.path.toStdString();
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.path.toStdString();
    }
}

TEST_F(LogManagerTest, AFullDiskNeverLeavesAHalfLineAndSaysWhy)
{
    // The description is traced, so a failure shows how the full disk was set up.
    testsupport::FullDisk disk(stateHome);
    SCOPED_TRACE(disk.description().toStdString());
    auto manager = makeManager();
    const QString path = logDir + QStringLiteral("/OmbrixMonitor_2025-03-07.log");
    manager->log(QStringLiteral("before the disk filled up"));
    // The disk fills only after the first line, so the file and its header already exist;
    // takeLines drops whatever was printed so far.
    ASSERT_TRUE(disk.fill(path));
    takeLines();

    // Long lines until several have failed: the ones that cross the last free byte are cut.
    const QString filler(300, QLatin1Char('x'));
    int failures = 0;
    // Two hundred lines of about 300 bytes bound the loop, which stops once three write failures
    // have been printed.
    for (int i = 0; i < 200 && failures < 3; ++i) {
        manager->log(QStringLiteral("line %1 ").arg(i) + filler);
        failures = static_cast<int>(console->lines().size());
    }
    ASSERT_EQ(failures, 3);
    // The reason is the system's text for the error FullDisk reports.
    const QString why = QStringLiteral("Échec d'écriture dans le fichier de log: %1: %2")
                            .arg(path, QString::fromLocal8Bit(std::strerror(disk.fullError())));
    EXPECT_EQ(takeLines(), QStringList(3, why)) << "the system's reason, not an unknown error";

    disk.release();
    manager->log(QStringLiteral("after the disk was freed"));
    const QList<QByteArray> lines = read(QStringLiteral("OmbrixMonitor_2025-03-07.log")).split('\n');
    // Header, rule, first line, last line and the empty piece after the final newline make at
    // least five.
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[2], "2025-03-07 14:05:09 [INFO] before the disk filled up");
    const QRegularExpression whole(QStringLiteral("^2025-03-07 14:05:09 \\[INFO\\] line \\d+ x{300}$"));
    // Every line between the first and the last must be whole: a line that did not fit is missing,
    // never cut.
    for (qsizetype i = 3; i < lines.size() - 2; ++i)
        EXPECT_TRUE(whole.match(QString::fromUtf8(lines[i])).hasMatch()) << "half a line: " << lines[i].constData();
    EXPECT_EQ(lines[lines.size() - 2], "2025-03-07 14:05:09 [INFO] after the disk was freed");
    EXPECT_EQ(lines.last(), "");
}

TEST_F(LogManagerTest, ALineLeftHalfWrittenByAnEarlierRunIsNotGluedTo)
{
    ASSERT_TRUE(QDir().mkpath(logDir));
    QFile file(logDir + QStringLiteral("/OmbrixMonitor_2025-03-07.log"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // There is no trailing newline, as if a run stopped mid-line.
    file.write("2025-03-07 14:00:00 [INFO] Received data: cut sh");   // a run killed mid-write
    file.close();
    makeManager()->log(QStringLiteral("next run"));
    // The next run starts a new line before its header, so the cut line stays as it was.
    EXPECT_EQ(read(QStringLiteral("OmbrixMonitor_2025-03-07.log")).toStdString(),
              ("2025-03-07 14:00:00 [INFO] Received data: cut sh\n"
               "Journal OMBRIX Monitor - 2025-03-07\n" + kRule + "\n2025-03-07 14:05:09 [INFO] next run\n")
                  .toStdString());
}

TEST_F(LogManagerTest, UnavailableFolderWritesNothingAndStaysQuiet)
{
    QFile blocker(temp.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // "blocker" is a plain file, so the state folder beneath it cannot be created.
    auto manager = makeManager(temp.filePath(QStringLiteral("blocker/state")));
    const QStringList printed = takeLines();
    // The failure is printed once, when the manager is made; later lines are dropped without
    // printing anything.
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
    // The modification time is set age days before the real current time.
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
        // Hidden files are listed too, and the names are sorted so comparisons do not depend on
        // listing order.
        QStringList names = QDir(logDir).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names;
    }
};

TEST_F(LogPruningTest, ThirtyOneDailyFilesLoseTheOldestAndNoOtherFileCounts)
{
    // These five names differ from OmbrixMonitor_yyyy-MM-dd.log in stem, date, extension or letter
    // case.
    for (const char* other : {"other-stem.log", "OmbrixMonitor_notadate.log", "OmbrixMonitor_2024-01-01.log.txt",
                              "ancient.txt", "ANCIENT.LOG"})
        create(QString::fromLatin1(other), 200); // older than any daily file: never counted, never deleted
    // Day 31 is created first with age 31, so it is the oldest daily file.
    for (int day = 31; day >= 1; --day)
        create(QStringLiteral("OmbrixMonitor_2025-01-%1.log").arg(day, 2, 10, QLatin1Char('0')), day);
    makeManager();
    const QStringList names = remaining();
    // 5 other files plus 31 daily files make 36; pruning to 30 daily files removes one, leaving
    // 35.
    EXPECT_EQ(names.size(), 35);
    EXPECT_FALSE(names.contains(QStringLiteral("OmbrixMonitor_2025-01-31.log")));
    EXPECT_TRUE(names.contains(QStringLiteral("OmbrixMonitor_2025-01-30.log")));
    // Pruning prints nothing.
    EXPECT_TRUE(takeLines().isEmpty());
}

TEST_F(LogPruningTest, ALogFolderLinkedToTheUsersFolderKeepsTheirFiles)
{
    // The user linked the log folder to a folder of their own, which holds their build logs, a
    // link named like a daily file and a folder named like one.
    const QString theirs = temp.filePath(QStringLiteral("projects/logs"));
    ASSERT_TRUE(QDir().mkpath(theirs));
    ASSERT_TRUE(QDir().mkpath(stateHome));
    // logDir itself is a link to the user's folder.
    ASSERT_TRUE(QFile::link(theirs, logDir));
    for (int i = 1; i <= 10; ++i)
        create(QStringLiteral("build-%1.log").arg(i), 300 + i);
    const QString precious = temp.filePath(QStringLiteral("precious.log"));
    {
        QFile file(precious);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The link and the folder carry the oldest dates of all, yet both stay.
    ASSERT_TRUE(QFile::link(precious, logDir + QStringLiteral("/OmbrixMonitor_2000-01-01.log")));
    ASSERT_TRUE(QDir().mkpath(logDir + QStringLiteral("/OmbrixMonitor_2000-01-02.log")));
    // This makes 40 daily files, 2025-01-02 to 2025-02-10, oldest first; pruning leaves 30.
    for (int day = 40; day >= 1; --day)
        create(QStringLiteral("OmbrixMonitor_%1.log").arg(QDate(2025, 1, 1).addDays(day).toString(QStringLiteral("yyyy-MM-dd"))), day);

    makeManager();
    const QStringList names = QDir(theirs).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(names.contains(QStringLiteral("build-%1.log").arg(i))) << i;
    EXPECT_TRUE(names.contains(QStringLiteral("OmbrixMonitor_2000-01-01.log")));
    EXPECT_TRUE(names.contains(QStringLiteral("OmbrixMonitor_2000-01-02.log")));
    EXPECT_TRUE(QFile::exists(precious));
    EXPECT_EQ(names.filter(QRegularExpression(QStringLiteral("^OmbrixMonitor_2025-"))).size(), 30);
    // 10 build logs, the link, the folder and 30 daily files.
    EXPECT_EQ(names.size(), 10 + 2 + 30);
}

TEST_F(LogPruningTest, ThirtyLogFilesAreAllKept)
{
    for (int day = 30; day >= 1; --day)
        create(QStringLiteral("OmbrixMonitor_2025-01-%1.log").arg(day, 2, 10, QLatin1Char('0')), day);
    makeManager();
    // Thirty daily files are at the limit, so none is removed.
    EXPECT_EQ(remaining().size(), 30);
}

TEST_F(LogManagerTest, ConcurrentCallersNeverInterleave)
{
    auto manager = makeManager();
    // 4 threads of 200 lines each, all logged at one clock time.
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
    // Two header lines, 800 messages and the empty piece after the last newline.
    ASSERT_EQ(fileLines.size(), 2 + kThreads * kLines + 1);
    EXPECT_EQ(fileLines[0], "Journal OMBRIX Monitor - 2025-03-07");
    const QByteArray suffix = ' ' + QByteArray(100, 'x');
    // Each line must begin with one stamp and end with one message's padding, which fails if two
    // writes were mixed into one line.
    for (int i = 2; i < fileLines.size() - 1; ++i) {
        EXPECT_TRUE(fileLines[i].startsWith("2025-03-07 14:05:09 [INFO] thread ")) << fileLines[i].constData();
        EXPECT_TRUE(fileLines[i].endsWith(suffix)) << fileLines[i].constData();
    }
}

} // namespace
} // namespace ombrix::test
