#include "platform/httpsession.h"

#include "platform/clock.h"
#include "platform/clocktimer.h"
#include "platform/log.h"
#include "platform/objectcache.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

// Gives the first match, ignoring case. An absent header and an empty one look the same to the
// caller.
QByteArray HttpResponse::header(QByteArrayView name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// How a task reaches its session's worker from any thread: the session clears the pointer,
// under the lock, before the worker goes, so a late cancel finds nothing instead of a dangling worker.
struct HttpSessionLink {
    QMutex mutex;
    HttpSessionWorker *worker = nullptr;
};

class HttpSessionWorker : public QObject {
public:
    HttpSessionWorker(const HttpSessionConfig &config, std::shared_ptr<HttpSessionLink> link)
        : m_config(config), m_limiter(config.limiter ? config.limiter : &HostLimiter::shared()), m_link(std::move(link))
    {
    }

    void start(std::shared_ptr<HttpTask> task, HttpRequest request, HttpCompletion completion);
    void cancelTask(quint64 id);
    void cancelAll();
    // The session is going: everything ends cancelled and nothing more is sent.
    void shutdown();
    // Sends what may go now, in order (the screen's requests before the background's).
    void pump();
    void schedulePump();

private:
    // A request not sent yet: its host is held, paced or at its cap.
    struct Waiting {
        std::shared_ptr<HttpTask> task;
        HttpRequest request;
        HttpCompletion completion;
        QString host;
        int retriesLeft = 0;
        bool noticed = false; // heldNotice was told of a wait
    };
    struct Running {
        std::shared_ptr<HttpTask> task;
        HttpCompletion completion;
        QPointer<QNetworkReply> reply;
        QTimer *idleTimer = nullptr;
        QTimer *totalTimer = nullptr;
        int failCode = 0; // our own reason for aborting (time-out, size cap, cancel)
        QUrl url;         // the address now asked (changes with each redirect followed)
        bool credentials = false;
        bool redirectRefused = false;
        HttpRequest request; // as given, for a retry
        QString host;
        int retriesLeft = 0;
    };

    QNetworkAccessManager *manager();
    void send(Waiting waiting);
    void finish(quint64 id);
    void abortWith(quint64 id, int code);
    static void complete(const std::shared_ptr<HttpTask> &task, const HttpCompletion &completion,
                         const HttpResponse &response, const std::optional<Error> &error);

    HttpSessionConfig m_config;
    HostLimiter *m_limiter;
    std::shared_ptr<HttpSessionLink> m_link;
    QNetworkAccessManager *m_manager = nullptr;
    QHash<quint64, Running> m_running;
    std::deque<Waiting> m_waiting[2]; // [0] the screen's, [1] background
    ClockTimer *m_timer = nullptr;
    bool m_pumpQueued = false;
    bool m_stopping = false;
};

namespace {
// Shared by all sessions and atomic, since tasks may be started from several threads.
std::atomic<quint64> g_nextTaskId{1};

// The detail appears only in the default text; the known codes have fixed wording.
Error transportError(int code, const QString &detail)
{
    QString text;
    switch (code) {
    case HttpError::Cancelled:
        text = QStringLiteral("annullato");
        break;
    case HttpError::TimedOut:
        text = QStringLiteral("La richiesta è scaduta.");
        break;
    case HttpError::CannotFindHost:
        text = QStringLiteral("Impossibile trovare un server con il nome host specificato.");
        break;
    case HttpError::CannotConnectToHost:
        text = QStringLiteral("Impossibile connettersi al server (connessione rifiutata).");
        break;
    case HttpError::NetworkConnectionLost:
        text = QStringLiteral("La connessione di rete è stata persa.");
        break;
    case HttpError::DataLengthExceedsMaximum:
        text = QStringLiteral("La risposta supera la dimensione massima consentita.");
        break;
    case HttpError::SecureConnectionFailed:
        text = QStringLiteral("Si è verificato un errore SSL: impossibile stabilire una connessione sicura con il server.");
        break;
    case HttpError::BadURL:
        text = QStringLiteral("URL non valido.");
        break;
    default:
        text = QStringLiteral("Errore di rete: %1").arg(detail);
        break;
    }
    return Error(QString::fromLatin1(HttpError::kDomain), code, text);
}

int codeForReplyError(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
        return HttpError::CannotConnectToHost;
    case QNetworkReply::HostNotFoundError:
        return HttpError::CannotFindHost;
    case QNetworkReply::TimeoutError:
        return HttpError::TimedOut;
    case QNetworkReply::OperationCanceledError:
        return HttpError::Cancelled;
    case QNetworkReply::SslHandshakeFailedError:
        return HttpError::SecureConnectionFailed;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return HttpError::NetworkConnectionLost;
    // ProtocolInvalidOperationError gets here only without an HTTP status. With one, finish() has
    // already taken it as an answer.
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return HttpError::BadURL;
    default:
        return HttpError::Unknown;
    }
}

bool isHttpStatusError(QNetworkReply::NetworkError e)
{
    // Errors Qt derives from an HTTP status: the answer itself arrived.
    return (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError)
        || (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError)
        || e == QNetworkReply::ProtocolFailure
        || e == QNetworkReply::ProtocolInvalidOperationError; // what Qt reports for HTTP 400
}

// Only a GET's answer may stand in for asking again.
bool isKeptForSession(const HttpRequest &request)
{
    return request.keepForSession && request.method.toUpper() == "GET";
}
} // namespace

