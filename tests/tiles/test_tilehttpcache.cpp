#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/tiletesthelpers.h"

#include "mapkit/remotetileoverlay.h"
#include "mapkit/tilediskcache.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {
using Response = FixtureHttpServer::Response;
using Request = FixtureHttpServer::Request;

// A tile answer with the given caching headers (name, value pairs).
Response tileWith(const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    Response r;
    r.body = body;
    r.headers = headers;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
    return r;
}

Response notModified(const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    Response r;
    r.status = 304;
    r.headers = headers;
    return r;
}

HttpResponse answerWith(const HttpHeaders &headers)
{
    HttpResponse r;
    r.statusCode = 200;
    r.headers = headers;
    return r;
}

// A base-map overlay on a fixture server whose answers a test sets per request, with the
// clock on the wall clock's time so the files' stamps mean what they say.
struct Rig {
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    std::unique_ptr<OSMTileOverlay> overlay;
    const TilePath tile = tilePath(16, 34560, 23656);

    Rig()
    {
        env.deployment().osmTileURL = server.baseUrl();
        env.clock().set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
        overlay = std::make_unique<OSMTileOverlay>(env.env());
    }
    QString file() const { return overlay->tileFilePathForPath(tile, OSMTileOverlay::Standard); }
    void serve(const Response &r)
    {
        server.setHandler([r](const Request &) { return r; });
    }
    // Loads the tile and waits for what the overlay does in the background with it.
    std::optional<TileAnswer> load()
    {
        auto answer = loadTile(*overlay, tile);
        settle();
        return answer;
    }
    void settle()
    {
        QVERIFY(QTest::qWaitFor([this] { return overlay->prefetchInProgressCount() == 0; }, 5000));
        // The disk writes run on the overlay's own queue: a new overlay waits for them.
        overlay = std::make_unique<OSMTileOverlay>(env.env());
    }
    // The stored copy is all there is: the next load reads the disk.
    void forgetMemory() { overlay->clearMemoryCache(); }
};
} // namespace

class TileHttpCacheTest : public QObject {
    Q_OBJECT
private slots:
    void metaFromHeaders_data()
    {
        QTest::addColumn<QList<QByteArray>>("headers"); // name, value, name, value…
        QTest::addColumn<double>("lifetime");           // -1: none said
        QTest::addColumn<bool>("storable");
        using L = QList<QByteArray>;
        QTest::newRow("nothing said") << L{} << -1.0 << true;
        QTest::newRow("max-age") << L{"Cache-Control", "public, max-age=3600"} << 3600.0 << true;
        QTest::newRow("max-age less its Age") << L{"Cache-Control", "max-age=3600", "Age", "600"} << 3000.0 << true;
        QTest::newRow("max-age over Expires") << L{"Cache-Control", "max-age=60", "Expires", "Wed, 21 Oct 2015 08:28:00 GMT"}
                                              << 60.0 << true;
        QTest::newRow("no-cache") << L{"Cache-Control", "no-cache, max-age=600"} << 0.0 << true;
        QTest::newRow("no-store") << L{"Cache-Control", "no-store"} << -1.0 << false;
        QTest::newRow("Expires from Date") << L{"Date", "Wed, 21 Oct 2015 07:28:00 GMT", "Expires", "Wed, 21 Oct 2015 08:28:00 GMT"}
                                           << 3600.0 << true;
        QTest::newRow("Expires passed") << L{"Date", "Wed, 21 Oct 2015 07:28:00 GMT", "Expires", "Wed, 21 Oct 2015 06:00:00 GMT"}
                                        << 0.0 << true;
        QTest::newRow("Expires unreadable") << L{"Expires", "0"} << 0.0 << true;
        QTest::newRow("max-age unreadable") << L{"Cache-Control", "max-age=soon"} << -1.0 << true;
    }
    void metaFromHeaders()
    {
        QFETCH(QList<QByteArray>, headers);
        QFETCH(double, lifetime);
        QFETCH(bool, storable);
        HttpHeaders h;
        for (int i = 0; i + 1 < headers.size(); i += 2)
            h.append({headers[i], headers[i + 1]});
        const TileHttpMeta meta = TileHttpMeta::fromResponse(answerWith(h), 1445412480.0);
        QCOMPARE(meta.lifetime.has_value(), lifetime >= 0);
        if (lifetime >= 0)
            QCOMPARE(*meta.lifetime, lifetime);
        QCOMPARE(meta.storable, storable);
    }

