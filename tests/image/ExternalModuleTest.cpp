// The external picture download module, run for real: small shell scripts made at test time play
// the maker's module, and the link releases and takes back a real pseudo-terminal around it.
#include "image/ExternalImageRequest.h"
#include "image/ExternalModuleRunner.h"
#include "image/ImageFiles.h"
#include "image/RawImage.h"

#include "ImageTestSupport.h"
#include "serial/SerialTestSupport.h"
#include "support/EventWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ombrix::test {
namespace {

// Returns an empty array when the file cannot be opened, so callers polling for a pid file see
// empty until it exists.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT only returns from this helper, and the caller carries on.
void writeAll(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// A scratch folder of the test's own and a module script in another folder.
class ModuleFolders {
public:
    // The runner's hex, PNG and BMP files live in the folder named by OMBRIX_SCRATCH_DIR, so each
    // object gives them a fresh folder of its own until the destructor unsets the variable.
    ModuleFolders() { qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(scratch.path())); }
    ~ModuleFolders() { qunsetenv("OMBRIX_SCRATCH_DIR"); }

    // A sh script with body; the module's hex file is $HEX in it and its data folder $DATA.
    ExternalModuleCommand script(const QByteArray& body)
    {
        // The preamble puts the hex file path and the tools folder in single-quoted variables, so
        // the body can use $HEX and $DATA; the command runs /bin/sh with the script's path as its
        // one argument.
        const QString path = tools.filePath("module.sh");
        writeAll(path, "HEX='" + QFile::encodeName(ExternalModuleRunner::hexFilePath()) + "'\nDATA='" +
                           QFile::encodeName(tools.path()) + "'\n" + body + "\n");
        return {QStringLiteral("/bin/sh"), path};
    }
    // Data the script can copy: $DATA/name.
    void data(const QString& name, const QByteArray& bytes) { writeAll(tools.filePath(name), bytes); }

    // Each ModuleFolders has new temporary folders, removed with it, so cases share no files.
    QTemporaryDir scratch;
    QTemporaryDir tools;
};

// started and error are what the runner's start callback reported; png is set only after a run
// that started.
struct RunResult {
    bool started = false;
    QString error;
    std::optional<QString> png;
};

// Runs the module to its end on Qt's event loop, then lets it turn the hex file into pictures.
RunResult runModule(ExternalModuleRunner& runner, VirtualMainLoop& loop)
{
    std::optional<RunResult> result;
    // The callback fires through the event loop, and waitUntil drives the virtual loop until it
    // has fired; if it never does, a default result with started false is returned.
    runner.start([&](bool started, const QString& error) { result = RunResult {started, error, {}}; });
    EXPECT_TRUE(waitUntil(loop, [&] { return result.has_value(); }));
    if (!result)
        return {};
    if (result->started)
        result->png = runner.processExternalImageData();
    return *result;
}

TEST(ExternalModuleRunner, ModuleVariants)
{
    const QByteArray picture = testPicture();
    // The module's hex file holds the picture as upper-case hex, two characters per byte.
    const QByteArray hex = picture.toHex().toUpper();
    // Traces: '00ff7F8' has seven digits, so 00 FF 7F decode and the trailing 8 is dropped, 7/2 =
    // 3 announced; '0A\n0B0C' pairs as 0A, \n0, B0 and a lone C, the pair holding the line break
    // gives nothing, leaving 0A B0 while 7/2 = 3 is still announced.
    const struct {
        const char* name;
        QByteArray body;
        QByteArray expected; // decoded picture; empty: no picture
        qsizetype processed;  // the byte count announced: characters / 2
    } cases[] = {
        {"writes the hex file", "cat \"$DATA/picture.hex\" > \"$HEX\"", picture, kImageSize},
        {"sleeps, writes, then fails", "sleep 0.3; cat \"$DATA/picture.hex\" > \"$HEX\"; exit 3", picture, kImageSize},
        {"odd length: last digit ignored", "printf '00ff7F8' > \"$HEX\"", QByteArray("\x00\xff\x7f", 3), 3},
        {"line breaks shift the pairing", "printf '0A\\n0B0C' > \"$HEX\"", QByteArray("\x0a\xb0", 2), 3},
        {"floods its output and writes",
         "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; cat \"$DATA/picture.hex\" > \"$HEX\"", picture,
         kImageSize},
        {"writes nothing", "exit 0", {}, 0},
        {"writes text that is not UTF-8", "printf '00\\377\\376' > \"$HEX\"", {}, 0},
    };
    // The flooding case writes about 3 MB to each of stdout and stderr before the hex file, and
    // the run must still end and decode; the write-nothing and not-UTF-8 cases must be reported as
    // no hex file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleFolders folders;
        folders.data("picture.hex", hex);
        // A picture of an earlier run is left in the scratch folder: it must never be shown again.
        writeAll(ExternalModuleRunner::hexFilePath(), QByteArray(kImageSize * 2, 'F'));
        // A stale PNG too: the no-picture cases check that it is left as written.
        writeAll(ExternalModuleRunner::pngFilePath(), "old png");
        // Collects the runner's console lines for the contains checks below.
        ConsoleCapture console;
        const ExternalModuleCommand command = folders.script(c.body);
        VirtualMainLoop loop;
        // The runner asks this function for its command; here it always returns the case's script.
        ExternalModuleRunner runner(loop, [&] { return command; });
        const RunResult result = runModule(runner, loop);
        EXPECT_TRUE(result.started);
        // With no expected picture, only the refusal message and the untouched stale PNG are
        // checked before moving to the next case.
        if (c.expected.isEmpty()) {
            EXPECT_FALSE(result.png.has_value());
            EXPECT_TRUE(console.contains("❌ External module did not create expected hex file"));
            EXPECT_EQ(readAll(ExternalModuleRunner::pngFilePath()), "old png");
            continue;
        }
        ASSERT_TRUE(result.png.has_value());
        EXPECT_EQ(*result.png, ExternalModuleRunner::pngFilePath());
        EXPECT_TRUE(console.contains(QStringLiteral("✅ External module completed - processing %1 bytes").arg(c.processed)));
        // A short picture is completed as the display completes it: with its last byte.
        const QByteArray levels = normalizedImageData(c.expected);
        EXPECT_EQ(greyLevelsFromQt(*result.png), levels);
        // The PNG is 768 by 768 pixels even for the short pictures, as identify reports it.
        EXPECT_EQ(identify(*result.png), "PNG 768 768");
        // The BMP, read back with ImageMagick, must carry the same grey levels as the PNG read
        // with Qt.
        EXPECT_EQ(greyLevelsFromImageMagick(ExternalModuleRunner::bmpFilePath()), levels);
        EXPECT_TRUE(console.contains("✅ Saved PNG: " + *result.png));
        EXPECT_TRUE(console.contains("✅ Saved BMP for Tavelle: " + ExternalModuleRunner::bmpFilePath()));
    }
}

