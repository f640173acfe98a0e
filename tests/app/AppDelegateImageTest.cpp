// The controller and the reader's picture: in-band reception, the Image button, the upload.
#include "AppDelegateFixture.h"

using namespace ombrix;
using ombrix::test::AppDelegateTest;
using ombrix::test::ConsoleCapture;
using ombrix::test::PtyReader;

namespace {

// The reader's text for a picture: start marker, hex lines of 64 digits, end marker.
QByteArray pictureText(const QByteArray& picture)
{
    QByteArray text = "#GET_IMAGE\r\n";
    const QByteArray hex = picture.toHex().toUpper();
    for (qsizetype at = 0; at < hex.size(); at += 64)
        text += hex.mid(at, 64) + "\r\n";
    return text + "#END\r\n";
}

QByteArray testPicture()
{
    QByteArray bytes(589824, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 768 + i / 768 * 3);
    return bytes;
}

class ImageRoutingTest : public AppDelegateTest {
protected:
    void SetUp() override
    {
        AppDelegateTest::SetUp();
        qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(temp.filePath("dev")));
    }
    void TearDown() override
    {
        qunsetenv("OMBRIX_SCRATCH_DIR");
        AppDelegateTest::TearDown();
        uploadServer.reset();
        qunsetenv("OMBRIX_EXTRA_CA_FILE");
    }

    // A server on 127.0.0.1 that accepts pictures, with its address in the settings.
    void startUploadServer()
    {
        certificates = std::make_unique<test::TestCertificates>();
        ASSERT_TRUE(certificates->ok()) << certificates->error().toStdString();
        qputenv("OMBRIX_EXTRA_CA_FILE", certificates->authorityFile().toLocal8Bit());
        uploadServer = std::make_unique<test::HttpsTestServer>(certificates->serverCertificate(), certificates->serverKey());
        ASSERT_TRUE(uploadServer->listening());
        uploadServer->setResponse("/fichiers/ombrix/upload_image.php", {200, "OK", "text/plain"});
        storeSettings({{"AutoConnect", false}, {"uploadServerBaseURL", uploadServer->baseUrl()}});
    }

    // The characters typed so far (key presses of characters; Return and other keys left out).
    QString typedText() const
    {
        QString text;
        for (const KeyAction& action : keyboard.actions())
            if (action.type == KeyAction::Type::KeyDown && action.key == Key::Unicode)
                text += QString::fromUcs4(&action.scalar, 1);
        return text;
    }

    std::unique_ptr<test::TestCertificates> certificates;
    std::unique_ptr<test::HttpsTestServer> uploadServer;

    // Sends text as the reader, in pieces the pseudo-terminal holds, letting the link read them.
    void sendAsReader(const QByteArray& text)
    {
        for (qsizetype at = 0; at < text.size(); at += 4096) {
            reader->send(text.mid(at, 4096));
            loop.advance(0.17); // 17 reads of 256 bytes
        }
    }
};