QNetworkAccessManager *HttpSessionWorker::manager()
{
    // Created on first use rather than in the constructor, so that the manager belongs to the
    // worker thread, where its replies are handled.
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
        // Every redirect is decided by isRedirectAllowed (see start()).
        m_manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
        // finish() reads the reply after its finished signal and cancelTask() may delete it, so
        // deletion has to stay with this class.
        m_manager->setAutoDeleteReplies(false);
    }
    return m_manager;
}

void HttpSessionWorker::complete(const std::shared_ptr<HttpTask> &task, const HttpCompletion &completion,
                                 const HttpResponse &response, const std::optional<Error> &error)
{
    if (!task->m_finished.exchange(true) && completion)
        completion(response, error);
}

void HttpSessionWorker::start(std::shared_ptr<HttpTask> task, HttpRequest request, HttpCompletion completion)
{
    if (task->m_cancelled.load() || m_stopping) {
        complete(task, completion, HttpResponse{}, transportError(HttpError::Cancelled, {}));
        return;
    }
    if (!request.url.isValid() || request.url.scheme().isEmpty() || request.url.host().isEmpty()) {
        complete(task, completion, HttpResponse{}, transportError(HttpError::BadURL, {}));
        return;
    }
    Waiting waiting;
    waiting.task = std::move(task);
    waiting.host = HostLimiter::hostKey(request.url);
    waiting.retriesLeft = std::max(0, request.busyRetries);
    waiting.completion = std::move(completion);
    const int queue = request.background ? 1 : 0;
    waiting.request = std::move(request);
    m_waiting[queue].push_back(std::move(waiting));
    pump();
}

void HttpSessionWorker::schedulePump()
{
    if (m_pumpQueued)
        return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(this, [this] { pump(); }, Qt::QueuedConnection);
}

