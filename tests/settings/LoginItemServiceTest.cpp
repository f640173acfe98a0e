/*
 * Tests LoginItemService directly on autostart desktop entries inside the fixture's temporary
 * configuration folder. It covers how status() classifies prepared files, how Exec and TryExec
 * carry awkward program paths, what registering, unregistering and the legacy setter write and
 * remove, and how a failure reports its domain and code. Two tests plant named pipes, folders or
 * symbolic links at the entry's path and check the service neither blocks on them nor writes
 * through them; the parts that could hang or need other file owners run inside a child process
 * through runInChild.
 */
#include "SettingsTestSupport.h"

#include "settings/LoginItemService.h"

#include "../support/RunInChild.h"

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::test {
namespace {

using LoginItemServiceTest = SettingsFixture;

TEST_F(LoginItemServiceTest, StatusOfPreparedEntries)
{
    // A real program in another folder, so one entry names an existing executable that is not this
    // service's.
    const QString other = makeProgram(QStringLiteral("elsewhere/other-program"));
    const QString entry = LoginItemService::desktopEntryText(program);
    struct Case {
        const char* name;
        std::optional<QString> contents;
        LoginItemStatus expected;
    };
    // An entry counts as enabled only when it is a desktop entry whose Exec names this program,
    // unquoted Exec with arguments included; desktop switches give requiresApproval, and a missing
    // or foreign program gives notFound.
    const Case cases[] = {
        {"absent", std::nullopt, LoginItemStatus::notRegistered},
        {"ours, enabled", entry, LoginItemStatus::enabled},
        {"hidden by the desktop", entry + QStringLiteral("Hidden=true\n"), LoginItemStatus::requiresApproval},
        {"switched off by the desktop", QString(entry).replace(QStringLiteral("X-GNOME-Autostart-enabled=true"),
                                                               QStringLiteral("X-GNOME-Autostart-enabled=false")),
         LoginItemStatus::requiresApproval},
        {"program gone", LoginItemService::desktopEntryText(temp.filePath(QStringLiteral("gone"))),
         LoginItemStatus::notFound},
        {"another program", LoginItemService::desktopEntryText(other), LoginItemStatus::notFound},
        {"not a desktop entry", QStringLiteral("Exec=%1\n").arg(program), LoginItemStatus::notFound},
        {"unquoted Exec with arguments", QStringLiteral("[Desktop Entry]\nType=Application\nExec=%1 --flag\n").arg(program),
         LoginItemStatus::enabled},
    };
    // The service must look at the fixture's entry file, or the cases below would test nothing.
    const LoginItemService service(program);
    EXPECT_EQ(service.entryPath(), entryFile());
    for (const Case& c : cases) {
        // Removing first lets the absent case stand and keeps each case from seeing the previous
        // file.
        QFile::remove(entryFile());
        if (c.contents)
            writeFile(entryFile(), c.contents->toUtf8());
        EXPECT_EQ(service.status(), c.expected) << c.name;
    }
}

TEST_F(LoginItemServiceTest, ExecSurvivesAwkwardProgramPaths)
{
    // The names hold characters that need quoting or escaping in Exec: space, double quote,
    // dollar, backtick, backslash, percent and a non-ASCII letter.
    for (const QString& name : {QStringLiteral("with space/ombrix"), QStringLiteral("q\"uote$dollar`tick/ombrix"),
                                QStringLiteral("back\\slash 100%/ombrix"), QStringLiteral("accentué/ombrix")}) {
        const QString path = makeProgram(name);
        const QString exec = LoginItemService::execForProgram(path);
        // Building Exec and reading it back must give exactly the same path.
        EXPECT_EQ(LoginItemService::programFromExec(exec), path) << exec.toStdString();
        // TryExec is a plain string value: only its backslashes are escaped here.
        const QString tryExec = QStringLiteral("TryExec=") + QString(path).replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
        EXPECT_TRUE(LoginItemService::desktopEntryText(path).split('\n').contains(tryExec)) << tryExec.toStdString();
        const LoginItemService service(path);
        // After registering, status() must parse the service's own Exec back to this program.
        ASSERT_FALSE(service.registerLoginItem().has_value());
        EXPECT_EQ(service.status(), LoginItemStatus::enabled) << name.toStdString();
    }
}

TEST_F(LoginItemServiceTest, RegisterWritesAValidEntryAndUnregisterRemovesIt)
{
    const LoginItemService service(program);
    ASSERT_FALSE(service.registerLoginItem().has_value());
    const QString text = QString::fromUtf8(readFile(entryFile()));
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // Each required key must appear as a whole line, with Exec quoted and TryExec not.
    for (const QString& line : {QStringLiteral("Type=Application"), QStringLiteral("Name=OMBRIX Monitor"),
                                QStringLiteral("Exec=\"%1\"").arg(program),
                                QStringLiteral("TryExec=%1").arg(program), QStringLiteral("X-GNOME-Autostart-enabled=true")})
        EXPECT_TRUE(text.split('\n').contains(line)) << line.toStdString();
    // The folder holds exactly one file, hidden ones included, so writing leaves no extra file
    // behind.
    EXPECT_EQ(QDir(configHome + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden).size(), 1);
    // Others may read the entry but not write it.
    EXPECT_EQ(QFileInfo(entryFile()).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::ReadOther);

    ASSERT_FALSE(service.unregisterLoginItem().has_value());
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    // A second unregister with nothing left is not an error.
    EXPECT_FALSE(service.unregisterLoginItem().has_value());

    // The legacy setter reports success both ways and gives the same statuses as registering and
    // unregistering.
    EXPECT_TRUE(service.setEnabledLegacy(true));
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    EXPECT_TRUE(service.setEnabledLegacy(false));
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
}

TEST_F(LoginItemServiceTest, FailuresCarryDomainAndCode)
{
    // A file where the autostart folder belongs makes every write of the entry fail.
    writeFile(configHome + QStringLiteral("/autostart"), "a file where the folder should be");
    const LoginItemService service(program);
    const auto error = service.registerLoginItem();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, QStringLiteral("POSIX"));
    // The error keeps POSIX as domain, ENOTDIR as code, and a description naming the folder; the
    // legacy setter fails too.
    EXPECT_EQ(error->code, ENOTDIR);
    EXPECT_TRUE(error->description.contains(configHome + QStringLiteral("/autostart")));
    EXPECT_FALSE(service.setEnabledLegacy(true));
}

TEST_F(LoginItemServiceTest, AnEntryThatIsAPipeOrAFolderIsNeverWaitedOn)
{
    // encodeName gives the bytes the POSIX calls below expect for the path.
    const QByteArray entry = QFile::encodeName(entryFile());
    // The autostart folder must exist so each planted object can be made at the entry's path.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entryFile()).path()));
    struct Case {
        const char* name;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        {"a named pipe", [&] { return ::mkfifo(entry.constData(), 0644) == 0; }},
        {"a link to a named pipe", [&] {
             const QByteArray pipe = QFile::encodeName(temp.filePath(QStringLiteral("pipe")));
             return ::mkfifo(pipe.constData(), 0644) == 0 && ::symlink(pipe.constData(), entry.constData()) == 0;
         }},
        {"a folder", [&] { return ::mkdir(entry.constData(), 0755) == 0; }},
    };
    const LoginItemService service(program);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(entry.constData());
        ::rmdir(entry.constData());
        // The unlink and rmdir before clear what the previous case planted, whether file, link or
        // folder.
        ASSERT_TRUE(c.plant());
        // In a child with a deadline: reading or writing the entry must not block on the pipe.
        const int result = testsupport::runInChild([&] {
            // The child returns 1 if such an entry does not read as notFound and 2 if the legacy
            // setter claims success; only 0 passes.
            if (service.status() != LoginItemStatus::notFound)
                return 1;
            return service.setEnabledLegacy(true) ? 2 : 0;
        }, false, 10);
        EXPECT_EQ(result, 0);
    }
}

