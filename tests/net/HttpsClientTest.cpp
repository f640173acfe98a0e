/*
 * Tests HttpsClient against the local HTTPS test server of HttpsFixture, whose answers are set per
 * path with setResponse and whose received requests are kept in requests(). send() takes a request
 * and one callback. The callback runs on the VirtualMainLoop while the network runs in real time,
 * so fetch waits for it with waitUntil. Idle and total time-outs follow the loop's clock, which
 * tests move with advance(). Cases cover certificate trust, response framing, size bounds,
 * streaming into a sink, POST, and destroying the client with a request pending.
 */
#include "net/HttpsClient.h"

#include "../support/EventWait.h"
#include "../support/HttpsFixture.h"

#include "core/VirtualMainLoop.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include <optional>

namespace ombrix {
namespace {

using test::HttpsTestServer;
using test::TestCertificates;
using test::waitUntil;

class HttpsClientTest : public test::HttpsFixture {
protected:
    // Sends the request and waits (on real time for the network) for its one completion.
    std::optional<HttpsResponse> fetch(HttpsClient& client, HttpsRequest request)
    {
        // After the first completion, pending loop work and Qt events run once more, so a second
        // call of the callback would be counted and fail the check for exactly one.
        std::optional<HttpsResponse> response;
        int calls = 0;
        client.send(std::move(request), [&](const HttpsResponse& r) {
            response = r;
            ++calls;
        });
        EXPECT_TRUE(waitUntil(loop, [&] { return calls > 0; }));
        loop.runPending();
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        return response;
    }

    HttpsRequest get(const QString& target) { return request(server->url(target)); }
    static HttpsRequest request(const QUrl& url, double idleTimeout = 60, double totalTimeout = 0)
    {
        HttpsRequest r;
        r.url = url;
        r.idleTimeout = idleTimeout;
        r.totalTimeout = totalTimeout;
        return r;
    }

    VirtualMainLoop loop;
};

TEST_F(HttpsClientTest, AnswersOfATrustedServerArriveWithStatusAndBody)
{
    struct Case {
        int status;
        QByteArray body;
    };
    // Statuses 404 and 500 and an empty body are answers, not failures.
    const Case cases[] = {{200, "{\"maj\":\"true\"}"}, {404, "absent"}, {500, ""}, {200, QByteArray(300000, 'x')}};
    HttpsClient client(loop);
    for (const Case& c : cases) {
        server->setResponse(QStringLiteral("/answer"), {c.status, c.body});
        const auto response = fetch(client, get(QStringLiteral("/answer?sw=2.10")));
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->failed()) << response->error.toStdString();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
    // One request reached the server per case.
    ASSERT_EQ(server->requests().size(), std::size(cases));
    EXPECT_EQ(server->requests().front().method, "GET");
    EXPECT_EQ(server->requests().front().target, QStringLiteral("/answer?sw=2.10"));
    // Each completed request has left the client's pending list.
    EXPECT_EQ(client.pendingCount(), 0u);
}

TEST_F(HttpsClientTest, UntrustedCertificatesAreRefused)
{
    // A self-signed certificate that no authority vouches for.
    HttpsTestServer selfSigned(certificates->selfSignedCertificate(), certificates->selfSignedKey());
    ASSERT_TRUE(selfSigned.listening());
    HttpsClient client(loop);
    selfSigned.setResponse(QStringLiteral("/x"), {200, "secret"});
    auto response = fetch(client, request(selfSigned.url(QStringLiteral("/x"))));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->failed());
    EXPECT_TRUE(response->body.isEmpty());
    // The handshake fails before any request is sent, so the server records none and the error
    // names SSL.
    EXPECT_TRUE(selfSigned.requests().empty());
    EXPECT_TRUE(response->error.contains(QStringLiteral("SSL"))) << response->error.toStdString();