    // A tile the server keeps for an hour is not asked again within it, from memory or disk;
    // past it, it is shown at once and asked again.
    void maxAgeKeepsTheTileForItsTime_data()
    {
        QTest::addColumn<bool>("fromDisk");
        QTest::newRow("memory") << false;
        QTest::newRow("disk") << true;
    }
    void maxAgeKeepsTheTileForItsTime()
    {
        QFETCH(bool, fromDisk);
        Rig rig;
        const QByteArray a = tileBytes(400, 'A');
        rig.serve(tileWith(a, {{"Cache-Control", "max-age=3600"}}));
        QVERIFY(loadTile(*rig.overlay, rig.tile));
        if (fromDisk)
            rig.settle();

        rig.env.clock().advance(3599);
        auto answer = loadTile(*rig.overlay, rig.tile);
        QVERIFY(answer && answer->data == a);
        rig.overlay->prefetchTilePath(rig.tile);
        QTest::qWait(50);
        QCOMPARE(rig.server.requestCount(), 1);

        rig.env.clock().advance(2);
        if (fromDisk)
            rig.settle();
        answer = loadTile(*rig.overlay, rig.tile);
        QVERIFY(answer && answer->data == a); // the stored copy, at once
        QVERIFY(rig.server.waitForRequests(2));
        QCOMPARE(rig.server.requests().value(1).path, QStringLiteral("/16/34560/23656.png"));
    }

    // max-age=0 with an ETag: every later load asks with If-None-Match, and a 304 keeps the
    // stored tile (and renews it) without a download; a changed tile replaces it.
    void etagRevalidationKeepsTheTileOn304()
    {
        Rig rig;
        const QByteArray a = tileBytes(400, 'A');
        const QByteArray b = tileBytes(400, 'B');
        rig.serve(tileWith(a, {{"Cache-Control", "max-age=0"}, {"ETag", "\"v1\""}}));
        QVERIFY(rig.load());
        QCOMPARE(readFile(rig.file()), a);
        QVERIFY(QFile::exists(TileDiskCache::metaFileFor(rig.file())));

        rig.server.setHandler([a](const Request &req) {
            return req.header("If-None-Match") == "\"v1\"" ? notModified({{"Cache-Control", "max-age=600"}})
                                                           : tileWith(a, {});
        });
        rig.env.clock().advance(30);
        auto answer = rig.load();
        QVERIFY(answer && answer->data == a);
        QCOMPARE(rig.server.requestCount(), 2);
        QCOMPARE(rig.server.requests().value(1).header("If-None-Match"), QByteArray("\"v1\""));
        QCOMPARE(readFile(rig.file()), a);
        // Renewed with the 304's own max-age: fresh for ten minutes from now.
        const auto stored = rig.overlay->diskCache().stored(rig.file());
        QVERIFY(stored && stored->age < 1.0);
        QCOMPARE(stored->meta.etag, QByteArray("\"v1\""));
        QCOMPARE(stored->meta.lifetime.value_or(-1), 600.0);
        rig.env.clock().advance(599);
        rig.forgetMemory();
        QVERIFY(rig.load());
        QCOMPARE(rig.server.requestCount(), 2);

        // Changed on the server: the new tile and its validators replace the old.
        rig.env.clock().advance(2);
        rig.serve(tileWith(b, {{"Cache-Control", "max-age=0"}, {"ETag", "\"v2\""}}));
        answer = rig.load();
        QVERIFY(answer && answer->data == a); // shown first, replaced on disk
        QCOMPARE(rig.server.requestCount(), 3);
        QCOMPARE(readFile(rig.file()), b);
        QCOMPARE(rig.overlay->diskCache().stored(rig.file())->meta.etag, QByteArray("\"v2\""));
    }

