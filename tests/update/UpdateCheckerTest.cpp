/*
 * Tests UpdateChecker's version query and firmware download against a local HTTPS test server,
 * with a virtual main loop. The fixture helpers each start one call and then wait on the loop for
 * its completion. query and answerTo cover the version check, and download fetches into an Updates
 * folder inside a temporary directory. The cases cover parsing the service's JSON, HTTP and body
 * failures, and versions or bases that cannot form a query. They also cover a time-out, an
 * untrusted certificate, replacing stored files, and failed downloads that keep the earlier file.
 * Finally they cover how stored names are cleaned, links at the target name, and the size limit.
 */
#include "update/UpdateChecker.h"

#include "net/HttpsClient.h"

#include "../support/EventWait.h"
#include "../support/HttpsFixture.h"

#include "core/VirtualMainLoop.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace ombrix {
namespace {

using test::HttpsTestServer;
using test::TestCertificates;
using test::waitUntil;

// The query goes to this path under the base. The download tests serve files at "/fichiers/ombrix"
// followed by urlFichier.
const QString kQueryPath = QStringLiteral("/fichiers/ombrix/maj.php");

// The outcome of one download. On success the message is the stored file's full path.
struct Download {
    bool success;
    QString message;
};

// The checker against a real HTTPS server on 127.0.0.1 that the client trusts through
// OMBRIX_EXTRA_CA_FILE.
class UpdateCheckerTest : public test::HttpsFixture {
protected:
    void SetUp() override
    {
        // Wrapped so that a fatal failure in the base setup stops this SetUp too.
        ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
        client = std::make_unique<HttpsClient>(loop);
        ASSERT_TRUE(folder.isValid());
        // The folder is not created here. The first download creates it.
        updates = folder.filePath(QStringLiteral("Documents/OmbrixMonitor/Updates"));
    }
    void TearDown() override
    {
        // The client is released before the base fixture tears down its server.
        client.reset();
        HttpsFixture::TearDown();
    }

