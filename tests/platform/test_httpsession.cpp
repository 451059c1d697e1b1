/*
 * Exercises HttpSession against local servers that answer, stall, drop the connection or send
 * broken data. A session runs its completions on its own worker thread, while the tests wait on
 * the main thread, so results are gathered under a lock and polled with a time limit. The helpers
 * below can run code on that worker, hold it still, or wait until its queue has drained, which
 * lets the tests fix the order of events that would otherwise race. The recurring rule being
 * checked is that a task completes exactly once, whether it succeeds, fails, is cancelled or loses
 * its session.
 */
#include "common/fixturehttpserver.h"
#include "common/testregistry.h"

#include "platform/httpsession.h"
#include "platform/mainqueue.h"

#include <QMutex>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

namespace {
// Collects the one completion of a task; counts extra calls.
struct Outcome {
    // The completion writes on the worker thread while the test polls on the main thread.
    QMutex mutex;
    // Counted rather than flagged, so that a second completion shows up as 2.
    int calls = 0;
    bool onWorker = false;
    HttpResponse response;
    std::optional<Error> error;

    // The returned function keeps a bare pointer to this object, so the Outcome has to live until
    // the completion has run. The worker pointer is only compared with the current thread.
    HttpCompletion completion(QThread *worker)
    {
        return [this, worker](const HttpResponse &r, const std::optional<Error> &e) {
            QMutexLocker lock(&mutex);
            ++calls;
            onWorker = QThread::currentThread() == worker;
            response = r;
            error = e;
        };
    }
    // Takes the lock, so once a test has seen the count reach 1, the response and error stored
    // under the same lock are complete and can be read directly.
    int callCount()
    {
        QMutexLocker lock(&mutex);
        return calls;
    }
};

// Collects Qt's warnings, from any thread, for the life of the object.
class WarningCapture {
public:
    // Replaces the process-wide message handler and keeps the former one for the destructor to put
    // back.
    WarningCapture() { m_previous = qInstallMessageHandler(&WarningCapture::handle); }
    ~WarningCapture() { qInstallMessageHandler(m_previous); }
    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }

private:
    // Debug and info messages are dropped; warnings and worse are recorded and not passed on to
    // the previous handler.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtDebugMsg || type == QtInfoMsg)
            return;
        QMutexLocker lock(&s_mutex);
        s_lines.append(text);
    }
    QtMessageHandler m_previous = nullptr;
    // Static because Qt takes a plain function as its message handler, with no object to go with
    // it. Messages can come from several threads at once, hence the lock.
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
};

// Runs fn on a session's worker thread, through an object of its own there that goes with it.
void onWorker(HttpSession &session, std::function<void()> fn)
{
    // Created without a parent, since an object with a parent can't be moved to another thread.
    auto *context = new QObject;
    context->moveToThread(session.thread());
    // The context now lives on the worker, so the call is queued there behind whatever is already
    // waiting, and this function returns without waiting for it.
    QMetaObject::invokeMethod(context, [context, fn = std::move(fn)] {
        fn();
        // Deletes the context from the thread it belongs to, after fn has returned.
        context->deleteLater();
    });
}

// Holds a session's worker thread until released (or destroyed).
class WorkerHold {
public:
    explicit WorkerHold(HttpSession &session)
    {
        // Shared with the queued function, so the semaphore outlives whichever side finishes
        // first.
        auto held = std::make_shared<QSemaphore>();
        // The worker reports that it has arrived, then blocks on its own copy of the release
        // semaphore.
        onWorker(session, [held, release = m_release] {
            held->release();
            release->acquire();
        });
        // The constructor returns only once the worker is really blocked. Anything posted to it
        // from here on waits in its queue in the order it was posted.
        held->acquire();
    }
    ~WorkerHold() { release(); }
    void release()
    {
        // The exchange lets only the first call through, so an explicit release() followed by the
        // destructor frees the worker once.
        if (!m_released.exchange(true))
            m_release->release();
    }

private:
    // Shared because the worker may still be inside acquire() while this object is being
    // destroyed.
    std::shared_ptr<QSemaphore> m_release = std::make_shared<QSemaphore>();
    std::atomic<bool> m_released{false};
};

