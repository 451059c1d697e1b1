#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <vector>

struct Notification {
    QString name;
    const void *object = nullptr; // the sender, compared by address only
    QVariantMap userInfo;
};

// Post by name from any thread; observers run synchronously on the posting thread.
// Each observer is tied to a QObject context and disappears with it.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification &)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    static NotificationCenter &defaultCenter();

    void addObserver(QObject *context, const QString &name, Handler handler);
    // Removes the context's observers of `name`, or all of them when name is empty.
    void removeObserver(QObject *context, const QString &name = QString());
    void post(const QString &name, const void *object = nullptr, const QVariantMap &userInfo = {});

    int observerCount(const QString &name) const;

private:
    struct Entry {
        QPointer<QObject> context;
        const QObject *key = nullptr;
        QString name;
        std::shared_ptr<Handler> handler;
    };
    mutable QMutex m_mutex;
    std::vector<Entry> m_entries;
    // The receiver of the contexts' destroyed signals: those connections go with the center, so
    // a context that outlives it never calls back into it.
    QObject m_guard;
};