TEST(ExternalModuleRunner, ModuleThatCannotStartSaysWhy)
{
    ModuleFolders folders;
    VirtualMainLoop loop;
        // No file exists at this interpreter path, so the process fails to start: started is
        // false, the reason is not empty, and the runner is not left running.
        ExternalModuleRunner runner(loop, [&] { return ExternalModuleCommand {folders.tools.filePath("no-such-interpreter"), "x"}; });
    const RunResult result = runModule(runner, loop);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_FALSE(runner.isRunning());
}

// The arguments go to the program as they are: no shell ever sees the script's path.
TEST(ExternalModuleRunner, ScriptPathIsOneArgumentNeverShellText)
{
    ModuleFolders folders;
    // This marker would appear in the working directory if any of the command forms in the file
    // name were run.
    const QString marker = QDir::current().filePath("INJECTED");
    // The name holds a separator, $( ) and backticks; given to /bin/sh as one argument, it is only
    // a path.
    const QString script = folders.tools.filePath("odd name; touch INJECTED $(touch INJECTED) `touch INJECTED`.sh");
    // The script writes its own $0 to the hex file, and it must equal the full path byte for byte.
    writeAll(script, "printf '%s' \"$0\" > '" + QFile::encodeName(ExternalModuleRunner::hexFilePath()) + "'\n");
    VirtualMainLoop loop;
        ExternalModuleRunner runner(loop, [&] { return ExternalModuleCommand {"/bin/sh", script}; });
    const RunResult result = runModule(runner, loop);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(readAll(ExternalModuleRunner::hexFilePath()), QFile::encodeName(script));
    EXPECT_FALSE(QFileInfo::exists(marker));
}

