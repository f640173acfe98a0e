/*
 * Tests the program's file and console helpers from outside. Covered here: escaping of outside
 * text, console lines that cannot split into two or hold the program, atomic replacement of a
 * file, the AtomicFile object that replaces a file only on commit, and opening nothing but regular
 * files. Work that could hang or end on a signal runs through testsupport::runInChild with a
 * deadline, and only the integer it returns is compared. The other checks look at the files, modes
 * and bytes left behind.
 */
#include "core/Console.h"
#include "core/Files.h"
#include "core/Text.h"

#include "../support/RunInChild.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ombrix;

namespace {

// A file that cannot be opened reads as the marker "<missing>" rather than as empty bytes, so a
// vanished file shows up plainly in a failed comparison.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Truncate matters when a case plants contents over an existing file: a shorter write must not
// keep the old file's tail.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

TEST(Text, OutsideTextIsEscapedIntoOneLine)
{
    const struct {
        QString in;
        QString keepingBackslashes;
        QString readableBack;
    } cases[] = {
        {"/dev/ttyACM0\n2025-03-07 [INFO] OMBRIX Monitor terminated",
         "/dev/ttyACM0\\n2025-03-07 [INFO] OMBRIX Monitor terminated",
         "/dev/ttyACM0\\n2025-03-07 [INFO] OMBRIX Monitor terminated"},
        {QString::fromUtf8("A\0B\r\n\t", 6), "A\\0B\\r\\n\\t", "A\\0B\\r\\n\\t"},
        {QString(QChar(0x1b)) + QChar(0x7f) + QChar(0x85) + QChar(0x2028) + QChar(0x2029), "\\u{1b}\\u{7f}\\u{85}\\u{2028}\\u{2029}",
         "\\u{1b}\\u{7f}\\u{85}\\u{2028}\\u{2029}"},
        {"C:\\data \"quoted\" it's", "C:\\data \"quoted\" it's", "C:\\\\data \"quoted\" it's"},
        {QString::fromUtf8("é€😀 plain"), QString::fromUtf8("é€😀 plain"), QString::fromUtf8("é€😀 plain")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControlCharacters(c.in, false), c.keepingBackslashes) << c.in.toStdString();
        EXPECT_EQ(escapeControlCharacters(c.in, true), c.readableBack) << c.in.toStdString();
    }
}

// The observer sees the embedded newline as the two characters \n, so one call gives one line and
// cannot pass for a second, shutdown-looking line.
TEST(Console, ALineCannotForgeAnotherAndAConsoleThatWentAwayCostsOnlyTheLine)
{
    QStringList seen;
    // setConsoleObserver hands back the observer it replaced; restoring it below keeps this
    // capture from leaking into other tests.
    auto previous = setConsoleObserver([&](const QString& line) { seen.append(line); });
    consoleLine("🔍 Trying port: /dev/tty\n🛑 Received SIGTERM, shutting down");
    setConsoleObserver(previous);
    EXPECT_EQ(seen, QStringList{"🔍 Trying port: /dev/tty\\n🛑 Received SIGTERM, shutting down"});

    struct Case {
        const char* name;
        bool readerGone;
    };
    // 2000 lines of about 110 bytes, roughly 220 KB, is more than a pipe's usual 64 KiB. The
    // full-pipe case therefore really fills it, and the closed-pipe case gets a failed write on
    // every line.
    for (const Case c : {Case{"a closed pipe", true}, Case{"a full pipe nobody reads, in non-blocking mode", false}}) {
        SCOPED_TRACE(c.name);
        // In a child whose standard output is the pipe, with a deadline: it must neither die nor hang.
        const int result = testsupport::runInChild([&] {
            int ends[2];
            // 3 marks a setup failure in the child, distinct from the 0 that means every line was
            // attempted.
            if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0)
                return 3;
            ::signal(SIGPIPE, SIG_IGN); // as the program does
            if (c.readerGone)
                ::close(ends[0]);
            else
                ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
            for (int i = 0; i < 2000; ++i)
                consoleLine(QString("line %1 ").arg(i) + QString(100, 'x'));
            return 0;
        }, false, 20);
        // 0 means the child got through all 2000 calls and returned normally, neither killed nor
        // stopped at the deadline.
        EXPECT_EQ(result, 0);
    }
}

