/*
 * Tests `SingleInstanceLock`, which keeps a second monitor from starting by holding an exclusive
 * lock on a lock file and writing its pid there. It also tests the alerts shown when the lock
 * cannot be had. The fixture gives each test a path in a private temporary folder and captures
 * console lines. Holders are simulated by a second lock object, by a shell holding `flock`, and by
 * a child process run as another user. Each refusal is checked through `refusal`, `failureReason`
 * and the stale-holder details, and the file must never be altered when the lock is refused. The
 * last tests drive the alert texts through `ScriptedAlerts` and a real Qt message box.
 */
#include "app/SingleInstanceLock.h"
#include "../support/ConsoleCapture.h"
#include "../support/RunInChild.h"
#include "../support/ScriptedAlerts.h"
#include "../support/TestApplication.h"
#include "core/QtMainLoop.h"
#include "platform/Alerts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QDir>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ombrix::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

// A lock file in a private temporary folder, and the console lines printed meanwhile.
class SingleInstanceLockTest : public ::testing::Test {
protected:
    // Capture starts in `SetUp` and ends in `TearDown`, so `takeLines` sees only what this test
    // printed.
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        path = temp.filePath(QStringLiteral("OmbrixMonitor.lock"));
        console.emplace();
    }
    void TearDown() override { console.reset(); }

    // The default permissions are 0644, so later cases can choose who may write the file.
    void writeLockFile(const QByteArray& bytes, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner |
                                                                                   QFile::ReadGroup | QFile::ReadOther)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        ASSERT_TRUE(file.setPermissions(permissions));
    }
    // "<missing>" lets an absent file differ from any expected contents, including an empty file.
    QByteArray lockFileContents()
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList takeLines() { return console->take(); }
    // The identifier of a process that has ended.
    static qint64 deadPid()
    {
        QProcess process;
        process.start(QStringLiteral("true"), {});
        EXPECT_TRUE(process.waitForStarted(30000));
        const qint64 pid = process.processId();
        EXPECT_TRUE(process.waitForFinished(30000));
        return pid;
    }

    QTemporaryDir temp;
    QString path;
    std::optional<testsupport::ConsoleCapture> console;
};

TEST_F(SingleInstanceLockTest, FirstInstanceHoldsTheLockWithItsPidAndReleaseRemovesTheFile)
{
    SingleInstanceLock lock(path);
    ASSERT_TRUE(lock.acquireSingleInstanceLock());
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(lockFileContents(), QByteArray::number(::getpid()));
    EXPECT_THAT(takeLines(), Contains(QStringLiteral("🔒 Acquired single instance lock with PID: %1").arg(::getpid())));

    // A second instance (its own open file description) is refused and leaves the holder's file intact.
    SingleInstanceLock second(path);
    EXPECT_FALSE(second.acquireSingleInstanceLock());
    // Releasing a lock that was never acquired must not remove or rewrite the holder's file.
    second.releaseSingleInstanceLock();
    EXPECT_EQ(lockFileContents(), QByteArray::number(::getpid()));

    lock.releaseSingleInstanceLock();
    EXPECT_FALSE(lock.isHeld());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_THAT(takeLines(), Contains(QStringLiteral("🔓 Released single instance lock")));
}

TEST_F(SingleInstanceLockTest, LockHeldByAnotherProcessRefusesWithoutErasingItsPid)
{
    writeLockFile("4242");
    QProcess holder;
    // The shell takes the lock on descriptor 9 and becomes the sleeping holder: killing it frees the lock.
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 9<\"$0\"; flock -x 9; echo locked; exec sleep 60"), path});
    ASSERT_TRUE(holder.waitForStarted(30000));
    // Waiting for "locked" makes sure the lock is taken before the test tries for it.
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    ASSERT_EQ(holder.readAll(), "locked\n");

    SingleInstanceLock lock(path);
    EXPECT_FALSE(lock.acquireSingleInstanceLock());
    EXPECT_FALSE(lock.isHeld());
    EXPECT_EQ(lockFileContents(), "4242");
    // A live holder is never treated as stale, whatever pid its file names.
    EXPECT_THAT(takeLines(), Not(Contains(QStringLiteral("🧹 Removing stale lock file from PID: 4242"))));

    // Once the holder is killed, its descriptor closes and the same object can take the lock and
    // write its own pid.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30000));
    EXPECT_TRUE(lock.acquireSingleInstanceLock());
    EXPECT_EQ(lockFileContents(), QByteArray::number(::getpid()));
}

