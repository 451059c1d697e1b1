/*
 * Checks which redirects the HTTP session follows, first as a pure decision on two URLs and then
 * with real requests against local fixture servers. A request that carries a key may be redirected
 * within its own origin, meaning the same scheme, host and port; without a key another host is
 * fine, but not a step down from https to http. In the request tests a server answers with a
 * redirect, the session's completion fills an Answer, and the servers' request logs show where the
 * request really went.
 */
#include "common/fixturehttpserver.h"
#include "common/testregistry.h"

#include "platform/httpsession.h"

#include <QMutex>
#include <QTest>

namespace {
// Holds the outcome of one request. The completion writes the three fields under the mutex, so
// once callCount() has returned 1 the response and error of that call are complete and can be read
// without the lock.
struct Answer {
    QMutex mutex;
    int calls = 0;
    HttpResponse response;
    std::optional<Error> error;

    HttpCompletion completion()
    {
        // The lambda keeps a plain pointer to this Answer, which therefore has to outlive the
        // request; the tests wait for the call before they leave the slot.
        return [this](const HttpResponse &r, const std::optional<Error> &e) {
            QMutexLocker lock(&mutex);
            ++calls;
            response = r;
            error = e;
        };
    }
    int callCount()
    {
        QMutexLocker lock(&mutex);
        return calls;
    }
};

// 307 is the default because it obliges the client to repeat the method and body, so a POST with
// its key would be sent again as it was.
FixtureHttpServer::Response redirectTo(const QString &location, int status = 307)
{
    FixtureHttpServer::Response r;
    r.status = status;
    r.headers = {{"Location", location.toUtf8()}};
    r.body = "moved";
    return r;
}

// What reached the server of each request: any of the keys we send.
bool sawAnyKey(const FixtureHttpServer &server)
{
    // An empty request log gives false, so the callers' check on the request count says more than
    // this one when nothing arrived.
    for (const auto &request : server.requests()) {
        if (!request.header("authorization").isEmpty() || !request.header("x-api-key").isEmpty()
            || request.query.contains(QLatin1String("SECRET")))
            return true;
    }
    return false;
}
} // namespace