TEST_F(ImageRoutingTest, AnInBandPictureReachesTheWindowAndTheScanAfterItIsTyped)
{
    // The Image button also runs the download module: here one that cannot start, so the port is
    // taken back at once and the reader identified again.
    storeSettings({{"AutoConnect", false}, {"showImageButton", true},
                   {"externalModuleInterpreterPath", temp.filePath("no-module")}});
    launch();
    controller->showSettingsWindow();
    connectReader();
    auto* imageButton = controller->settings()->findChild<QPushButton*>("imageButton");
    ASSERT_NE(imageButton, nullptr);
    EXPECT_TRUE(imageButton->isVisible());
    imageButton->click();
    ASSERT_NE(controller->imageWindow()->window(), nullptr);
    EXPECT_TRUE(controller->imageWindow()->window()->isVisible());
    loop.advance(0.5);
    ASSERT_TRUE(test::waitUntil(loop, [&] { return controller->serial()->isConnected(); }, 5000));
    reader->send("#OMBRIX!");
    loop.advance(0.02);
    ASSERT_FALSE(controller->serial()->isDetecting());

    // The user goes back to the application the scans are for.
    controller->imageWindow()->window()->hide();
    controller->settings()->window()->hide();
    ConsoleCapture console;
    const QByteArray picture = testPicture();
    sendAsReader(pictureText(picture) + "4006381333931\r\n");
    loop.advance(0.5);

    EXPECT_EQ(controller->imageWindow()->currentImageData(), picture);
    const QStringList messages = logMessages();
    EXPECT_EQ(messages.count("Image download completed: 589824 bytes"), 2);
    EXPECT_TRUE(messages.contains("Image download progress: 100% (589824 bytes)"));
    EXPECT_TRUE(logText().contains("[INFO] Received data: 4006381333931\\r\\n"));
    EXPECT_TRUE(console.contains("⌨️ Simulating keyboard input for: 4006381333931\\r\\n..."));
    EXPECT_EQ(console.count("🚨🚨🚨 APPDELEGATE didCompleteImageDownload called with 589824 bytes 🚨🚨🚨"), 2);
    ImageWindow& window = *controller->imageWindow()->window();
    EXPECT_EQ(window.progressLabel()->text(), QString::fromUtf8("Image téléchargée avec succès (589824 bytes)"));
    EXPECT_TRUE(window.sendButton()->isEnabled());
    EXPECT_EQ(window.imageView()->image().pixel(5, 2) & 0xFF, uchar(picture[2 * 768 + 5]));
    // Nothing of the picture was typed: the scan alone was.
    EXPECT_EQ(typedText(), "4006381333931");
}

TEST_F(ImageRoutingTest, AScanAfterAHalfPictureAndASecondOfSilenceIsTyped)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    connectReader();
    ConsoleCapture console;
    const QByteArray text = pictureText(testPicture());
    sendAsReader(text.left(text.size() / 2));
    loop.advance(1.1);
    EXPECT_TRUE(logMessages().last().startsWith("Image download abandoned after "))
        << logMessages().last().toStdString();
    reader->send("4006381333931\r\n");
    loop.advance(0.5);
    EXPECT_TRUE(logText().contains("[INFO] Received data: 4006381333931\\r\\n"));
    EXPECT_EQ(typedText(), "4006381333931");
    EXPECT_FALSE(controller->imageWindow()->currentImageData().has_value());
}

// A picture's progress reaches the log once per tenth at most; the next picture starts again.
TEST_F(ImageRoutingTest, ProgressReachesTheLogAtMostEveryTenPercent)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    for (int picture = 0; picture < 2; ++picture) {
        for (int chunk = 1; chunk <= 218; ++chunk)
            controller->serialCommunicatorDidReceiveImageData(*controller->serial(), chunk / 218.0, chunk * 2706);
        controller->serialCommunicatorDidCompleteImageDownload(*controller->serial(), QByteArray(589824, '\x10'));
    }
    loop.runPending();
    QStringList progress;
    for (const QString& message : logMessages()) {
        if (message.startsWith("Image download progress: "))
            progress << message;
    }
    EXPECT_EQ(progress.size(), 22) << progress.join('\n').toStdString(); // 0 % .. 100 %, twice
    EXPECT_EQ(progress.first(), "Image download progress: 0% (2706 bytes)");
    EXPECT_EQ(progress[10], "Image download progress: 100% (589908 bytes)");
}

TEST_F(ImageRoutingTest, TheImageRequestNeedsAConnection)
{
    storeSettings({{"AutoConnect", false}});
    launch();
    controller->settingsDidRequestImage();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "Erreur");
    EXPECT_EQ(alerts.last().informative, "Aucune connexion active");
    EXPECT_EQ(controller->imageWindow()->window(), nullptr);

    connectReader();
    controller->settingsDidRequestImage();
    EXPECT_EQ(alerts.shown.size(), 1u);
    ASSERT_NE(controller->imageWindow()->window(), nullptr);
    EXPECT_TRUE(logMessages().contains("Image download requested"));
    // The reader's identity reaches the open window.
    controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "1.05", "A123-V1.05");
    loop.runPending();
    EXPECT_EQ(controller->imageWindow()->window()->serialLabel()->text(), "S/N: A123");
    EXPECT_EQ(controller->imageWindow()->window()->versionLabel()->text(), "Version: 1.05");
}