TEST_F(SingleInstanceLockTest, FileOfADeadHolderIsTakenOverWithoutTheStaleLine)
{
    const qint64 dead = deadPid();
    ASSERT_GT(dead, 0);
    writeLockFile(QByteArray::number(dead));
    SingleInstanceLock lock(path);
    ASSERT_TRUE(lock.acquireSingleInstanceLock());
    EXPECT_EQ(lockFileContents(), QByteArray::number(::getpid()));
    // A file left by a dead process is taken over and rewritten with this pid, and no
    // stale-removal line is printed.
    EXPECT_THAT(takeLines(), Not(Contains(QStringLiteral("🧹 Removing stale lock file from PID: %1").arg(dead))));
}

// The target's contents stay untouched and the path is still a link, so the lock neither wrote
// through the link nor replaced it.
TEST_F(SingleInstanceLockTest, SymbolicLinkIsNeverFollowed)
{
    const QString target = temp.filePath(QStringLiteral("target"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("precious");
    file.close();
    ASSERT_TRUE(QFile::link(target, path));
    SingleInstanceLock lock(path);
    EXPECT_FALSE(lock.acquireSingleInstanceLock());
    EXPECT_EQ(lockFileContents(), "precious");
    EXPECT_TRUE(QFileInfo(path).isSymLink());
}

using testsupport::runInChild;

// Runs the body in a child process with `runInChild`'s second argument set to true. The body's
// return value becomes the result.
int runAsNobody(const std::function<int()>& body)
{
    return runInChild(body, true);
}

// The outcome of one acquisition in a child process: 1 acquired with our pid in the file,
// 10 + the refusal otherwise.
int outcome(SingleInstanceLock& lock, const QByteArray& fileContents)
{
    if (lock.acquireSingleInstanceLock())
        return fileContents == QByteArray::number(::getpid()) ? 1 : 2;
    return 10 + static_cast<int>(lock.refusal());
}

// Expected results of a refused acquisition, in the same 10-plus encoding.
constexpr int kHeld = 10 + static_cast<int>(SingleInstanceLock::Refusal::heldByAnotherInstance);
constexpr int kNotRegular = 10 + static_cast<int>(SingleInstanceLock::Refusal::notARegularFile);
constexpr int kStale = 10 + static_cast<int>(SingleInstanceLock::Refusal::staleNotRemovable);

// The files are owned by root with mode 0644, so the child cannot write them. Whether it may
// delete and recreate one depends on the folder: 0777 allows deletion, while the sticky bit in
// 01777 limits deletion to the owner. A dead pid with spaces and a newline around it is still read
// as dead. Letters, empty, non-UTF-8 or out-of-range contents, and pid 1, are treated as held.
TEST_F(SingleInstanceLockTest, UnwritableLockFileFollowsTheStaleFileTable)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to prepare files owned by another user";
    ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 0777), 0);
    const qint64 dead = deadPid();
    ASSERT_GT(dead, 0);

    struct Case {
        const char* name;
        QByteArray contents;
        bool stickyFolder;
        int expected;
    };
    const Case cases[] = {
        {"dead holder, folder permits deletion", " " + QByteArray::number(dead) + "\n", false, 1},
        {"dead holder, file cannot be deleted", QByteArray::number(dead), true, kStale},
        {"letters", "abc", false, kHeld},
        {"empty", "", false, kHeld},
        {"not UTF-8", "\xff\xfe", false, kHeld},
        {"out of range", "99999999999", false, kHeld},
        {"live process of another user", "1", false, kHeld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), c.stickyFolder ? 01777 : 0777), 0);
        writeLockFile(c.contents, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        const int result = runAsNobody([this] {
            SingleInstanceLock lock(path);
            const bool acquired = lock.acquireSingleInstanceLock();
            // For a stale file that cannot be removed, every detail is checked too: the dead pid,
            // the owner "root" and the system error. Failing these returns 3, and a wrong alert
            // text returns 4.
            if (!acquired && lock.refusal() == SingleInstanceLock::Refusal::staleNotRemovable) {
                if (lock.stalePid() <= 0 || lock.staleOwner() != QStringLiteral("root") ||
                    lock.failureReason() != QStringLiteral("Operation not permitted"))
                    return 3;
                // The alert says what is wrong and names the file, its dead holder and its owner.
                ScriptedAlerts alerts;
                showUnusableLockAlert(alerts, lock);
                const QString& text = alerts.last().informative;
                // Excluding "déjà" keeps the alert apart from the "already running" message.
                if (!text.contains(path) || !text.contains(QStringLiteral("PID %1").arg(lock.stalePid())) ||
                    !text.contains(QStringLiteral("root")) || text.contains(QStringLiteral("déjà")))
                    return 4;
            }
            return acquired ? outcome(lock, lockFileContents()) : 10 + static_cast<int>(lock.refusal());
        });
        EXPECT_EQ(result, c.expected);
        // On any refusal, the file must still hold exactly what was planted.
        if (c.expected != 1) {
            EXPECT_EQ(lockFileContents(), c.contents);
        }
    }
}

