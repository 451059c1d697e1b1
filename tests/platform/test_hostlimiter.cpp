/*
 * Runs HttpSession against fixture HTTP servers to check how a HostLimiter shared by sessions
 * holds, paces, caps and orders the requests to each host. A test builds a Limited rig, creates
 * sessions from its config, sends requests and polls the Answers that completions fill from worker
 * threads. Limiter time comes from a fake clock and moves when a test advances it, while the
 * servers and the polling timeouts run in real time. The rig has to be declared before the
 * sessions, because they use its limiter and their callbacks write into its answers until they are
 * gone.
 */
#include "common/fixturehttpserver.h"
#include "common/testregistry.h"

#include "platform/clock.h"
#include "platform/httpsession.h"

#include <QMutex>
#include <QTest>

namespace {
using Response = FixtureHttpServer::Response;

// The completions of many requests, from the worker threads.
struct Answers {
    // Guards the three lists: callbacks append on worker threads while the test thread polls.
    QMutex mutex;
    QList<int> statuses;        // in completion order; -1 for a transport error
    // Runs parallel to statuses, with 0 where the request had no transport error.
    QList<int> errorCodes;
    QList<double> notices;      // heldNotice calls, in order

    // The callback captures this object by pointer, so the Answers must outlive each request that
    // was given it.
    HttpCompletion completion()
    {
        return [this](const HttpResponse &r, const std::optional<Error> &e) {
            QMutexLocker lock(&mutex);
            // Both appends happen under one lock, so index i in statuses and in errorCodes belongs
            // to the same request.
            statuses.append(e ? -1 : r.statusCode);
            errorCodes.append(e ? e->code : 0);
        };
    }
    // Goes into a request's heldNotice. The tests expect the length of the wait first and 0.0 once
    // the request goes out.
    std::function<void(double)> notice()
    {
        return [this](double seconds) {
            QMutexLocker lock(&mutex);
            notices.append(seconds);
        };
    }
    // Counts failed and cancelled requests as well as answered ones, since a completion appends a
    // status either way.
    int count()
    {
        QMutexLocker lock(&mutex);
        return int(statuses.size());
    }
    // Returns a copy made under the lock, so a comparison can't see the list change halfway.
    QList<int> statusList()
    {
        QMutexLocker lock(&mutex);
        return statuses;
    }
    QList<double> noticeList()
    {
        QMutexLocker lock(&mutex);
        return notices;
    }
};

// A limiter of its own on a fake clock, and the configuration of sessions that share it.
struct Limited {
    // Declared ahead of the limiter that is built from it: members are constructed in this order
    // and destroyed in reverse, so the limiter never outlives its clock.
    FakeClock clock;
    HostLimiter limiter{clock};
    HttpSessionConfig config;
    Answers answers;

    // The config points at the limiter inside this same object, so a rig has to stay where it was
    // built; a copy's config would still point at the first one's limiter.
    explicit Limited(int maxConnectionsPerHost = 0)
    {
        config.limiter = &limiter;
        config.maxConnectionsPerHost = maxConnectionsPerHost;
    }
};

HttpRequest getRequest(const QUrl &url)
{
    HttpRequest r;
    r.url = url;
    return r;
}

} // namespace

