/*
 * Exercises the in-process plumbing of the platform layer: observers called during a post, blocks
 * handed to the main queue, dispatch groups and the count-limited cache. Posts run their observers
 * before returning, so those slots check results at once. Queued blocks need the event loop, so
 * the queue and group slots poll with a timeout, which also keeps the captured locals alive until
 * the blocks have run.
 */
#include "common/testregistry.h"

#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/objectcache.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

class NotificationsTest : public QObject {
    Q_OBJECT
private slots:
    void observersTiedToTheirContext()
    {
        NotificationCenter center;
        int calls = 0;
        auto *context = new QObject;
        // A failed QCOMPARE in here just leaves the lambda, so the counter goes up first and the
        // checks on calls still count this delivery.
        center.addObserver(context, QStringLiteral("A"), [&](const Notification &n) {
            ++calls;
            QCOMPARE(n.userInfo.value(QStringLiteral("k")).toInt(), 1);
        });
        center.post(QStringLiteral("A"), nullptr, {{QStringLiteral("k"), 1}});
        center.post(QStringLiteral("B"));
        QCOMPARE(calls, 1);
        delete context;
        QCOMPARE(center.observerCount(QStringLiteral("A")), 0);
        center.post(QStringLiteral("A"), nullptr, {{QStringLiteral("k"), 1}});
        QCOMPARE(calls, 1);
    }

    void observerMayDestroyAnotherDuringPost()
    {
        NotificationCenter center;
        auto *first = new QObject;
        auto *second = new QObject;
        int secondCalls = 0;
        // The first observer removes the second one's context while the post is still under way;
        // the second must then be skipped, not called through a stale entry.
        center.addObserver(first, QStringLiteral("N"), [&](const Notification &) { delete second; });
        center.addObserver(second, QStringLiteral("N"), [&](const Notification &) { ++secondCalls; });
        center.post(QStringLiteral("N"));
        QCOMPARE(secondCalls, 0);
        // The callback has already deleted second, so deleting it again here would be a double
        // free.
        delete first;
    }

    void postFromAnotherThreadRunsThere()
    {
        NotificationCenter center;
        QObject context;
        std::atomic<bool> onPoster{false};
        std::thread::id poster;
        center.addObserver(&context, QStringLiteral("T"),
                           [&](const Notification &) { onPoster = std::this_thread::get_id() == poster; });
        std::thread t([&] {
            poster = std::this_thread::get_id();
            center.post(QStringLiteral("T"));
        });
        // No event loop runs before the check, so an observer queued to the main thread would
        // leave onPoster false.
        t.join();
        QVERIFY(onPoster.load());
    }

    void mainQueueRunsOnMainThreadInOrder()
    {
        QList<int> order;
        bool allOnMain = true;
        std::thread t([&] {
            for (int i = 0; i < 3; ++i)
                MainQueue::async([&, i] {
                    order << i;
                    allOnMain = allOnMain && MainQueue::isMainThread();
                });
        });
        t.join();
        // After the join the blocks are merely queued; this wait spins the event loop that runs
        // them.
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 2000);
        QCOMPARE(order, (QList<int>{0, 1, 2}));
        QVERIFY(allOnMain);
    }

    void dispatchGroupNotifiesOnceAllLeft()
    {
        DispatchGroup group;
        int fired = 0;
        for (int i = 0; i < 3; ++i)
            group.enter();
        group.notify([&] { ++fired; });
        std::thread a([&] { group.leave(); });
        std::thread b([&] { group.leave(); });
        a.join();
        b.join();
        // Two of three leaves have happened, so this gives a premature notify block time to show
        // itself.
        QTest::qWait(20);
        QCOMPARE(fired, 0);
        group.leave();
        QTRY_COMPARE_WITH_TIMEOUT(fired, 1, 2000);
        // Nothing pending: notify fires straight away (still on the main queue).
        group.notify([&] { ++fired; });
        QTRY_COMPARE_WITH_TIMEOUT(fired, 2, 2000);
    }

    void objectCacheDropsLeastRecentlyUsed()
    {
        ObjectCache<QString, int> cache(2);
        cache.setObject(QStringLiteral("a"), 1);
        cache.setObject(QStringLiteral("b"), 2);
        QCOMPARE(cache.object(QStringLiteral("a")).value_or(-1), 1); // a is now the most recent
        // Reading a left b as the oldest entry, so the limit of 2 pushes b out.
        cache.setObject(QStringLiteral("c"), 3);
        QVERIFY(!cache.object(QStringLiteral("b")).has_value());
        QCOMPARE(cache.count(), 2);
        cache.clear();
        QCOMPARE(cache.count(), 0);
        // Concurrent use keeps the limit.
        cache.setCountLimit(50);
        std::vector<std::thread> threads;
        // Keys do not overlap between threads (thread 1 uses 10000 to 11999), so 8000 distinct
        // inserts must leave exactly 50 entries.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&cache, t] {
                for (int i = 0; i < 2000; ++i) {
                    cache.setObject(QString::number(t * 10000 + i), i);
                    cache.object(QString::number(t * 10000 + i / 2));
                }
            });
        for (auto &th : threads)
            th.join();
        QCOMPARE(cache.count(), 50);
    }
};

TREVALO_TEST(NotificationsTest)
#include "test_notifications.moc"
