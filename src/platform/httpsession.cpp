/*
 * Runs HTTP requests on one worker thread per session and reports each outcome through a
 * completion. HttpSession posts its calls to the worker, which keeps a Running record per task id.
 * Once a request is under way, an answer, a time-out, the size cap, a cancel and a refused
 * redirect all end in finish(), which removes the record and then calls the completion.
 * Completions thus run on the worker thread; fetchTask() also parses there, then hands the
 * delivery to MainQueue. A task reaches the worker only through the shared link and its own atomic
 * flags.
 */
#include "platform/httpsession.h"

#include "platform/log.h"

#include <QHash>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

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

// Lives on the session's thread. Everything but the constructor runs there, which is why m_running
// and m_manager need no lock.
class HttpSessionWorker : public QObject {
public:
    explicit HttpSessionWorker(const HttpSessionConfig &config) : m_config(config) {}

    void start(std::shared_ptr<HttpTask> task, HttpRequest request, HttpCompletion completion);
    void cancelTask(quint64 id);
    void cancelAll();

private:
    struct Running {
        std::shared_ptr<HttpTask> task;
        HttpCompletion completion;
        // Turns null if the reply is deleted elsewhere. The two timers are children of the reply
        // and go with it.
        QPointer<QNetworkReply> reply;
        QTimer *idleTimer = nullptr;
        QTimer *totalTimer = nullptr;
        int failCode = 0; // our own reason for aborting (time-out, size cap, cancel)
        QUrl url;         // the address now asked (changes with each redirect followed)
        // True when the request carries a secret, which then ties its redirects to the same
        // origin.
        bool credentials = false;
        // Tells finish() that the abort came from a refused redirect, so the redirect answer is
        // passed on instead of an error.
        bool redirectRefused = false;
    };

    QNetworkAccessManager *manager();
    void finish(quint64 id);
    void abortWith(quint64 id, int code);

    HttpSessionConfig m_config;
    QNetworkAccessManager *m_manager = nullptr;
    QHash<quint64, Running> m_running;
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

void HttpSessionWorker::start(std::shared_ptr<HttpTask> task, HttpRequest request, HttpCompletion completion)
{
    const quint64 id = task->m_id;
    // A cancel can arrive before this queued call runs. The exchange on m_finished, here and in
    // finish(), lets the completion be called at most once.
    if (task->m_cancelled.load()) {
        if (!task->m_finished.exchange(true) && completion)
            completion(HttpResponse{}, transportError(HttpError::Cancelled, {}));
        return;
    }
    if (!request.url.isValid() || request.url.scheme().isEmpty() || request.url.host().isEmpty()) {
        if (!task->m_finished.exchange(true) && completion)
            completion(HttpResponse{}, transportError(HttpError::BadURL, {}));
        return;
    }

    QNetworkRequest req(request.url);
    // Session headers go in first: setRawHeader replaces a header of the same name, so the
    // request's own value wins.
    for (const auto &h : m_config.headers)
        req.setRawHeader(h.first, h.second);
    for (const auto &h : request.headers)
        req.setRawHeader(h.first, h.second);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    QNetworkReply *reply = nullptr;
    // Upper case makes "post" and "POST" equal. A DELETE with a body goes out as a custom request,
    // because deleteResource() takes none.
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
    running.completion = std::move(completion);
    running.reply = reply;
    // A positive time-out of the request overrides the session's. If neither is positive there is
    // no idle timer.
    const int idleMs = request.timeoutMs > 0 ? request.timeoutMs : m_config.timeoutMs;
    if (idleMs > 0) {
        running.idleTimer = new QTimer(reply);
        running.idleTimer->setSingleShot(true);
        running.idleTimer->setInterval(idleMs);
        connect(running.idleTimer, &QTimer::timeout, this, [this, id] { abortWith(id, HttpError::TimedOut); });
        running.idleTimer->start();
    }
    // Unlike the idle timer this one is never restarted, so it also ends an answer that keeps
    // trickling in.
    if (m_config.resourceTimeoutMs > 0) {
        running.totalTimer = new QTimer(reply);
        running.totalTimer->setSingleShot(true);
        connect(running.totalTimer, &QTimer::timeout, this, [this, id] { abortWith(id, HttpError::TimedOut); });
        running.totalTimer->start(m_config.resourceTimeoutMs);
    }
    QTimer *idle = running.idleTimer;
    const qint64 cap = m_config.maxBodyBytes;
    // Each sign of progress restarts the idle timer, which therefore measures silence and not
    // total time. The plain pointer is good here because the timer belongs to the reply whose
    // signals run this.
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
    // Ends a transfer as soon as the announced length exceeds the cap, before the body is read.
    // Without a Content-Length ok is false and the count in downloadProgress decides. A body of
    // exactly cap bytes is accepted.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, id, reply, cap] {
        bool ok = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && cap > 0 && announced > cap)
            abortWith(id, HttpError::DataLengthExceedsMaximum);
    });
    // Under the user-verified policy the reply waits here until redirectAllowed is emitted.
    // Storing the target makes the next hop be checked against the address that sent it, not
    // against the first one.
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
        // Must be set before abort(), which emits finished at once and so runs finish() inside
        // that call.
        it->redirectRefused = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, id] { finish(id); });

    running.url = request.url;
    running.credentials = request.carriesCredentials || HttpSession::hasCredentialHeader(m_config.headers)
        || HttpSession::hasCredentialHeader(request.headers);
    // The handlers above look the record up by id and do nothing when it is not there.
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
    auto it = m_running.find(id);
    if (it == m_running.end())
        return;
    // cancelAll() gets here without HttpTask::cancel(), so the flag is set here as well; a
    // delivery that fetchTask() has queued checks it.
    it->task->m_cancelled = true;
    // Copied because finish() erases the record during the abort. The guarded pointer also turns
    // null if the reply is gone by then.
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
    // Works on a copy of the ids, since cancelTask() removes entries from m_running.
    const auto ids = m_running.keys();
    for (quint64 id : ids)
        cancelTask(id);
}