// Each case leaves something different at the target name: nothing, a longer file, a symbolic link
// to another file, or a named pipe. After each write the path must be a plain regular file holding
// exactly the new bytes, with the 0640 mode passed in. The write runs in a child so that opening a
// named pipe cannot hang the test.
TEST(Files, AtomicWritesReplaceWhatIsThereWithoutFollowingIt)
{
    QTemporaryDir temp;
    const QString target = temp.filePath("precious.txt");
    writeFile(target, "precious\n");
    const QString path = temp.filePath("entry.desktop");
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"an older file", [&] { writeFile(path, "old contents that are longer than the new ones\n"); }},
        {"a link to the user's file", [&] { ASSERT_TRUE(QFile::link(target, path)); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        c.plant();
        // A FileError tests true when something failed, so the child returns 0 only on success.
        const int result = testsupport::runInChild([&] { return writeFileAtomically(path, "new\n", 0640) ? 1 : 0; }, false, 10);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(readAll(path), "new\n");
        const QFileInfo info(path);
        EXPECT_TRUE(info.isFile() && !info.isSymLink());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Masking with 0777 compares only the permission bits, ignoring the file-type bits of
        // st_mode.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    // After the link case the linked file still holds its text: the link was replaced, not written
    // through.
    EXPECT_EQ(readAll(target), "precious\n");
    // Only precious.txt and entry.desktop may remain; a leftover temporary file would make the
    // count three.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2) << "no temporary file left";

    // A missing folder is reported, not created. code carries the errno value, and text() the
    // system's message for it.
    const FileError error = writeFileAtomically(temp.filePath("missing/entry"), "x", 0644);
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.text(), "No such file or directory");
}

// A download's file: the old file stays whole until the new one is committed, and one dropped
// uncommitted (a failed or interrupted download) leaves nothing beside it.
TEST(Files, AnAtomicFileReplacesOnlyOnCommitAndLeavesNothingWhenDropped)
{
    QTemporaryDir temp;
    const QString path = temp.filePath("update.bin");
    writeFile(path, "old firmware\n");
    const auto files = [&] { return QDir(temp.path()).entryList(QDir::Files | QDir::Hidden | QDir::System); };
    {
        // While uncommitted, the new bytes go to a second file beside the target, hence two
        // entries; the target keeps its old contents. Leaving the scope without commit removes
        // that second file.
        AtomicFile file(path);
        ASSERT_FALSE(file.begin());
        EXPECT_EQ(file.write("part of a new"), 13);
        EXPECT_EQ(readAll(path), "old firmware\n");
        EXPECT_EQ(files().size(), 2);
    }
    EXPECT_EQ(readAll(path), "old firmware\n");
    EXPECT_EQ(files(), QStringList{"update.bin"});

    AtomicFile file(path);
    ASSERT_FALSE(file.begin());
    file.write("new ");
    file.write("firmware\n");
    // written() totals both writes: 4 bytes of "new " plus 9 of "firmware\n" give 13.
    EXPECT_EQ(file.written(), 13);
    // commit also closes the file, as isOpen() then shows, and applies the 0600 mode to the
    // replaced target.
    ASSERT_FALSE(file.commit(0600));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(readAll(path), "new firmware\n");
    EXPECT_EQ(files(), QStringList{"update.bin"});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // After begin fails with ENOENT no file is open, so write returns -1 and commit reports EBADF.
    AtomicFile nowhere(temp.filePath("missing/update.bin"));
    EXPECT_EQ(nowhere.begin().code, ENOENT);
    EXPECT_EQ(nowhere.write("x"), -1);
    EXPECT_EQ(nowhere.commit(0600).code, EBADF);
}