// A hex file planted as a link to another file is not read through the link.
TEST(ExternalModuleRunner, HexFileBehindALinkIsNotRead)
{
    ModuleFolders folders;
    // The linked file holds valid hex, so a picture would come out if the link were followed.
    folders.data("secret", "ABCDEF");
    ConsoleCapture console;
    const ExternalModuleCommand command = folders.script("ln -s \"$DATA/secret\" \"$HEX\"");
    VirtualMainLoop loop;
        ExternalModuleRunner runner(loop, [&] { return command; });
    const RunResult result = runModule(runner, loop);
    EXPECT_FALSE(result.png.has_value());
    EXPECT_TRUE(console.contains("❌ External module did not create expected hex file"));
}

TEST(ExternalModuleRunner, StopEndsARunningModuleWithoutCallingBack)
{
    ModuleFolders folders;
    const QString pidFile = folders.tools.filePath("pid");
    // The shell writes its pid and then execs sleep, so the pid file names the sleeping process
    // itself.
    const ExternalModuleCommand command = folders.script("echo $$ > \"$DATA/pid\"; exec sleep 60");
    VirtualMainLoop loop;
        ExternalModuleRunner runner(loop, [&] { return command; });
    bool called = false;
    runner.start([&](bool, const QString&) { called = true; });
    // The pid file appears only once the module really runs; stop is tested after that.
    ASSERT_TRUE(waitUntil(loop, [&] { return !readAll(pidFile).trimmed().isEmpty(); }));
    const pid_t pid = readAll(pidFile).trimmed().toInt();
    EXPECT_TRUE(runner.isRunning());
    runner.stop();
    EXPECT_FALSE(runner.isRunning());
    // kill with signal 0 only checks that the process exists; non-zero means it is gone as soon as
    // stop returns.
    EXPECT_NE(::kill(pid, 0), 0) << "the module still runs";
    // A 200 ms wait gives any late completion callback time to fire before checking that none did.
    waitUntil(loop, [] { return false; }, 200);
    EXPECT_FALSE(called);
}

// A module that hangs, and the children it started, end at the time-out or at the user's cancel;
// either way the run ends (the link then takes its port back) and says why.
TEST(ExternalModuleRunner, TimeOutAndCancelEndTheWholeProcessGroup)
{
    // reason is the failure text expected in the one outcome the runner reports.
    struct Case {
        const char* name;
        bool cancel;
        QString reason;
    };
    const Case cases[] = {
        {"time-out", false, QStringLiteral("Erreur: le module externe n'a pas terminé en 2 s")},
        {"cancel", true, QStringLiteral("Téléchargement de l'image annulé")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleFolders folders;
        ExternalModuleCommand command =
            folders.script("sleep 60 & echo $! > \"$DATA/child\"; echo $$ > \"$DATA/pid\"; wait");
        // The 2 s limit runs on the virtual loop's clock, which the time-out case advances by
        // hand.
        command.timeoutSeconds = 2;
        VirtualMainLoop loop;
        std::vector<ExternalModuleRunner::Outcome> reports;
        ExternalModuleRunner runner(loop, [&] { return command; },
                                    [&](const ExternalModuleRunner::Outcome& outcome) { reports.push_back(outcome); });
        std::optional<bool> ended;
        runner.start([&](bool started, const QString&) { ended = started; });
        const QString childFile = folders.tools.filePath("child");
        const QString pidFile = folders.tools.filePath("pid");
        ASSERT_TRUE(waitUntil(loop, [&] {
            return !readAll(childFile).trimmed().isEmpty() && !readAll(pidFile).trimmed().isEmpty();
        }));
        const pid_t child = readAll(childFile).trimmed().toInt();
        const pid_t shell = readAll(pidFile).trimmed().toInt();
        if (c.cancel) {
            runner.cancel();
        } else {
            // 1.9 s is short of the 2 s limit, so the run must not have ended yet; the next 0.1 s
            // reaches it.
            loop.advance(1.9);
            EXPECT_FALSE(ended.has_value());
            loop.advance(0.1);
        }
        ASSERT_TRUE(waitUntil(loop, [&] { return ended.has_value(); }));
        EXPECT_TRUE(*ended) << "the link hears of the end as of any other";
        // A run that was ended yields no picture, even though the callback said it started.
        EXPECT_FALSE(runner.processExternalImageData().has_value());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].failure, c.reason);
        EXPECT_NE(::kill(shell, 0), 0) << "the module still runs";
        // The child can take a moment to exit once the group is signalled, so its absence is
        // polled for up to 3 s.
        EXPECT_TRUE(waitUntil(loop, [&] { return ::kill(child, 0) != 0; }, 3000)) << "its child still runs";
        EXPECT_FALSE(runner.isRunning());
    }

    // A cancel in the pause before the module starts: it never runs.
    ModuleFolders folders;
    const ExternalModuleCommand command = folders.script("echo ran > \"$DATA/ran\"");
    VirtualMainLoop loop;
    ExternalModuleRunner runner(loop, [&] { return command; });
    // cancel comes before start; the callback still arrives, but the script never writes its
    // marker file.
    runner.cancel();
    std::optional<bool> ended;
    runner.start([&](bool started, const QString&) { ended = started; });
    ASSERT_TRUE(waitUntil(loop, [&] { return ended.has_value(); }));
    EXPECT_FALSE(QFileInfo::exists(folders.tools.filePath("ran")));
}

