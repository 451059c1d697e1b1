#pragma once

#include "platform/error.h"
#include "platform/mainqueue.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

class Clock;
class QThread;
class HttpSessionWorker;
struct HttpSessionLink;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QUrl url;
    QByteArray method = "GET";
    HttpHeaders headers; // added to (and overriding) the session's headers
    QByteArray body;
    int timeoutMs = 0; // inactivity time-out for this request; 0 = the session's
    // The URL carries a key (a query item): redirects then stay within its origin, as they do
    // for requests with an Authorization, Cookie or x-api-key header.
    bool carriesCredentials = false;

    // Seconds between the start of this request and of the previous one to the same host that
    // named an interval too, across the program (a service whose usage policy sets a rate).
    double minimumInterval = 0;
    // A GET whose 200 answer the session's HostLimiter keeps for the life of the process, and
    // answers the same address with instead of asking again.
    bool keepForSession = false;
    // Times a 429 or 503 with Retry-After is asked again, once the host's wait is over, before
    // the completion gets that answer.
    int busyRetries = 0;
    // Waits behind requests the screen is not waiting for (prefetching).
    bool background = false;
    // Called when the request starts waiting for a host that asked to be left alone (the seconds
    // left), and with 0 once it is sent: on the worker thread for a dataTask; for a fetch on the
    // main thread, like its completion and before it, while the task is not cancelled and the
    // receiver lives.
    std::function<void(double seconds)> heldNotice;
};

struct HttpResponse {
    int statusCode = 0; // 0 when no HTTP answer arrived
    HttpHeaders headers;
    QByteArray body;
    QUrl url; // the final address, after redirects

    // Case-insensitive header lookup; empty when absent.
    QByteArray header(QByteArrayView name) const;
};

// Called exactly once, on the session's worker thread. HTTP error statuses are not errors:
// the status and body come through; `error` is set only for transport failures.
using HttpCompletion = std::function<void(const HttpResponse &, const std::optional<Error> &)>;

class HttpTask {
public:
    // Cancels the request; its completion then reports HttpError::Cancelled (unless it already ran).
    // Safe from any thread, also once the session is gone.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

private:
    friend class HttpSession;
    friend class HttpSessionWorker;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_finished{false};
    std::shared_ptr<HttpSessionLink> m_link; // set before the task is handed out, then only read
    quint64 m_id = 0;
};

// What the program knows of each outside host, for all its HTTP sessions: hosts held after a
// 429 or 503 with Retry-After, requests paced where a host's usage policy asks for it, the
// requests running per host (for sessions with a per-host cap), and the answers kept for the
// session. Times are media times of its clock. Thread-safe.
class HostLimiter {
public:
    static constexpr double kLongestHold = 3600.0; // a longer Retry-After is taken as this
    static constexpr int kKeptAnswers = 64;
    static constexpr double kTimeSlack = 1e-4; // seconds: a wait this close to its end is over

    explicit HostLimiter(Clock &clock);
    ~HostLimiter();
    HostLimiter(const HostLimiter &) = delete;
    HostLimiter &operator=(const HostLimiter &) = delete;

    // The process's own, on the system clock: every session made without one uses it.
    static HostLimiter &shared();
    Clock &clock() const { return m_clock; }

    // "scheme://host:port", the port always written.
    static QString hostKey(const QUrl &url);
    // Seconds a Retry-After value asks for (seconds, or an HTTP date against `nowEpoch`);
    // none when it cannot be read or asks for no wait.
    static std::optional<double> retryAfterSeconds(const QByteArray &value, double nowEpoch);

    // No request to the host before `seconds` from now (longer holds are kept).
    void hold(const QString &host, double seconds);
    // Seconds left of the host's hold; 0 when it is not held.
    double heldFor(const QString &host) const;
    int runningCount(const QString &host) const;

    std::optional<HttpResponse> keptAnswer(const QUrl &url) const;
    void keepAnswer(const QUrl &url, const HttpResponse &response);

private:
    friend class HttpSessionWorker;
    struct Host {
        double heldUntil = -1e300;
        double lastPacedStart = -1e300;
        int running = 0;
    };
    struct Admission {
        enum Kind { Go, Later, WaitForSlot } kind = Go;
        double at = 0;     // Later: the media time to ask again
        bool held = false; // Later: because of a hold
    };
    // WaitForSlot also puts `sleeper` among those told when a request ends, under the same lock:
    // a release between the answer and the registration would otherwise never wake it.
    Admission admit(const QString &host, double minimumInterval, int maxRunning,
                    const std::shared_ptr<HttpSessionLink> &sleeper);
    void release(const QString &host);