    // Only a Last-Modified: the conditional request carries If-Modified-Since; without any
    // header the 7-day rule stays and the request is a plain one.
    void lastModifiedAndNoHeaders_data()
    {
        QTest::addColumn<bool>("lastModified");
        QTest::newRow("Last-Modified") << true;
        QTest::newRow("no headers") << false;
    }
    void lastModifiedAndNoHeaders()
    {
        QFETCH(bool, lastModified);
        Rig rig;
        const QByteArray a = tileBytes(400, 'A');
        const QByteArray when = "Tue, 20 Oct 2015 07:28:00 GMT";
        Response first = tileWith(a, {});
        if (lastModified)
            first.headers.append(qMakePair(QByteArray("Last-Modified"), when));
        rig.serve(first);
        QVERIFY(rig.load());
        rig.server.setHandler([a](const Request &req) {
            return req.header("If-Modified-Since").isEmpty() ? tileWith(a, {}) : notModified();
        });
        rig.env.clock().advance(6 * 86400.0);
        rig.forgetMemory();
        QVERIFY(rig.load());
        QCOMPARE(rig.server.requestCount(), 1); // fresh for 7 days either way
        rig.env.clock().advance(2 * 86400.0);
        rig.forgetMemory();
        QVERIFY(rig.load());
        QCOMPARE(rig.server.requestCount(), 2);
        QCOMPARE(rig.server.requests().value(1).header("If-Modified-Since"), lastModified ? when : QByteArray());
        QVERIFY(rig.server.requests().value(1).header("If-None-Match").isEmpty());
        // Either way the tile is fresh again for 7 days.
        QVERIFY(TileDiskCache::isFresh(*rig.overlay->diskCache().stored(rig.file())));
    }

    // A stale tile met by the prefetch is asked conditionally too; a fresh one is not asked.
    void prefetchRevalidatesStaleTiles()
    {
        Rig rig;
        const QByteArray a = tileBytes(400, 'A');
        rig.serve(tileWith(a, {{"Cache-Control", "max-age=60"}, {"ETag", "\"p\""}}));
        rig.overlay->prefetchTilePath(rig.tile);
        rig.settle();
        rig.overlay->prefetchTilePath(rig.tile);
        rig.settle();
        QCOMPARE(rig.server.requestCount(), 1);

        rig.serve(notModified());
        rig.env.clock().advance(61);
        rig.overlay->prefetchTilePath(rig.tile);
        QVERIFY(QTest::qWaitFor([&] { return rig.overlay->prefetchStoredCount() == 1; }, 5000));
        rig.settle();
        QCOMPARE(rig.server.requestCount(), 2);
        QCOMPARE(rig.server.requests().value(1).header("If-None-Match"), QByteArray("\"p\""));
        QCOMPARE(readFile(rig.file()), a);
        rig.overlay->prefetchTilePath(rig.tile); // renewed for another minute
        rig.settle();
        QCOMPARE(rig.server.requestCount(), 2);
    }

    // "no-store": the tile is shown but never written.
    void noStoreIsNotWritten()
    {
        Rig rig;
        rig.serve(tileWith(tileBytes(400), {{"Cache-Control", "no-store"}}));
        const auto answer = rig.load();
        QVERIFY(answer && !answer->data.isEmpty());
        QVERIFY(!QFile::exists(rig.file()));
    }

    // The budget's prune takes a tile's meta file with it, and counts its bytes.
    void pruneTakesTheMetaFileAlong()
    {
        QTemporaryDir dir;
        FakeClock clock;
        const QString root = dir.filePath(QStringLiteral("tiles"));
        TileDiskCache cache(root, 1000000000, clock);
        TileHttpMeta meta;
        meta.etag = "\"x\"";
        const QString old = root + QStringLiteral("/15/1/1.png");
        const QString recent = root + QStringLiteral("/15/2/1.png");
        QVERIFY(cache.write(old, tileBytes(3000), meta));
        clock.advance(60);
        QVERIFY(cache.write(recent, tileBytes(3000), meta));
        cache.waitForPrune();
        const qint64 one = TileDiskCache::fileBytes(recent) + TileDiskCache::fileBytes(TileDiskCache::metaFileFor(recent));
        TileDiskCache roomForOne(root, one * 3 / 2, clock);
        QCOMPARE(roomForOne.pruneNow().filesRemoved, 1);
        QVERIFY(!QFile::exists(old));
        QVERIFY(!QFile::exists(TileDiskCache::metaFileFor(old)));
        QVERIFY(QFile::exists(recent));
        QVERIFY(QFile::exists(TileDiskCache::metaFileFor(recent)));
        // A new download without validators drops the old ones.
        QVERIFY(roomForOne.write(recent, tileBytes(3000)));
        QVERIFY(!QFile::exists(TileDiskCache::metaFileFor(recent)));
    }