// The hex file is read with a bound: a flood is refused without being read whole. The picture
// files are private.
TEST(ExternalModuleRunner, AFloodedHexFileIsRefusedAndPicturesArePrivate)
{
    ModuleFolders folders;
    ConsoleCapture console;
    std::vector<ExternalModuleRunner::Outcome> reports;
    // 50 MB of 'A' characters as the hex file, which the runner must refuse by size with a failure
    // in its outcome.
    ExternalModuleCommand command = folders.script("head -c 50000000 /dev/zero | tr '\\0' 'A' > \"$HEX\"");
    VirtualMainLoop loop;
    ExternalModuleRunner runner(loop, [&] { return command; },
                                [&](const ExternalModuleRunner::Outcome& outcome) { reports.push_back(outcome); });
    RunResult result = runModule(runner, loop);
    EXPECT_FALSE(result.png.has_value());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].failure, QStringLiteral("Erreur: le fichier de l'image du module externe est trop grand"));

    // command is captured by reference, so the new script applies to the next start on the same
    // runner; the first 1000 bytes of the picture, in lower-case hex, decode to 1000 bytes.
    folders.data("half.hex", testPicture().left(1000).toHex());
    command = folders.script("cat \"$DATA/half.hex\" > \"$HEX\"");
    result = runModule(runner, loop);
    ASSERT_TRUE(result.png.has_value());
    EXPECT_EQ(reports.back().decodedBytes, 1000);
    // 0x0077 masks the group and other permission bits; neither picture file may have any of them
    // set.
    for (const QString& path : {ExternalModuleRunner::pngFilePath(), ExternalModuleRunner::bmpFilePath()})
        EXPECT_EQ(QFileInfo(path).permissions() & 0x0077, QFile::Permissions()) << path.toStdString();
}

// A scratch folder that another user owns is neither read nor written.
TEST(ExternalModuleRunner, AScratchFolderOfAnotherUserIsRefused)
{
    // Only root can chown a folder to another uid, so other runs skip.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    ModuleFolders folders;
    // The folder goes to uid and gid 65534 and mode 0777, so it is writable by everyone and only
    // its owner can make the write fail.
    ASSERT_EQ(::chown(QFile::encodeName(folders.scratch.path()).constData(), 65534, 65534), 0);
    ::chmod(QFile::encodeName(folders.scratch.path()).constData(), 0777);
    ConsoleCapture console;
    // The write is refused, no file is left behind, and the message names the folder and its
    // owner's uid.
    EXPECT_FALSE(writeScratchFile(scratchFile(QStringLiteral("x.png")), "data"));
    EXPECT_FALSE(QFileInfo::exists(scratchFile(QStringLiteral("x.png"))));
    EXPECT_TRUE(console.contains(QStringLiteral("❌ %1 belongs to another user (uid 65534): picture files are neither "
                                                "read nor written there")
                                     .arg(folders.scratch.path())));
    QFileInfo folder(folders.scratch.path());
    // The refusal neither takes the folder back nor changes its owner.
    EXPECT_EQ(folder.ownerId(), 65534u) << "the folder stays as it is";
}