// Only a regular file may be opened. Links are not followed for writing but are followed for
// reading, and a named pipe is refused without blocking in open. The child's code tells the
// outcomes apart: 0 means opened with a valid descriptor, 1 refused as not regular, 2 any other
// error, 3 success without a descriptor.
TEST(Files, OpeningRefusesAnythingButARegularFileWithoutWaiting)
{
    QTemporaryDir temp;
    const QString file = temp.filePath("file");
    writeFile(file, "x");
    const QString pipe = temp.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(file, temp.filePath("link")));
    ASSERT_TRUE(QDir().mkpath(temp.filePath("folder")));
    struct Case {
        const char* name;
        QString path;
        int flags;
        bool forReading;
        bool regular;
    };
    const Case cases[] = {
        {"a file", file, O_RDWR | O_APPEND, false, true},
        {"a named pipe, for writing", pipe, O_WRONLY, false, false},
        {"a named pipe, for reading", pipe, O_RDONLY, true, false},
        {"a link, not followed for writing", temp.filePath("link"), O_WRONLY, false, false},
        {"a link, followed for reading", temp.filePath("link"), O_RDONLY, true, true},
        {"a folder", temp.filePath("folder"), O_WRONLY | O_CREAT, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int result = testsupport::runInChild([&] {
            UniqueFd fd;
            const FileError error = c.forReading ? openRegularFileForReading(c.path, fd) : openRegularFile(c.path, c.flags, 0600, fd);
            if (!error)
                return fd.get() >= 0 ? 0 : 3;
            return error.notRegular ? 1 : 2;
        }, false, 10);
        // Each refusal must be flagged notRegular; a generic error (2) fails the case just as an
        // unwanted open does.
        EXPECT_EQ(result, c.regular ? 0 : 1);
    }
}

// A console reader that keeps its pipe open without reading never holds the program: lines it does
// not take at once are dropped and counted, whole lines only, and the count is printed as soon as
// it takes lines again.
TEST(Console, AConsoleThatDoesNotReadDropsAndCountsLinesWithoutWaiting)
{
    // out carries the child's standard output. The child writes to ready once its 5000 lines are
    // done, and waits on go before writing its final line.
    int out[2];
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // 5000 lines of about 110 bytes, roughly 550 KB, cannot fit in a pipe nobody reads, so most of
    // them must be dropped.
    constexpr int kLines = 5000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20); // a blocked write ends the child, and the test fails
        ::dup2(out[1], STDOUT_FILENO); // a blocking pipe, as a shell leaves it
        ::close(out[0]);
        ::close(out[1]);
        // The parent does not read during this loop, so the pipe fills. A console write that
        // waited here would leave the child blocked until the alarm.
        for (int i = 0; i < kLines; ++i)
            consoleLine(QString("line %1 ").arg(i) + QString(100, 'x'));
        char byte = 0;
        // Exit code 3 reports a broken handshake rather than a console fault.
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1)
            ::_exit(3);
        consoleLine("final line");
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    // Reaching this read means all 5000 calls returned while the pipe was full.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never got through its lines";

    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    // With O_NONBLOCK the drain stops when the pipe is empty instead of waiting for the
    // still-running child.
    QByteArray taken;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        taken.append(buffer, n);
    const QStringList first = QString::fromUtf8(taken).split('\n', Qt::SkipEmptyParts);
    ASSERT_GT(first.size(), 0);
    ASSERT_LT(first.size(), kLines);
    for (qsizetype i = 0; i < first.size(); ++i)
        ASSERT_EQ(first[i], QString("line %1 ").arg(i) + QString(100, 'x'));

    // With the pipe now drained, the final line goes out, preceded by the count of lines dropped
    // so far.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by the alarm's signal does not count as exited.
    ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped: a write blocked";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) & ~O_NONBLOCK);
    // The child has exited and the parent closed its own write end earlier, so these blocking
    // reads end at end of file.
    QByteArray rest;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        rest.append(buffer, n);
    for (int fd : {out[0], ready[0], go[1]})
        ::close(fd);
    // The notice counts exactly the lines not delivered; e.g. if 595 lines got through, it reads
    // "4405 console lines dropped".
    EXPECT_EQ(QString::fromUtf8(rest),
              QString("⚠️ %1 console lines dropped: the console did not take them at once (the log file keeps the "
                      "full record)\nfinal line\n")
                  .arg(kLines - first.size()));
}
