#pragma once

#include <QMutex>
#include <QPointer>
#include <functional>
#include <memory>

// What an object that is not a QObject holds so that work addressed to it on the main thread is
// dropped once it is gone. Created and destroyed on the main thread, usually as a member.
class Lifetime {
public:
    Lifetime() = default;
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;

private:
    friend class Receiver;
    std::shared_ptr<const bool> m_token = std::make_shared<const bool>(true);
};

// Whom main-thread work is for: a QObject living on the main thread, or a Lifetime, watched
// without being kept alive. Made on the main thread; copies may travel through any thread.
class Receiver {
public:
    Receiver(const QObject *context) : m_object(context), m_isObject(true) {}
    Receiver(const Lifetime &lifetime) : m_lifetime(lifetime.m_token) {}
    // Main thread only: the object still exists.
    bool isAlive() const { return m_isObject ? !m_object.isNull() : !m_lifetime.expired(); }

private:
    QPointer<const QObject> m_object;
    std::weak_ptr<const bool> m_lifetime;
    bool m_isObject = false;
};

// The main (GUI) thread's queue: work posted from any thread runs there, in order.
namespace MainQueue {
void async(std::function<void()> fn);
// Runs fn on the main thread unless the receiver is gone by then.
void async(const Receiver &receiver, std::function<void()> fn);
// Runs fn on the main thread after `ms` milliseconds.
void asyncAfter(int ms, std::function<void()> fn);
bool isMainThread();
} // namespace MainQueue

// dispatch_group: enter/leave from any thread; notify runs on the main thread once the count is zero.
class DispatchGroup {
public:
    void enter();
    void leave();
    // Called once, on the main thread, when every enter() has been matched (at once if none is pending).
    void notify(std::function<void()> fn);

private:
    void fireIfDone();
    QMutex m_mutex;
    int m_count = 0;
    std::vector<std::function<void()>> m_waiting;
};