    Clock &m_clock;
    mutable QMutex m_mutex;
    QHash<QString, Host> m_hosts;
    std::vector<std::weak_ptr<HttpSessionLink>> m_sleepers;
    struct Kept;
    std::unique_ptr<Kept> m_kept;
};

struct HttpSessionConfig {
    QString name = QStringLiteral("HttpSession");
    int timeoutMs = 60000;        // inactivity time-out of each request
    int resourceTimeoutMs = 0;    // whole-request limit; 0 = none
    HttpHeaders headers;          // sent with every request (User-Agent: see userAgent)
    qint64 maxBodyBytes = 64LL * 1024 * 1024;
    // Requests running at a time to one host, counted across the sessions of the limiter;
    // 0 = no cap of ours (Qt's own is 6 connections per host and session).
    int maxConnectionsPerHost = 0;
    HostLimiter *limiter = nullptr; // null: HostLimiter::shared(); must outlive the session
};

// Runs requests on a worker thread of its own with a QNetworkAccessManager.
// TLS is always verified. Thread-safe: tasks may be started and cancelled from any thread.
class HttpSession {
public:
    // The User-Agent of every outside request: "Trevalo/VERSION (Linux; ARCH; COMPONENT) Qt/QTVERSION".
    // COMPONENT names the service, so that a server's log tells them apart.
    static QByteArray userAgent(const char *component);

    // Same scheme, host and port (a missing port is the scheme's default).
    static bool isSameOrigin(const QUrl &a, const QUrl &b);
    // Whether a request for `from` may follow a redirect to `to`: only to http(s), never from
    // HTTPS to plain HTTP, and with credentials only within the same origin. A redirect refused
    // ends the request with the redirect answer itself (its status and headers, no body).
    static bool isRedirectAllowed(const QUrl &from, const QUrl &to, bool carriesCredentials);
    // The request's own headers or the session's carry a credential.
    static bool hasCredentialHeader(const HttpHeaders &headers);
    // An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT") as seconds since the epoch.
    static std::optional<double> parseHttpDate(const QByteArray &value);

    explicit HttpSession(HttpSessionConfig config = {});
    ~HttpSession(); // cancels what is still running
    HttpSession(const HttpSession &) = delete;
    HttpSession &operator=(const HttpSession &) = delete;

    std::shared_ptr<HttpTask> dataTask(const HttpRequest &request, HttpCompletion completion);
    std::shared_ptr<HttpTask> get(const QUrl &url, HttpCompletion completion);
    void cancelAll();

    // How an answer reaches the main thread, for every service. `parse` runs on the worker thread
    // with the answer or the transport error: a pure function of the bytes and of values captured
    // when the request was made, never of the receiver, which may be going away meanwhile. Its
    // result goes to `completion` on the main thread, exactly once, if at that moment the task is
    // not cancelled and the receiver still exists; both are checked there, on the thread that
    // cancels and destroys, so no lock, no "alive" flag and no member order is needed. Cancelled
    // tasks (also those of a session being destroyed) are not parsed. The receiver's owner owns
    // the session, so the session going away with it cancels what is still running.
    template <typename Parse, typename Completion>
    std::shared_ptr<HttpTask> fetch(const HttpRequest &request, Receiver receiver, Parse parse, Completion completion)
    {
        using Result = std::decay_t<std::invoke_result_t<Parse &, const HttpResponse &, const std::optional<Error> &>>;
        return fetchTask(request, std::move(receiver),
                         [parse = std::move(parse), completion = std::move(completion)](
                             const HttpResponse &response, const std::optional<Error> &error) mutable {
                             auto result = std::make_shared<Result>(parse(response, error));
                             return std::function<void()>(
                                 [completion = std::move(completion), result] { completion(std::move(*result)); });
                         });
    }
    template <typename Parse, typename Completion>
    std::shared_ptr<HttpTask> fetch(const QUrl &url, Receiver receiver, Parse parse, Completion completion)
    {
        HttpRequest request;
        request.url = url;
        return fetch(request, std::move(receiver), std::move(parse), std::move(completion));
    }

    const HttpSessionConfig &config() const { return m_config; }
    QThread *thread() const { return m_thread; }

private:
    using Parser = std::function<std::function<void()>(const HttpResponse &, const std::optional<Error> &)>;
    std::shared_ptr<HttpTask> fetchTask(const HttpRequest &request, Receiver receiver, Parser parse);
    std::shared_ptr<HttpTask> start(std::shared_ptr<HttpTask> task, const HttpRequest &request, HttpCompletion completion);

    HttpSessionConfig m_config;
    QThread *m_thread = nullptr;
    HttpSessionWorker *m_worker = nullptr;
    std::shared_ptr<HttpSessionLink> m_link;
};