TEST_F(SingleInstanceLockTest, AnythingButARegularFileIsRefusedAtOnceAndLeftAlone)
{
    const bool root = ::geteuid() == 0;
    // As root, the sticky world-writable folder lets the child running as another user reach the
    // planted files.
    if (root) {
        ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 01777), 0); // like /tmp
    }
    const QByteArray native = QFile::encodeName(path);
    struct Case {
        const char* name;
        // A plant returns false where this machine or user cannot make the object, and the case is
        // then skipped.
        std::function<bool()> plant; // false: this machine cannot make it
        bool asNobody;
    };
    const Case cases[] = {
        {"a named pipe", [&] { return ::mkfifo(native.constData(), 0666) == 0; }, false},
        {"a named pipe another user planted, that we cannot open for writing",
         [&] { return root && ::mkfifo(native.constData(), 0644) == 0; }, true},
        {"a folder", [&] { return ::mkdir(native.constData(), 0755) == 0; }, false},
        {"a link to the user's file",
         [&] { return QFile::link(temp.filePath(QStringLiteral("target")), path); }, false},
        {"a device", [&] { return root && ::mknod(native.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, false},
    };
    {
        QFile target(temp.filePath(QStringLiteral("target")));
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write("precious");
    }
    // A folder case leaves a directory behind, so each round removes both a file and a directory
    // before planting.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QDir().rmdir(path);
        if (!c.plant()) {
            GTEST_LOG_(INFO) << "cannot plant " << c.name << " here";
            continue;
        }
        // In a child with a deadline: a start that blocks on the planted file fails the test.
        const int result = runInChild(
            [this] {
                SingleInstanceLock lock(path);
                return lock.acquireSingleInstanceLock() ? 1 : 10 + static_cast<int>(lock.refusal());
            },
            c.asNobody, 10);
        EXPECT_EQ(result, kNotRegular);
        struct stat info {};
        // `lstat` still succeeding shows the planted object was neither removed nor replaced.
        EXPECT_EQ(::lstat(native.constData(), &info), 0) << "left where it is";
    }
    // The link case must not have written through to the file it points to.
    QFile target(temp.filePath(QStringLiteral("target")));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), "precious");
}

