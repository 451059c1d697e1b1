/*
 * Checks how the traffic overlay answers a tile request: from its file if that is under three
 * minutes old, else from the service, or with an empty tile when it has no key, is switched off or
 * the fetch fails. Rig joins a fixture server, a test environment and the overlay; a test loads a
 * tile and then compares the answer, the requests the server saw and the cached file. Because a
 * fresh file spares a request, tests that need a second request ask for another tile. Settings are
 * read back from the defaults file, to show that they outlast the overlay.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "tiles/tiletesthelpers.h"
#include "tiles/traffictileoverlay.h"

#include "platform/httpsession.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QUrlQuery>

namespace {
using Response = FixtureHttpServer::Response;

// The header says PNG whatever the status and body, so in the failure cases it gives no hint that
// the body is unusable.
Response pngResponse(const QByteArray &body, int status = 200)
{
    Response r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
    return r;
}

// The server comes first because env's initializer needs its address. The overlay comes last and
// so is destroyed before the things it was built on.
struct Rig {
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    std::unique_ptr<TrafficTileOverlay> overlay;

    explicit Rig(const QString &key = QString())
    {
        // A null string, the default, leaves the setting unwritten; an empty but non-null one
        // would be stored.
        if (!key.isNull())
            env.defaults().setString(QStringLiteral("TrafficApiKey"), key);
        // The key has to be in the defaults before this, since the overlay takes it from there
        // when it is built.
        overlay = std::make_unique<TrafficTileOverlay>(env.env());
        // Fetched tiles are filled with F unless a test sets another handler, which tells them
        // apart from the C of a file planted by freshness().
        server.setHandler([](const FixtureHttpServer::Request &) { return pngResponse(tileBytes(300, 'F')); });
    }
    void serve(const Response &r)
    {
        server.setHandler([r](const FixtureHttpServer::Request &) { return r; });
    }
    QString lastKey() const
    {
        // Needs at least one recorded request, as last() must not be called on an empty list. Full
        // decoding turns escapes such as %26 back into the character, so the result compares with
        // the key as typed.
        return QUrlQuery(server.requests().last().query).queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
    }
};

// Zoom 12 lies within the overlay's range of 6 to 18.
const TilePath kTile = tilePath(12, 2170, 1470);

// Plants a cached file with a chosen modification time, which is set after the bytes are written
// because writing would change it. A failing QVERIFY returns from this helper alone; the calling
// test is marked as failed but runs on.
void writeFileAged(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.flush(); // else the buffered write at close moves the time again
    QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
}
} // namespace

// The tests build a Rig of their own, so no key, cached file or request count carries over from
// one to the next.
class TrafficTileOverlayTest : public QObject {
    Q_OBJECT
private slots:
    void nothingWithoutAKey()
    {
        Rig rig;
        const TrafficTileOverlay &o = *rig.overlay;
        // Being switched on and having a key are separate states: a new overlay is enabled, yet
        // asks for nothing until it has a key.
        QVERIFY(o.isEnabled());
        QVERIFY(o.apiKey().isEmpty());
        QVERIFY(!o.hasValidApiKey());
        QVERIFY(!o.canReplaceMapContent());
        QCOMPARE(o.minimumZ(), 6);
        QCOMPARE(o.maximumZ(), 18);
        QCOMPARE(o.tileSize(), 256);
        QCOMPARE(o.sessionConfig().timeoutMs, 6000);
        // The folder exists as soon as the overlay is built, before a tile is stored.
        QVERIFY(QDir(rig.env.paths().cachesDir() + QStringLiteral("/TrafficTiles")).exists());

        const auto answer = loadTile(*rig.overlay, kTile);
        // No key is not reported as an error: the map gets an empty tile, and the count below
        // shows that the server was left alone.
        QVERIFY(answer && answer->data.isEmpty() && !answer->error);
        QCOMPARE(rig.server.requestCount(), 0);
    }

    void addressAndCacheFile()
    {
        Rig rig(QStringLiteral("abcdef123"));
        const auto answer = loadTile(*rig.overlay, kTile);
        QVERIFY(answer && answer->data == tileBytes(300, 'F') && !answer->error);
        // value(0) gives an empty request if none was made, so the comparisons fail instead of the
        // test crashing.
        const auto request = rig.server.requests().value(0);
        // Zoom, x and y appear in the same order in the address and in the cache path:
        // 12/2170/1470.png.
        QCOMPARE(request.path, QStringLiteral("/traffic/map/4/tile/flow/relative0/12/2170/1470.png"));
        QCOMPARE(request.query, QStringLiteral("key=abcdef123"));
        const QString file = rig.env.paths().cachesDir() + QStringLiteral("/TrafficTiles/12/2170/1470.png");
        QCOMPARE(rig.overlay->tileFilePathForPath(kTile), file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly)); // written before the tile was delivered
        QCOMPARE(f.readAll(), tileBytes(300, 'F'));
    }

    void keyLength_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("valid");
        // The two rows sit on either side of the limit: five characters don't count as a valid
        // key, six do.
        QTest::newRow("5 characters") << "12345" << false;
        QTest::newRow("6 characters") << "123456" << true;
    }
    void keyLength()
    {
        QFETCH(QString, key);
        QFETCH(bool, valid);
        Rig rig(key);
        QCOMPARE(rig.overlay->hasValidApiKey(), valid);
        // Any key that is not empty is tried.
        QVERIFY(loadTile(*rig.overlay, kTile));
        // The length check doesn't gate the request: the five-character key is sent as well.
        QCOMPARE(rig.server.requestCount(), 1);
        QCOMPARE(rig.lastKey(), key);
    }

    void freshness_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("fromDisk");
        // The limit is 180 s; one second to either side shows that it decides between file and
        // download.
        QTest::newRow("179 s") << 179.0 << true;
        QTest::newRow("181 s") << 181.0 << false;
    }
    void freshness()
    {
        QFETCH(double, age);
        QFETCH(bool, fromDisk);
        Rig rig(QStringLiteral("abcdef123"));
        const QString file = rig.overlay->tileFilePathForPath(kTile);
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(1'700'000'000);
        writeFileAged(file, tileBytes(200, 'C'), modified);
        // The age is the clock's time less the file's, so with both set by the test the result
        // doesn't depend on when it runs.
        rig.env.clock().set(double(modified.toSecsSinceEpoch()) + age);

        const auto answer = loadTile(*rig.overlay, kTile);
        QVERIFY(answer && !answer->error);
        QCOMPARE(answer->data, fromDisk ? tileBytes(200, 'C') : tileBytes(300, 'F'));
        QCOMPARE(rig.server.requestCount(), fromDisk ? 0 : 1);
        // The service answered (now, or 179 s ago for the file): what the trip says of the
        // traffic stands on it for the rest of the three minutes, and no longer.
        QVERIFY(rig.overlay->hasAnsweredRecently());
        // From the file the answer is now 179 + 2 = 181 s old, past the limit. A downloaded one is
        // 179 s old and still counts, until the 2 s added below make it 181.
        rig.env.clock().advance(fromDisk ? 2.0 : 179.0);
        QCOMPARE(rig.overlay->hasAnsweredRecently(), !fromDisk);
        rig.env.clock().advance(2.0);
        QVERIFY(!rig.overlay->hasAnsweredRecently());
        if (!fromDisk) {
            // Overwritten, and so fresh again.
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), tileBytes(300, 'F'));
            // The planted time has been replaced, so the next three minutes count from the
            // download and not from the old file.
            QVERIFY(QFileInfo(file).lastModified() > modified);
        }
    }

    void failuresAreTransparent_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("reset");
        QTest::newRow("403 rejected key") << 403 << QByteArray("<h1>Developer Inactive</h1>") << false;
        QTest::newRow("429 quota") << 429 << QByteArray("{\"error\":\"quota\"}") << false;
        // The body is a usable tile here, so the status alone has to make the overlay refuse it.
        QTest::newRow("500") << 500 << tileBytes(300) << false;
        QTest::newRow("200 without bytes") << 200 << QByteArray() << false;
        // The reset comes in place of a reply, so the status and body of this row play no part.
        QTest::newRow("connection reset") << 200 << QByteArray() << true;
    }
    void failuresAreTransparent()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, reset);
        Rig rig(QStringLiteral("secret-key-123456"));
        Response r = pngResponse(body, status);
        if (reset)
            r.failure = FixtureHttpServer::Failure::Reset;
        rig.serve(r);
        // Created before the load so that it catches what the load logs.
        LogCapture log;
        const auto answer = loadTile(*rig.overlay, kTile);
        QVERIFY(answer);
        QVERIFY(answer->data.isEmpty());
        QVERIFY(!answer->error);
        QVERIFY(rig.server.requestCount() >= 1); // Qt retries a GET once on a reset connection
        // A stored failure would be taken for a fresh tile for three minutes, so nothing may be
        // written.
        QVERIFY(!QFile::exists(rig.overlay->tileFilePathForPath(kTile)));
        // The key is part of the request's address, so logging a failed address as it stands would
        // put the key in the log.
        QVERIFY(!log.contains(QStringLiteral("secret-key-123456")));
        QVERIFY(!rig.overlay->hasAnsweredRecently()); // a failure is no answer
    }

    void keyChangeTakesEffectAtOnce()
    {
        Rig rig(QStringLiteral("oldkey-111"));
        QVERIFY(loadTile(*rig.overlay, kTile));
        QCOMPARE(rig.lastKey(), QStringLiteral("oldkey-111"));

        rig.overlay->updateApiKey(QStringLiteral("newkey-222"));
        QCOMPARE(rig.overlay->apiKey(), QStringLiteral("newkey-222"));
        QVERIFY(rig.overlay->urlTemplate().endsWith(QStringLiteral("?key=newkey-222")));
        // kTile is now cached and fresh and would be answered without a request, so a different
        // tile is needed to see the new key in use.
        const TilePath other = tilePath(13, 4340, 2940);
        QVERIFY(loadTile(*rig.overlay, other));
        QCOMPARE(rig.server.requestCount(), 2);
        QCOMPARE(rig.lastKey(), QStringLiteral("newkey-222"));
        // A second UserDefaults on the same file sees what was saved, not what the first one holds
        // in memory.
        QCOMPARE(UserDefaults(rig.env.paths().defaultsFile()).stringForKey(QStringLiteral("TrafficApiKey")),
                 QStringLiteral("newkey-222")); // on disk, not just in memory

        // A pasted key cannot smuggle in query items of its own.
        rig.overlay->updateApiKey(QStringLiteral("ab&style=x#y"));
        QVERIFY(loadTile(*rig.overlay, tilePath(13, 4341, 2940)));
        const QUrlQuery query(rig.server.requests().last().query);
        // Put in unescaped, the & would start a second item named style and the # would cut the
        // query short. One item and an unchanged key show that both were escaped.
        QCOMPARE(query.queryItems().size(), 1);
        QCOMPARE(rig.lastKey(), QStringLiteral("ab&style=x#y"));

        // No key: the template carries an empty one and no tile is asked for.
        rig.overlay->updateApiKey(QString());
        QVERIFY(rig.overlay->urlTemplate().endsWith(QStringLiteral("?key=")));
        const auto answer = loadTile(*rig.overlay, tilePath(13, 4342, 2940));
        QVERIFY(answer && answer->data.isEmpty());
        // Still the three from before: the first tile, the one with the new key and the one with
        // the odd key.
        QCOMPARE(rig.server.requestCount(), 3);
    }

    void switchingOff()
    {
        Rig rig(QStringLiteral("abcdef123"));
        QVERIFY(loadTile(*rig.overlay, kTile));
        QVERIFY(rig.overlay->hasAnsweredRecently());
        rig.overlay->setIsEnabled(false);
        QVERIFY(!rig.overlay->hasAnsweredRecently()); // off: nothing it said counts
        // With the stored copy gone, an overlay that ignored the switch would have to ask the
        // server, and the count would show it.
        QFile::remove(rig.overlay->tileFilePathForPath(kTile));
        const int before = rig.server.requestCount();
        QVERIFY(!rig.overlay->isEnabled());
        auto answer = loadTile(*rig.overlay, kTile);
        QVERIFY(answer && answer->data.isEmpty() && !answer->error);
        QCOMPARE(rig.server.requestCount(), before);
        // The fallback passed is true, so false can come only from a stored value.
        QCOMPARE(UserDefaults(rig.env.paths().defaultsFile()).boolForKey(QStringLiteral("TrafficEnabled"), true), false);
        // A new overlay (next start) reads the stored switch.
        TrafficTileOverlay restarted(rig.env.env());
        QVERIFY(!restarted.isEnabled());

        // The first overlay is used again: switching on takes effect without a restart.
        rig.overlay->setIsEnabled(true);
        answer = loadTile(*rig.overlay, kTile);
        QVERIFY(answer && !answer->data.isEmpty());
    }
};

TREVALO_TEST(TrafficTileOverlayTest)
#include "test_traffictileoverlay.moc"