// ---- The link around the module ----------------------------------------------------------------

class ImageRequestTest : public LinkFixture {
public:
    void SetUp() override
    {
        LinkFixture::SetUp();
        folders.data("picture.hex", testPicture().toHex());
        // The picture's hex is in place before the request is built on the fixture's link with
        // this fixture's runner.
        request = std::make_unique<ExternalImageRequest>(loop, *link, &runner);
    }
    void TearDown() override
    {
        // The request is destroyed before the link fixture tears down, since it was built on
        // *link.
        request.reset();
        LinkFixture::TearDown();
    }

    // Lets the 0.5 s pause pass and the module run to its end.
    bool runModuleToItsEnd()
    {
        // 0.5 s passes the pause before the module starts; the wait then ends on the reconnect
        // line after a finished module, or on the failure line for one that could not run.
        advance(0.5);
        return waitUntil(loop, [&] {
            return console->contains("🔌 Reconnecting to device...") ||
                   console->lines().join('\n').contains("❌ Failed to run external module");
        });
    }

    ModuleFolders folders;
    // The runner reads this member through its function at each start, so a test replaces it to
    // change what the next request runs.
    ExternalModuleCommand command = folders.script("cat \"$DATA/picture.hex\" > \"$HEX\"");
    ExternalModuleRunner runner{loop, [this] { return command; }};
    std::unique_ptr<ExternalImageRequest> request;
};

TEST_F(ImageRequestTest, PortIsReleasedForTheModuleAndTakenBackAsAConnection)
{
    PtyReader& reader = addReader("ttyACM0");
    // Both auto-reconnect settings go through the same cycle, and each must be restored once the
    // port is taken back.
    for (const bool autoReconnect : {true, false}) {
        SCOPED_TRACE(autoReconnect ? "auto-reconnection on" : "auto-reconnection off");
        connect(reader, autoReconnect);
        request->requestImage();
        EXPECT_TRUE(request->isDownloadingImage());
        EXPECT_FALSE(link->isConnected());
        // The request releases the port at once, and the delegate sees one disconnect.
        EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path()}));
        EXPECT_TRUE(console->contains("🖼️ Starting external image download..."));
        EXPECT_TRUE(console->contains("🔌 Disconnecting temporarily to use external module..."));
        // A second request while the first is under way is refused, since the link is not
        // connected.
        request->requestImage();
        EXPECT_TRUE(console->contains("❌ Cannot request image - not connected"));

        ASSERT_TRUE(runModuleToItsEnd());
        EXPECT_TRUE(console->contains("🚀 Running external image download module..."));
        // runPending delivers the callbacks queued at the module's end: the delegate sees the
        // picture data, then the picture file.
        loop.runPending();
        EXPECT_FALSE(request->isDownloadingImage());
        EXPECT_EQ(delegate.take(), QStringList({"imageData", "imageFile"}));
        EXPECT_EQ(greyLevelsFromQt(ExternalModuleRunner::pngFilePath()), testPicture());
        EXPECT_FALSE(link->isConnected());

        // The port is reopened about 1 s after the module's end: not yet at 0.95 s, done by 1.05
        // s.
        advance(0.95);
        EXPECT_FALSE(link->isConnected());
        advance(0.1);
        EXPECT_TRUE(link->isConnected());
        EXPECT_EQ(delegate.take(), QStringList({"start"}));
        // 3.1 s later the delegate sees the connection, then, after one more second, the device
        // info.
        advance(3.1);
        EXPECT_EQ(delegate.take(), QStringList({"connect:" + reader.path()}));
        EXPECT_EQ(link->autoReconnectEnabled(), autoReconnect);
        advance(1.0);
        EXPECT_EQ(delegate.take(), QStringList({"info:2.10/7001234"}));
        // Disconnecting and draining the delegate starts the next setting from the same state.
        link->disconnect(false);
        delegate.take();
    }
}

