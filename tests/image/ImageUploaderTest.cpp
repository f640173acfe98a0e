/*
 * Tests the image uploader against a local HTTPS test server; each test drives upload() on a
 * virtual main loop and waits for its completion callback. The first test checks each request's
 * method, path, Content-Type boundary and closing delimiter. It then has a Python script parse the
 * multipart body, checks the four parts in order, and decodes the sent BMP with Qt to compare it
 * with the raw picture. The other tests cover a server error, a refused connection, a base address
 * that is not https, and a silent server timed out on the virtual clock, with the uploader's log
 * lines gathered in logLines.
 */
#include "image/BmpEncoder.h"
#include "image/ImageUploader.h"

#include "../support/EventWait.h"
#include "../support/HttpsFixture.h"
#include "ImageTestSupport.h"

#include "core/VirtualMainLoop.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace ombrix;
using namespace ombrix::test;

namespace {

// What the completion callback reported: its success flag and its message.
struct Outcome {
    bool success;
    QString message;
};

// The form as Python's e-mail parser reads it: the boundary, the defects it found, and each part.
struct ParsedForm {
    QString boundary;
    QStringList defects;
    struct Part {
        QString name;
        QString filename;
        QString type;
        QByteArray data;
    };
    std::vector<Part> parts;
};

// Writes the body to a temporary file and runs parse_multipart.py from the OMBRIX_SOURCE_DIR tree
// on the content type and that file. Returns nullopt when the file cannot be fully written, the
// program fails, or its JSON does not report a multipart form. Output that is not JSON gives an
// empty object, so it lands in the last case too.
std::optional<ParsedForm> parseWithPython(const QByteArray& contentType, const QByteArray& body)
{
    QTemporaryDir dir;
    const QString bodyFile = dir.filePath("body");
    QFile file(bodyFile);
    // A short write would hand the script a truncated body, so it counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
        return std::nullopt;
    // Closed before the script runs so that every byte is flushed to disk.
    file.close();
    bool ok = false;
    const QByteArray out = testsupport::runProgram(
        "python3",
        {qEnvironmentVariable("OMBRIX_SOURCE_DIR") + "/tests/image/parse_multipart.py", QString::fromLatin1(contentType),
         bodyFile},
        QProcessEnvironment::systemEnvironment(), &ok);
    if (!ok)
        return std::nullopt;
    const QJsonObject json = QJsonDocument::fromJson(out).object();
    if (!json.value("multipart").toBool())
        return std::nullopt;
    ParsedForm form;
    form.boundary = json.value("boundary").toString();
    for (const QJsonValue& defect : json.value("defects").toArray())
        form.defects << defect.toString();
    for (const QJsonValue& value : json.value("parts").toArray()) {
        const QJsonObject part = value.toObject();
        // The script sends each part's data as base64; it is decoded back to the raw bytes the
        // server received.
        form.parts.push_back({part.value("name").toString(), part.value("filename").toString(),
                              part.value("type").toString(),
                              QByteArray::fromBase64(part.value("data").toString().toLatin1())});
    }
    return form;
}

class ImageUploaderTest : public test::HttpsFixture {
protected:
    // Returns early when the base fixture failed fatally, so server is never touched. Otherwise it
    // makes the upload path answer 200 and builds an uploader whose log lines go to logLines.
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (HasFatalFailure())
            return;
        server->setResponse("/fichiers/ombrix/upload_image.php", {200, "OK", "text/plain"});
        uploader = std::make_unique<ImageUploader>(loop, [this](const QString& line) { logLines << line; });
    }

    // Starts one upload and waits on the loop until the callback has run. runPending() then lets
    // any late second callback show up, so the count check catches a double completion. When no
    // callback came, it returns an "no completion" failure instead of reading an empty vector.
    Outcome upload(const QString& baseUrl, const QByteArray& image, const QString& serial)
    {
        std::vector<Outcome> outcomes;
        uploader->upload(baseUrl, image, serial,
                         [&](bool success, const QString& message) { outcomes.push_back({success, message}); });
        EXPECT_TRUE(waitUntil(loop, [&] { return !outcomes.empty(); }));
        loop.runPending();
        EXPECT_EQ(outcomes.size(), 1u);
        return outcomes.empty() ? Outcome{false, "no completion"} : outcomes.front();
    }

    VirtualMainLoop loop;
    // Declared after loop, with which it is built, so it is destroyed before loop.
    std::unique_ptr<ImageUploader> uploader;
    QStringList logLines;
};