void HttpSessionWorker::pump()
{
    m_pumpQueued = false;
    if (m_stopping)
        return;
    const double now = m_limiter->clock().mediaTime();
    double next = std::numeric_limits<double>::infinity();
    for (auto &queue : m_waiting) {
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->task->m_cancelled.load()) {
                Waiting gone = std::move(*it);
                it = queue.erase(it);
                complete(gone.task, gone.completion, HttpResponse{}, transportError(HttpError::Cancelled, {}));
                continue;
            }
            if (isKeptForSession(it->request)) {
                if (std::optional<HttpResponse> kept = m_limiter->keptAnswer(it->request.url)) {
                    Waiting done = std::move(*it);
                    it = queue.erase(it);
                    if (done.noticed && done.request.heldNotice)
                        done.request.heldNotice(0);
                    complete(done.task, done.completion, *kept, std::nullopt);
                    continue;
                }
            }
            const HostLimiter::Admission admission =
                m_limiter->admit(it->host, it->request.minimumInterval, m_config.maxConnectionsPerHost, m_link);
            if (admission.kind == HostLimiter::Admission::Go) {
                Waiting go = std::move(*it);
                it = queue.erase(it);
                send(std::move(go));
                continue;
            }
            if (admission.kind == HostLimiter::Admission::Later) {
                next = std::min(next, admission.at);
                if (admission.held && !it->noticed && it->request.heldNotice) {
                    it->noticed = true;
                    it->request.heldNotice(admission.at - now);
                }
            }
            ++it;
        }
    }
    if (std::isfinite(next)) {
        if (!m_timer)
            m_timer = new ClockTimer(m_limiter->clock(), this);
        // A hair early: the admission counts that as the time reached. At the deadline itself, not
        // a delay from now: the clock may have moved since `next` was worked out.
        m_timer->startAt(next - HostLimiter::kTimeSlack / 2, [this] { pump(); });
    } else if (m_timer) {
        m_timer->stop();
    }
}

void HttpSessionWorker::send(Waiting waiting)
{
    std::shared_ptr<HttpTask> task = std::move(waiting.task);
    HttpRequest &request = waiting.request;
    const quint64 id = task->m_id;
    if (waiting.noticed && request.heldNotice)
        request.heldNotice(0);

    QNetworkRequest req(request.url);
    for (const auto &h : m_config.headers)
        req.setRawHeader(h.first, h.second);
    for (const auto &h : request.headers)
        req.setRawHeader(h.first, h.second);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QNetworkReply *reply = nullptr;
    const QByteArray method = request.method.toUpper();
    if (method == "GET")
        reply = manager()->get(req);
    else if (method == "POST")
        reply = manager()->post(req, request.body);
    else if (method == "PUT")
        reply = manager()->put(req, request.body);
    else if (method == "DELETE" && request.body.isEmpty())
        reply = manager()->deleteResource(req);
    else
        reply = manager()->sendCustomRequest(req, method, request.body);

    Running running;
    running.task = task;
    running.completion = std::move(waiting.completion);
    running.reply = reply;
    const int idleMs = request.timeoutMs > 0 ? request.timeoutMs : m_config.timeoutMs;
    if (idleMs > 0) {
        running.idleTimer = new QTimer(reply);
        running.idleTimer->setSingleShot(true);
        running.idleTimer->setInterval(idleMs);
        connect(running.idleTimer, &QTimer::timeout, this, [this, id] { abortWith(id, HttpError::TimedOut); });
        running.idleTimer->start();
    }
    if (m_config.resourceTimeoutMs > 0) {
        running.totalTimer = new QTimer(reply);
        running.totalTimer->setSingleShot(true);
        connect(running.totalTimer, &QTimer::timeout, this, [this, id] { abortWith(id, HttpError::TimedOut); });
        running.totalTimer->start(m_config.resourceTimeoutMs);
    }
    QTimer *idle = running.idleTimer;
    const qint64 cap = m_config.maxBodyBytes;
    auto activity = [idle] {
        if (idle)
            idle->start();
    };
    connect(reply, &QNetworkReply::uploadProgress, this, activity);
    connect(reply, &QNetworkReply::downloadProgress, this, [this, id, activity, cap](qint64 received, qint64) {
        activity();
        if (cap > 0 && received > cap)
            abortWith(id, HttpError::DataLengthExceedsMaximum);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, id, reply, cap] {
        bool ok = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && cap > 0 && announced > cap)
            abortWith(id, HttpError::DataLengthExceedsMaximum);
    });
    connect(reply, &QNetworkReply::redirected, this, [this, id, reply](const QUrl &target) {
        auto it = m_running.find(id);
        if (it == m_running.end())
            return;
        if (HttpSession::isRedirectAllowed(it->url, target, it->credentials)) {
            it->url = target;
            emit reply->redirectAllowed();
            return;
        }
        Log::line("HttpSession", QStringLiteral("Reindirizzamento non seguito: %1 -> %2")
                                     .arg(Log::redactedUrl(it->url), Log::redactedUrl(target)));
        it->redirectRefused = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, id] { finish(id); });

    running.url = request.url;
    running.credentials = request.carriesCredentials || HttpSession::hasCredentialHeader(m_config.headers)
        || HttpSession::hasCredentialHeader(request.headers);
    running.host = std::move(waiting.host);
    running.retriesLeft = waiting.retriesLeft;
    running.request = std::move(waiting.request);
    m_running.insert(id, std::move(running));
}

