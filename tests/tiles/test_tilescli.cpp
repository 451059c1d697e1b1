/*
 * Runs the tiles subcommand and checks its exit status, its JSON report, the files it leaves and
 * the requests that reach a local fixture server. Each test has its own TestEnv, built on the
 * server's base URL, so the server has to exist first. Running the same command twice in one
 * TestEnv shows the disk cache at work, since the second run must add no request.
 */
#include "common/fixturehttpserver.h"
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "tiles/tiletesthelpers.h"

#include "routing/routefile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {
// The tiles subcommand against the fixture server.
CliRun runTiles(const TestEnv &env, const QStringList &args)
{
    return runCli(env, QStringList{QStringLiteral("tiles")} + args, 30000);
}

// The body is exactly `size` bytes, so a test can check the reported byte count. A failure status
// still gets an image body.
FixtureHttpServer::Response png(int size, int status = 200)
{
    FixtureHttpServer::Response r;
    r.status = status;
    r.body = tileBytes(size);
    return r;
}
} // namespace

class TilesCliTest : public QObject {
    Q_OBJECT
private slots:
    void getThroughTheDiskCache()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        server.on("GET", QStringLiteral("/17/69120/47312.png"), png(700));
        const QString out = env.dir() + QStringLiteral("/tile.png");

        CliRun r = runTiles(env, {QStringLiteral("get"), QStringLiteral("17"), QStringLiteral("69120"), QStringLiteral("47312"),
                             QStringLiteral("--out"), out});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.json().value(QStringLiteral("source")).toString(), QStringLiteral("network"));
        QCOMPARE(r.json().value(QStringLiteral("bytes")).toInt(), 700);
        const QString cached = env.dir() + QStringLiteral("/xdg-cache/trevalo/OSMTiles/standard/17/69120/47312.png");
        QCOMPARE(r.json().value(QStringLiteral("cacheFile")).toString(), cached);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), tileBytes(700));
        QVERIFY(QFile::exists(cached));

        // The file stored by the first run has to answer now, so the source turns to disk and the
        // request count stays at 1.
        r = runTiles(env, {QStringLiteral("get"), QStringLiteral("17"), QStringLiteral("69120"), QStringLiteral("47312")});
        QCOMPARE(r.status, 0);
        QCOMPARE(r.json().value(QStringLiteral("source")).toString(), QStringLiteral("disk"));
        QCOMPARE(server.requestCount(), 1);
    }

    void getFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        // Status 1 means that the work itself failed, 2 that the arguments were refused.
        QTest::newRow("403 from the server") << QStringList{"get", "16", "1", "2"} << 1;
        QTest::newRow("zoom out of range") << QStringList{"get", "31", "0", "0"} << 2;
        // Zoom 3 has 2^3 = 8 columns, 0 to 7, so 8 is the first one outside.
        QTest::newRow("column outside the zoom") << QStringList{"get", "3", "8", "0"} << 2;
        QTest::newRow("not a number") << QStringList{"get", "3", "x", "0"} << 2;
        QTest::newRow("unknown theme") << QStringList{"get", "3", "1", "1", "--theme", "5"} << 2;
        QTest::newRow("unknown subcommand") << QStringList{"drop"} << 2;
    }
    void getFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        // The refusal carries a body that starts as a real PNG, so whether to store it has to
        // depend on the status, not on the bytes.
        server.setHandler([](const FixtureHttpServer::Request &) { return png(3000, 403); });
        const CliRun r = runTiles(env, args);
        QCOMPARE(r.status, status);
        QVERIFY(!r.err.isEmpty());
        // This is the tile of the 403 row, the one row whose arguments are acceptable.
        QVERIFY(!QFile::exists(env.dir() + QStringLiteral("/xdg-cache/trevalo/OSMTiles/standard/16/1/2.png")));
    }

    void prefetchReportsRequestsAndHits()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        server.setHandler([](const FixtureHttpServer::Request &) { return png(250); });
        const QString file = env.dir() + QStringLiteral("/route.json");
        QString error;
        QVERIFY2(routefile::writeFile(file, {straightRoute({45.4642, 9.19}, 0.0, 2500.0)}, &error), qPrintable(error));
        const QStringList args{QStringLiteral("prefetch"), file, QStringLiteral("--from"), QStringLiteral("2000"),
                               QStringLiteral("--ahead"), QStringLiteral("3500")};

        CliRun r = runTiles(env, args);
        QCOMPARE(r.status, 0);
        const int tiles = int(r.json().value(QStringLiteral("tiles")).toArray().size());
        // At least one tile for each of the zooms 17, 16 and 15: the stretch from 2000 m to the
        // end is 500 m long, within the 1800 m where all three are used.
        QVERIFY(tiles >= 3);
        QCOMPARE(r.json().value(QStringLiteral("requested")).toInt(), tiles);
        QCOMPARE(r.json().value(QStringLiteral("stored")).toInt(), tiles);
        QCOMPARE(r.json().value(QStringLiteral("cacheHits")).toInt(), 0);
        QCOMPARE(server.requestCount(), tiles);

        r = runTiles(env, args);
        QCOMPARE(r.status, 0);
        // The counters swap: each tile is now a cache hit, and the server's count is still that of
        // the first run.
        QCOMPARE(r.json().value(QStringLiteral("cacheHits")).toInt(), tiles);
        QCOMPARE(r.json().value(QStringLiteral("requested")).toInt(), 0);
        QCOMPARE(server.requestCount(), tiles);

        // A route file that does not exist counts as failed work, 1, not as a wrong argument, 2.
        QCOMPARE(runTiles(env, {QStringLiteral("prefetch"), env.dir() + QStringLiteral("/missing.json")}).status, 1);
    }
};

TREVALO_TEST(TilesCliTest)
#include "test_tilescli.moc"
