/*
 * Answers HTTP requests from a worker thread, so the test's own thread stays free to run the
 * client. FixtureServerCore owns the sockets there: it gathers bytes, cuts them into requests,
 * asks FixtureHttpServer::answer() for a response and writes it, or spoils it as the response's
 * failure says. answer() records the request, tries the handler, then the fixed routes, then gives
 * 404. Routes, handler and recorded requests are shared by both threads and guarded by m_mutex;
 * the core's sockets and buffers belong to the worker thread alone.
 */
#include "common/fixturehttpserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <atomic>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

QByteArray FixtureHttpServer::Request::header(QByteArrayView name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// Lives on the worker thread. Its methods must run there, since Qt sockets and timers may be used
// only from their own thread; FixtureHttpServer calls it through invokeMethod.
class FixtureServerCore : public QObject {
public:
    explicit FixtureServerCore(FixtureHttpServer *owner) : m_owner(owner) {}

    quint16 listen()
    {
        m_server = new QTcpServer(this);
        m_server->listen(QHostAddress::LocalHost, 0);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                attach(socket);
        });
        return m_server->serverPort();
    }

    void shutdown()
    {
        for (QTcpSocket *s : findChildren<QTcpSocket *>())
            s->abort();
        if (m_server)
            m_server->close();
    }

private:
    void attach(QTcpSocket *socket)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { process(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void process(QTcpSocket *socket)
    {
        // TCP keeps no message borders: a request may come in pieces, or two in one read, so bytes
        // wait here per socket until a whole request is present.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
            FixtureHttpServer::Request request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.rawPath = first.value(1);
            qsizetype contentLength = 0;
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    contentLength = value.toLongLong();
            }
            // Until the body is complete nothing is removed, and the headers are parsed again on
            // the next read. With headerEnd at 100 and a length of 20, 124 bytes are needed and
            // the body starts at 104.
            if (buffer.size() < headerEnd + 4 + contentLength)
                return;
            request.body = buffer.mid(headerEnd + 4, contentLength);
            buffer.remove(0, headerEnd + 4 + contentLength);
            // The query is split off before decoding, so an encoded %3F stays in the path:
            // /a%20b?x=1 gives path "/a b" and query "x=1".
            const qsizetype q = request.rawPath.indexOf('?');
            const QByteArray rawPathOnly = q >= 0 ? request.rawPath.left(q) : request.rawPath;
            request.query = q >= 0 ? QString::fromLatin1(request.rawPath.mid(q + 1)) : QString();
            request.path = QUrl::fromPercentEncoding(rawPathOnly);
            respond(socket, m_owner->answer(request));
        }
    }

    void respond(QTcpSocket *socket, const FixtureHttpServer::Response &response)
    {
        // A delayed answer may come due after the client has gone and the socket was deleted; the
        // guard is then null.
        QPointer<QTcpSocket> guard(socket);
        auto send = [guard, response] {
            if (!guard)
                return;
            using F = FixtureHttpServer::Failure;
            switch (response.failure) {
            case F::Reset:
                guard->abort();
                return;
            case F::Hang:
                return;
            case F::Garbage:
                static const char garbage[] = "\x01\x02garbage\xff\xfe not http at all\r\n\r\n";
                guard->write(garbage, sizeof(garbage) - 1);
                guard->flush();
                guard->disconnectFromHost();
                return;
            default:
                break;
            }
            QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Fixture\r\n";
            bool hasType = false;
            for (const auto &h : response.headers) {
                head += h.first + ": " + h.second + "\r\n";
                hasType = hasType || h.first.compare("content-type", Qt::CaseInsensitive) == 0;
            }
            if (!hasType)
                head += "Content-Type: application/octet-stream\r\n";
            // Without a length, the closed connection is what marks the end of the body, hence the
            // disconnect after writing it.
            if (response.withoutLength)
                head += "Connection: close\r\n\r\n";
            else
                head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
            guard->write(head);
            if (response.failure == F::Truncate) {
                guard->write(response.body.left(response.body.size() / 2));
                guard->flush();
                guard->disconnectFromHost();
                return;
            }
            guard->write(response.body);
            guard->flush();
            if (response.withoutLength)
                guard->disconnectFromHost();
        };
        // A timer rather than a sleep: the worker thread goes on serving other requests meanwhile.
        if (response.delayMs > 0)
            QTimer::singleShot(response.delayMs, this, send);
        else
            send();
    }

    FixtureHttpServer *m_owner;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