// finish() can run inside the abort and erase the record, so the iterator must not be used after
// it.
void HttpSessionWorker::abortWith(quint64 id, int code)
{
    auto it = m_running.find(id);
    if (it == m_running.end())
        return;
    // The first reason is kept: a request that timed out and is then cancelled still reports the
    // time-out.
    if (it->failCode == 0)
        it->failCode = code;
    // A reply that has already failed (its error is set, its finished signal is on its way) is
    // finishing on its own; aborting it would set a second error, which Qt warns about.
    if (it->reply && it->reply->isRunning() && it->reply->error() == QNetworkReply::NoError)
        it->reply->abort(); // emits finished synchronously
}

void HttpSessionWorker::cancelTask(quint64 id)
{
    for (auto &queue : m_waiting) {
        for (auto w = queue.begin(); w != queue.end(); ++w) {
            if (w->task->m_id != id)
                continue;
            Waiting gone = std::move(*w);
            queue.erase(w);
            gone.task->m_cancelled = true;
            complete(gone.task, gone.completion, HttpResponse{}, transportError(HttpError::Cancelled, {}));
            return;
        }
    }
    auto it = m_running.find(id);
    if (it == m_running.end())
        return;
    it->task->m_cancelled = true;
    const QPointer<QNetworkReply> reply = it->reply;
    abortWith(id, HttpError::Cancelled);
    // Aborted and finished: the network thread may already have posted the reply's own failure,
    // which would set a second error on it. Deleting the reply now (we are in none of its
    // signals) drops those events with it.
    if (!m_running.contains(id))
        delete reply.data();
}

void HttpSessionWorker::cancelAll()
{
    for (auto &queue : m_waiting) {
        std::deque<Waiting> gone;
        gone.swap(queue);
        for (Waiting &w : gone) {
            w.task->m_cancelled = true;
            complete(w.task, w.completion, HttpResponse{}, transportError(HttpError::Cancelled, {}));
        }
    }
    const auto ids = m_running.keys();
    for (quint64 id : ids)
        cancelTask(id);
}

void HttpSessionWorker::shutdown()
{
    m_stopping = true;
    if (m_timer)
        m_timer->stop();
    cancelAll();
}

