/*
 * Runs the command line program as a child process and judges it by what it leaves behind: exit
 * code, JSON summary, image and tile cache. For a good run the test builds the same camera itself
 * and projects route points and tile centres through it, so it knows which pixel should show what
 * and compares colours there. Tiles come from a local HTTP server whose pictures are computed from
 * z/x/y, so the expected colour of a tile can be computed again later. Bad arguments must end in
 * exit code 2 with no image written.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "synthetictiles.h"

#include "mapkit/mapcamera.h"
#include "platform/geo.h"
#include "routing/routefile.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {
const Coordinate kStart{45.4642, 9.19};

// Walks from kStart in steps of 20 m, turning by bend degrees before each step, so the first leg
// already points to 40 + bend. A count of 31 points gives 30 legs, 600 m in all; the last point
// computed is never stored. Two curves with different bends share only their beginning, which is
// how the test gets an alternative that leaves the active route.
std::vector<Coordinate> curve(double bend, int points)
{
    std::vector<Coordinate> out;
    Coordinate c = kStart;
    double heading = 40;
    for (int i = 0; i < points; ++i) {
        out.push_back(c);
        heading += bend;
        c = geo::destinationPoint(c, heading, 20);
    }
    return out;
}

// Shortest distance in pixels from p to a polyline, taken leg by leg. A line with fewer than two
// points has no legs and gives 1e9, which counts as far away from everything.
double distanceToLine(const QPointF &p, const std::vector<QPointF> &line)
{
    double best = 1e9;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const QPointF a = line[i], b = line[i + 1];
        const QPointF d = b - a;
        const double len2 = QPointF::dotProduct(d, d);
        // The clamp keeps the nearest point on the leg instead of on its endless extension. With a
        // = (0,0), b = (10,0) and p = (13,4), t would be 1.3, is cut to 1, and the distance is 5.
        // A leg of zero length takes t = 0, which avoids a division by zero and measures to a.
        const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0) : 0.0;
        best = std::min(best, QLineF(p, a + t * d).length());
    }
    return best;
}
} // namespace

// The command line draws one frame from the tile server of the deployment: synthetic tiles that
// show their own z/x/y, a route file with an alternative, the destination pin and the start dot.
// The frames are kept under the build dir (test-output) for a look.
class RenderMapTest : public QObject {
    Q_OBJECT
private slots:
    // Pitch 0 looks straight down; the pitched row also puts the perspective and the fog line to
    // the test. Each row has its own file name, so one frame doesn't overwrite the other.
    void framesFromTheTileServer_data()
    {
        QTest::addColumn<double>("altitude");
        QTest::addColumn<double>("pitch");
        QTest::addColumn<QString>("name");
        QTest::newRow("flat") << 1200.0 << 0.0 << QStringLiteral("render-map-flat.png");
        QTest::newRow("pitched") << 550.0 << 56.0 << QStringLiteral("render-map-pitched.png");
    }
    void framesFromTheTileServer()
    {
        QFETCH(double, altitude);
        QFETCH(double, pitch);
        QFETCH(QString, name);
        FixtureHttpServer server;
        // Anchored at both ends, so anything but /z/x/y.png gets a 404 and can't pass for a tile.
        const QRegularExpression tilePath(QStringLiteral("^/(\\d+)/(\\d+)/(\\d+)\\.png$"));
        server.setHandler([&](const FixtureHttpServer::Request &r) {
            FixtureHttpServer::Response out;
            const auto m = tilePath.match(r.path);
            if (!m.hasMatch()) {
                out.status = 404;
                return out;
            }
            out.status = 200;
            out.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
            out.body = pngBytes(syntheticTileImage(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()));
            return out;
        });
        // The server has to exist first, since its base URL goes into the deployment that the
        // program reads.
        TestEnv env(server.baseUrl());

        // Short enough for the destination pin and the start dot to be in the frame.
        const auto active = curve(0.8, 31);
        const auto other = curve(-2.5, 31);
        RouteList routes;
        // Each route ends at the last point of its own curve. The pin check further down relies on
        // that when it looks at active.back().
        for (const auto &coords : {active, other}) {
            auto route = std::make_shared<RouteInfo>();
            route->polyline = std::make_shared<RoutePolyline>(coords);
            route->destinationCoordinate = coords.back();
            route->destinationTitle = QStringLiteral("Arrivo");
            routes.push_back(route);
        }
        const QString routeFile = env.dir() + QStringLiteral("/route.json");
        QString error;
        QVERIFY2(routefile::writeFile(routeFile, routes, &error), qPrintable(error));

        // Point 18 lies 360 m from the start and 240 m before the end. Turning the camera to the
        // bearing of the next leg, about 55 degrees, makes the active route run up the frame
        // through its centre, where a single pixel can be tested.
        const Coordinate centre = active[18];
        const double heading = geo::initialBearing(active[18], active[19]);
        QDir().mkpath(QStringLiteral(TREVALO_TEST_OUTPUT));
        const QString out = QStringLiteral(TREVALO_TEST_OUTPUT "/") + name;
        // A frame left by an earlier run would otherwise satisfy the image checks even if this run
        // wrote nothing.
        QFile::remove(out);
        QProcess cli;
        QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
        // Config and cache are moved into the directory of this test, apart from those of the
        // user. The last check depends on it: it looks for the folder of zoom 17 below this caches
        // directory, with or without an application folder in between.
        penv.insert(QStringLiteral("XDG_CONFIG_HOME"), env.dir() + QStringLiteral("/config"));
        penv.insert(QStringLiteral("XDG_CACHE_HOME"), env.dir() + QStringLiteral("/caches"));
        penv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        cli.setProcessEnvironment(penv);
        // Centre and heading are passed with 7 and 6 decimals because the camera below uses the
        // unrounded values; 7 decimals of a degree are about a centimetre, far too little to move
        // a pixel.
        cli.start(QStringLiteral(TREVALO_CLI_PATH),
                  {QStringLiteral("--deployment"), env.writeDeploymentFile(), QStringLiteral("render-map"), QStringLiteral("--center"),
                   QStringLiteral("%1,%2").arg(centre.latitude, 0, 'f', 7).arg(centre.longitude, 0, 'f', 7),
                   QStringLiteral("--altitude"), QString::number(altitude), QStringLiteral("--pitch"), QString::number(pitch),
                   QStringLiteral("--heading"), QString::number(heading, 'f', 6), QStringLiteral("--route"), routeFile,
                   QStringLiteral("--out"), out});
        QVERIFY(cli.waitForFinished(60000));
        QVERIFY2(cli.exitCode() == 0, cli.readAllStandardError().constData());
        // Output that isn't valid JSON gives an empty object, so "complete" reads as false and the
        // next check fails.
        const QJsonObject summary = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
        QVERIFY(summary.value(QStringLiteral("complete")).toBool());
        QCOMPARE(summary.value(QStringLiteral("routes")).toInt(), 2);

        QImage img(out);
        QCOMPARE(img.size(), QSize(1024, 768));
        MapCamera cam;
        cam.centerCoordinate = centre;
        cam.altitude = altitude;
        cam.pitch = pitch;
        cam.heading = heading;
        // Must match the camera passed to the program and the size of the image, or every pixel
        // position worked out below is wrong.
        const MapProjection proj(cam, QSizeF(1024, 768));
        std::vector<QPointF> activeOnScreen, otherOnScreen;
        // Points that can't be projected are left out. The first and last entries of
        // activeOnScreen serve below as the places of the start dot and the pin, which holds while
        // both ends of the route can be projected.
        for (const Coordinate &c : active)
            if (QPointF p; proj.pointForMapPoint(geo::mapPointForCoordinate(c), &p))
                activeOnScreen.push_back(p);
        for (const Coordinate &c : other)
            if (QPointF p; proj.pointForMapPoint(geo::mapPointForCoordinate(c), &p))
                otherOnScreen.push_back(p);

        // The active route through the centre, on top of the tiles.
        const QColor mid = img.pixelColor(512, 384);
        QVERIFY2(mid.blue() > 220 && mid.red() < 30 && std::abs(mid.green() - 122) < 20,
                 qPrintable(QStringLiteral("%1,%2,%3").arg(mid.red()).arg(mid.green()).arg(mid.blue())));
        // Every tile in its place.
        int checked = 0;
        for (const auto &t : proj.coveringTiles(19)) {
            // Width of one tile in map points: the world is halved z times, so at zoom 17 it is
            // divided by 131072. Adding 0.5 to x and y then gives the middle of the tile, the spot
            // farthest from its neighbours.
            const double size = geo::kMapPointWorldSize / std::ldexp(1.0, t.z);
            QPointF p;
            if (!proj.pointForMapPoint({(t.x + 0.5) * size, (t.y + 0.5) * size}, &p))
                continue;
            // Only tile centres with nothing drawn over them are compared: 30 px inside the frame,
            // below the fog line, and clear of both routes, the start dot and the pin. The pin
            // needs the widest berth, 60 px, as its head rises above the point.
            if (!QRectF(30, std::max(30.0, proj.fogLineY() + 2), 964, 708 - std::max(0.0, proj.fogLineY())).contains(p)
                || distanceToLine(p, activeOnScreen) < 30 || distanceToLine(p, otherOnScreen) < 30
                || QLineF(p, activeOnScreen.front()).length() < 40 || QLineF(p, activeOnScreen.back()).length() < 60)
                continue;
            const QColor got = img.pixelColor(p.toPoint()), want = syntheticTileColor(t.z, t.x, t.y);
            // The differences of the three channels are added up, so the limit of 18 applies to
            // all of them together and leaves room for smoothing when tiles are scaled.
            QVERIFY2(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) + std::abs(got.blue() - want.blue()) < 18,
                     qPrintable(QStringLiteral("tile %1/%2/%3 at %4,%5").arg(t.z).arg(t.x).arg(t.y).arg(p.x()).arg(p.y())));
            ++checked;
        }
        // Without a minimum, a frame in which every tile was skipped would pass with no colour
        // compared.
        QVERIFY(checked >= 3);
        // The destination pin stands on the end of the route (its head above the point).
        QPointF end;
        QVERIFY(proj.pointForMapPoint(geo::mapPointForCoordinate(active.back()), &end));
        // Screen y grows downwards, so -29 lands in the head of the pin.
        const QColor head = img.pixelColor((end + QPointF(0, -29)).toPoint());
        QVERIFY2(head.red() > 200 && head.green() < 150 && head.blue() < 150, qPrintable(QStringLiteral("%1,%2,%3").arg(head.red()).arg(head.green()).arg(head.blue())));
        // The tiles went to the cache of the base map.
        QVERIFY(QDir(env.dir() + QStringLiteral("/caches/trevalo/OSMTiles/standard/17")).exists()
                || QDir(env.dir() + QStringLiteral("/caches/OSMTiles/standard/17")).exists());
    }

    // Each row spoils one thing: no output file, a latitude beyond 90, a pitch of 89, a size
    // without height, an unknown theme.
    void refusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no out") << QStringList{"--center", "45.46,9.19", "--altitude", "1200"};
        QTest::newRow("bad centre") << QStringList{"--center", "95,9.19", "--altitude", "1200", "--out", "x.png"};
        QTest::newRow("pitch too steep") << QStringList{"--center", "45.46,9.19", "--altitude", "1200", "--pitch", "89", "--out", "x.png"};
        QTest::newRow("bad size") << QStringList{"--center", "45.46,9.19", "--altitude", "1200", "--size", "10x", "--out", "x.png"};
        QTest::newRow("bad theme") << QStringList{"--center", "45.46,9.19", "--altitude", "1200", "--theme", "3", "--out", "x.png"};
    }
    void refusesBadArguments()
    {
        QFETCH(QStringList, args);
        TestEnv env;
        QProcess cli;
        QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
        penv.insert(QStringLiteral("XDG_CONFIG_HOME"), env.dir() + QStringLiteral("/config"));
        penv.insert(QStringLiteral("XDG_CACHE_HOME"), env.dir() + QStringLiteral("/caches"));
        cli.setProcessEnvironment(penv);
        // The rows name x.png without a path. Starting the program in this directory makes the
        // file check below look where the image would have been written.
        cli.setWorkingDirectory(env.dir());
        cli.start(QStringLiteral(TREVALO_CLI_PATH), QStringList{QStringLiteral("--deployment"), env.writeDeploymentFile(),
                                                                QStringLiteral("render-map")} + args);
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 2);
        QVERIFY(!QFile::exists(env.dir() + QStringLiteral("/x.png")));
    }
};

// The moc include has to follow the class, because the class with Q_OBJECT is defined in this
// source file and not in a header.
TREVALO_TEST(RenderMapTest)
#include "test_rendermap.moc"
