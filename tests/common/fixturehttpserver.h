#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class QThread;
class FixtureServerCore;

// A real HTTP/1.1 server on 127.0.0.1 and a free port, on a thread of its own, for tests.
// Serves canned answers by method and path (and optionally query), records every request,
// and fails on purpose. Unmatched requests get 404.
class FixtureHttpServer {
public:
    enum class Failure {
        None,
        Reset,        // close the connection without answering
        Truncate,     // announce the full length, send half the body, close
        Garbage,      // send bytes that are not HTTP
        Hang,         // accept and never answer (for time-outs)
    };

    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers; // Content-Length is added
        QByteArray body;
        int delayMs = 0; // wait before answering
        Failure failure = Failure::None;
        bool withoutLength = false; // no Content-Length: the body ends when the connection closes
    };

    struct Request {
        QByteArray method;
        QString path;   // decoded path
        QByteArray rawPath; // as sent, with the query
        QString query;  // the raw (encoded) query, without '?'
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        qint64 receivedMs = 0; // when it arrived, in ms since the server started
        QByteArray header(QByteArrayView name) const;
    };

    using Handler = std::function<Response(const Request &)>;

    FixtureHttpServer();
    ~FixtureHttpServer();

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    QString baseUrl() const;
    QUrl url(const QString &pathAndQuery) const;

    // Answer for METHOD PATH; `query` empty matches any query, else it must equal the raw query.
    void on(const QByteArray &method, const QString &path, Response response, const QString &query = QString());
    void onFile(const QByteArray &method, const QString &path, const QString &filePath, int status = 200,
                const QByteArray &contentType = "application/json");
    // Full control; tried before the fixed answers. Return status 0 to fall through to them.
    void setHandler(Handler handler);
    void clearRoutes();

    QList<Request> requests() const;
    int requestCount() const;
    void clearRequests();
    // Waits (processing events) until at least n requests arrived or timeoutMs passed.
    bool waitForRequests(int n, int timeoutMs = 5000) const;
    // The most requests the client had open at once, when each was answered `answerDelayMs`
    // after it arrived (a request sent right after an answer does not overlap it).
    int mostOpenAtOnce(int answerDelayMs) const;

    // The first request for `path` gets `response`, the later ones the fixed answers (a
    // handler of its own: it replaces any other).
    void answerFirstWith(const QString &path, Response response);

    static Response json(const QByteArray &body, int status = 200);
    // A server under load: `status` (429, 503) with Retry-After (none when null).
    static Response busy(int status, const QByteArray &retryAfter);
    static Response text(const QByteArray &body, int status = 200, const QByteArray &contentType = "text/plain");

private:
    friend class FixtureServerCore;
    Response answer(const Request &request);

    struct Route {
        QByteArray method;
        QString path;
        QString query;
        Response response;
    };
    mutable QMutex m_mutex;
    QList<Route> m_routes;
    Handler m_handler;
    QList<Request> m_requests;
    QElapsedTimer m_started;
    QThread *m_thread = nullptr;
    FixtureServerCore *m_core = nullptr;
    quint16 m_port = 0;
};