void HttpSessionWorker::finish(quint64 id)
{
    auto it = m_running.find(id);
    if (it == m_running.end())
        return;
    Running running = std::move(*it);
    m_running.erase(it);
    QNetworkReply *reply = running.reply;
    if (!reply) {
        m_limiter->release(running.host); // its turn at the host is over all the same
        return;
    }

    HttpResponse response;
    std::optional<Error> error;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response.url = reply->url();
    if (running.redirectRefused && running.failCode == 0) {
        // The redirect answer is the answer, as for a client that follows none.
        response.statusCode = status.toInt();
        response.headers = reply->rawHeaderPairs();
        response.url = running.url;
    } else if (running.failCode != 0) {
        error = transportError(running.failCode, reply->errorString());
    } else {
        const QNetworkReply::NetworkError e = reply->error();
        if (e == QNetworkReply::NoError || (status.isValid() && isHttpStatusError(e))) {
            response.statusCode = status.toInt();
            response.headers = reply->rawHeaderPairs();
            response.body = reply->readAll();
            if (m_config.maxBodyBytes > 0 && response.body.size() > m_config.maxBodyBytes) {
                response = HttpResponse{};
                error = transportError(HttpError::DataLengthExceedsMaximum, {});
            }
        } else {
            error = transportError(codeForReplyError(e), reply->errorString());
        }
    }
    if (error) {
        response.statusCode = status.isValid() ? status.toInt() : 0;
        response.headers = reply->rawHeaderPairs();
    }
    reply->deleteLater();
    m_limiter->release(running.host);
    schedulePump();
    if (!error && (response.statusCode == 429 || response.statusCode == 503)) {
        const std::optional<double> wait =
            HostLimiter::retryAfterSeconds(response.header("Retry-After"), m_limiter->clock().now());
        if (wait) {
            m_limiter->hold(running.host, *wait);
            Log::line("HttpSession", QStringLiteral("%1 occupato (HTTP %2): nessuna richiesta per %3 s")
                                         .arg(running.host)
                                         .arg(response.statusCode)
                                         .arg(std::ceil(std::min(*wait, HostLimiter::kLongestHold))));
            if (running.retriesLeft > 0 && !running.task->m_cancelled.load() && !m_stopping) {
                Waiting again;
                again.task = std::move(running.task);
                again.completion = std::move(running.completion);
                again.host = std::move(running.host);
                again.retriesLeft = running.retriesLeft - 1;
                const int queue = running.request.background ? 1 : 0;
                again.request = std::move(running.request);
                m_waiting[queue].push_back(std::move(again));
                return;
            }
        }
    }
    if (!error && response.statusCode == 200 && isKeptForSession(running.request))
        m_limiter->keepAnswer(running.request.url, response);
    complete(running.task, running.completion, response, error);
}

void HttpTask::cancel()
{
    // Only the first call posts anything. Before the task is given to a session it has no link;
    // the flag alone is set, and the worker's start() sees it.
    if (m_cancelled.exchange(true) || !m_link)
        return;
    // Held while posting, so the session's destructor cannot clear the pointer and delete the
    // worker in between.
    QMutexLocker lock(&m_link->mutex);
    if (HttpSessionWorker *worker = m_link->worker) {
        const quint64 id = m_id;
        QMetaObject::invokeMethod(worker, [worker, id] { worker->cancelTask(id); }, Qt::QueuedConnection);
    }
}

bool HttpSession::isSameOrigin(const QUrl &a, const QUrl &b)
{
    return !a.host().isEmpty() && HostLimiter::hostKey(a) == HostLimiter::hostKey(b);
}

// Accepts only http or https targets with a host, and never goes from https down to http. With
// credentials even a move from http to https on the same host is refused, because the scheme is
// part of the origin.
bool HttpSession::isRedirectAllowed(const QUrl &from, const QUrl &to, bool carriesCredentials)
{
    const QString target = to.scheme().toLower();
    if (!to.isValid() || to.host().isEmpty() || (target != QLatin1String("http") && target != QLatin1String("https")))
        return false;
    if (from.scheme().toLower() == QLatin1String("https") && target != QLatin1String("https"))
        return false;
    // Qt re-sends every header of the request on a redirect: a key must not leave its server.
    return !carriesCredentials || isSameOrigin(from, to);
}

