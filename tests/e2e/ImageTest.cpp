#include "../support/ChildProcess.h"
#include "../support/TestApplication.h"
#include "TrayDesktop.h"

#include "testkit/HttpsTestServer.h"
#include "testkit/TestCertificates.h"
#include "testkit/XSession.h"

#include <QDate>
#include <QImage>
#include <QImageReader>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::test::SuiteApplication;
using ombrix::test::HttpsTestServer;
using ombrix::test::TestCertificates;
using ombrix::testsupport::waitUntil;
using ombrix::testsupport::XtermCapture;
using ombrix::testsupport::Xvfb;

namespace {

constexpr int kSide = 768;
// Where the picture lies in the image window's content: the picture view starts at (20, 32) and
// is 848 wide, so a 768 × 768 picture is drawn 1:1 from x = 60.
const QPoint kPictureOrigin(60, 32);

// A picture in which every row and column differs from its neighbours.
QByteArray testPicture()
{
    QByteArray bytes(kSide * kSide, Qt::Uninitialized);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            bytes[y * kSide + x] = static_cast<char>((x * 5 + y * 3 + ((x / 64 + y / 64) % 2) * 128) & 0xFF);
    return bytes;
}

class ImageTest : public ::testing::Test {
protected:
    // The HTTPS test server's thread runs a Qt event loop, which needs an application object.
    static void SetUpTestSuite() { SuiteApplication::start(); }
    static void TearDownTestSuite() { SuiteApplication::stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        scratch = home.root.path() + "/scratch";
        ASSERT_TRUE(QDir().mkpath(scratch));
        home.storeSettings({{"showImageButton", true}});
    }
    void TearDown() override
    {
        if (monitor && monitor->running()) {
            monitor->signal(SIGTERM);
            EXPECT_EQ(monitor->waitForExit(), 0);
        }
        monitor.reset();
        reader.reset();
    }

    void startReader(const QStringList& extra = {})
    {
        reader = std::make_unique<ChildProcess>(binary("ombrix-reader-sim"),
                                                QStringList{"--dir", home.deviceDir()} + extra, home.environment());
        ASSERT_GE(reader->waitForLine("reader-sim: ready"), 0) << text(reader->output());
    }

    void startMonitor(const QString& display, const QList<std::pair<QString, QString>>& variables = {})
    {
        QProcessEnvironment env = home.environment();
        env.insert("DISPLAY", display);
        env.insert("OMBRIX_SCRATCH_DIR", scratch);
        env.remove("QT_QPA_PLATFORM");
        for (const auto& [name, value] : variables)
            env.insert(name, value);
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
        ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << text(monitor->output());
    }

    // Through the tray item and the settings window's Image button, as a user would; returns the
    // image window, 0 on failure.
    quint64 openImageWindow()
    {
        quint64 item = 0;
        if (!waitUntil([&] {
                for (quint64 id : desktop.search({"--classname", "^ombrix-monitor$"})) {
                    const auto info = desktop.info(id);
                    if (info && info->viewable && !info->topLevel && desktop.hasProperty(id, "_XEMBED_INFO"))
                        item = id;
                }
                return item != 0;
            })) {
            ADD_FAILURE() << "no tray item";
            return 0;
        }
        const auto itemInfo = desktop.info(item);
        if (!itemInfo || !desktop.click(item, itemInfo->geometry.width() / 2, itemInfo->geometry.height() / 2, 1))
            return 0;
        quint64 settings = 0;
        if (!waitUntil([&] {
                const QList<quint64> ids = desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor - V"});
                return !ids.isEmpty() && (settings = ids.first()) != 0;
            })) {
            ADD_FAILURE() << "no settings window";
            return 0;
        }
        waitUntil([] { return false; }, 500);
        if (!desktop.click(settings, 563 + 46, 284 + 12, 1)) // the Image button, below the scan view
            return 0;
        quint64 window = 0;
        if (!waitUntil([&] {
                const QList<quint64> ids = desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor - Image$"});
                return !ids.isEmpty() && (window = ids.first()) != 0;
            })) {
            ADD_FAILURE() << "no image window after the Image button\n" << text(monitor->output());
            return 0;
        }
        const auto windowInfo = desktop.info(window);
        EXPECT_TRUE(windowInfo.has_value());
        if (windowInfo) {
            EXPECT_EQ(windowInfo->geometry.size(), QSize(888, 920));
        }
        return window;
    }