// Two uploads of the same picture, the second with a trailing slash on the base address. Both must
// reach the same path, and each must carry its own boundary.
TEST_F(ImageUploaderTest, ThePictureReachesTheServerAsAMultipartFormWithAFreshBoundary)
{
    const QByteArray image = testPicture();
    const Outcome first = upload(server->baseUrl(), image, "A1B2C3");
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.message, QString::fromUtf8("Image envoyée avec succès!"));
    EXPECT_EQ(logLines, (QStringList{"Uploading image to Tavelle server...", "Upload response: 200"}));
    EXPECT_TRUE(upload(server->baseUrl() + "/", image, "A1B2C3").success);

    const std::vector<HttpsTestServer::Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    QStringList boundaries;
    for (const HttpsTestServer::Request& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/fichiers/ombrix/upload_image.php");
        static const QRegularExpression header(
            "^multipart/form-data; boundary=([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$");
        const QRegularExpressionMatch match = header.match(QString::fromLatin1(request.contentType));
        ASSERT_TRUE(match.hasMatch()) << request.contentType.toStdString();
        const QString boundary = match.captured(1);
        boundaries << boundary;
        // The body must close with CR LF, "--", the boundary, "--" and a final CR LF.
        EXPECT_TRUE(request.body.endsWith("\r\n--" + boundary.toLatin1() + "--\r\n"));

        const std::optional<ParsedForm> form = parseWithPython(request.contentType, request.body);
        ASSERT_TRUE(form.has_value()) << "python3 could not read the form";
        EXPECT_EQ(form->boundary, boundary);
        // Any defect Python's parser reports means the form is malformed, even when the parts came
        // out.
        EXPECT_TRUE(form->defects.isEmpty()) << form->defects.join(", ").toStdString();
        ASSERT_EQ(form->parts.size(), 4u);
        EXPECT_EQ(form->parts[0].name, "image");
        EXPECT_EQ(form->parts[0].filename, "image.bmp");
        EXPECT_EQ(form->parts[0].type, "image/bmp");
        EXPECT_EQ(form->parts[0].data, createBMPData(image));
        EXPECT_EQ(form->parts[1].name, "timestamp");
        // Only checked for presence, since its value depends on the clock.
        EXPECT_FALSE(form->parts[1].data.isEmpty());
        EXPECT_EQ(form->parts[2].name, "source");
        EXPECT_EQ(form->parts[2].data, "OMBRIX");
        EXPECT_EQ(form->parts[3].name, "serial_number");
        EXPECT_EQ(form->parts[3].data, "A1B2C3");

        // The file in the form is a BMP that a real decoder reads back as the picture.
        QTemporaryDir dir;
        QFile bmp(dir.filePath("sent.bmp"));
        ASSERT_TRUE(bmp.open(QIODevice::WriteOnly));
        bmp.write(form->parts[0].data);
        bmp.close();
        EXPECT_EQ(greyLevelsFromQt(bmp.fileName()), image);
    }
    // The two uploads must not reuse a boundary.
    EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST_F(ImageUploaderTest, FailuresGiveTheirMessages)
{
    // With a 500 answer, the message carries the status and the log records the response code.
    server->setResponse("/fichiers/ombrix/upload_image.php", {500, "<html>oops</html>", "text/html"});
    const Outcome serverError = upload(server->baseUrl(), testPicture(100), "A1");
    EXPECT_FALSE(serverError.success);
    EXPECT_EQ(serverError.message, "Erreur serveur: 500");
    EXPECT_EQ(logLines.last(), "Upload response: 500");

    // A port nobody listens on: the connection is refused.
    QTcpServer probe;
    // Port 0 makes the system pick a free port. Closing the listener right away leaves a port with
    // nothing on it.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    const Outcome refused = upload(QStringLiteral("https://127.0.0.1:%1").arg(closedPort), testPicture(100), "A1");
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, QString::fromUtf8("Erreur de réseau: le serveur est injoignable.")) << refused.message.toStdString();
    EXPECT_TRUE(logLines.last().startsWith("Upload failed: ")) << logLines.last().toStdString();

    // A base address that is not https is refused without a request.
    const Outcome plain = upload(QStringLiteral("http://127.0.0.1:%1").arg(server->port()), testPicture(100), "A1");
    EXPECT_FALSE(plain.success);
    EXPECT_TRUE(plain.message.startsWith(QString::fromUtf8("Erreur de réseau: "))) << plain.message.toStdString();
    // Only the 500 request reached the test server: the refused one went to another port, and the
    // plain http one was turned down before any request.
    EXPECT_EQ(server->requests().size(), 1u);
}

// A server that takes the request and never answers: the upload fails after 60 s of silence.
TEST_F(ImageUploaderTest, ASilentServerTimesOutAfterSixtySeconds)
{
    // In silent mode the server records the request and never answers.
    server->setResponse("/fichiers/ombrix/upload_image.php", {200, "", "text/plain", HttpsTestServer::Mode::silent});
    std::vector<Outcome> outcomes;
    uploader->upload(server->baseUrl(), testPicture(100), "A1",
                     [&](bool success, const QString& message) { outcomes.push_back({success, message}); });
    // The virtual clock is moved only once the request has surely arrived at the server.
    ASSERT_TRUE(waitUntil(loop, [&] { return server->requests().size() == 1; }));
    // No Qt events between the two steps of the clock: a progress signal of the upload that is
    // handled late would count as activity at 59 s. A time-out fires within advance() itself.
    loop.advance(59.0);
    EXPECT_TRUE(outcomes.empty());
    // 59 + 1.5 = 60.5 s of silence, past the 60 s limit.
    loop.advance(1.5);
    ASSERT_TRUE(waitUntil(loop, [&] { return !outcomes.empty(); }));
    EXPECT_FALSE(outcomes.front().success);
    EXPECT_EQ(outcomes.front().message, QString::fromUtf8("Erreur de réseau: le serveur n'a pas répondu à temps."));
}

} // namespace