    // The test authority's certificate, without OMBRIX_EXTRA_CA_FILE naming that authority.
    qunsetenv("OMBRIX_EXTRA_CA_FILE");
    // With that variable unset, the test authority is not trusted, so the fixture's server is
    // refused as well.
    HttpsClient untrusting(loop);
    server->setResponse(QStringLiteral("/x"), {200, "secret"});
    response = fetch(untrusting, get(QStringLiteral("/x")));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->error.contains(QStringLiteral("SSL"))) << response->error.toStdString();
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpsClientTest, ExtraAuthorityFileWithoutCertificateTrustsOnlyTheSystem)
{
    // The file holds a key, so no authority is added and the test server is refused.
    qputenv("OMBRIX_EXTRA_CA_FILE", certificates->serverKey().toLocal8Bit()); // a key, not a certificate
    HttpsClient client(loop);
    server->setResponse(QStringLiteral("/x"), {200, "secret"});
    const auto response = fetch(client, get(QStringLiteral("/x")));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->failed());
}

TEST_F(HttpsClientTest, SilentServerTimesOutOnTheMainLoopClock)
{
    struct Case {
        double idle;
        double total;
        double expiresAfter;
    };
    // Idle 10 with total 30 ends at 10. Idle 0 sets no idle limit, so total 30 ends at 30. Total 5
    // under idle 60 ends at 5.
    for (const Case c : {Case{10, 30, 10}, Case{0, 30, 30}, Case{60, 5, 5}}) {
        server->setResponse(QStringLiteral("/never"), {200, "late", "text/plain", HttpsTestServer::Mode::silent});
        HttpsClient client(loop);
        std::optional<HttpsResponse> response;
        const std::size_t before = server->requests().size();
        client.send(request(server->url(QStringLiteral("/never")), c.idle, c.total),
                    [&](const HttpsResponse& r) { response = r; });
        // Waiting until the server has the request makes sure the clock is moved only after the
        // request was sent.
        ASSERT_TRUE(waitUntil(loop, [&] { return server->requests().size() > before; }));
        // No Qt events between the two steps of the clock: a transfer signal handled late would
        // count as activity just before the end. A time-out completes within advance() itself.
        loop.advance(c.expiresAfter - 0.01);
        // 0.01 s before the limit nothing has happened; the last 0.01 s ends the request.
        EXPECT_FALSE(response) << "expired early with idle " << c.idle << " total " << c.total;
        loop.advance(0.01);
        ASSERT_TRUE(response) << "did not expire with idle " << c.idle << " total " << c.total;
        // A time-out carries the client's own message and status 0.
        EXPECT_EQ(response->error, HttpsClient::timeoutMessage());
        EXPECT_EQ(response->status, 0);
        EXPECT_EQ(client.pendingCount(), 0u);
    }
}

TEST_F(HttpsClientTest, BodyCutOffBeforeItsLengthIsAFailure)
{
    // cutOff sends less than the announced 20000 bytes, and the partial body is not handed over.
    server->setResponse(QStringLiteral("/fw.bin"), {200, QByteArray(20000, '\x5a'), "application/octet-stream",
                                                    HttpsTestServer::Mode::cutOff});
    HttpsClient client(loop);
    const auto response = fetch(client, get(QStringLiteral("/fw.bin")));
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->failed());
    EXPECT_TRUE(response->body.isEmpty());
}

TEST_F(HttpsClientTest, OnlyHttpsAddressesAreFetched)
{
    HttpsClient client(loop);
    // Plain http to the test server's own port, ftp, and an https address with no host; none of
    // them reaches the server.
    for (const QString& address : {QStringLiteral("http://127.0.0.1:%1/x").arg(server->port()),
                                   QStringLiteral("ftp://127.0.0.1/x"), QStringLiteral("https:///x")}) {
        const auto response = fetch(client, request(QUrl(address)));
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->failed()) << address.toStdString();
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpsClientTest, BodyStreamsIntoTheSinkAndPostCarriesBodyAndHeaders)
{
    const QByteArray firmware(70000, '\x0a');
    server->setResponse(QStringLiteral("/fw.bin"), {200, firmware});
    HttpsClient client(loop);
    auto sink = std::make_shared<QBuffer>();
    sink->open(QIODevice::WriteOnly);
    HttpsRequest download = get(QStringLiteral("/fw.bin"));
    // With a sink, the body goes to the sink and the response body stays empty.
    download.sink = sink;
    auto response = fetch(client, download);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.isEmpty());
    EXPECT_EQ(sink->data(), firmware);

    server->setResponse(QStringLiteral("/upload"), {200, "ok"});
    HttpsRequest post = request(server->url(QStringLiteral("/upload")));
    post.method = "POST";
    post.body = "--b\r\nfield\r\n--b--\r\n";
    // The headers are passed as given, so the server sees this Content-Type.
    post.headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
    response = fetch(client, post);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    const HttpsTestServer::Request posted = server->requests().back();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.body, "--b\r\nfield\r\n--b--\r\n");
    EXPECT_EQ(posted.contentType, "multipart/form-data; boundary=b");
}