// The send button posts the held picture to the configured server with the serial number of the
// settings window's device line, or "Unknown" before that window was ever shown.
TEST_F(ImageRoutingTest, SendingUploadsToTheConfiguredServerWithTheSettingsSerialNumber)
{
    ASSERT_NO_FATAL_FAILURE(startUploadServer());
    test::HttpsTestServer& server = *uploadServer;
    launch();

    const QByteArray picture = testPicture();
    for (const bool withSettingsWindow : {false, true}) {
        if (withSettingsWindow) {
            controller->showSettingsWindow();
            controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "2.10", "7001234");
            loop.runPending();
        }
        controller->serialCommunicatorDidCompleteImageDownload(*controller->serial(), picture);
        connectReader();
        controller->settingsDidRequestImage();
        loop.runPending();
        controller->sendImageButtonClicked();
        const std::size_t before = alerts.shown.size();
        ASSERT_TRUE(test::waitUntil(loop, [&] { return alerts.shown.size() > before; }));
        EXPECT_EQ(alerts.last().informative, QString::fromUtf8("Image envoyée avec succès!"));
        controller->serial()->disconnect(false);
        reader.reset();
    }
    const std::vector<test::HttpsTestServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].body.contains("name=\"serial_number\"\r\n\r\nUnknown\r\n"));
    EXPECT_TRUE(requests[1].body.contains("name=\"serial_number\"\r\n\r\n7001234\r\n"));
    EXPECT_TRUE(logMessages().contains("Uploading image to Tavelle server..."));
    EXPECT_TRUE(logMessages().contains("Upload response: 200"));
}

// The upload's serial number is the identity line the settings window shows: emptied by a loss of
// the reader, back when the window is shown again, whatever the image window or the tray hold.
TEST_F(ImageRoutingTest, TheUploadTakesTheSerialNumberOfTheSessionsIdentityLine)
{
    ASSERT_NO_FATAL_FAILURE(startUploadServer());
    test::HttpsTestServer& server = *uploadServer;
    launch();
    controller->showSettingsWindow();
    controller->serialCommunicatorDidCompleteImageDownload(*controller->serial(), testPicture());

    const struct {
        const char* step;
        std::function<void()> change;
        const char* serialNumber;
    } cases[] = {
        {"identity reported",
         [&] { controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "2.05", "A1B2C3"); }, "A1B2C3"},
        {"reader lost", [&] { controller->serialCommunicatorDidDisconnectFromPort(*controller->serial(), "/dev/ttyACM0"); },
         "Unknown"},
        {"window shown again", [&] { controller->showSettingsWindow(); }, "A1B2C3"},
        {"identity without a version",
         [&] { controller->serialCommunicatorDidReceiveDeviceInfo(*controller->serial(), "", "Z9"); }, "Z9"},
    };
    for (const auto& c : cases) {
        c.change();
        loop.runPending();
        const std::size_t requestsBefore = server.requests().size();
        const std::size_t alertsBefore = alerts.shown.size();
        controller->sendImageButtonClicked();
        ASSERT_TRUE(test::waitUntil(loop, [&] { return server.requests().size() > requestsBefore; })) << c.step;
        const QByteArray field = QByteArray("name=\"serial_number\"\r\n\r\n") + c.serialNumber + "\r\n";
        EXPECT_TRUE(server.requests().back().body.contains(field)) << c.step;
        EXPECT_EQ(controller->settings()->serialText(), controller->session().deviceLine()) << c.step;
        ASSERT_TRUE(test::waitUntil(loop, [&] { return alerts.shown.size() > alertsBefore; })) << c.step;
    }
}

} // namespace