TEST_F(ImageRequestTest, ModuleFailuresStillGiveThePortBack)
{
    PtyReader& reader = addReader("ttyACM0");

    // No hex file: no picture is reported, the port comes back after 1 s.
    command = folders.script("exit 1");
    connect(reader, true);
    writeAll(ExternalModuleRunner::hexFilePath(), testPicture().toHex());
    request->requestImage();
    ASSERT_TRUE(runModuleToItsEnd());
    loop.runPending();
    EXPECT_TRUE(console->contains("❌ External module did not create expected hex file"));
    EXPECT_FALSE(request->isDownloadingImage());
    // With no picture, only imageData follows the disconnect, with no imageFile.
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path(), "imageData"}));
    // 1.05 s passes the 1 s wait before the port is reopened.
    advance(1.05);
    advance(3.1);
    EXPECT_EQ(delegate.take(), QStringList({"start", "connect:" + reader.path()}));
    advance(1.0);
    delegate.take();

    // A module that cannot be started: the port is taken back at once.
    console->clear();
    // A missing interpreter makes the start fail, and the link is connected again as soon as
    // runModuleToItsEnd returns, without the 1 s wait.
    command = ExternalModuleCommand {folders.tools.filePath("missing-interpreter"), "x"};
    request->requestImage();
    ASSERT_TRUE(runModuleToItsEnd());
    EXPECT_TRUE(link->isConnected());
    loop.runPending();
    EXPECT_FALSE(request->isDownloadingImage());
    advance(3.1);
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path(), "start", "connect:" + reader.path()}));
}

// A connection the user starts while the module runs is the one that stays: the port is not
// taken back over it once the module has ended.
TEST_F(ImageRequestTest, AConnectionTheUserStartsDuringTheModuleIsTheOneThatStays)
{
    PtyReader& reader = addReader("ttyACM0");
    connect(reader, false);
    request->requestImage();
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path()}));
    // The user starts detection, without auto-reconnect, while the module still holds the port.
    link->startAutoDetection(false);
    ASSERT_TRUE(runModuleToItsEnd());
    loop.runPending();
    advance(3.1);
    ASSERT_TRUE(link->isConnected());
    // One start and one connect, with the picture results between them: the request does not open
    // the port a second time.
    EXPECT_EQ(delegate.take(), QStringList({"start", "imageData", "imageFile", "connect:" + reader.path()}));
    advance(5.0);
    EXPECT_EQ(delegate.take(), QStringList({"info:2.10/7001234"})) << "no second connection, no loss";
    // Exactly one connection attempt is logged in the whole test.
    EXPECT_EQ(console->lines().filter("🔌 Connecting to port: ").size(), 1);
    EXPECT_FALSE(request->isDownloadingImage());
}

TEST_F(ImageRequestTest, UserDisconnectOrQuitDuringTheModuleKeepsThePortClosed)
{
    PtyReader& reader = addReader("ttyACM0");
    connect(reader, true);
    request->requestImage();
    link->disconnect(false); // the monitor switched off while the module runs
    ASSERT_TRUE(runModuleToItsEnd());
    advance(5.0);
    // After the user's disconnect, the module's end leaves the link neither connected nor
    // searching.
    EXPECT_FALSE(link->isConnected());
    EXPECT_FALSE(link->isActive());

    // Quitting while the module runs ends it; nothing is reported or reopened afterwards.
    command = folders.script("echo $$ > \"$DATA/pid\"; exec sleep 60");
    link->startAutoDetection(true);
    // 3.1 s and then 2.5 s take the new detection through to a connection.
    advance(3.1);
    advance(2.5);
    ASSERT_TRUE(link->isConnected());
    delegate.take();
    request->requestImage();
    // Passes the pause so the module has started before its pid is awaited.
    advance(0.5);
    const QString pidFile = folders.tools.filePath("pid");
    ASSERT_TRUE(waitUntil(loop, [&] { return !readAll(pidFile).trimmed().isEmpty(); }));
    const pid_t pid = readAll(pidFile).trimmed().toInt();
    // Quitting ends the module and then disconnects; the module's process is gone right after.
    request->endExternalImageModule();
    link->disconnect(false);
    EXPECT_NE(::kill(pid, 0), 0) << "the module still runs";
    EXPECT_FALSE(request->isDownloadingImage());
    // After the wait and 5 more seconds, only the request's disconnect has been seen, with no
    // picture results and no reconnection.
    waitUntil(loop, [] { return false; }, 200);
    advance(5.0);
    EXPECT_EQ(delegate.take(), QStringList({"disconnect:" + reader.path()}));
    EXPECT_FALSE(link->isConnected());
}

} // namespace
} // namespace ombrix::test