class HostLimiterTest : public QObject {
    Q_OBJECT
private slots:
    void retryAfterValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<double>("seconds"); // -1: none
        QTest::newRow("seconds") << QByteArray("2") << 2.0;
        QTest::newRow("padded") << QByteArray(" 120 ") << 120.0;
        // A wait of zero is expected to read as no wait at all, not as 0.0, so callers have one
        // case to handle.
        QTest::newRow("zero") << QByteArray("0") << -1.0;
        QTest::newRow("empty") << QByteArray("") << -1.0;
        QTest::newRow("negative") << QByteArray("-5") << -1.0;
        QTest::newRow("words") << QByteArray("soon") << -1.0;
        // The header carries whole seconds, so a fraction is rejected rather than rounded.
        QTest::newRow("fraction") << QByteArray("1.5") << -1.0;
        QTest::newRow("a day is capped") << QByteArray("86400") << HostLimiter::kLongestHold;
        // Twenty nines exceed even an unsigned 64-bit integer. The overflow must end in the cap
        // and not be taken for an unreadable value, which would mean no hold at all.
        QTest::newRow("absurdly long") << QByteArray("99999999999999999999") << HostLimiter::kLongestHold;
        // 1445412480 is Wed, 21 Oct 2015 07:28:00 GMT.
        QTest::newRow("HTTP date ahead") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << 30.0;
        // The date is 1445412420, 30 seconds before the test's present of 1445412450, so nothing
        // is left to wait for.
        QTest::newRow("HTTP date passed") << QByteArray("Wed, 21 Oct 2015 07:27:00 GMT") << -1.0;
    }
    void retryAfterValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(double, seconds);
        // The second argument is the present time that dates are measured from: 1445412480 -
        // 1445412450 gives the 30.0 of the row with the date ahead.
        const std::optional<double> got = HostLimiter::retryAfterSeconds(value, 1445412450.0);
        // A negative expectation is the table's mark for an empty optional.
        if (seconds < 0) {
            QVERIFY(!got);
        } else {
            QVERIFY(got);
            QCOMPARE(*got, seconds);
        }
    }

    void hostKeys_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("key");
        // The key has the host in lower case and the port written out, so spellings of one address
        // share one hold, one pace and one count.
        QTest::newRow("https default port") << "https://Overpass-API.de/api/interpreter" << "https://overpass-api.de:443";
        QTest::newRow("http default port") << "http://127.0.0.1/x" << "http://127.0.0.1:80";
        // Path and query are dropped: the limits apply to the host, whatever is asked of it.
        QTest::newRow("own port") << "http://127.0.0.1:8080/x?y" << "http://127.0.0.1:8080";
    }
    void hostKeys()
    {
        QFETCH(QString, url);
        QFETCH(QString, key);
        QCOMPARE(HostLimiter::hostKey(QUrl(url)), key);
    }

    // A 429 with Retry-After holds the next request to that host on the limiter's clock; other
    // hosts go on; the waiting request's caller is told how long.
    void busyAnswerHoldsTheHost_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("429") << 429;
        QTest::newRow("503") << 503;
    }
    void busyAnswerHoldsTheHost()
    {
        QFETCH(int, status);
        FixtureHttpServer busyServer;
        FixtureHttpServer otherServer;
        busyServer.on("GET", QStringLiteral("/busy"), FixtureHttpServer::busy(status, "2"));
        busyServer.on("GET", QStringLiteral("/next"), FixtureHttpServer::json("{}"));
        otherServer.on("GET", QStringLiteral("/other"), FixtureHttpServer::json("{}"));
        Limited rig;
        HttpSession session(rig.config);

        session.dataTask(getRequest(busyServer.url(QStringLiteral("/busy"))), rig.answers.completion());
        // The busy answer has to be in before the next request is made, since it is what sets the
        // hold.
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 1, 5000);
        QCOMPARE(rig.answers.statusList().value(0), status); // without retries the caller gets the answer
        // The fake clock hasn't moved since the answer, so the full 2.0 seconds remain and an
        // exact comparison works. The key ignores the path, so an empty one will do.
        QCOMPARE(rig.limiter.heldFor(HostLimiter::hostKey(busyServer.url({}))), 2.0);

        HttpRequest next = getRequest(busyServer.url(QStringLiteral("/next")));
        next.heldNotice = rig.answers.notice();
        session.dataTask(next, rig.answers.completion());
        session.dataTask(getRequest(otherServer.url(QStringLiteral("/other"))), rig.answers.completion());
        // The two completions are the busy answer and the other host's; the request to the busy
        // host is still waiting.
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 2, 5000); // the other host answers
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.noticeList(), QList<double>{2.0}, 5000);
        // 1.9 of the 2.0 seconds have passed, so the hold must still stand.
        rig.clock.advance(1.9);
        // Real time, not the fake clock: a request let go too early gets the chance to reach the
        // server and be counted.
        QTest::qWait(60);
        QCOMPARE(busyServer.requestCount(), 1);
        rig.clock.advance(0.1);
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 3, 5000);
        QCOMPARE(busyServer.requestCount(), 2);
        // Completion order is the busy answer, the other host, then the held request, which is
        // therefore at index 2.
        QCOMPARE(rig.answers.statusList().value(2), 200);
        // The closing 0.0 tells the caller that the wait is over and the request is on its way.
        QCOMPARE(rig.answers.noticeList(), (QList<double>{2.0, 0.0}));
    }

    // Without Retry-After, or with one asking for no wait, nothing is held.
    void busyWithoutRetryAfterHoldsNothing_data()
    {
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::newRow("none") << QByteArray();
        QTest::newRow("zero") << QByteArray("0");
        QTest::newRow("unreadable") << QByteArray("later");
    }
    void busyWithoutRetryAfterHoldsNothing()
    {
        QFETCH(QByteArray, retryAfter);
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/busy"), FixtureHttpServer::busy(429, retryAfter));
        Limited rig;
        HttpSession session(rig.config);
        session.dataTask(getRequest(server.url(QStringLiteral("/busy"))), rig.answers.completion());
        session.dataTask(getRequest(server.url(QStringLiteral("/busy"))), rig.answers.completion());
        // The clock is never advanced here, so a request put on hold would not complete and the
        // count would stay below 2.
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 2, 5000);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(rig.limiter.heldFor(HostLimiter::hostKey(server.url({}))), 0.0);
    }

    // A request that may be retried waits out the hold and is asked again; its caller sees the
    // second answer only.
    void busyRetryAsksAgainAfterTheWait()
    {
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/search"), FixtureHttpServer::json("[1]"));
        // The first request to the path gets the 429 and the later one falls through to the JSON
        // answer registered above.
        server.answerFirstWith(QStringLiteral("/search"), FixtureHttpServer::busy(429, "3"));
        Limited rig;
        HttpSession session(rig.config);
        HttpRequest request = getRequest(server.url(QStringLiteral("/search")));
        // One retry is allowed. At the default, as in busyAnswerHoldsTheHost, the 429 itself goes
        // to the caller.
        request.busyRetries = 1;
        request.heldNotice = rig.answers.notice();
        session.dataTask(request, rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.noticeList(), QList<double>{3.0}, 5000);
        // The 429 has arrived by now, as the notice shows, but it must not be passed on as a
        // completion.
        QCOMPARE(rig.answers.count(), 0);
        rig.clock.advance(3.0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 1, 5000);
        QCOMPARE(rig.answers.statusList(), QList<int>{200});
        // One request for the 429 and one for the retry, although the caller got a single
        // completion.
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(rig.answers.noticeList(), (QList<double>{3.0, 0.0}));
    }

    // Requests naming an interval start at least that far apart, across sessions of one
    // limiter; requests to the host that name none are not paced.
    void namedIntervalPacesAcrossSessions()
    {
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/search"), FixtureHttpServer::json("[]"));
        Limited rig;
        HttpSession first(rig.config);
        HttpSession second(rig.config);
        HttpRequest paced = getRequest(server.url(QStringLiteral("/search?q=a")));
        paced.minimumInterval = 1.0;
        first.dataTask(paced, rig.answers.completion());
        // Waiting for the first answer makes sure that the first paced start is on record at clock
        // time 0 of this test before the clock moves.
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 1, 5000);
        rig.clock.advance(0.4);
        // Another query on the same host and in another session: the pace belongs to the host key
        // in the shared limiter, not to the address or the session.
        paced.url = server.url(QStringLiteral("/search?q=b"));
        second.dataTask(paced, rig.answers.completion());
        // Sent after the paced request but names no interval, so it has to overtake it.
        second.dataTask(getRequest(server.url(QStringLiteral("/search?q=free"))), rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 2, 5000);
        // Gives the paced request real time in which it would show up at the server if it went out
        // early.
        QTest::qWait(60);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(server.requests().value(1).query, QStringLiteral("q=free"));
        // 0.4 + 0.6 makes the 1.0 second since the first paced start, so the waiting request may
        // go.
        rig.clock.advance(0.6);
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 3, 5000);
        QCOMPARE(server.requests().value(2).query, QStringLiteral("q=b"));
    }

    // A burst to one host runs at most the session's cap at a time, counted across the
    // sessions of the limiter, and every request still completes.
    void connectionCapUnderABurst()
    {
        FixtureHttpServer server;
        constexpr int kDelayMs = 60;
        Response slow = FixtureHttpServer::text("tile");
        // Each answer is kept back for 60 ms so that requests running together overlap at the
        // server, where the overlap can be counted.
        slow.delayMs = kDelayMs;
        server.setHandler([slow](const FixtureHttpServer::Request &) { return slow; });
        Limited rig(2);
        HttpSession first(rig.config);
        HttpSession second(rig.config);
        // Forty requests in all. Two at a time with 60 ms each, they need at least 20 × 60 ms =
        // 1.2 s, well within the 20 s timeout below.
        for (int i = 0; i < 20; ++i) {
            first.dataTask(getRequest(server.url(QStringLiteral("/a/%1").arg(i))), rig.answers.completion());
            second.dataTask(getRequest(server.url(QStringLiteral("/b/%1").arg(i))), rig.answers.completion());
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 40, 20000);
        QCOMPARE(server.requestCount(), 40);
        // Equality checks both sides: the two sessions together don't exceed the cap of 2, and
        // they do use both places.
        QCOMPARE(server.mostOpenAtOnce(kDelayMs), 2);
        // Each finished request must give its place back; one that kept it would shrink the cap
        // for that host from then on.
        QCOMPARE(rig.limiter.runningCount(HostLimiter::hostKey(server.url({}))), 0);
    }

    // Background requests wait behind the ones the screen asked for.
    void backgroundWaitsBehindTheScreen()
    {
        FixtureHttpServer server;
        Response slow = FixtureHttpServer::text("x");
        slow.delayMs = 40;
        server.setHandler([slow](const FixtureHttpServer::Request &) { return slow; });
        // With a single connection, the order in which the server sees the requests is the order
        // in which the limiter let them go.
        Limited rig(1);
        HttpSession session(rig.config);
        for (int i = 0; i < 3; ++i) {
            HttpRequest r = getRequest(server.url(QStringLiteral("/prefetch/%1").arg(i)));
            r.background = true;
            session.dataTask(r, rig.answers.completion());
        }
        // Queued last, behind two waiting background requests, and still expected second at the
        // server.
        session.dataTask(getRequest(server.url(QStringLiteral("/visible"))), rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 4, 5000);
        // The first background request was already out; the visible one goes next.
        QCOMPARE(server.requests().value(1).path, QStringLiteral("/visible"));
    }

    // An answer kept for the session answers the same address again without a request;
    // errors and other addresses are asked.
    void keptAnswersServeRepeats()
    {
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/search"), FixtureHttpServer::json("[1]"));
        server.on("GET", QStringLiteral("/fails"), FixtureHttpServer::json("{}", 500));
        Limited rig;
        HttpSession session(rig.config);
        HttpRequest kept = getRequest(server.url(QStringLiteral("/search?q=roma")));
        kept.keepForSession = true;
        kept.minimumInterval = 1.0; // a kept answer needs no turn
        session.dataTask(kept, rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 1, 5000);
        // The clock hasn't moved, so a real request would have to wait out the 1.0 second
        // interval. Completing at once shows that the kept answer was used.
        session.dataTask(kept, rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 2, 5000);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(rig.answers.statusList(), (QList<int>{200, 200}));

        kept.url = server.url(QStringLiteral("/fails"));
        // Moves past the interval, since this address has no kept answer and must take its turn.
        rig.clock.advance(1.0);
        session.dataTask(kept, rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 3, 5000);
        rig.clock.advance(1.0);
        session.dataTask(kept, rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 4, 5000);
        // One request for the search and two for the failing address: the 500 was not kept,
        // although the request asked for it.
        QCOMPARE(server.requestCount(), 3);

        // Another limiter (another test, another program) keeps its own.
        HostLimiter other(rig.clock);
        HttpSessionConfig otherConfig;
        otherConfig.limiter = &other;
        HttpSession fresh(otherConfig);
        fresh.dataTask(getRequest(server.url(QStringLiteral("/search?q=roma"))), rig.answers.completion());
        QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 5, 5000);
        // The new limiter holds no answer for this address, so the request reaches the server and
        // the count goes from 3 to 4.
        QCOMPARE(server.requestCount(), 4);
    }

    // A request waiting for its turn can be cancelled, and one waiting when the session goes
    // ends cancelled too; neither is ever sent.
    void waitingRequestsEndCancelled()
    {
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/x"), FixtureHttpServer::json("{}"));
        Limited rig;
        // The hold is set directly, with no busy answer needed. The clock stays still, so the 30
        // seconds never run out during the test.
        rig.limiter.hold(HostLimiter::hostKey(server.url({})), 30);
        {
            // The inner block ends the session while its second request is still waiting.
            HttpSession session(rig.config);
            auto task = session.dataTask(getRequest(server.url(QStringLiteral("/x"))), rig.answers.completion());
            session.dataTask(getRequest(server.url(QStringLiteral("/x"))), rig.answers.completion());
            QTest::qWait(30);
            task->cancel();
            // Only the first request was cancelled by hand; the second completes when the session
            // is destroyed.
            QTRY_COMPARE_WITH_TIMEOUT(rig.answers.count(), 1, 5000);
        }
        // A plain comparison without polling: the completion must have been delivered by the time
        // the session's destructor returns.
        QCOMPARE(rig.answers.count(), 2);
        QCOMPARE(rig.answers.errorCodes, (QList<int>{HttpError::Cancelled, HttpError::Cancelled}));
        QCOMPARE(server.requestCount(), 0);
    }
};

TREVALO_TEST(HostLimiterTest)
#include "test_hostlimiter.moc"