TEST_F(LoginItemServiceTest, TheFallbackNeverWritesThroughALink)
{
    // The user's own file, to which the entry links (a dotfile manager does this).
    const QString notes = temp.filePath(QStringLiteral("home/notes.txt"));
    // The notes file lies outside the autostart folder, and the entry is made a symbolic link to
    // it.
    writeFile(notes, "my notes\n");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entryFile()).path()));
    ASSERT_TRUE(QFile::link(notes, entryFile()));
    const LoginItemService service(program);

    // The legacy setter refuses a linked entry, leaving both the link and the linked file as they
    // were.
    EXPECT_FALSE(service.setEnabledLegacy(true));
    EXPECT_EQ(readFile(notes), "my notes\n");
    EXPECT_TRUE(QFileInfo(entryFile()).isSymLink());

    // Without root the first part alone has run; the rest is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the whole fallback needs root to make a folder the user cannot write";
    // The whole sequence as it happens: the autostart folder is not writable, so the entry cannot
    // be replaced and the fallback runs; the linked file stays as it was, writable as it is.
    ASSERT_EQ(::chown(QFile::encodeName(notes).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(entryFile()).path()).constData(), 0555), 0);
    // The parent folders are opened to 0755 so the program and files stay reachable under the
    // changed ownership.
    for (const QString& folder : {temp.path(), configHome, temp.filePath(QStringLiteral("home")), QFileInfo(program).path()})
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const int result = testsupport::runInChild([&] {
        // In the child registration must fail (1 otherwise) and the fallback must refuse as well
        // (2 otherwise).
        if (!service.registerLoginItem().has_value())
            return 1;
        return service.setEnabledLegacy(true) ? 2 : 0;
    }, true);
    EXPECT_EQ(result, 0);
    // After the whole sequence the user's file still holds its original text.
    EXPECT_EQ(readFile(notes), "my notes\n");
}

} // namespace
} // namespace ombrix::test