class RedirectPolicyTest : public QObject {
    Q_OBJECT
private slots:
    void policy_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("same origin with a key") << "https://a.example/x" << "https://a.example/y?z" << true << true;
        // 443 is what https uses when no port is written, so both URLs are one origin.
        QTest::newRow("default port written out") << "https://a.example/x" << "https://a.example:443/y" << true << true;
        QTest::newRow("host letters in another case") << "http://A.example:8000/x" << "http://a.example:8000/y" << true << true;
        QTest::newRow("another host with a key") << "https://a.example/x" << "https://b.example/x" << true << false;
        QTest::newRow("another port with a key") << "http://127.0.0.1:8000/x" << "http://127.0.0.1:8001/x" << true << false;
        // The scheme differs, and with it the default port (80 against 443), so this is another
        // origin even though the target is encrypted.
        QTest::newRow("http to https, same host, with a key") << "http://a.example/x" << "https://a.example/x" << true << false;
        QTest::newRow("another host without a key") << "https://a.example/x" << "https://b.example/x" << false << true;
        // Refused without a key too: the step down from https is enough by itself.
        QTest::newRow("https to http without a key") << "https://a.example/x" << "http://a.example/x" << false << false;
        QTest::newRow("https to http with a key") << "https://a.example/x" << "http://a.example/x" << true << false;
        QTest::newRow("another scheme") << "http://a.example/x" << "file:///etc/passwd" << false << false;
    }
    void policy()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, credentials);
        QFETCH(bool, allowed);
        QCOMPARE(HttpSession::isRedirectAllowed(QUrl(from), QUrl(to), credentials), allowed);
    }

    // A 307 to another port or another host name: no key ever reaches the other side, and the
    // caller gets the redirect answer itself.
    void keysStayWithTheirServer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("otherHost");
        QTest::newRow("bearer key, other port") << "bearer" << false;
        QTest::newRow("bearer key, other host") << "bearer" << true;
        QTest::newRow("x-api-key, other port") << "x-api-key" << false;
        QTest::newRow("x-api-key, other host") << "x-api-key" << true;
        QTest::newRow("key in the query, other port") << "query" << false;
        QTest::newRow("key in the query, other host") << "query" << true;
    }
    void keysStayWithTheirServer()
    {
        QFETCH(QString, how);
        QFETCH(bool, otherHost);
        FixtureHttpServer origin;
        FixtureHttpServer elsewhere;
        // "localhost" names this host too, but it is another origin than 127.0.0.1.
        const QString target = otherHost ? QStringLiteral("http://localhost:%1/steal").arg(origin.port())
                                         : elsewhere.baseUrl() + QStringLiteral("/steal");
        origin.on("POST", QStringLiteral("/api"), redirectTo(target));
        origin.on("GET", QStringLiteral("/tile"), redirectTo(target));
        // Answers whatever path is asked, so a redirect followed by mistake would end in a 200 and
        // fail the status check below.
        elsewhere.setHandler([](const FixtureHttpServer::Request &) { return FixtureHttpServer::text("stolen"); });

        HttpSession session;
        HttpRequest request;
        if (how == QLatin1String("query")) {
            request.url = origin.url(QStringLiteral("/tile?key=SECRET"));
            // A key in the query looks like any other parameter, so the request has to declare it;
            // the header cases leave the flag alone and rely on the session noticing the header.
            request.carriesCredentials = true;
        } else {
            request.url = origin.url(QStringLiteral("/api"));
            request.method = "POST";
            request.body = "{}";
            request.headers = {{how == QLatin1String("bearer") ? QByteArray("Authorization") : QByteArray("x-api-key"),
                                "SECRET"},
                               {"Content-Type", "application/json"}};
        }
        Answer answer;
        session.dataTask(request, answer.completion());
        QTRY_COMPARE_WITH_TIMEOUT(answer.callCount(), 1, 5000);
        // A refused redirect is not reported as an error: the caller gets the 307 with its
        // Location, and the response URL is still the one asked for.
        QVERIFY(!answer.error);
        QCOMPARE(answer.response.statusCode, 307);
        QCOMPARE(answer.response.header("location"), target.toUtf8());
        QCOMPARE(answer.response.url, request.url);
        // For the localhost rows the target has origin's own port, so following it would make this
        // 2 while elsewhere stayed at 0.
        QCOMPARE(origin.requestCount(), 1); // the other host name was never asked either
        QCOMPARE(elsewhere.requestCount(), 0);
        QVERIFY(!sawAnyKey(elsewhere));
    }

    void sameOriginRedirectsAreFollowed()
    {
        FixtureHttpServer server;
        // Closed after the 307: the fixture server and Qt's reuse of a kept-alive connection for
        // the re-sent POST race now and then ("connessione persa"), which is not what this checks.
        FixtureHttpServer::Response moved = redirectTo(server.baseUrl() + QStringLiteral("/v2/speech"));
        // Without a length the body ends when the connection closes, so the second POST has to
        // open a new one.
        moved.withoutLength = true;
        server.on("POST", QStringLiteral("/v1/audio/speech"), moved);
        server.on("POST", QStringLiteral("/v2/speech"), FixtureHttpServer::text("audio"));
        HttpSession session;
        HttpRequest request;
        request.url = server.url(QStringLiteral("/v1/audio/speech"));
        request.method = "POST";
        request.body = "{}";
        request.headers = {{"Authorization", "Bearer SECRET"}, {"Content-Type", "application/json"}};
        Answer answer;
        session.dataTask(request, answer.completion());
        QTRY_COMPARE_WITH_TIMEOUT(answer.callCount(), 1, 5000);
        // The error is tested before it is dereferenced, since the optional is empty when the
        // request succeeds.
        QVERIFY2(!answer.error, qPrintable(answer.error ? answer.error->localizedDescription : QString()));
        QCOMPARE(answer.response.statusCode, 200);
        QCOMPARE(answer.response.body, QByteArray("audio"));
        // After a followed redirect the response carries the final URL, not the one first
        // requested.
        QCOMPARE(answer.response.url, server.url(QStringLiteral("/v2/speech")));
        const auto requests = server.requests();
        // Checked before requests[1] is read: a failed QCOMPARE leaves the slot, so the index
        // stays in range.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1].header("authorization"), QByteArray("Bearer SECRET"));
    }

    // Requests without a key still follow a redirect to another server (tile mirrors, moved APIs).
    void requestsWithoutKeysFollowAnywhere()
    {
        FixtureHttpServer origin;
        FixtureHttpServer mirror;
        // The mirror listens on another port and is thus another origin, which would stop a
        // request that carried a key.
        origin.on("GET", QStringLiteral("/1/2/3.png"), redirectTo(mirror.baseUrl() + QStringLiteral("/1/2/3.png"), 302));
        mirror.on("GET", QStringLiteral("/1/2/3.png"), FixtureHttpServer::text("tile", 200, "image/png"));
        HttpSession session;
        Answer answer;
        session.get(origin.url(QStringLiteral("/1/2/3.png")), answer.completion());
        QTRY_COMPARE_WITH_TIMEOUT(answer.callCount(), 1, 5000);
        QCOMPARE(answer.response.statusCode, 200);
        QCOMPARE(answer.response.body, QByteArray("tile"));
        QCOMPARE(mirror.requestCount(), 1);
    }
};

TREVALO_TEST(RedirectPolicyTest)
#include "test_redirects.moc"
