/*
 * Exercises an OSMTileOverlay against a local HTTP fixture, covering tile addresses, the lookup
 * order of memory, disk and network, which answers count as tiles, the folder migration and
 * prefetching. A test typically builds a rig, sets what the server replies, loads or prefetches
 * tiles, then compares the delivered bytes, the requests the server saw and the files in the cache
 * folder. The number of requests is the main evidence: if it does not grow, a cache answered. Disk
 * writes may end after a tile is delivered, so tests poll for a file or destroy the overlay before
 * relying on what is on disk. Time comes from the environment's clock, which tests move by hand.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/tileprefetchplan.h"
#include "tiles/tiletesthelpers.h"

#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/httpsession.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTest>

namespace {
using Response = FixtureHttpServer::Response;

// The tag goes into the body bytes, so two tiles of the same size can still be told apart and a
// test can prove which source answered.
Response tileResponse(int size, int status = 200, char tag = 'T')
{
    Response r;
    r.status = status;
    r.body = tileBytes(size, tag);
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
    return r;
}

// A fixture tile server, a private environment and an overlay on them. The standard map's
// mirror letter becomes the first path segment ("/a/17/1/2.png").
struct Rig {
    // Member order matters: the environment needs the server's address when it is built, and the
    // overlay needs the environment. Destruction runs the other way, so the overlay goes first,
    // while the server and environment still exist.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    std::unique_ptr<OSMTileOverlay> overlay;

    explicit Rig(int theme = OSMTileOverlay::Standard)
    {
        // Set before the overlay is built, so that standard tiles go to the fixture from the first
        // request on.
        env.deployment().osmTileURL = server.baseUrl() + QStringLiteral("/{s}");
        // The files a test writes by hand are then fresh downloads.
        env.clock().set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
        overlay = std::make_unique<OSMTileOverlay>(env.env(), theme);
    }
    // The theme defaults to Standard whatever theme the overlay has, so a test of another theme
    // has to pass it.
    QString file(const TilePath &p, int theme = OSMTileOverlay::Standard) const
    {
        return overlay->tileFilePathForPath(p, theme);
    }
    // Serves every tile with `r`.
    void serveAll(const Response &r)
    {
        server.setHandler([r](const FixtureHttpServer::Request &) { return r; });
    }
    // Turns the paths the server saw into "z/x/y" names: "/a/17/1/2.png" loses three characters in
    // front and four behind and becomes "17/1/2". This fits standard tiles alone, as the other
    // themes' paths have neither the letter nor the extension. A set hides repeated requests, so
    // callers that care about repeats also compare requestCount().
    QSet<QString> requestedTiles() const
    {
        QSet<QString> names;
        for (const auto &req : server.requests()) {
            QString p = req.path;
            p.remove(0, 3); // "/a/", "/b/", "/c/"
            p.chop(4);      // ".png"
            names.insert(p);
        }
        return names;
    }
    // Returns true at once if nothing is in progress, and false if prefetches are still in
    // progress after 5 seconds, so callers wrap it in QVERIFY. The events it processes while
    // waiting let the downloads move on.
    bool waitForPrefetches() const
    {
        return QTest::qWaitFor([this] { return overlay->prefetchInProgressCount() == 0; }, 5000);
    }
};

// Creates missing parent folders and truncates an existing file, which lets a test swap the bytes
// of a cached tile. The file is flushed and closed when `f` goes out of scope, so a load right
// afterwards sees the full content. A failed QVERIFY leaves this helper but not the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

// Qt Test runs the private slots as tests, and a slot ending in `_data` supplies the rows for the
// slot of the same name. Tests build their own server and environment, so they share no cache and
// can run in any order.
class OSMTileOverlayTest : public QObject {
    Q_OBJECT
private slots:
    void settingsAndHeaders()
    {
        Rig rig;
        const OSMTileOverlay &o = *rig.overlay;
        QVERIFY(o.canReplaceMapContent());
        QCOMPARE(o.minimumZ(), 3);
        QCOMPARE(o.maximumZ(), 19);
        QCOMPARE(o.tileSize(), 256);
        QCOMPARE(o.cacheDirectory(), rig.env.paths().cachesDir() + QStringLiteral("/OSMTiles"));
        QVERIFY(QDir(o.cacheDirectory()).exists());
        QCOMPARE(o.sessionConfig().timeoutMs, 8000);

        rig.serveAll(tileResponse(500));
        QVERIFY(loadTile(*rig.overlay, tilePath(17, 69120, 47312)));
        QCOMPARE(rig.server.requestCount(), 1);
        // The key is theme, zoom, column, row. With the theme in front, the same tile in two
        // themes gets two entries.
        QCOMPARE(OSMTileOverlay::cacheKeyForPath(tilePath(17, 69120, 47312), 0), QStringLiteral("0_17_69120_47312"));
    }

    // The expected letters follow from |x + y| modulo 3 as an index into a, b, c: 1+1 gives 2 and
    // "c", 2+1 gives 0 and "a", 1+0 gives 1 and "b".
    void mirrorLetters_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QString>("letter");
        QTest::newRow("1+1") << 1 << 1 << "c";
        QTest::newRow("2+1") << 2 << 1 << "a";
        QTest::newRow("0+0") << 0 << 0 << "a";
        QTest::newRow("1+0") << 1 << 0 << "b";
        // The sum is -2 and its absolute value picks index 2, "c". A modulo that wraps negatives
        // upwards would give 1 and "b", so this row fixes which rule applies.
        QTest::newRow("negative") << -2 << 0 << "c";
    }
    void mirrorLetters()
    {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QString, letter);
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        // Here the letter sits in the host name, unlike in Rig. Only the address is built, so
        // nothing is requested from that host.
        env.deployment().osmTileURL = QStringLiteral("https://{s}.tile.example.org");
        OSMTileOverlay overlay(env.env());
        QCOMPARE(overlay.urlForTilePath(tilePath(5, x, y)).toString(),
                 QStringLiteral("https://%1.tile.example.org/5/%2/%3.png").arg(letter).arg(x).arg(y));
    }

    void defaultAddressHasNoMirror()
    {
        TestEnv env;
        // Replaces the test environment's address with the one a plain DeploymentConfig carries,
        // which pins the built-in default. That template yields no mirror letter, although 16 + 11
        // would select "a".
        env.deployment().osmTileURL = DeploymentConfig().osmTileURL;
        OSMTileOverlay overlay(env.env());
        QCOMPARE(overlay.urlForTilePath(tilePath(5, 16, 11)).toString(), QStringLiteral("https://tile.openstreetmap.org/5/16/11.png"));
    }

    void themes_data()
    {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("urlPath");
        QTest::addColumn<QString>("file");
        // The mirror letter is "c" because 69120 + 47312 = 116432, which leaves 2 when divided by
        // 3.
        QTest::newRow("standard") << 0 << "/c/17/69120/47312.png" << "OSMTiles/standard/17/69120/47312.png";
        // The request has the row before the column, but the file on disk keeps zoom, column, row
        // like the standard theme. Mixing up the two orders would store tiles under the wrong
        // place.
        QTest::newRow("dark, row before column")
            << 1 << "/arcgis/rest/services/Canvas/World_Dark_Gray_Base/MapServer/tile/17/47312/69120"
            << "OSMTiles/dark_esri/17/69120/47312.jpg";
        QTest::newRow("satellite, row before column")
            << 2 << "/ArcGIS/rest/services/World_Imagery/MapServer/tile/17/47312/69120"
            << "OSMTiles/satellite_esri/17/69120/47312.jpg";
    }
    void themes()
    {
        QFETCH(int, theme);
        QFETCH(QString, urlPath);
        QFETCH(QString, file);
        Rig rig(theme);
        const TilePath p = tilePath(17, 69120, 47312);
        rig.serveAll(tileResponse(300));
        const auto answer = loadTile(*rig.overlay, p);
        QVERIFY(answer && answer->data.size() == 300);
        QCOMPARE(rig.server.requests().value(0).path, urlPath);
        QCOMPARE(rig.file(p, theme), rig.env.paths().cachesDir() + QLatin1Char('/') + file);
        // The tile is delivered before its file is sure to exist, so the check polls instead of
        // looking once.
        QTRY_VERIFY(QFile::exists(rig.file(p, theme)));
        QCOMPARE(OSMTileOverlay::cacheKeyForPath(p, theme), QStringLiteral("%1_17_69120_47312").arg(theme));
    }

    void switchThemeChangesAddressAndCache()
    {
        Rig rig;
        const TilePath p = tilePath(10, 3, 4);
        // Switches a live overlay, so the template, the addresses and the cache used must all
        // change without building a new one.
        rig.overlay->switchTheme(OSMTileOverlay::Dark);
        QCOMPARE(rig.overlay->theme(), 1);
        QVERIFY(rig.overlay->urlTemplate().endsWith(QStringLiteral("/MapServer/tile/{z}/{y}/{x}")));
        QVERIFY(rig.overlay->urlForTilePath(p).path().endsWith(QStringLiteral("/tile/10/4/3")));
        // A standard tile already cached is not the dark one.
        writeFile(rig.file(p, OSMTileOverlay::Standard), tileBytes(200, 'S'));
        // Both tiles are 200 bytes long, so only the tag shows whether the dark tile was
        // downloaded or the standard file was wrongly reused.
        rig.serveAll(tileResponse(200, 200, 'D'));
        const auto answer = loadTile(*rig.overlay, p);
        QVERIFY(answer);
        QCOMPARE(answer->data, tileBytes(200, 'D'));
        QCOMPARE(rig.server.requestCount(), 1);
    }

    void unknownThemeIsAnError()
    {
        // 7 is none of the themes. The load must still call back, with empty data and an error,
        // and must not reach the server.
        Rig rig(7);
        rig.serveAll(tileResponse(300));
        const auto answer = loadTile(*rig.overlay, tilePath(3, 1, 1));
        QVERIFY(answer && answer->data.isEmpty() && answer->error);
        QCOMPARE(answer->error->domain, QStringLiteral("OSMTileOverlayError"));
        QCOMPARE(answer->error->code, -1);
        QCOMPARE(rig.server.requestCount(), 0);
        // Prefetching has no callback to report through, so the request is dropped and nothing is
        // counted as in progress.
        rig.overlay->prefetchTilePath(tilePath(3, 1, 1));
        QCOMPARE(rig.overlay->prefetchInProgressCount(), 0);
    }

    // Walks one tile through the three sources by removing the faster ones step by step. The tags
    // 'N' for network and 'D' for disk show who answered.
    void memoryThenDiskThenNetwork()
    {
        Rig rig;
        const TilePath p = tilePath(16, 34560, 23656);
        rig.serveAll(tileResponse(400, 200, 'N'));

        auto answer = loadTile(*rig.overlay, p);
        QVERIFY(answer && answer->data == tileBytes(400, 'N') && !answer->error);
        QCOMPARE(rig.server.requestCount(), 1);
        // Waits for the background write to finish. Otherwise it could land after the 'D' bytes
        // are written by hand below and put 'N' back.
        QTRY_COMPARE(readFile(rig.file(p)), tileBytes(400, 'N'));

        // Memory hit: answered at once, no request.
        answer = loadTile(*rig.overlay, p);
        QVERIFY(answer && answer->data == tileBytes(400, 'N'));
        QCOMPARE(rig.server.requestCount(), 1);

        // A memory warning empties the memory cache; the disk answers next.
        rig.env.notifications().post(QString::fromLatin1(kApplicationDidReceiveMemoryWarningNotification));
        QCOMPARE(rig.overlay->memoryCacheCount(), 0);
        writeFile(rig.file(p), tileBytes(400, 'D')); // proves where the bytes came from
        answer = loadTile(*rig.overlay, p);
        QVERIFY(answer && answer->data == tileBytes(400, 'D'));
        QCOMPARE(rig.server.requestCount(), 1);
        // The disk hit has put the tile back into memory, which is why memory must be cleared
        // again before the network can be tested.
        QCOMPARE(rig.overlay->memoryCacheCount(), 1);

        // Gone from both: the network again.
        rig.overlay->clearMemoryCache();
        QVERIFY(QFile::remove(rig.file(p)));
        answer = loadTile(*rig.overlay, p);
        QVERIFY(answer && answer->data == tileBytes(400, 'N'));
        QCOMPARE(rig.server.requestCount(), 2);
    }

    // A zero-length file counts as a miss: the tile is downloaded instead of being delivered as
    // empty data.
    void emptyFileOnDiskIsNotATile()
    {
        Rig rig;
        const TilePath p = tilePath(12, 2000, 1400);
        writeFile(rig.file(p), QByteArray());
        rig.serveAll(tileResponse(150));
        const auto answer = loadTile(*rig.overlay, p);
        QVERIFY(answer && answer->data.size() == 150);
        QCOMPARE(rig.server.requestCount(), 1);
    }

    // A tile needs status 200 and more than 100 bytes: 100 is refused and 101 accepted. The error
    // pages have 2000 bytes, so their size would pass and the status alone must reject them.
    void answerValidity_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("100 bytes") << 200 << 100 << false;
        QTest::newRow("101 bytes") << 200 << 101 << true;
        QTest::newRow("empty") << 200 << 0 << false;
        QTest::newRow("403 error page") << 403 << 2000 << false;
        QTest::newRow("429 rate limit") << 429 << 2000 << false;
        QTest::newRow("404") << 404 << 2000 << false;
        QTest::newRow("503 proxy page") << 503 << 2000 << false;
        QTest::newRow("204") << 204 << 0 << false;
    }
    void answerValidity()
    {
        QFETCH(int, status);
        QFETCH(int, size);
        QFETCH(bool, accepted);
        Rig rig;
        const TilePath p = tilePath(15, 17280, 11828);
        Response r = tileResponse(size, status);
        if (status != 200)
            r.headers = {qMakePair(QByteArray("Content-Type"), QByteArray("text/html"))};
        rig.serveAll(r);

        const auto answer = loadTile(*rig.overlay, p);
        QVERIFY(answer);
        // The callback must run exactly once, also for a refused answer. A refused answer arrives
        // as empty data without an error, which sets it apart from a broken connection.
        QCOMPARE(answer->calls, 1);
        QCOMPARE(answer->data.isEmpty(), !accepted);
        QVERIFY(!answer->error); // an answer arrived: not a transport error

        // Through the prefetch path too.
        const TilePath q = tilePath(15, 17281, 11828);
        // Uses the neighbouring tile, since an accepted `p` is already cached and would cause no
        // request. One request for each tile makes two.
        rig.overlay->prefetchTilePath(q);
        QVERIFY(rig.waitForPrefetches());
        QCOMPARE(rig.server.requestCount(), 2);

        // Once the background writes are done, only a real tile is on disk.
        const QString fileP = rig.file(p);
        const QString fileQ = rig.file(q);
        // Destroying the overlay settles the pending writes, so a missing file below means the
        // answer was refused, not that the write is late.
        rig.overlay.reset();
        QCOMPARE(QFile::exists(fileP), accepted);
        QCOMPARE(QFile::exists(fileQ), accepted);
        if (accepted)
            QCOMPARE(readFile(fileP), r.body);

        // A failed load is tried again next time; a stored tile is not fetched again.
        rig.overlay = std::make_unique<OSMTileOverlay>(rig.env.env());
        QVERIFY(loadTile(*rig.overlay, p));
        // The new overlay starts with empty memory. An accepted `p` comes from disk and the count
        // stays at 2 (`p` and `q`); a refused one was stored nowhere, so it is requested again and
        // makes 3.
        QCOMPARE(rig.server.requestCount(), accepted ? 2 : 3);
    }

    // A reset connection brings no HTTP answer at all, so here the callback does get an error, and
    // in the HTTP layer's domain rather than the overlay's own.
    void transportFailureDeliversTheError()
    {
        Rig rig;
        Response r;
        r.failure = FixtureHttpServer::Failure::Reset;
        rig.serveAll(r);
        const auto answer = loadTile(*rig.overlay, tilePath(14, 8000, 6000));
        QVERIFY(answer && answer->data.isEmpty() && answer->error);
        QCOMPARE(answer->error->domain, QString::fromLatin1(HttpError::kDomain));
    }

    // The migration runs when an overlay is constructed, so the old folders must exist before
    // that. This is why the test builds its parts by hand instead of using Rig.
    void migrationRunsOnce()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        const QString root = env.paths().cachesDir() + QStringLiteral("/OSMTiles/");
        // The first three folders must go; "standard" is there to show that the clean-up does not
        // wipe the whole cache.
        for (const char *folder : {"dark", "voyager", "dark_esri", "standard"})
            writeFile(root + QLatin1String(folder) + QStringLiteral("/3/1/1.png"), tileBytes(200));

        { OSMTileOverlay first(env.env()); }
        QVERIFY(!QDir(root + QStringLiteral("dark")).exists());
        QVERIFY(!QDir(root + QStringLiteral("voyager")).exists());
        QVERIFY(!QDir(root + QStringLiteral("dark_esri")).exists());
        QVERIFY(QFile::exists(root + QStringLiteral("standard/3/1/1.png")));
        env.reloadDefaults(); // stored, not just in memory
        QCOMPARE(env.defaults().boolForKey(QStringLiteral("DidClearOldEsriDarkCache_v13")), true);

        // Puts a tile into a folder the migration would delete. With the flag stored, the second
        // overlay must leave it alone, or dark tiles would be lost at each start.
        writeFile(root + QStringLiteral("dark_esri/3/1/1.jpg"), tileBytes(200));
        { OSMTileOverlay second(env.env()); }
        QVERIFY(QFile::exists(root + QStringLiteral("dark_esri/3/1/1.jpg")));
    }

    // Loads one tile more than the memory cache holds. The tiles come from files written
    // beforehand, so the limit is tested without any request.
    void memoryCacheHolds350Tiles()
    {
        Rig rig;
        for (int i = 0; i < 351; ++i)
            writeFile(rig.file(tilePath(18, i, 7)), tileBytes(120));
        for (int i = 0; i < 351; ++i)
            QVERIFY(loadTile(*rig.overlay, tilePath(18, i, 7)));
        QCOMPARE(rig.overlay->memoryCacheCount(), 350);
        QCOMPARE(rig.server.requestCount(), 0);
    }

    void prefetchInProgressIsNotRepeated()
    {
        Rig rig;
        Response r = tileResponse(300);
        // The delay keeps the first download open while the second call is made; with an instant
        // answer the repeat might find the tile already cached and prove nothing.
        r.delayMs = 150;
        rig.serveAll(r);
        const TilePath p = tilePath(17, 69000, 47000);
        rig.overlay->prefetchTilePath(p);
        rig.overlay->prefetchTilePath(p);
        QCOMPARE(rig.overlay->prefetchInProgressCount(), 1);
        QVERIFY(rig.waitForPrefetches());
        QCOMPARE(rig.server.requestCount(), 1);
        // The letter is "c" because 69000 + 47000 = 116000, which leaves 2 when divided by 3.
        QCOMPARE(rig.server.requests().first().path, QStringLiteral("/c/17/69000/47000.png"));

        // In memory (and soon on disk) now: nothing more to fetch, and a load needs no request.
        rig.overlay->prefetchTilePath(p);
        QCOMPARE(rig.overlay->prefetchInProgressCount(), 0);
        // The file must be there before memory is cleared, so that the next prefetch is turned
        // down because of the disk alone.
        QTRY_VERIFY(QFile::exists(rig.file(p)));
        rig.overlay->clearMemoryCache();
        rig.overlay->prefetchTilePath(p);
        QCOMPARE(rig.overlay->prefetchInProgressCount(), 0);
        QVERIFY(loadTile(*rig.overlay, p));
        QCOMPARE(rig.server.requestCount(), 1);
    }

    void prefetchRunsThreeJobsOnTwoConnectionsAndRouteCallDropsTheQueue()
    {
        Rig rig;
        Response hang;
        hang.failure = FixtureHttpServer::Failure::Hang;
        rig.serveAll(hang);
        for (int i = 0; i < 5; ++i)
            rig.overlay->prefetchTilePath(tilePath(17, 100 + i, 100));
        // The in-progress count includes tiles that are still waiting: 5 in total, of which 3 have
        // a running job and 2 are queued.
        QCOMPARE(rig.overlay->prefetchInProgressCount(), 5);
        QCOMPARE(rig.overlay->prefetchQueuedCount(), 2);
        // Three jobs run; the tile server sees two requests at a time.
        QVERIFY(rig.server.waitForRequests(2));
        // Gives a third request time to show up, since waiting for two requests would also succeed
        // if more were on their way.
        QTest::qWait(50);
        QCOMPARE(rig.server.requestCount(), 2);

        // A new route replaces what is still queued; the three jobs keep running.
        const auto route = straightRoute({45.4642, 9.19}, 0.0, 1000.0);
        const auto tiles = rig.overlay->prefetchTilesAlongRoute(route, 0.0, 4000.0);
        QVERIFY(!tiles.empty());
        // The two queued tiles are gone and the three running ones remain, so the total is 3 plus
        // the new route's tiles. These lie far from columns 100 to 104, so none coincides with a
        // running job.
        QCOMPARE(rig.overlay->prefetchInProgressCount(), 3 + int(tiles.size()));
        QCOMPARE(rig.overlay->prefetchQueuedCount(), int(tiles.size()));
        QCOMPARE(rig.server.requestCount(), 2);
        // Destroying the overlay cancels the hanging downloads instead of waiting for them.
    }

    // A burst of tiles the map asks for goes to the server two at a time, and every one arrives.
    void burstOfFortyTilesUsesTwoConnections()
    {
        Rig rig;
        constexpr int kDelayMs = 40;
        Response slow = tileResponse(300);
        slow.delayMs = kDelayMs;
        rig.serveAll(slow);
        // The callback and the wait condition below both take the lock, so the count holds even if
        // tiles are delivered on another thread.
        struct Delivered {
            QMutex mutex;
            int tiles = 0;
        } delivered;
        for (int i = 0; i < 40; ++i) {
            // Gives a block of 8 columns by 5 rows, from 34000/23000 to 34007/23004. The 40 tiles
            // are distinct, so neither a cache nor a shared download can lower the number of
            // requests.
            rig.overlay->loadTileAtPath(tilePath(16, 34000 + i % 8, 23000 + i / 8),
                                        [&delivered](const QByteArray &data, const std::optional<Error> &) {
                                            QMutexLocker lock(&delivered.mutex);
                                            delivered.tiles += data.isEmpty() ? 0 : 1;
                                        });
        }
        QVERIFY(QTest::qWaitFor([&] {
            QMutexLocker lock(&delivered.mutex);
            return delivered.tiles == 40;
        }, 20000));
        QCOMPARE(rig.server.requestCount(), 40);
        // The server needs the same delay it answered with to work out how many requests
        // overlapped. Two at a time means 20 rounds of 40 ms, about 0.8 seconds, well inside the
        // 20-second limit.
        QCOMPARE(rig.server.mostOpenAtOnce(kDelayMs), 2);
    }

    void routePrefetchFetchesTheExampleTiles_data()
    {
        QTest::addColumn<int>("maxZoom");
        QTest::newRow("public servers: up to 16") << 16;
        QTest::newRow("own server: 17 allowed") << 17;
    }
    void routePrefetchFetchesTheExampleTiles()
    {
        QFETCH(int, maxZoom);
        Rig rig;
        rig.env.deployment().tilePrefetchMaxZoom = maxZoom;
        rig.serveAll(tileResponse(200));
        const Coordinate start{45.4642, 9.19};
        const auto route = straightRoute(start, 0.0, 2500.0);
        const auto tiles = rig.overlay->prefetchTilesAlongRoute(route, 2000.0, 3500.0);
        QSet<QString> expected;
        // Samples lie 130 m apart, starting at the current position. The lookahead would reach
        // 5500 m, but the route ends at 2500 m, so the sample after 2390, at 2520, is left out.
        for (double s : {2000.0, 2130.0, 2260.0, 2390.0}) {
            const Coordinate c = geo::destinationPoint(start, 0.0, s);
            for (int z : {17, 16, 15}) {
                const geo::TileXY t = geo::tileForCoordinate(c, z);
                // The limit drops zoom 17 in the first row and keeps it in the second. Samples
                // that fall into the same tile merge in the set.
                if (z <= maxZoom)
                    expected.insert(tileName(tilePath(z, t.x, t.y)));
            }
        }
        QCOMPARE(tileNames(tiles), expected);
        QVERIFY(rig.waitForPrefetches());
        QCOMPARE(rig.requestedTiles(), expected);
        // Comparing the count as well as the names shows that no tile was requested twice.
        QCOMPARE(rig.server.requestCount(), int(expected.size()));

        // All cached now: the same call asks for nothing.
        rig.overlay->prefetchTilesAlongRoute(route, 2000.0, 3500.0);
        QVERIFY(rig.waitForPrefetches());
        QCOMPARE(rig.server.requestCount(), int(expected.size()));
        // Nothing to do without a route or at its end.
        QVERIFY(rig.overlay->prefetchTilesAlongRoute(nullptr, 0.0, 4000.0).empty());
        QVERIFY(rig.overlay->prefetchTilesAlongRoute(route, 2500.0, 3500.0).empty());

        // Another route is measured afresh, not with the lengths of the last one.
        const auto other = straightRoute({41.9, 12.5}, 120.0, 9000.0, 450.0);
        const auto otherTiles = rig.overlay->prefetchTilesAlongRoute(other, 2000.0, 3500.0);
        QCOMPARE(tileNames(otherTiles),
                 tileNames(TilePrefetchPlan::tilesAlongRoute(other->polyline->points(), 9000.0, 2000.0, 3500.0, maxZoom)));
        // A check that does not go through the plan: the zoom 16 tile at 2000 m along the new
        // route must be included, whichever limit the row sets.
        const geo::TileXY first = geo::tileForCoordinate(geo::destinationPoint({41.9, 12.5}, 120.0, 2000.0), 16);
        QVERIFY(tileNames(otherTiles).contains(tileName(tilePath(16, first.x, first.y))));
    }

    // The tile servers' policy: nothing of zoom 17 or more is fetched for later use, along the
    // whole of a 20-km route or ahead of the car, unless the deployment allows it.
    void prefetchOfALongRouteHoldsNoZoom17ByDefault()
    {
        Rig rig;
        // With a server that does not answer, no tile becomes cached between the calls below.
        Response hang;
        hang.failure = FixtureHttpServer::Failure::Hang;
        rig.serveAll(hang);
        const auto route = straightRoute({45.4642, 9.19}, 45.0, 20000.0);
        QCOMPARE(rig.overlay->prefetchMaxZoom(), 16);
        // Gives 0 for an empty list, so the comparisons with 16 and 17 also fail if no tiles come
        // back.
        auto highest = [](const std::vector<TilePath> &tiles) {
            int z = 0;
            for (const TilePath &t : tiles)
                z = std::max(z, t.z);
            return z;
        };
        for (double lookahead : {4000.0, 20000.0}) {
            const auto tiles = rig.overlay->prefetchTilesAlongRoute(route, 0.0, lookahead);
            QVERIFY(!tiles.empty());
            QCOMPARE(highest(tiles), 16);
        }
        rig.env.clock().advance(10);
        QCOMPARE(highest(rig.overlay->prefetchTilesAheadOfCoordinate({45.4642, 9.19}, 45.0, 25.0)), 16);

        // Changed after the overlay was built: the limit is read at the time of the call, not kept
        // from construction.
        rig.env.deployment().tilePrefetchMaxZoom = 17;
        QCOMPARE(highest(rig.overlay->prefetchTilesAlongRoute(route, 0.0, 20000.0)), 17);
        // Route prefetching uses zooms 15 to 17, so a limit of 14 leaves nothing to fetch.
        rig.env.deployment().tilePrefetchMaxZoom = 14;
        QVERIFY(rig.overlay->prefetchTilesAlongRoute(route, 0.0, 20000.0).empty());
    }

    void aheadPrefetchIsThrottled()
    {
        Rig rig;
        rig.serveAll(tileResponse(200));
        const Coordinate here{45.4642, 9.19};

        // Speed 3.4 is too slow and 3.5 is enough. The refused call leaves the date unset, so it
        // does not start the waiting time for the next one.
        QVERIFY(rig.overlay->prefetchTilesAheadOfCoordinate(here, 30.0, 3.4).empty());
        QVERIFY(!rig.overlay->lastAheadPrefetchDate());
        QCOMPARE(rig.server.requestCount(), 0);

        const auto tiles = rig.overlay->prefetchTilesAheadOfCoordinate(here, 30.0, 3.5);
        QCOMPARE(tileNames(tiles), tileNames(TilePrefetchPlan::tilesAheadOfCoordinate(here, 30.0, 16)));
        QCOMPARE(*rig.overlay->lastAheadPrefetchDate(), rig.env.clock().now());
        QVERIFY(rig.waitForPrefetches());
        QCOMPARE(rig.requestedTiles(), tileNames(tiles));

        rig.env.clock().advance(3.0);
        // Position and speed would both qualify here, so the empty result comes from the time
        // alone: 3 seconds are too few and 4 are enough. The refused call must not move the date,
        // or the one a second later would be refused too.
        QVERIFY(rig.overlay->prefetchTilesAheadOfCoordinate({45.47, 9.2}, 30.0, 20.0).empty());
        rig.env.clock().advance(1.0);
        QVERIFY(!rig.overlay->prefetchTilesAheadOfCoordinate({45.47, 9.2}, 30.0, 20.0).empty());
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc code has to be included
// here, after the class.
TREVALO_TEST(OSMTileOverlayTest)
#include "test_osmtileoverlay.moc"
