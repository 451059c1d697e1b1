/*
 * Posts work to the application object's thread through Qt's event queue, and builds on that a
 * counter that releases its waiting callbacks at zero. Posting never runs the work inline, even
 * from the main thread.
 */
#include "platform/mainqueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace MainQueue {

void async(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void async(const Receiver &receiver, std::function<void()> fn)
{
    async([receiver, fn = std::move(fn)] {
        if (receiver.isAlive())
            fn();
    });
}

void asyncAfter(int ms, std::function<void()> fn)
{
    // The timer is created on the main thread, so the delay counts from when this queued step
    // runs.
    async([ms, fn = std::move(fn)]() mutable { QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn)); });
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace MainQueue

void DispatchGroup::enter()
{
    QMutexLocker lock(&m_mutex);
    ++m_count;
}

void DispatchGroup::leave()
{
    {
        QMutexLocker lock(&m_mutex);
        // An unmatched leave is ignored: at -1 the next enter would reach 0 and release waiters
        // while work is pending.
        if (m_count > 0)
            --m_count;
    }
    fireIfDone();
}

void DispatchGroup::notify(std::function<void()> fn)
{
    {
        QMutexLocker lock(&m_mutex);
        m_waiting.push_back(std::move(fn));
    }
    fireIfDone();
}

void DispatchGroup::fireIfDone()
{
    std::vector<std::function<void()>> ready;
    {
        QMutexLocker lock(&m_mutex);
        if (m_count != 0)
            return;
        // Swapping under the lock lets only one of several racing threads take a callback, so each
        // is posted once.
        ready.swap(m_waiting);
    }
    for (auto &fn : ready)
        MainQueue::async(std::move(fn));
}