TEST_F(HttpsClientTest, ClientDestroyedWithARequestPendingCallsNothing)
{
    server->setResponse(QStringLiteral("/never"), {200, "late", "text/plain", HttpsTestServer::Mode::silent});
    int calls = 0;
    {
        HttpsClient client(loop);
        client.send(get(QStringLiteral("/never")), [&](const HttpsResponse&) { ++calls; });
        ASSERT_TRUE(waitUntil(loop, [&] { return !server->requests().empty(); }));
    }
    // Sixty seconds reaches the request's idle time-out, yet the destroyed client's callback never
    // runs.
    loop.advance(60);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

TEST_F(HttpsClientTest, ABodyCountsOnlyWhenKnownToBeWhole)
{
    struct Case {
        const char* name;
        HttpsTestServer::Mode mode;
        bool whole;
    };
    // Without a length, a cut connection looks like a clean end to the transport: only a length
    // or a chunked end tells a whole body.
    const Case cases[] = {
        {"length", HttpsTestServer::Mode::answer, true},
        {"chunked", HttpsTestServer::Mode::chunked, true},
        {"length, cut", HttpsTestServer::Mode::cutOff, false},
        {"no length, cut without close-notify", HttpsTestServer::Mode::unframedCut, false},
        {"no length, closed", HttpsTestServer::Mode::unframed, false},
    };
    HttpsClient client(loop);
    const QByteArray body(50000, 'f');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->setResponse(QStringLiteral("/fw"), {200, body, "application/octet-stream", c.mode});
        HttpsRequest r = get(QStringLiteral("/fw"));
        // With requireWholeBody, only a Content-Length met in full or a chunked end makes a body
        // count as whole.
        r.requireWholeBody = true;
        const auto response = fetch(client, r);
        ASSERT_TRUE(response);
        if (c.whole) {
            EXPECT_FALSE(response->failed()) << response->error.toStdString();
            EXPECT_EQ(response->body, body);
        } else {
            EXPECT_TRUE(response->failed());
            EXPECT_EQ(response->failure, HttpsFailure::incomplete) << response->error.toStdString();
            // The incomplete failure has its own French message for the user.
            EXPECT_EQ(response->userMessage(), QStringLiteral("la réponse du serveur est incomplète."));
        }
    }
}

TEST_F(HttpsClientTest, BodiesPastTheirBoundAreRefused)
{
    HttpsClient client(loop);
    struct Case {
        const char* name;
        HttpsTestServer::Mode mode;
    };
    const Case cases[] = {{"announced", HttpsTestServer::Mode::answer}, {"unannounced", HttpsTestServer::Mode::chunked}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->setResponse(QStringLiteral("/big"), {200, QByteArray(2 * 1024 * 1024, 'x'), "application/json", c.mode});
        HttpsRequest r = get(QStringLiteral("/big"));
        // The bound is 64 KiB against a 2 MiB body, checked both with the length announced and
        // sent in chunks without it.
        r.maxBodySize = 64 * 1024;
        auto sink = std::make_shared<QBuffer>();
        sink->open(QIODevice::WriteOnly);
        r.sink = sink;
        const auto response = fetch(client, r);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->failure, HttpsFailure::tooLarge) << response->error.toStdString();
        // The sink never holds more than the bound.
        EXPECT_LE(sink->data().size(), 64 * 1024) << "nothing past the bound is kept";
    }
    // At the bound exactly it is an answer.
    server->setResponse(QStringLiteral("/fits"), {200, QByteArray(64 * 1024, 'x')});
    HttpsRequest r = get(QStringLiteral("/fits"));
    r.maxBodySize = 64 * 1024;
    const auto response = fetch(client, r);
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->failed()) << response->error.toStdString();
    // A body exactly at the bound is an answer, kept whole.
    EXPECT_EQ(response->body.size(), 64 * 1024);
}

} // namespace
} // namespace ombrix