// Only these names are recognised, in any case. A request with its secret in another header or in
// the address has to set carriesCredentials itself.
bool HttpSession::hasCredentialHeader(const HttpHeaders &headers)
{
    static const char *const kNames[] = {"Authorization", "Proxy-Authorization", "Cookie", "x-api-key"};
    for (const auto &h : headers) {
        for (const char *name : kNames) {
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

std::optional<double> HttpSession::parseHttpDate(const QByteArray &value)
{
    QString date = QString::fromLatin1(value.trimmed());
    if (date.endsWith(QLatin1String(" GMT")))
        date = date.chopped(4) + QStringLiteral(" +0000");
    const QDateTime when = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!when.isValid())
        return std::nullopt;
    return double(when.toMSecsSinceEpoch()) / 1000.0;
}

QByteArray HttpSession::userAgent(const char *component)
{
    // The architecture the program was built for, which is what a server operator needs to
    // know (a 32-bit build on a 64-bit kernel is still an "arm" client).
    return QStringLiteral("Trevalo/%1 (Linux; %2; %3) Qt/%4")
        .arg(QStringLiteral(TREVALO_VERSION), QSysInfo::buildCpuArchitecture(), QLatin1String(component),
             QLatin1String(qVersion()))
        .toUtf8();
}

HttpSession::HttpSession(HttpSessionConfig config) : m_config(std::move(config)), m_link(std::make_shared<HttpSessionLink>())
{
    m_thread = new QThread;
    m_thread->setObjectName(m_config.name);
    m_worker = new HttpSessionWorker(m_config, m_link);
    m_worker->moveToThread(m_thread);
    m_link->worker = m_worker;
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

HttpSession::~HttpSession()
{
    {
        QMutexLocker lock(&m_link->mutex);
        m_link->worker = nullptr;
    }
    HttpSessionWorker *worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

std::shared_ptr<HttpTask> HttpSession::dataTask(const HttpRequest &request, HttpCompletion completion)
{
    return start(std::make_shared<HttpTask>(), request, std::move(completion));
}

std::shared_ptr<HttpTask> HttpSession::fetchTask(const HttpRequest &given, Receiver receiver, Parser parse)
{
    auto task = std::make_shared<HttpTask>();
    HttpRequest request = given;
    // Posted like the completion, which the worker hands over after the last notice: a notice
    // never runs after its completion, nor once its task is cancelled.
    if (request.heldNotice) {
        request.heldNotice = [task, receiver, notice = std::move(request.heldNotice)](double seconds) {
            MainQueue::async(receiver, [task, notice, seconds] {
                if (!task->isCancelled())
                    notice(seconds);
            });
        };
    }
    return start(task, request,
                 [task, receiver = std::move(receiver), parse = std::move(parse)](const HttpResponse &response,
                                                                                  const std::optional<Error> &error) {
                     if (task->isCancelled() || (error && error->code == HttpError::Cancelled))
                         return;
                     std::function<void()> deliver = parse(response, error);
                     MainQueue::async(receiver, [task, deliver = std::move(deliver)] {
                         if (!task->isCancelled())
                             deliver();
                     });
                 });
}

std::shared_ptr<HttpTask> HttpSession::start(std::shared_ptr<HttpTask> task, const HttpRequest &request,
                                             HttpCompletion completion)
{
    // Id and link are set before the call is posted, because the worker reads the id and cancel()
    // needs both.
    task->m_id = g_nextTaskId.fetch_add(1);
    task->m_link = m_link;
    HttpSessionWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, task, request, completion = std::move(completion)]() mutable {
            worker->start(task, std::move(request), std::move(completion));
        },
        Qt::QueuedConnection);
    return task;
}

std::shared_ptr<HttpTask> HttpSession::get(const QUrl &url, HttpCompletion completion)
{
    HttpRequest request;
    request.url = url;
    return dataTask(request, std::move(completion));
}

// Returns without waiting. Requests posted before this call are cancelled; later ones are not
// affected.
void HttpSession::cancelAll()
{
    HttpSessionWorker *worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker] { worker->cancelAll(); }, Qt::QueuedConnection);
}

// ---- HostLimiter

struct HostLimiter::Kept {
    ObjectCache<QString, HttpResponse> answers{kKeptAnswers};
};