TEST_F(SingleInstanceLockTest, AFileThatCannotBeCreatedSaysWhy)
{
    // The parent folder does not exist, so the file cannot be created. `failureReason` carries the
    // system's text for that error.
    SingleInstanceLock lock(temp.filePath(QStringLiteral("no-such-folder/OmbrixMonitor.lock")));
    EXPECT_FALSE(lock.acquireSingleInstanceLock());
    EXPECT_EQ(lock.refusal(), SingleInstanceLock::Refusal::cannotCreate);
    EXPECT_EQ(lock.failureReason(), QStringLiteral("No such file or directory"));
}

TEST(UnusableLockAlert, NamesTheFileAndWhatIsWrong)
{
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("OmbrixMonitor.lock"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    SingleInstanceLock lock(path);
    ASSERT_FALSE(lock.acquireSingleInstanceLock());
    testsupport::ConsoleCapture console;
    ScriptedAlerts alerts;
    showUnusableLockAlert(alerts, lock);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().style, AlertStyle::warning);
    EXPECT_EQ(alerts.last().message, QStringLiteral("OMBRIX Monitor ne peut pas démarrer"));
    EXPECT_TRUE(alerts.last().informative.contains(path));
    EXPECT_TRUE(alerts.last().informative.contains(QStringLiteral("n'est pas un fichier ordinaire")));
    EXPECT_FALSE(alerts.last().informative.contains(QStringLiteral("déjà")));
    // Exactly one console line is printed, naming the path and the kind of file found there.
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("⚠️ Lock file %1 is a named pipe, not a regular file: "
                                                          "OMBRIX Monitor cannot start").arg(path)});
}

TEST(ExistingInstanceAlert, IsAWarningWithOneButton)
{
    ScriptedAlerts alerts;
    showExistingInstanceAlert(alerts);
    EXPECT_EQ(alerts.last().style, AlertStyle::warning);
    EXPECT_EQ(alerts.last().message, QStringLiteral("OMBRIX Monitor est déjà en cours d'exécution"));
    EXPECT_EQ(alerts.last().informative, QStringLiteral("Une instance de OMBRIX Monitor est déjà active. Vérifiez la barre de menu."));
    EXPECT_EQ(alerts.last().buttons, QStringList{QStringLiteral("OK")});
}

TEST(QtAlertsTest, ShowsTheTextsAndReturnsThePressedButton)
{
    SuiteApplication::instance<QApplication>();
    QtMainLoop loop;
    QString seenTitle, seenText, seenInformative;
    QStringList seenButtons;
    // Presses "Non" once the modal box is up.
    std::function<void()> press = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            loop.postAfter(0.01, press);
            return;
        }
        seenTitle = box->windowTitle();
        seenText = box->text();
        seenInformative = box->informativeText();
        QAbstractButton* non = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            seenButtons << button->text();
            if (button->text() == QStringLiteral("Non"))
                non = button;
        }
        ASSERT_NE(non, nullptr);
        non->click();
    };
    loop.post(press);
    const int pressed = createAlerts()->runModal(AlertStyle::informational, QStringLiteral("Question"),
                                                 QStringLiteral("Détails"), {QStringLiteral("Oui"), QStringLiteral("Non")});
    // 1 is the position of "Non" in the button list given, so the pressed button is reported by
    // its index there.
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(seenTitle, QStringLiteral("OMBRIX Monitor"));
    EXPECT_EQ(seenText, QStringLiteral("Question"));
    EXPECT_EQ(seenInformative, QStringLiteral("Détails"));
    // Unordered, because the box may lay out its buttons in its own order.
    EXPECT_THAT(seenButtons, ::testing::UnorderedElementsAre(QStringLiteral("Oui"), QStringLiteral("Non")));
}

} // namespace
} // namespace ombrix::test
