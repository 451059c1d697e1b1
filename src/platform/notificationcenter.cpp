/*
 * Delivers named notifications to handlers that are each tied to a QObject. Adding, removing and
 * posting share one entry list under a mutex; post copies the matching entries, lets go of the
 * lock and then calls the handlers in the order they were added, so a handler may itself add,
 * remove or post.
 */
#include "platform/notificationcenter.h"

#include <algorithm>

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver(QObject *context, const QString &name, Handler handler)
{
    if (!context || !handler)
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_entries.push_back({QPointer<QObject>(context), context, name, std::make_shared<Handler>(std::move(handler))});
    }
    // Drop the entries as soon as the context goes; QPointer also guards the window before that.
    QObject::connect(context, &QObject::destroyed, &m_guard, [this, context] { removeObserver(context); },
                     Qt::DirectConnection);
}

void NotificationCenter::removeObserver(QObject *context, const QString &name)
{
    QMutexLocker lock(&m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const Entry &e) {
                                       // Matched by raw address: when destroyed() is emitted the
                                       // QPointer has already turned null and would match nothing.
                                       return e.key == context && (name.isEmpty() || e.name == name);
                                   }),
                    m_entries.end());
}

void NotificationCenter::post(const QString &name, const void *object, const QVariantMap &userInfo)
{
    std::vector<std::pair<QPointer<QObject>, std::shared_ptr<Handler>>> targets;
    {
        QMutexLocker lock(&m_mutex);
        for (const Entry &e : m_entries) {
            if (e.name == name && e.context)
                targets.emplace_back(e.context, e.handler);
        }
    }
    const Notification note{name, object, userInfo};
    // The snapshot still includes an observer that an earlier handler has just removed; it runs if
    // its context lives, and the shared_ptr keeps its function in existence.
    for (auto &[context, handler] : targets) {
        if (context) // an earlier observer may have destroyed it
            (*handler)(note);
    }
}

int NotificationCenter::observerCount(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    return int(std::count_if(m_entries.begin(), m_entries.end(),
                             [&](const Entry &e) { return e.name == name && e.context; }));
}