    // The map's own base layers (satellite imagery) follow the same rules.
    static RemoteTileOverlay::Options remoteOptions(FixtureHttpServer &server, TestEnv &env)
    {
        const QString root = env.paths().cachesDir() + QStringLiteral("/OSMTiles");
        RemoteTileOverlay::Options o;
        o.urlTemplate = server.baseUrl() + QStringLiteral("/{z}/{x}/{y}");
        o.cacheDirectory = root + QStringLiteral("/satellite_esri");
        o.fileExtension = QStringLiteral("jpg");
        o.limiter = &env.hostLimiter();
        o.diskCache = TileDiskCache::forDirectory(root, 100000000, env.clock());
        return o;
    }
    void remoteOverlayRevalidates()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        env.clock().set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
        const QByteArray a = tileBytes(400, 'A');
        server.setHandler([a](const Request &req) {
            return req.header("If-None-Match") == "\"s\"" ? notModified()
                                                          : tileWith(a, {{"Cache-Control", "max-age=60"}, {"ETag", "\"s\""}});
        });
        const RemoteTileOverlay::Options o = remoteOptions(server, env);
        auto overlay = std::make_unique<RemoteTileOverlay>(o);
        const TilePath p = tilePath(12, 2000, 1400);
        const QString file = overlay->cacheFileForPath(p);
        QVERIFY(loadTile(*overlay, p));
        QVERIFY(loadTile(*overlay, p));
        QCOMPARE(server.requestCount(), 1);
        env.clock().advance(61);
        const auto answer = loadTile(*overlay, p);
        QVERIFY(answer && answer->data == a);
        QVERIFY(server.waitForRequests(2));
        QCOMPARE(server.requests().value(1).header("If-None-Match"), QByteArray("\"s\""));
        QTRY_VERIFY(TileDiskCache::isFresh(*o.diskCache->stored(file)));
        QCOMPARE(readFile(file), a);
        QCOMPARE(server.requestCount(), 2);
    }

    // A changed tile that comes back on revalidation replaces the stale copy, unless its
    // server says not to store it.
    void remoteRevalidationReplacesTheTile_data()
    {
        QTest::addColumn<QByteArray>("cacheControl"); // of the changed tile
        QTest::addColumn<bool>("replaced");
        QTest::newRow("max-age=0") << QByteArray("max-age=0") << true;
        QTest::newRow("no-store") << QByteArray("no-store") << false;
    }
    void remoteRevalidationReplacesTheTile()
    {
        QFETCH(QByteArray, cacheControl);
        QFETCH(bool, replaced);
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        env.clock().set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
        const QByteArray a = tileBytes(400, 'A');
        const QByteArray b = tileBytes(400, 'B');
        auto asked = std::make_shared<std::atomic<int>>(0);
        server.setHandler([a, b, cacheControl, asked](const Request &) {
            return asked->fetch_add(1) == 0 ? tileWith(a, {{"Cache-Control", "max-age=0"}, {"ETag", "\"s\""}})
                                            : tileWith(b, {{"Cache-Control", cacheControl}});
        });
        const RemoteTileOverlay::Options o = remoteOptions(server, env);
        auto overlay = std::make_unique<RemoteTileOverlay>(o);
        const TilePath p = tilePath(12, 2000, 1400);
        QVERIFY(loadTile(*overlay, p));
        QCOMPARE(readFile(overlay->cacheFileForPath(p)), a);
        env.clock().advance(1);
        // Stale either way: each load asks again once the previous answer has been dealt with.
        QVERIFY(QTest::qWaitFor([&] { return loadTile(*overlay, p) && server.requestCount() >= 3; }, 5000));
        QCOMPARE(readFile(overlay->cacheFileForPath(p)), replaced ? b : a);
    }
};

TREVALO_TEST(TileHttpCacheTest)
#include "test_tilehttpcache.moc"