HostLimiter::HostLimiter(Clock &clock) : m_clock(clock), m_kept(std::make_unique<Kept>()) {}

HostLimiter::~HostLimiter() = default;

HostLimiter &HostLimiter::shared()
{
    // Never released: sessions of services that live to the end of the process use it.
    static HostLimiter *limiter = new HostLimiter(Clock::system());
    return *limiter;
}

QString HostLimiter::hostKey(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
    return QStringLiteral("%1://%2:%3").arg(scheme, url.host().toLower()).arg(port);
}

std::optional<double> HostLimiter::retryAfterSeconds(const QByteArray &value, double nowEpoch)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    double seconds = 0;
    bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        seconds = text.size() > 9 ? kLongestHold : text.toDouble();
    } else {
        const std::optional<double> when = HttpSession::parseHttpDate(text);
        if (!when)
            return std::nullopt;
        seconds = *when - nowEpoch;
    }
    if (!(seconds > 0))
        return std::nullopt;
    return std::min(seconds, kLongestHold);
}

void HostLimiter::hold(const QString &host, double seconds)
{
    QMutexLocker lock(&m_mutex);
    Host &h = m_hosts[host];
    h.heldUntil = std::max(h.heldUntil, m_clock.mediaTime() + std::min(seconds, kLongestHold));
}

double HostLimiter::heldFor(const QString &host) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_hosts.constFind(host);
    if (it == m_hosts.constEnd())
        return 0;
    return std::max(0.0, it->heldUntil - m_clock.mediaTime());
}

int HostLimiter::runningCount(const QString &host) const
{
    QMutexLocker lock(&m_mutex);
    return m_hosts.value(host).running;
}

std::optional<HttpResponse> HostLimiter::keptAnswer(const QUrl &url) const
{
    return m_kept->answers.object(url.toString(QUrl::FullyEncoded));
}

void HostLimiter::keepAnswer(const QUrl &url, const HttpResponse &response)
{
    m_kept->answers.setObject(url.toString(QUrl::FullyEncoded), response);
}

HostLimiter::Admission HostLimiter::admit(const QString &host, double minimumInterval, int maxRunning,
                                          const std::shared_ptr<HttpSessionLink> &sleeper)
{
    QMutexLocker lock(&m_mutex);
    Host &h = m_hosts[host];
    // A time reached but for the rounding of the clock's sums counts as reached.
    const double now = m_clock.mediaTime() + kTimeSlack;
    Admission a;
    if (h.heldUntil > now) {
        a.kind = Admission::Later;
        a.at = h.heldUntil;
        a.held = true;
        return a;
    }
    if (minimumInterval > 0 && h.lastPacedStart + minimumInterval > now) {
        a.kind = Admission::Later;
        a.at = h.lastPacedStart + minimumInterval;
        return a;
    }
    if (maxRunning > 0 && h.running >= maxRunning) {
        a.kind = Admission::WaitForSlot;
        const bool known = std::any_of(m_sleepers.begin(), m_sleepers.end(),
                                       [&](const std::weak_ptr<HttpSessionLink> &w) { return w.lock() == sleeper; });
        if (sleeper && !known)
            m_sleepers.push_back(sleeper);
        return a;
    }
    ++h.running;
    if (minimumInterval > 0)
        h.lastPacedStart = now - kTimeSlack;
    return a;
}

void HostLimiter::release(const QString &host)
{
    std::vector<std::weak_ptr<HttpSessionLink>> sleepers;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_hosts.find(host);
        if (it != m_hosts.end() && it->running > 0)
            --it->running;
        sleepers.swap(m_sleepers);
    }
    for (const auto &weak : sleepers) {
        const std::shared_ptr<HttpSessionLink> link = weak.lock();
        if (!link)
            continue;
        QMutexLocker lock(&link->mutex);
        if (HttpSessionWorker *worker = link->worker)
            QMetaObject::invokeMethod(worker, [worker] { worker->schedulePump(); }, Qt::QueuedConnection);
    }
}