// Returns once everything the worker had queued, and what it posted to the main thread, has run.
void settle(HttpSession &session)
{
    // Shared, since the wait below may time out and return before the queued functions have run.
    auto done = std::make_shared<bool>(false);
    // Two hops: the first runs after the work already queued on the worker, the second after what
    // that work posted to the main thread.
    onWorker(session, [done] { MainQueue::async([done] { *done = true; }); });
    // Waiting this way keeps the main event loop turning, which the second hop needs in order to
    // run.
    QTRY_VERIFY_WITH_TIMEOUT(*done, 5000);
}

// Port 0 lets the system pick a free port. Closing the server at once leaves a port number with
// nobody listening, so connecting to it is refused.
quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}
} // namespace

class HttpSessionTest : public QObject {
    Q_OBJECT
private slots:
    void getSendsSessionAndRequestHeaders()
    {
        FixtureHttpServer server;
        // Registered by path alone; the query string sent below is recorded separately by the
        // server.
        server.on("GET", QStringLiteral("/route/v1/driving/9,45"), FixtureHttpServer::json(R"({"code":"Ok"})"));
        HttpSessionConfig config;
        config.headers = {{"User-Agent", "Trevalo-Test/1.0"}};
        HttpSession session(config);
        Outcome out;
        HttpRequest req;
        req.url = server.url(QStringLiteral("/route/v1/driving/9,45?overview=full"));
        // One header comes from the session and one from the request, and both must reach the
        // server.
        req.headers = {{"X-Extra", "1"}};
        session.dataTask(req, out.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        QVERIFY(out.onWorker);
        QVERIFY(!out.error);
        QCOMPARE(out.response.statusCode, 200);
        QCOMPARE(out.response.body, QByteArray(R"({"code":"Ok"})"));
        QCOMPARE(out.response.header("content-type"), QByteArray("application/json"));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].query, QStringLiteral("overview=full"));
        // Sent as "User-Agent" and looked up in lower case, so the lookup does not depend on case.
        QCOMPARE(requests[0].header("user-agent"), QByteArray("Trevalo-Test/1.0"));
        QCOMPARE(requests[0].header("x-extra"), QByteArray("1"));
    }

    void errorStatusesAreAnswersNotErrors_data()
    {
        QTest::addColumn<int>("status");
        for (int status : {400, 403, 404, 429, 500, 503})
            QTest::newRow(qPrintable(QString::number(status))) << status;
    }
    void errorStatusesAreAnswersNotErrors()
    {
        QFETCH(int, status);
        FixtureHttpServer server;
        server.on("POST", QStringLiteral("/toll"), FixtureHttpServer::json(R"({"message":"quota"})", status));
        HttpSession session;
        Outcome out;
        HttpRequest req;
        req.url = server.url(QStringLiteral("/toll"));
        req.method = "POST";
        req.body = R"({"from":1})";
        req.headers = {{"Content-Type", "application/json"}};
        session.dataTask(req, out.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        // A status of 400 or above arrives as a normal response with its body. Callers have to
        // check statusCode themselves, because no error is set.
        QVERIFY(!out.error);
        QCOMPARE(out.response.statusCode, status);
        QCOMPARE(out.response.body, QByteArray(R"({"message":"quota"})"));
        QCOMPARE(server.requests().value(0).body, QByteArray(R"({"from":1})"));
    }

    void transportFailures_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<int>("expectedCode");
        QTest::newRow("hang-past-timeout") << int(FixtureHttpServer::Failure::Hang) << HttpError::TimedOut;
        QTest::newRow("reset") << int(FixtureHttpServer::Failure::Reset) << HttpError::NetworkConnectionLost;
        // 0 means that any error code will do: the row only asks that the broken answer is
        // reported as an error.
        QTest::newRow("truncated") << int(FixtureHttpServer::Failure::Truncate) << 0;
        QTest::newRow("garbage") << int(FixtureHttpServer::Failure::Garbage) << 0;
    }
    void transportFailures()
    {
        QFETCH(int, failure);
        QFETCH(int, expectedCode);
        FixtureHttpServer server;
        FixtureHttpServer::Response r = FixtureHttpServer::json(QByteArray(4000, 'x'));
        r.failure = FixtureHttpServer::Failure(failure);
        server.on("GET", QStringLiteral("/x"), r);
        HttpSessionConfig config;
        // Short, so the hanging server ends in a timeout long before the 5 second limit of the
        // test.
        config.timeoutMs = 300;
        HttpSession session(config);
        Outcome out;
        session.get(server.url(QStringLiteral("/x")), out.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        QVERIFY2(out.error.has_value(), "a broken answer must never look like success");
        if (expectedCode != 0)
            QCOMPARE(out.error->code, expectedCode);
        QVERIFY(!out.error->localizedDescription.isEmpty());
        // Qt signals a failed reply both as an error and as finished. The pause gives a second
        // completion time to arrive and be counted.
        QTest::qWait(50);
        QCOMPARE(out.callCount(), 1);
    }

    void perRequestTimeoutOverridesSession()
    {
        FixtureHttpServer server;
        FixtureHttpServer::Response slow = FixtureHttpServer::json("{}");
        // The 400 ms answer lies between the two limits: too late for the request allowing 100 ms,
        // early enough for the session's 5000 ms.
        slow.delayMs = 400;
        server.on("GET", QStringLiteral("/slow"), slow);
        HttpSessionConfig config;
        config.timeoutMs = 5000;
        HttpSession session(config);
        Outcome quick;
        HttpRequest req;
        req.url = server.url(QStringLiteral("/slow"));
        req.timeoutMs = 100;
        session.dataTask(req, quick.completion(session.thread()));
        Outcome patient;
        // Sent through the same session without a limit of its own, to show that the short timeout
        // did not stick to the session.
        session.get(server.url(QStringLiteral("/slow")), patient.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(quick.callCount(), 1, 5000);
        // value_or turns a missing error into a plain mismatch of codes instead of reading an
        // empty optional.
        QCOMPARE(quick.error.value_or(Error()).code, HttpError::TimedOut);
        QTRY_COMPARE_WITH_TIMEOUT(patient.callCount(), 1, 5000);
        QVERIFY(!patient.error);
        QCOMPARE(patient.response.statusCode, 200);
    }

    void refusedConnection()
    {
        HttpSession session;
        Outcome out;
        session.get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort())), out.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        QCOMPARE(out.error.value_or(Error()).code, HttpError::CannotConnectToHost);
    }

    void tlsIsVerified()
    {
        // A peer that answers a TLS hello with plain text: the handshake must fail, never fall back.
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
        connect(&plain, &QTcpServer::newConnection, this, [&plain] {
            QTcpSocket *s = plain.nextPendingConnection();
            // The socket is also the context of the connection, so the handler goes away with it.
            connect(s, &QTcpSocket::readyRead, s, [s] {
                s->readAll();
                // A complete, valid plain HTTP answer, so a client that fell back to plain text
                // would report status 200 here.
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                s->disconnectFromHost();
            });
        });
        HttpSessionConfig config;
        config.timeoutMs = 3000;
        HttpSession session(config);
        Outcome out;
        session.get(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(plain.serverPort())), out.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        QCOMPARE(out.error.value_or(Error()).code, HttpError::SecureConnectionFailed);
        // Nothing of the plain text answer may reach the caller, neither its status nor its body.
        QCOMPARE(out.response.statusCode, 0);
        QVERIFY(out.response.body.isEmpty());
    }

    void sizeCap_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("content-length-over-cap") << true;
        QTest::newRow("body-over-cap") << false;
    }
    void sizeCap()
    {
        QFETCH(bool, announced);
        FixtureHttpServer server;
        FixtureHttpServer::Response big = FixtureHttpServer::json(QByteArray(5000, 'a'));
        // With a length header the session can refuse the answer from its headers. Without one it
        // has to count the bytes as they arrive, so both paths are covered.
        big.withoutLength = !announced;
        server.on("GET", QStringLiteral("/big"), big);
        HttpSessionConfig config;
        // The body is 5000 bytes, five times this cap.
        config.maxBodyBytes = 1000;
        HttpSession session(config);
        Outcome out;
        session.get(server.url(QStringLiteral("/big")), out.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        QCOMPARE(out.error.value_or(Error()).code, HttpError::DataLengthExceedsMaximum);
        // What was received before the cap was reached is dropped, so no caller can take a partial
        // body for a whole one.
        QVERIFY(out.response.body.isEmpty());
    }

    void cancelCallsCompletionOnce()
    {
        FixtureHttpServer server;
        FixtureHttpServer::Response hang;
        hang.failure = FixtureHttpServer::Failure::Hang;
        server.on("GET", QStringLiteral("/hang"), hang);
        HttpSession session;
        Outcome out;
        auto task = session.get(server.url(QStringLiteral("/hang")), out.completion(session.thread()));
        // Makes sure the request is under way, so that cancel() has a running transfer to stop.
        QVERIFY(server.waitForRequests(1));
        task->cancel();
        // The second call must have no effect: the count is still 1 at the end.
        task->cancel();
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        QCOMPARE(out.error.value_or(Error()).code, HttpError::Cancelled);
        QVERIFY(task->isCancelled());
        QTest::qWait(50);
        QCOMPARE(out.callCount(), 1);
    }

    void destroyingSessionCompletesRunningTasks()
    {
        FixtureHttpServer server;
        FixtureHttpServer::Response hang;
        hang.failure = FixtureHttpServer::Failure::Hang;
        server.on("GET", QStringLiteral("/hang"), hang);
        // Declared outside the block because the session's destructor still calls its completion.
        Outcome out;
        {
            HttpSession session;
            session.get(server.url(QStringLiteral("/hang")), out.completion(session.thread()));
            QVERIFY(server.waitForRequests(1));
        }
        // Checked without waiting: by the time the destructor returns, the completion must already
        // have run.
        QCOMPARE(out.callCount(), 1);
        QCOMPARE(out.error.value_or(Error()).code, HttpError::Cancelled);
    }

    void cancelRacingAFailingReplyCompletesOnceWithoutWarning_data()
    {
        QTest::addColumn<bool>("cancelFirst");
        QTest::newRow("cancel-then-failure") << true;
        QTest::newRow("failure-then-cancel") << false;
    }
    void cancelRacingAFailingReplyCompletesOnceWithoutWarning()
    {
        QFETCH(bool, cancelFirst);
        FixtureHttpServer server;
        FixtureHttpServer::Response reset;
        reset.failure = FixtureHttpServer::Failure::Reset;
        // Leaves 100 ms in which to block the worker before the connection drops.
        reset.delayMs = 100;
        server.on("GET", QStringLiteral("/reset"), reset);
        HttpSession session;
        Outcome out;
        auto task = session.get(server.url(QStringLiteral("/reset")), out.completion(session.thread()));
        QVERIFY(server.waitForRequests(1));

        // The worker thread is held while the server drops the connection, so that the failure
        // (posted by Qt's network thread) and the cancel wait in its queue in the row's order.
        WarningCapture warnings;
        // Declared after the session and so destroyed before it. If a check fails early, the
        // worker is freed first and the session's destructor does not find it blocked.
        WorkerHold hold(session);
        // In this row the cancel enters the worker's queue well before the connection drops.
        if (cancelFirst)
            task->cancel();
        // 300 ms is well past the server's 100 ms delay, so by now the failure is waiting in the
        // queue.
        QTest::qWait(300); // the network thread gives no signal while the worker is held
        if (!cancelFirst)
            task->cancel();
        hold.release();
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        // Whichever event was queued first decides the code. The casts give both branches the same
        // type.
        QCOMPARE(out.error.value_or(Error()).code, cancelFirst ? int(HttpError::Cancelled) : int(HttpError::NetworkConnectionLost));
        // The losing event may still be queued when the first completion is seen. Once it has been
        // handled too, the count must not have moved.
        settle(session);
        QCOMPARE(out.callCount(), 1);
        QVERIFY2(warnings.lines().isEmpty(), qPrintable(warnings.lines().join(QLatin1Char('\n'))));
    }

    void cancelAfterTheSessionIsGoneIsHarmless()
    {
        FixtureHttpServer server;
        FixtureHttpServer::Response hang;
        hang.failure = FixtureHttpServer::Failure::Hang;
        server.on("GET", QStringLiteral("/hang"), hang);
        // The caller may keep the task longer than the session that made it.
        std::shared_ptr<HttpTask> task;
        Outcome out;
        {
            HttpSession session;
            task = session.get(server.url(QStringLiteral("/hang")), out.completion(session.thread()));
            QVERIFY(server.waitForRequests(1));
        }
        // Destroying the session marks its unfinished tasks as cancelled.
        QVERIFY(task->isCancelled());
        // There is no session left to reach, so this call must do nothing and must not complete
        // the task again.
        task->cancel();
        QCOMPARE(out.callCount(), 1);
    }

    void fetchParsesOnTheWorkerAndDeliversOnTheMainThread_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("answer") << false;
        QTest::newRow("transport-error") << true;
    }
    void fetchParsesOnTheWorkerAndDeliversOnTheMainThread()
    {
        QFETCH(bool, refused);
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/a"), FixtureHttpServer::json("[1,2,3]"));
        HttpSession session;
        QObject receiver;
        // Atomic because it is written on the worker. The other results are written by the
        // delivery function, which runs on the main thread, and need no lock.
        std::atomic<bool> parsedOnWorker{false};
        int calls = 0;
        bool deliveredOnMain = false;
        QString result;
        const QUrl url = refused ? QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort())) : server.url(QStringLiteral("/a"));
        HttpRequest request;
        request.url = url;
        // Takes two functions: the first turns the response into a value on the worker, the second
        // receives that value on the main thread.
        session.fetch(
            request, &receiver,
            [&, worker = session.thread()](const HttpResponse &response, const std::optional<Error> &error) {
                parsedOnWorker = QThread::currentThread() == worker;
                // Parsing also runs when the transfer failed, so the error has to be turned into a
                // value here; this test uses its code as text.
                return error ? QString::number(error->code) : QString::fromLatin1(response.body);
            },
            [&](QString parsed) {
                ++calls;
                deliveredOnMain = MainQueue::isMainThread();
                result = parsed;
            });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
        QVERIFY(parsedOnWorker);
        QVERIFY(deliveredOnMain);
        QCOMPARE(result, refused ? QString::number(HttpError::CannotConnectToHost) : QStringLiteral("[1,2,3]"));
        settle(session);
        QCOMPARE(calls, 1);
    }

    // Three ways to lose interest while the answer is still being parsed: the receiving object
    // dies, the Lifetime ends, or the task is cancelled.
    void fetchDeliversNothingOnceTheReceiverIsGoneOrTheTaskCancelled_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("qobject-destroyed-while-parsing") << QStringLiteral("object");
        QTest::newRow("lifetime-ended-while-parsing") << QStringLiteral("lifetime");
        QTest::newRow("cancelled-while-parsing") << QStringLiteral("cancel");
    }
    void fetchDeliversNothingOnceTheReceiverIsGoneOrTheTaskCancelled()
    {
        QFETCH(QString, what);
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/a"), FixtureHttpServer::json("[1,2,3]"));
        HttpSession session;
        auto object = std::make_unique<QObject>();
        auto lifetime = std::make_unique<Lifetime>();
        // A receiver can be tied to a Lifetime or to a QObject. The cancel row uses the object,
        // which stays alive, so only the cancel can stop its delivery.
        const Receiver receiver = what == QLatin1String("lifetime") ? Receiver(*lifetime) : Receiver(object.get());
        // The parse holds on to a copy of the answer only: it never touches the receiver.
        QSemaphore parsing, mayFinish;
        int calls = 0;
        HttpRequest request;
        request.url = server.url(QStringLiteral("/a"));
        auto task = session.fetch(
            request, receiver,
            [&parsing, &mayFinish](const HttpResponse &response, const std::optional<Error> &) {
                // Tells the test that parsing has begun, then waits for permission to finish.
                parsing.release();
                mayFinish.acquire();
                return response.body;
            },
            [&calls](QByteArray) { ++calls; });
        // Blocks the main thread until the worker is inside the parse function, so what follows is
        // sure to happen in the middle of parsing.
        QVERIFY(parsing.tryAcquire(1, 5000));
        if (what == QLatin1String("object"))
            object.reset();
        else if (what == QLatin1String("lifetime"))
            lifetime.reset();
        else
            task->cancel();
        // Let go only after the receiver is gone or the task cancelled, so the finished value has
        // nowhere to be delivered.
        mayFinish.release();

        // A later answer of the same session is delivered after the dropped one would have been.
        bool later = false;
        // A separate receiver, because the first one may have been destroyed above.
        QObject living;
        session.fetch(
            request, &living, [](const HttpResponse &, const std::optional<Error> &) { return 0; },
            [&later](int) { later = true; });
        // Once the later answer has arrived, the dropped one has had its turn, so a count of 0 is
        // conclusive without an extra pause.
        QTRY_VERIFY_WITH_TIMEOUT(later, 5000);
        QCOMPARE(calls, 0);
    }

    void badUrlFailsAtOnce()
    {
        HttpSession session;
        Outcome out;
        // The text parses as a relative path with no scheme or host, so there is nothing to
        // connect to. The failure still comes through the completion, like other errors.
        session.get(QUrl(QStringLiteral("not a url")), out.completion(session.thread()));
        QTRY_COMPARE_WITH_TIMEOUT(out.callCount(), 1, 5000);
        QCOMPARE(out.error.value_or(Error()).code, HttpError::BadURL);
    }
};

TREVALO_TEST(HttpSessionTest)
#include "test_httpsession.moc"