    // Pixels of the image window's picture that differ from picture (inside the view's border),
    // waiting for the window to show it; -1 when the window could not be captured.
    int mismatchesOnScreen(quint64 window, const QByteArray& picture, QImage* shown)
    {
        int mismatches = -1;
        waitUntil([&] {
            *shown = desktop.capture(window);
            if (shown->width() < kPictureOrigin.x() + kSide || shown->height() < kPictureOrigin.y() + kSide)
                return false;
            mismatches = 0;
            for (int y = 1; y < kSide - 1; ++y)
                for (int x = 0; x < kSide; ++x)
                    if (qGray(shown->pixel(kPictureOrigin + QPoint(x, y))) != uchar(picture[y * kSide + x]))
                        ++mismatches;
            return mismatches == 0;
        });
        return mismatches;
    }

    QString logText() const
    {
        return readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    }

    TemporaryHome home;
    QString scratch;
    // The displays outlive the monitor, which TearDown stops first.
    TrayDesktop desktop;
    Xvfb xvfb;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

// Through the tray and the settings window's Image button, as a user would: the picture the reader
// sends in-band shows in the image window pixel for pixel, and its send button uploads exactly it.
TEST_F(ImageTest, APictureSentInBandShowsInTheImageWindowAndIsUploadedExactly)
{
    QString error;
    ASSERT_TRUE(desktop.startDisplay(&error, {"-screen", "0", "1280x1024x24"})) << text(error);
    ASSERT_TRUE(desktop.startWindowManager(&error)) << text(error);
    TestCertificates certificates;
    ASSERT_TRUE(certificates.ok()) << text(certificates.error());
    HttpsTestServer server(certificates.serverCertificate(), certificates.serverKey());
    ASSERT_TRUE(server.listening());
    server.setResponse("/fichiers/ombrix/upload_image.php", {200, "OK", "text/plain"});
    {
        QSettings store(home.settingsFile(), QSettings::IniFormat);
        store.setValue("uploadServerBaseURL", server.baseUrl());
        // The Image button also runs the download module: here one that leaves no picture.
        store.setValue("externalModuleInterpreterPath", "/bin/true");
    }
    const QByteArray picture = testPicture();
    const QString pictureFile = home.root.path() + "/picture.raw";
    {
        QFile file(pictureFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(picture);
    }

    ASSERT_NO_FATAL_FAILURE(startReader({"--firmware-version", "2.10", "--serial", "7001234"}));
    ASSERT_NO_FATAL_FAILURE(startMonitor(desktop.display(), {{"OMBRIX_EXTRA_CA_FILE", certificates.authorityFile()}}));

    const quint64 window = openImageWindow();
    ASSERT_NE(window, 0u);
    // The port is taken back after the module.
    const qsizetype moduleDone = monitor->waitForLine("❌ External module did not create expected hex file");
    ASSERT_GE(moduleDone, 0) << text(monitor->output());
    ASSERT_GE(monitor->waitForLine("📱 Device info received", 20000, moduleDone), 0) << text(monitor->output());

    // The reader sends the picture in-band; it is delivered twice and held exactly.
    reader->writeLine("/picture " + pictureFile);
    ASSERT_GE(reader->waitForLine("reader-sim: picture sent", 180000), 0) << text(reader->output());
    ASSERT_GE(monitor->waitForLine("🖼️ Image téléchargée - 100% (589824 bytes)", 60000), 0) << text(monitor->output());
    ASSERT_TRUE(waitUntil([&] { return logText().count("Image download completed: 589824 bytes") == 2; }))
        << text(logText());
    // The program leaves the bytes it holds as hex text for comparison.
    EXPECT_TRUE(waitUntil([&] { return readFile(scratch + "/main_app_data.txt") == QString::fromLatin1(picture.toHex().toUpper()); }));

    // The window shows it: every pixel inside the view's border matches the picture.
    QImage shown;
    EXPECT_EQ(mismatchesOnScreen(window, picture, &shown), 0) << "the screenshot differs from the picture";
    const QString shots = qEnvironmentVariable("OMBRIX_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        shown.save(QDir(shots).filePath("image-window-e2e.png"));

    // "Envoyer à Tavelle" uploads the held picture as a BMP file; the outcome comes as an alert.
    ASSERT_TRUE(desktop.click(window, 20 + 100, 845 + 12, 1));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }, 30000))
        << "failed handshakes: " << server.failedHandshakes() << "\n" << text(logText());
    const HttpsTestServer::Request request = server.requests().front();
    const qsizetype start = request.body.indexOf("\r\n\r\nBM") + 4;
    ASSERT_GT(start, 4);
    const QByteArray bmp = request.body.mid(start, 1769526);
    QImage uploaded;
    ASSERT_TRUE(uploaded.loadFromData(bmp, "BMP"));
    uploaded = uploaded.convertToFormat(QImage::Format_Grayscale8);
    ASSERT_EQ(uploaded.size(), QSize(kSide, kSide));
    for (int y = 0; y < kSide; ++y)
        ASSERT_EQ(QByteArray(reinterpret_cast<const char*>(uploaded.constScanLine(y)), kSide), picture.mid(y * kSide, kSide))
            << "row " << y;
    EXPECT_TRUE(request.body.contains("name=\"serial_number\"\r\n\r\n7001234\r\n"));
    quint64 alert = 0;
    ASSERT_TRUE(waitUntil([&] {
        const QList<quint64> ids = desktop.search({"--onlyvisible", "--name", "^OMBRIX Monitor$"});
        return !ids.isEmpty() && (alert = ids.last()) != 0;
    })) << "no alert after the upload";
    desktop.run("xdotool", {"key", "--window", QString::number(alert), "Return"});
    EXPECT_TRUE(waitUntil([&] { return logText().contains("Upload response: 200"); }));
}

// A transfer that breaks off is given up after more than 1 s of silence, and the next scan is
// typed: nothing of the picture reaches the focused window.
TEST_F(ImageTest, AScanAfterAHalfPictureAndASecondOfSilenceIsTypedAlone)
{
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << text(error);
    XtermCapture xterm(xvfb, home.root.path());
    ASSERT_TRUE(xterm.start({}, &error)) << text(error);
    ASSERT_NO_FATAL_FAILURE(startReader({"--ending", "none"}));
    ASSERT_NO_FATAL_FAILURE(startMonitor(xvfb.display()));

    reader->writeLine("/picture half");
    ASSERT_GE(reader->waitForLine("reader-sim: picture stopped half-way", 120000), 0) << text(reader->output());
    const qsizetype stopped =
        monitor->waitForLine("⚠️ Image transfer stopped after ", 120000);
    ASSERT_GE(stopped, 0) << text(monitor->output());
    EXPECT_TRUE(monitor->lines().at(stopped).contains("(no data for more than 1 s)")) << text(monitor->output());
    EXPECT_TRUE(waitUntil([&] { return logText().contains("Image download abandoned after "); }));

    ASSERT_TRUE(xterm.focus());
    reader->writeLine("4006381333931");
    const QByteArray expected = "4006381333931\r";
    EXPECT_EQ(xterm.waitForBytes(expected.size()), expected) << text(monitor->output());
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(xterm.received(), expected);
}

} // namespace