    // A null base means the test server's address. An empty but non-null string is passed on as it
    // is.
    UpdateInfo query(const QString& version, const QString& base = {})
    {
        std::optional<UpdateInfo> answer;
        UpdateChecker(*client, base.isNull() ? server->baseUrl() : base)
            .checkForUpdate(version, [&](const UpdateInfo& info) { answer = info; });
        EXPECT_TRUE(waitUntil(loop, [&] { return answer.has_value(); }));
        // -99 and "no answer" mark a completion that never came, so every field comparison fails
        // visibly.
        return answer.value_or(UpdateInfo{-99, "no answer", false, {}});
    }
    UpdateInfo answerTo(int status, const QByteArray& body)
    {
        // Every answerTo call queries version 2.10 against the response set here.
        server->setResponse(kQueryPath, {status, body, "application/json"});
        return query(QStringLiteral("2.10"));
    }
    Download download(const UpdateInfo& info)
    {
        std::optional<Download> result;
        UpdateChecker(*client, server->baseUrl()).downloadUpdate(info, updates, [&](bool success, const QString& message) {
            result = Download{success, message};
        });
        EXPECT_TRUE(waitUntil(loop, [&] { return result.has_value(); }));
        return result.value_or(Download{false, "no answer"});
    }
    // Files in the download folder, temporary ones included.
    QStringList folderEntries() const
    {
        // Hidden and system entries are listed too, so a leftover temporary or dot-named file
        // shows up.
        return QDir(updates).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    static QByteArray fileContents(const QString& path)
    {
        QFile file(path);
        // A missing file reads as "<unreadable>", so it never compares equal to expected contents.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    VirtualMainLoop loop;
    std::unique_ptr<HttpsClient> client;
    QTemporaryDir folder;
    QString updates;
};

TEST_F(UpdateCheckerTest, AnswersOfTheServiceBecomeUpdateInfo)
{
    struct Case {
        const char* body;
        qint64 code;
        QString message; // a prefix when it ends with ": "
        bool available;
        QString url;
    };
    const QString parsing = QStringLiteral("Erreur de parsing JSON");
    const QString invalidCode = QStringLiteral("Réponse invalide du serveur: code_erreur n'est pas un nombre entier");
    // The cases trace the parsing rules. "maj" counts only as a string reading true in any case,
    // so JSON true gives false. A missing code gives -1 with the parse message but keeps maj and
    // url. A code that is a string or a fraction discards everything. A non-zero code keeps its
    // message and fields. A malformed msg_erreur keeps the code but drops the url. Broken JSON
    // adds a detail after "Erreur de parsing JSON: ".
    const Case cases[] = {
        {R"({"code_erreur":0,"msg_erreur":"OK","maj":"TRUE","url":"/maj/fw_2.bin"})", 0, "OK", true, "/maj/fw_2.bin"},
        {R"({"code_erreur":0,"msg_erreur":"OK","maj":true,"url":"/maj/fw_2.bin"})", 0, "OK", false, "/maj/fw_2.bin"},
        {R"({"code_erreur":0,"msg_erreur":"À jour","maj":"false","url":""})", 0, "À jour", false, ""},
        {R"({"maj":"true","url":"/maj/fw_3.bin"})", -1, parsing, true, "/maj/fw_3.bin"},
        // A code that is not a whole number says nothing: never the service's "OK" as the alert.
        {R"({"code_erreur":"0","msg_erreur":"OK"})", -1, invalidCode, false, ""},
        {R"({"code_erreur":1.5,"msg_erreur":"x","maj":1})", -1, invalidCode, false, ""},
        {R"({"code_erreur":3,"msg_erreur":"Version inconnue","maj":"true","url":"/maj/fw.bin"})", 3, "Version inconnue", true, "/maj/fw.bin"},
        {R"({"code_erreur":0,"msg_erreur":["a"],"url":5})", 0, parsing, false, ""},
        {R"([{"code_erreur":0}])", -1, parsing, false, ""},
        {R"({"code_erreur":0,)", -1, parsing + ": ", false, ""},
        {"not json", -1, parsing + ": ", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const UpdateInfo info = answerTo(200, c.body);
        EXPECT_EQ(info.codeErreur, c.code);
        if (c.message.endsWith(QStringLiteral(": "))) {
            // A prefix case also needs some detail after the prefix, not just the prefix itself.
            EXPECT_TRUE(info.msgErreur.startsWith(c.message) && info.msgErreur.size() > c.message.size())
                << info.msgErreur.toStdString();
        } else {
            EXPECT_EQ(info.msgErreur, c.message);
        }
        EXPECT_EQ(info.majDisponible, c.available);
        EXPECT_EQ(info.urlFichier, c.url);
    }
    const std::vector<HttpsTestServer::Request> requests = server->requests();
    // One request per case. Its target carries the version as the sw parameter.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests.front().method, "GET");
    EXPECT_EQ(requests.front().target, QStringLiteral("/fichiers/ombrix/maj.php?sw=2.10"));
}

TEST_F(UpdateCheckerTest, StatusAndBodyFailures)
{
    struct Case {
        int status;
        QByteArray body;
        qint64 code;
        QString message;
    };
    // Any status other than 200 becomes the code, whatever the body says. An empty body, Latin-1
    // text or bytes that are not UTF-8 all give "Données invalides reçues".
    const Case cases[] = {
        {404, "<html>not here</html>", 404, "Erreur HTTP: 404"},
        {500, R"({"code_erreur":0,"maj":"true"})", 500, "Erreur HTTP: 500"},
        {200, "", -1, "Données invalides reçues"},
        {200, "{\"msg_erreur\":\"caf\xe9\"}", -1, "Données invalides reçues"}, // Latin-1, not UTF-8
        {200, "\xff\xfe{\0}", -1, "Données invalides reçues"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const UpdateInfo info = answerTo(c.status, c.body);
        EXPECT_EQ(info.codeErreur, c.code);
        EXPECT_EQ(info.msgErreur, c.message);
        EXPECT_FALSE(info.majDisponible);
        EXPECT_TRUE(info.urlFichier.isEmpty());
    }
}

TEST_F(UpdateCheckerTest, VersionsAndAddressesThatCannotFormAQueryFailAtOnce)
{
    const QString base = server->baseUrl();
    // Versions with a space, "&", "#", "/" or a non-ASCII letter are refused. Bases with a plain
    // http scheme, no address, an empty string or their own query are refused too.
    const std::pair<QString, QString> cases[] = {
        {"2.10 beta", base},            {"2.10&debug=1", base},  {"2.10#x", base},
        {"2.10/../../admin", base},     {"v2é", base},           {"2.10", "http://127.0.0.1:1"},
        {"2.10", "not an address"},     {"2.10", ""},            {"2.10", base + "?x=1"},
    };
    for (const auto& [version, address] : cases) {
        SCOPED_TRACE((version + " at " + address).toStdString());
        std::optional<UpdateInfo> answer;
        UpdateChecker(*client, address).checkForUpdate(version, [&](const UpdateInfo& info) { answer = info; });
        // The completion must already have run when checkForUpdate returns, without any turn of
        // the loop.
        ASSERT_TRUE(answer) << "the completion runs at once, on the caller's thread";
        EXPECT_EQ(answer->codeErreur, -1);
        EXPECT_EQ(answer->msgErreur, QStringLiteral("URL invalide"));
    }
    // None of the refused cases reached the server.
    EXPECT_TRUE(server->requests().empty());

    // Letters, digits and . - _ ~ pass unchanged; a trailing "/" of the base is ignored.
    server->setResponse(kQueryPath, {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"false"})", "application/json"});
    EXPECT_EQ(query(QStringLiteral("V2.10-rc_1~b"), base + "/").codeErreur, 0);
    EXPECT_EQ(server->requests().back().target, QStringLiteral("/fichiers/ombrix/maj.php?sw=V2.10-rc_1~b"));
}

TEST_F(UpdateCheckerTest, TransportFailuresAreConnectionErrors)
{
    // A server that never answers: the 10-second request time-out, on the main loop's clock.
    server->setResponse(kQueryPath, {200, "late", "application/json", HttpsTestServer::Mode::silent});
    std::optional<UpdateInfo> answer;
    UpdateChecker(*client, server->baseUrl()).checkForUpdate(QStringLiteral("2.10"), [&](const UpdateInfo& info) {
        answer = info;
    });
    // The clock is advanced only once the server holds the request. Then 9.9 seconds give no
    // answer, and 0.1 more reach the 10-second limit.
    ASSERT_TRUE(waitUntil(loop, [&] { return !server->requests().empty(); }));
    loop.advance(9.9);
    EXPECT_FALSE(answer);
    loop.advance(0.1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->codeErreur, -1);
    EXPECT_EQ(answer->msgErreur, QStringLiteral("Erreur de connexion: le serveur n'a pas répondu à temps."));

    // A certificate nobody vouches for.
    HttpsTestServer untrusted(certificates->selfSignedCertificate(), certificates->selfSignedKey());
    untrusted.setResponse(kQueryPath, {200, R"({"code_erreur":0,"maj":"true","url":"/x"})", "application/json"});
    const UpdateInfo info = query(QStringLiteral("2.10"), untrusted.baseUrl());
    EXPECT_EQ(info.codeErreur, -1);
    EXPECT_EQ(info.msgErreur, QStringLiteral("Erreur de connexion: le certificat du serveur a été refusé."));
    EXPECT_FALSE(info.majDisponible);
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(UpdateCheckerTest, DownloadStoresTheFileAndReplacesAnOlderOne)
{
    // A 24-byte piece holding a line feed, a NUL and 0xFF, repeated 4000 times, gives 96000 bytes.
    // This checks that binary content is stored unchanged.
    const QByteArray firmware = QByteArray("\x0a\x00\xff OMBRIX firmware 2.11 ", 24).repeated(4000);
    server->setResponse(QStringLiteral("/fichiers/ombrix/maj/fw_2.bin"), {200, firmware});
    const UpdateInfo info{0, "OK", true, "/maj/fw_2.bin"};

    Download result = download(info); // creates Documents/OmbrixMonitor/Updates
    ASSERT_TRUE(result.success) << result.message.toStdString();
    // The success message is the full path of the stored file.
    EXPECT_EQ(result.message, updates + QStringLiteral("/fw_2.bin"));
    EXPECT_EQ(fileContents(result.message), firmware);

    const QByteArray newer = QByteArray("newer firmware").repeated(10);
    server->setResponse(QStringLiteral("/fichiers/ombrix/maj/fw_2.bin"), {200, newer});
    result = download(info);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(fileContents(result.message), newer);
    // The second download overwrote the first in place, and no temporary file was left beside it.
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("fw_2.bin")});
    EXPECT_EQ(server->requests().back().target, QStringLiteral("/fichiers/ombrix/maj/fw_2.bin"));
}

TEST_F(UpdateCheckerTest, FailedDownloadsStoreNothingAndKeepTheEarlierFile)
{
    const QByteArray earlier("earlier firmware");
    // An earlier file is written first, so each failure can be shown to leave it untouched.
    ASSERT_TRUE(QDir().mkpath(updates));
    {
        QFile file(updates + QStringLiteral("/fw_2.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    const QString path = QStringLiteral("/fichiers/ombrix/maj/fw_2.bin");
    struct Case {
        HttpsTestServer::Response response;
        QString message;
    };
    // The failures are 404, 500, an empty body and a body cut off part-way. Only the cut-off case
    // checks just the prefix, since its detail varies.
    const Case cases[] = {
        {{404, "<html>Not Found</html>", "text/html"}, "Erreur de téléchargement: Erreur HTTP: 404"},
        {{500, "error page", "text/html"}, "Erreur de téléchargement: Erreur HTTP: 500"},
        {{200, "", "application/octet-stream"}, "Erreur de téléchargement: fichier vide"},
        {{200, QByteArray(50000, 'f'), "application/octet-stream", HttpsTestServer::Mode::cutOff},
         "Erreur de téléchargement: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        server->setResponse(path, c.response);
        const Download result = download(UpdateInfo{0, "OK", true, "/maj/fw_2.bin"});
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.startsWith(c.message)) << result.message.toStdString();
        EXPECT_EQ(fileContents(updates + QStringLiteral("/fw_2.bin")), earlier);
        EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("fw_2.bin")}) << "no temporary file is left";
    }

    // Refused before any request.
    const std::size_t before = server->requests().size();
    // An update marked unavailable, an empty url and a url with a space all fail at once without a
    // request.
    const std::pair<UpdateInfo, QString> refused[] = {
        {UpdateInfo{0, "OK", false, "/maj/fw_2.bin"}, "Aucune mise à jour disponible"},
        {UpdateInfo{0, "OK", true, ""}, "Aucune mise à jour disponible"},
        {UpdateInfo{0, "OK", true, "/maj/fw 2.bin"}, "URL invalide pour le téléchargement"},
    };
    for (const auto& [info, message] : refused) {
        std::optional<Download> result;
        UpdateChecker(*client, server->baseUrl()).downloadUpdate(info, updates, [&](bool success, const QString& text) {
            result = Download{success, text};
        });
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->success);
        EXPECT_EQ(result->message, message);
    }
    EXPECT_EQ(server->requests().size(), before);
}

TEST_F(UpdateCheckerTest, StoredNamesNeverLeaveTheUpdatesFolder)
{
    // The stored name is the url's last path segment, percent-decoded, without query or fragment.
    // Encoded slashes are decoded first, so "..%2F..%2Fx" gives "x". Empty, ".", "..",
    // dot-leading, NUL, unparsable or ":"-leading names fall back to "update.bin".
    const std::pair<QString, QString> cases[] = {
        {"/maj/fw_2.bin", "fw_2.bin"},       {"fw.bin", "fw.bin"},           {"/maj/fw%202.bin", "fw 2.bin"},
        {"/maj/fw.bin?x=1#y", "fw.bin"},     {"/maj/", "update.bin"},        {"/", "update.bin"},
        {"/maj/..", "update.bin"},           {"/maj/.", "update.bin"},       {"/maj/.bashrc", "update.bin"},
        {"/maj/..%2F..%2Fx", "x"},           {"/maj/a%2Fb", "b"},   {"/maj/%00", "update.bin"},
        {"http://[bad", "update.bin"},       {"/maj/:fw.bin", "update.bin"}, // Qt reads ":name" as a resource path
    };
    for (const auto& [urlFichier, name] : cases)
        EXPECT_EQ(UpdateChecker::localFileName(urlFichier), name) << urlFichier.toStdString();

    // A real download of such a path lands inside the folder under the fallback name.
    server->setHandler([](const HttpsTestServer::Request& request) -> std::optional<HttpsTestServer::Response> {
        if (request.path.startsWith(QStringLiteral("/fichiers/ombrix/")))
            return HttpsTestServer::Response{200, "firmware"};
        return std::nullopt;
    });
    // The decoded last segment is ".profile". It starts with a dot, so the file is stored as
    // update.bin inside the folder.
    const Download result = download(UpdateInfo{0, "OK", true, "/maj/..%2F..%2F.profile"});
    ASSERT_TRUE(result.success) << result.message.toStdString();
    EXPECT_EQ(result.message, updates + QStringLiteral("/update.bin"));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("update.bin")});
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("Documents/.profile"))));
}

