/*
 * Exercises the tile disk cache on its own and through the base-map and traffic overlays, with a
 * fixture server handing out the tile bodies. A body goes from the server's handler through an
 * overlay's load or prefetch into a file, and the tests then look at that file, the folder's size
 * or the request count. Time comes from a fake clock that the tests advance, so days pass at once.
 * Writes and prunes can still be running when a call returns, so the tests wait for them before
 * they judge the disk.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/tiletesthelpers.h"
#include "tiles/traffictileoverlay.h"

#include "mapkit/tilediskcache.h"
#include "platform/deploymentconfig.h"
#include "platform/userdefaults.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTest>

namespace {
QByteArray encoded(const QImage &image, const char *format)
{
    // The buffer writes straight into this array, so it is declared first and outlives the buffer.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A photo-like tile (noise), so that PNG and JPEG bodies are kilobytes long.
QImage noiseTile(int size = 256)
{
    // Random colours hardly compress: 256 x 256 pixels of 3 bytes are 196608 bytes, which keeps
    // the PNG above the 100000 bytes that prefetchKeepsTheBudget() relies on.
    QImage image(size, size, QImage::Format_RGB32);
    // A fixed seed gives the same pixels on every run, so body sizes and the cuts made for the
    // truncated bodies don't vary.
    QRandomGenerator rng(7);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            image.setPixel(x, y, rng.generate() | 0xFF000000u);
    return image;
}

FixtureHttpServer::Response tile(const QByteArray &body, int status = 200)
{
    FixtureHttpServer::Response r;
    r.status = status;
    r.body = body;
    return r;
}

// A base-map overlay on a fixture server, with the caches in a temp dir.
struct BaseRig {
    // Member order matters: env's initializer asks the server for its address, and the overlay,
    // declared last, is destroyed first, while the server and env still exist.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    std::unique_ptr<OSMTileOverlay> overlay;

    explicit BaseRig(double megabytes = 500.0)
    {
        // The deployment values are in place before the overlay is built, because its disk cache
        // gets its budget and starts pruning at construction.
        env.deployment().osmTileURL = server.baseUrl();
        env.deployment().tileCacheMegabytes = megabytes;
        // Milliseconds become the seconds the clock counts in. Starting at the real time keeps
        // ages worked out from file times sensible.
        env.clock().set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
        overlay = std::make_unique<OSMTileOverlay>(env.env());
    }
    QString file(const TilePath &p) const { return overlay->tileFilePathForPath(p, OSMTileOverlay::Standard); }
};
} // namespace

class TileCachesTest : public QObject {
    Q_OBJECT
private slots:
    // The budget holds a few tiles: the least recently used go first, a read counts as a use.
    void budgetDropsLeastRecentlyUsed()
    {
        QTemporaryDir dir;
        FakeClock clock;
        const QString root = dir.filePath(QStringLiteral("tiles"));
        // The tiles differ in their x folder alone: name(4) is <root>/15/4/7.png.
        auto name = [&](int i) { return root + QStringLiteral("/15/%1/7.png").arg(i); };
        const QByteArray body = tileBytes(5000);
        // The probe has a folder beside the real cache's root, so its file doesn't count towards
        // the budget under test.
        TileDiskCache probe(dir.filePath(QStringLiteral("probe")), 1, clock);
        QVERIFY(probe.write(dir.filePath(QStringLiteral("probe/one.png")), body));
        // What the cache counts for one stored body. Using this as the unit, not the 5000 bytes of
        // the body, lets the budget be compared exactly with bytesOnDisk().
        const qint64 one = TileDiskCache::fileBytes(dir.filePath(QStringLiteral("probe/one.png")));
        probe.waitForPrune();

        TileDiskCache cache(root, 4 * one, clock);
        for (int i = 0; i < 4; ++i) { // just the budget: nothing goes
            QVERIFY(cache.write(name(i), body));
            // A minute between writes gives the tiles distinct times of use, so which is the
            // oldest is never a tie.
            clock.advance(60);
        }
        cache.waitForPrune();
        QCOMPARE(cache.bytesOnDisk(), 4 * one);
        QVERIFY(cache.read(name(0), 256)); // tile 0 used again: now the most recent of the four
        clock.advance(60);
        for (int i = 4; i < 6; ++i) { // past the budget: a prune starts in the background
            QVERIFY(cache.write(name(i), body));
            clock.advance(60);
        }
        // From oldest to latest use the order is now 1, 2, 3, 0, 4, 5. Six tiles with room for
        // four means at least 1 and 2 have to go.
        cache.waitForPrune();
        QVERIFY(cache.bytesOnDisk() <= cache.budgetBytes());
        QVERIFY(QFile::exists(name(0)));
        QVERIFY(QFile::exists(name(5)));
        // Tile 3 is left unchecked on purpose of the rule: a prune may end below the budget, so
        // its fate isn't fixed.
        QVERIFY(!QFile::exists(name(1)));
        QVERIFY(!QFile::exists(name(2)));
    }

    // Both caches are pruned at start, off the caller's thread, to their deployment budget.
    void overlaysPruneAtStart_data()
    {
        QTest::addColumn<bool>("traffic");
        QTest::newRow("base map") << false;
        QTest::newRow("traffic") << true;
    }
    void overlaysPruneAtStart()
    {
        QFETCH(bool, traffic);
        TestEnv env;
        // The folder the overlay will use, filled by hand before the overlay exists, as if left by
        // an earlier run.
        const QString root = env.paths().cachesDir() + (traffic ? QStringLiteral("/TrafficTiles") : QStringLiteral("/OSMTiles/standard"));
        const QByteArray body = tileBytes(20000);
        // 40 files of 20000 bytes make 800000 bytes, four times the budget set below, so a start
        // without a prune would fail the size check.
        for (int i = 0; i < 40; ++i) {
            QDir().mkpath(root + QStringLiteral("/14/%1").arg(i));
            QFile f(root + QStringLiteral("/14/%1/9.png").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(body);
        }
        // A megabyte counts as 1000000 bytes here: 0.2 gives the 200000 checked below.
        env.deployment().tileCacheMegabytes = 0.2;
        env.deployment().trafficCacheMegabytes = 0.2;
        std::unique_ptr<TileOverlay> overlay;
        // Taken from the concrete type before the pointer moves into the base-class one. The move
        // leaves the overlay where it is, so the pointer holds as long as the overlay lives.
        TileDiskCache *disk = nullptr;
        if (traffic) {
            auto o = std::make_unique<TrafficTileOverlay>(env.env());
            disk = &o->diskCache();
            overlay = std::move(o);
        } else {
            auto o = std::make_unique<OSMTileOverlay>(env.env());
            disk = &o->diskCache();
            overlay = std::move(o);
        }
        QCOMPARE(disk->budgetBytes(), qint64(200000));
        disk->waitForPrune();
        QVERIFY(disk->bytesOnDisk() <= 200000);
        // The upper limit alone would also pass if the prune had emptied the folder.
        QVERIFY(disk->bytesOnDisk() > 0);
    }

    // A long prefetch with a budget of a few tiles leaves the folder within it.
    void prefetchKeepsTheBudget()
    {
        BaseRig rig(0.3);
        const QByteArray body = encoded(noiseTile(), "PNG");
        // Guards the test's premise: with more than 100000 bytes a tile, at most two fit into
        // 300000, while more than ten are prefetched.
        QVERIFY(body.size() > 100000);
        rig.server.setHandler([body](const FixtureHttpServer::Request &) { return tile(body); });
        const auto route = straightRoute(Coordinate(43.73, 7.42), 90.0, 5000.0);
        const auto tiles = rig.overlay->prefetchTilesAlongRoute(route, 0, 4000);
        QVERIFY(tiles.size() > 10);
        QVERIFY(QTest::qWaitFor([&] { return rig.overlay->prefetchInProgressCount() == 0; }, 20000));
        // Read now, because the overlay is gone once it has been reset; the size is then measured
        // by the static bytesUnder().
        const QString root = rig.overlay->cacheDirectory();
        rig.overlay.reset(); // waits for the last writes and the prune after them
        QVERIFY(TileDiskCache::bytesUnder(root) <= 300000);
        QVERIFY(TileDiskCache::bytesUnder(root) > 0);
        // Shows that the tiles were really downloaded, so the budget was put under pressure.
        QVERIFY(rig.server.requestCount() >= int(tiles.size()));
    }

    // Older than 7 days: shown at once, fetched again; a failed fetch keeps the old copy.
    void staleTilesAreFetchedAgain_data()
    {
        QTest::addColumn<double>("ageDays");
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<QByteArray>("fileAfter");
        QTest::newRow("6 days: fresh") << 6.0 << true << QByteArray("A");
        QTest::newRow("8 days, server up") << 8.0 << true << QByteArray("B");
        QTest::newRow("8 days, server down") << 8.0 << false << QByteArray("A");
    }
    void staleTilesAreFetchedAgain()
    {
        QFETCH(double, ageDays);
        QFETCH(bool, serverUp);
        QFETCH(QByteArray, fileAfter);
        BaseRig rig;
        const TilePath p = tilePath(16, 34560, 23656);
        const QByteArray a = tileBytes(400, 'A');
        const QByteArray b = tileBytes(400, 'B');
        rig.server.setHandler([a](const FixtureHttpServer::Request &) { return tile(a); });
        QVERIFY(loadTile(*rig.overlay, p));
        // The file may be written after the answer arrives, so this polls. The first copy must be
        // on disk before the clock moves.
        QTRY_COMPARE(readFile(rig.file(p)), a);

        // Days to seconds: 8 days are 691200 s, past the 604800 s of the 7-day limit, and 6 days
        // are 518400 s, within it.
        rig.env.clock().advance(ageDays * 86400.0);
        rig.server.setHandler([b, serverUp](const FixtureHttpServer::Request &) {
            FixtureHttpServer::Response r = tile(b, serverUp ? 200 : 503);
            if (!serverUp)
                r.body = "<html>down</html>";
            return r;
        });
        // Without this the next load could be answered from memory and the stored file's age would
        // not be tested.
        rig.overlay->clearMemoryCache();
        const auto answer = loadTile(*rig.overlay, p);
        QVERIFY(answer && answer->data == a); // the cached copy, at once
        if (ageDays > 7) {
            // The stale copy is answered before the second request is done. With the server down
            // the file already holds A, so checking it without these waits would prove nothing
            // about the failed fetch.
            QVERIFY(rig.server.waitForRequests(2));
            QVERIFY(QTest::qWaitFor([&] { return rig.overlay->prefetchInProgressCount() == 0; }, 5000));
        }
        QTRY_COMPARE(readFile(rig.file(p)) == (fileAfter == "A" ? a : b), true);
        QCOMPARE(rig.server.requestCount(), ageDays > 7 ? 2 : 1);
        // Stale ones are prefetched again too; fresh ones are not.
        rig.server.clearRequests();
        rig.overlay->clearMemoryCache();
        rig.overlay->prefetchTilePath(p);
        QVERIFY(QTest::qWaitFor([&] { return rig.overlay->prefetchInProgressCount() == 0; }, 5000));
        // The count restarted at 0. After 6 days the file is still fresh: 0. After 8 days with the
        // server up it has just been replaced by B: 0. With the server down A is still stale, so
        // it is asked for once more: 1.
        QCOMPARE(rig.server.requestCount(), fileAfter == "A" && ageDays > 7 ? 1 : 0);
    }

    void bodiesThatAreNotTilesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        const QByteArray png = encoded(noiseTile(), "PNG");
        QByteArray jpeg = encoded(noiseTile(), "JPEG");
        QTest::newRow("captive portal page")
            << QByteArray("<!DOCTYPE html><html><head><title>Accedi al Wi-Fi</title></head><body>") + QByteArray(500, 'x')
                   + "</body></html>";
        // Half a PNG still begins with a valid signature and header, so a look at the first bytes
        // would not be enough to refuse it.
        QTest::newRow("truncated PNG") << png.left(png.size() / 2);
        QTest::newRow("truncated JPEG") << jpeg.left(jpeg.size() - 200);
        // A whole, readable PNG, refused just because it measures 512 pixels where 256 are
        // expected.
        QTest::newRow("error image of another size") << encoded(noiseTile(512), "PNG");
    }
    void bodiesThatAreNotTilesAreRefused()
    {
        QFETCH(QByteArray, body);
        QVERIFY(!TileDiskCache::isTileImage(body, 256));
        BaseRig rig;
        rig.server.setHandler([body](const FixtureHttpServer::Request &) { return tile(body); });
        const TilePath p = tilePath(15, 17000, 11000);
        const auto answer = loadTile(*rig.overlay, p);
        // To the caller a refused body is an answer with no data, not a missing answer.
        QVERIFY(answer && answer->data.isEmpty());
        rig.overlay->prefetchTilePath(tilePath(15, 17001, 11000));
        QVERIFY(QTest::qWaitFor([&] { return rig.overlay->prefetchInProgressCount() == 0; }, 5000));
        // A file that should not appear can't be polled for, so a late write gets a short time to
        // show itself.
        QTest::qWait(50);
        QVERIFY(!QFile::exists(rig.file(p)));
        QVERIFY(!QFile::exists(rig.file(tilePath(15, 17001, 11000))));

        // The traffic layer refuses them too.
        rig.env.defaults().setString(QString::fromLatin1(kPrefTrafficApiKey), QStringLiteral("key-123456"));
        // Built after the key is stored: without a key the overlay asks for nothing, and the
        // checks below would pass without a body to refuse.
        TrafficTileOverlay traffic(rig.env.env());
        const auto t = loadTile(traffic, p);
        QVERIFY(t && t->data.isEmpty());
        QVERIFY(!QFile::exists(traffic.tileFilePathForPath(p)));

        // What an older version stored unchecked is dropped and fetched again.
        QDir().mkpath(QFileInfo(rig.file(p)).absolutePath());
        QFile poisoned(rig.file(p));
        // Writing the file directly goes round the check that the cache makes on a downloaded
        // body.
        QVERIFY(poisoned.open(QIODevice::WriteOnly));
        poisoned.write("<html>portal</html>");
        poisoned.close();
        const QByteArray good = tileBytes(300);
        rig.server.setHandler([good](const FixtureHttpServer::Request &) { return tile(good); });
        const auto again = loadTile(*rig.overlay, p);
        // Unlike a stale tile, an unusable stored one is not shown first: this same load already
        // returns the downloaded body.
        QVERIFY(again && again->data == good);
    }
};

// The class is declared in a .cpp file, so the moc output has to be included here for Q_OBJECT to
// link.
TREVALO_TEST(TileCachesTest)
#include "test_tilecaches.moc"