namespace {

// The Image button runs the maker's download module (here a script): the monitor lets go of the
// reader's port while it runs, shows the picture it leaves and takes the port back as a connection.
TEST_F(ImageTest, TheImageButtonRunsTheExternalModuleWhileThePortIsReleased)
{
    QString error;
    ASSERT_TRUE(desktop.startDisplay(&error, {"-screen", "0", "1280x1024x24"})) << text(error);
    ASSERT_TRUE(desktop.startWindowManager(&error)) << text(error);
    const QByteArray picture = testPicture();
    const QString moduleDir = home.root.path() + "/module";
    ASSERT_TRUE(QDir().mkpath(moduleDir));
    {
        QFile hex(moduleDir + "/picture.hex");
        ASSERT_TRUE(hex.open(QIODevice::WriteOnly));
        hex.write(picture.toHex());
    }
    ASSERT_NO_FATAL_FAILURE(startReader());
    const QString link = reader->lines().first().section(' ', 2);
    const QString port = QFileInfo(link).symLinkTarget();
    ASSERT_FALSE(port.isEmpty()) << text(reader->output());
    {
        // The module notes which files its parent, the monitor, holds, talks to the reader, and
        // leaves the picture a little later.
        QFile script(moduleDir + "/module.sh");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("ls -l /proc/$PPID/fd > '" + QFile::encodeName(moduleDir) + "/fds-during'\n"
                     "printf '$MODULE?\\r' > '" + QFile::encodeName(link) + "'\n"
                     "sleep 0.3\n"
                     "cat '" + QFile::encodeName(moduleDir) + "/picture.hex' > '" + QFile::encodeName(scratch) +
                     "/received_hex.txt'\n");
        QSettings store(home.settingsFile(), QSettings::IniFormat);
        store.setValue("externalModuleInterpreterPath", "/bin/sh");
        store.setValue("externalModuleScriptPath", script.fileName());
    }
    ASSERT_NO_FATAL_FAILURE(startMonitor(desktop.display()));
    const auto monitorHoldsPort = [&] {
        QDir fds(QStringLiteral("/proc/%1/fd").arg(monitor->pid()));
        for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
            if (fd.symLinkTarget() == port)
                return true;
        return false;
    };
    EXPECT_TRUE(monitorHoldsPort());

    const quint64 window = openImageWindow();
    ASSERT_NE(window, 0u);
    const QString png = scratch + "/received_image.png";
    const qsizetype completed =
        monitor->waitForLine("✅ APPDELEGATE didCompleteImageDownload called with external image URL: " + png, 30000);
    ASSERT_GE(completed, 0) << text(monitor->output());
    // While the module ran, the monitor held no descriptor of the port, and the module reached the reader.
    const QString during = readFile(moduleDir + "/fds-during");
    EXPECT_TRUE(during.contains("->")) << text(during);
    EXPECT_FALSE(during.contains(port)) << text(during);
    EXPECT_GE(reader->waitForLine("$MODULE?"), 0) << text(reader->output());
    EXPECT_TRUE(waitUntil([&] { return logText().contains("External image download completed: " + png); }));

    // The PNG decodes to the module's bytes, and the window shows them.
    QImageReader decoder(png);
    const QImage decoded = decoder.read().convertToFormat(QImage::Format_Grayscale8);
    ASSERT_EQ(decoded.size(), QSize(kSide, kSide)) << text(decoder.errorString());
    for (int y = 0; y < kSide; ++y)
        ASSERT_EQ(QByteArray(reinterpret_cast<const char*>(decoded.constScanLine(y)), kSide), picture.mid(y * kSide, kSide))
            << "row " << y;
    QImage shown;
    EXPECT_EQ(mismatchesOnScreen(window, picture, &shown), 0) << "the screenshot differs from the picture";

    // The port comes back as a connection: identified and asked for its identity again.
    EXPECT_GE(monitor->waitForLine("🔗 Notifying delegate of successful connection", 20000, completed), 0);
    EXPECT_GE(monitor->waitForLine("📱 Device info received", 20000, completed), 0) << text(monitor->output());
    EXPECT_TRUE(monitorHoldsPort());
}

} // namespace