TEST_F(UpdateCheckerTest, DownloadsReplaceALinkAtTheirNameAndStayWithinTheirBound)
{
    const UpdateInfo info{0, "OK", true, "/maj/fw_2.bin"};
    ASSERT_TRUE(QDir().mkpath(updates));
    const QString victim = folder.filePath(QStringLiteral("victim.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    const QString target = updates + QStringLiteral("/fw_2.bin");
    // A link with the download's name points at a file outside the folder.
    ASSERT_TRUE(QFile::link(victim, target));
    server->setResponse(QStringLiteral("/fichiers/ombrix/maj/fw_2.bin"), {200, QByteArray(1000, 'F')});
    const Download stored = download(info);
    ASSERT_TRUE(stored.success) << stored.message.toStdString();
    EXPECT_EQ(fileContents(victim), "precious") << "the link is replaced, never followed";
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    EXPECT_EQ(fileContents(target), QByteArray(1000, 'F'));
    // The stored file must not be readable by group or others.
    EXPECT_EQ(QFileInfo(target).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

    // Past 16 MiB nothing is stored; the file already there stays.
    server->setResponse(QStringLiteral("/fichiers/ombrix/maj/fw_2.bin"),
                        {200, QByteArray(UpdateChecker::maxFirmwareSize + 1, 'G'), "application/octet-stream",
                         HttpsTestServer::Mode::chunked});
    const Download tooBig = download(info);
    EXPECT_FALSE(tooBig.success);
    EXPECT_EQ(tooBig.message, QStringLiteral("Erreur de téléchargement: la réponse du serveur dépasse la taille permise."));
    EXPECT_EQ(fileContents(target), QByteArray(1000, 'F'));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("fw_2.bin")});
}

} // namespace
} // namespace ombrix