// Moves the record out of the table before the completion is called, so a second finish or a
// cancel for the same id finds nothing. An HTTP error such as 404 is a normal answer with its body
// and no error; an error means that the exchange itself failed or was stopped.
void HttpSessionWorker::finish(quint64 id)
{
    auto it = m_running.find(id);
    if (it == m_running.end())
        return;
    Running running = std::move(*it);
    m_running.erase(it);
    QNetworkReply *reply = running.reply;
    if (!reply)
        return;

    HttpResponse response;
    std::optional<Error> error;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response.url = reply->url();
    // The abort left the reply with a cancel error, so this case is tested before the reply's own
    // error. The caller gets, say, status 302 with its headers, an empty body and the address that
    // sent the redirect.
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
            // A last check on the bytes really read, whatever the progress signals reported.
            if (m_config.maxBodyBytes > 0 && response.body.size() > m_config.maxBodyBytes) {
                response = HttpResponse{};
                error = transportError(HttpError::DataLengthExceedsMaximum, {});
            }
        } else {
            error = transportError(codeForReplyError(e), reply->errorString());
        }
    }
    // A failed request still shows the status and headers that arrived; status 0 means that there
    // was none.
    if (error) {
        response.statusCode = status.isValid() ? status.toInt() : 0;
        response.headers = reply->rawHeaderPairs();
    }
    // Deferred, because this often runs inside one of the reply's own signals.
    reply->deleteLater();
    if (!running.task->m_finished.exchange(true) && running.completion)
        running.completion(response, error);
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

// A missing port counts as the scheme's default, so https without a port equals https with port
// 443. Empty hosts never match.
bool HttpSession::isSameOrigin(const QUrl &a, const QUrl &b)
{
    const QString scheme = a.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return scheme == b.scheme().toLower() && !a.host().isEmpty()
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort) == b.port(defaultPort);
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
    m_worker = new HttpSessionWorker(m_config);
    m_worker->moveToThread(m_thread);
    m_link->worker = m_worker;
    // The worker has no parent, which moveToThread() requires. This connection frees it, along
    // with its network manager, as its own thread ends.
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

// The order matters: the link is cleared first so that no late cancel is posted, then the running
// requests are cancelled while the event loop still turns, and only then does the thread stop.
// Starts posted earlier run before the cancel and are caught by it, so their completions are
// called before this returns. It must not run on the worker thread, for example from a completion,
// as the blocking call would wait for itself.
HttpSession::~HttpSession()
{
    {
        QMutexLocker lock(&m_link->mutex);
        m_link->worker = nullptr;
    }
    HttpSessionWorker *worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker] { worker->cancelAll(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

std::shared_ptr<HttpTask> HttpSession::dataTask(const HttpRequest &request, HttpCompletion completion)
{
    return start(std::make_shared<HttpTask>(), request, std::move(completion));
}

// The parser runs on the worker thread and returns a function that is delivered through MainQueue
// for the receiver. A cancelled task gets neither. The flag is checked again just before delivery,
// since a cancel can come while the result is queued.
std::shared_ptr<HttpTask> HttpSession::fetchTask(const HttpRequest &request, Receiver receiver, Parser parse)
{
    // Made before start() so that the completion can hold the task and ask whether it was
    // cancelled.
    auto task = std::make_shared<HttpTask>();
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