FixtureHttpServer::FixtureHttpServer()
{
    m_started.start();
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("FixtureHttpServer"));
    m_core = new FixtureServerCore(this);
    m_core->moveToThread(m_thread);
    m_thread->start();
    FixtureServerCore *core = m_core;
    quint16 port = 0;
    // Blocks until the worker has opened the port, so m_port is final when the constructor returns
    // and the reference to the local stays valid.
    QMetaObject::invokeMethod(core, [core, &port] { port = core->listen(); }, Qt::BlockingQueuedConnection);
    m_port = port;
}

FixtureHttpServer::~FixtureHttpServer()
{
    FixtureServerCore *core = m_core;
    // The core is closed and deleted on its own thread, where its sockets live, while that
    // thread's event loop still runs. Calling this from the worker itself would deadlock.
    QMetaObject::invokeMethod(core, [core] {
        core->shutdown();
        delete core;
    }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

QString FixtureHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QUrl FixtureHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl(baseUrl() + pathAndQuery);
}

void FixtureHttpServer::on(const QByteArray &method, const QString &path, Response response, const QString &query)
{
    QMutexLocker lock(&m_mutex);
    // Newest first: answer() takes the first match, so a later call overrides an earlier one. An
    // any-query route added last also hides older routes with a query for the same method and
    // path.
    m_routes.prepend({method, path, query, std::move(response)});
}

void FixtureHttpServer::onFile(const QByteArray &method, const QString &path, const QString &filePath, int status,
                               const QByteArray &contentType)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("fixture file missing: %s", qPrintable(filePath));
    Response r;
    r.status = status;
    r.body = file.readAll();
    r.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    on(method, path, r);
}

void FixtureHttpServer::setHandler(Handler handler)
{
    QMutexLocker lock(&m_mutex);
    m_handler = std::move(handler);
}

void FixtureHttpServer::clearRoutes()
{
    QMutexLocker lock(&m_mutex);
    // The handler goes too, but recorded requests stay until clearRequests().
    m_routes.clear();
    m_handler = nullptr;
}

QList<FixtureHttpServer::Request> FixtureHttpServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int FixtureHttpServer::requestCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_requests.size());
}

int FixtureHttpServer::mostOpenAtOnce(int answerDelayMs) const
{
    QMutexLocker lock(&m_mutex);
    int most = 0;
    // Looks at each arrival and counts the requests still open then, itself included for delays
    // above 10 ms. With a delay of 100 and arrivals at 0, 50 and 95 ms, they count as open until
    // 90, 140 and 185: two are open at 50, two at 95, so the result is 2.
    for (int i = 0; i < m_requests.size(); ++i) {
        int open = 0;
        for (int j = 0; j <= i; ++j) // a 10-ms margin for the answer's way back
            open += m_requests[j].receivedMs + answerDelayMs - 10 > m_requests[i].receivedMs ? 1 : 0;
        most = std::max(most, open);
    }
    return most;
}

void FixtureHttpServer::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}

bool FixtureHttpServer::waitForRequests(int n, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    // Events are processed between checks because a client on this thread could not send
    // otherwise. The count runs from the start or the last clearRequests().
    while (requestCount() < n) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

FixtureHttpServer::Response FixtureHttpServer::json(const QByteArray &body, int status)
{
    Response r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return r;
}

void FixtureHttpServer::answerFirstWith(const QString &path, Response response)
{
    // Shared, because answer() calls a copy of the handler and all copies must see the same flag.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    setHandler([path, response, answered](const Request &request) {
        // The path is tested first, so requests for other paths do not use up the special answer.
        if (request.path == path && !answered->exchange(true))
            return response;
        Response fallThrough;
        fallThrough.status = 0;
        return fallThrough;
    });
}

FixtureHttpServer::Response FixtureHttpServer::busy(int status, const QByteArray &retryAfter)
{
    Response r = text("busy", status);
    if (!retryAfter.isNull())
        r.headers.append(qMakePair(QByteArray("Retry-After"), retryAfter));
    return r;
}

FixtureHttpServer::Response FixtureHttpServer::text(const QByteArray &body, int status, const QByteArray &contentType)
{
    Response r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    return r;
}

FixtureHttpServer::Response FixtureHttpServer::answer(const Request &request)
{
    Handler handler;
    {
        // Recorded before the answer is chosen, so requests that are reset or left hanging count
        // as well. The handler is copied out and called unlocked: it may then use the server's own
        // methods, which lock this same non-recursive mutex.
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
        m_requests.last().receivedMs = m_started.elapsed();
        handler = m_handler;
    }
    if (handler) {
        Response r = handler(request);
        if (r.status != 0)
            return r;
    }
    QMutexLocker lock(&m_mutex);
    for (const Route &route : m_routes) {
        if (route.method == request.method && route.path == request.path
            && (route.query.isEmpty() || route.query == request.query))
            return route.response;
    }
    return text("not found", 404);
}
