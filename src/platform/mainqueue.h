#pragma once

#include <QMutex>
#include <functional>

// The main (GUI) thread's queue: work posted from any thread runs there, in order.
namespace MainQueue {
void async(std::function<void()> fn);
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
