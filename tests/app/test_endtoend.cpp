// The whole navigator in one run: the application starts offscreen on the demo's recorded
// answers, served on 127.0.0.1, a destination is chosen by a long press, the route offered is started,
// the phone on the desk (this test, over UDP) drives it through a detour and a reroute to the
// arrival, and the trip journal tells what happened.
#include "apptesthelpers.h"
#include "common/jsonlines.h"
#include "gpx/triprecorder.h"
#include "common/testregistry.h"

#include "app/appdelegate.h"
#include "app/demomode.h"
#include "app/mainwindow.h"
#include "guidance/drivetrack.h"
#include "navigation/navigationviewcontroller.h"
#include "platform/geo.h"
#include "positioning/networkgpsreceiver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>


// Drives the application from its first fix to the arrival in one thread: the test plays the phone
// and the driver, while the application works in the event loop that the waits keep turning. Fixes
// go out over UDP to the rig's receiver, and what comes of them is read back from the controller
// and the journal. The steps depend on each other: a position before the long press, an offered
// route before the start, and that route before the drive can be generated from it. The checks
// after the drive work on one last reading of the journal.
class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void wholeTrip()
    {
        // The demo's recorded answers and tiles: the drive starts where the recorded route from the
        // station to the Place d'Armes does, so that recording answers the route requests.
        DemoMode demo;
        QString error;
        QVERIFY2(demo.load(&error) && demo.startServer(&error), qPrintable(error));
        TestEnv testEnv;
        testEnv.deployment() = demo.server()->deployment();
        // The deployment is set before this line because the rig takes testEnv.env() while it is
        // built and hands it to its services. The rate stays at 1.0, so the program's clock keeps
        // pace with the QElapsedTimer that times the fixes below.
        AppServices rig(testEnv);
        NetworkGPSReceiver &receiver = rig.receiver;
        const quint16 port = rig.port;

        const QString journalPath = testEnv.dir() + QStringLiteral("/journal.jsonl");
        const QString shots = QStringLiteral(TREVALO_TEST_OUTPUT) + QStringLiteral("/endtoend");
        QDir().mkpath(shots);
        AppDelegate::LaunchOptions options;
        // Only the journal is asked for. Destination, start and drive come from the test itself,
        // so no demo trip is set in the options.
        options.journalPath = journalPath;
        AppDelegate app;
        QVERIFY2(app.applicationDidFinishLaunchingWithOptions(options, rig.services(), &error), qPrintable(error));
        MainWindow *window = app.window();
        NavigationViewController *c = window->navigationViewController();
        QVERIFY(receiver.isRunning());
        const auto shot = [&](const QString &name) { window->grab().save(shots + QLatin1Char('/') + name + ".png"); };

        // The phone: one JSON fix a datagram.
        QUdpSocket phone;
        const auto send = [&](const Coordinate &at, double speed, double course) {
            QJsonObject o{{"lat", at.latitude}, {"lon", at.longitude}, {"speed", speed}, {"acc", 5.0}};
            // A negative course means that none is known: the key is then left out instead of
            // being sent with a value that is no direction.
            if (course >= 0)
                o.insert(QStringLiteral("bearing"), course);
            phone.writeDatagram(QJsonDocument(o).toJson(QJsonDocument::Compact), QHostAddress::LocalHost, port);
        };
        const Coordinate start(43.738821, 7.419601);
        send(start, 0, 200);
        QTRY_VERIFY_WITH_TIMEOUT(c->currentLocation().has_value(), 5000);
        // The first 13 characters are exactly "GPS: Android ", trailing space included; whatever
        // follows them is left open.
        QCOMPARE(c->gpsSourceLabel()->text().left(13), QStringLiteral("GPS: Android "));
        shot(QStringLiteral("1-idle"));

        // A long press on the Place d'Armes, ahead on the map once it has come to the car: the
        // request goes out while the button is still held.
        MapView *map = c->mapView();
        QTRY_VERIFY_WITH_TIMEOUT(c->hasPerformedInitialZoom(), 5000);
        const Coordinate placeDArmes(43.7338, 7.4174);
        QPoint press;
        // Tried again until the map has settled. A point counts only when it is finite, inside the
        // widget and, once rounded to a whole pixel, still converts back to less than 10 from the
        // square. `press` keeps that pixel for the mouse events.
        const auto onScreen = [&] {
            const QPointF p = map->convertCoordinate(placeDArmes); // not finite while behind the camera
            if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !map->rect().contains(p.toPoint()))
                return false;
            press = p.toPoint();
            return geo::distance(map->convertPoint(press), placeDArmes) < 10;
        };
        QTRY_VERIFY_WITH_TIMEOUT(onScreen(), 5000);
        // Press and release are sent apart: the wait between them runs the event loop, which lets
        // the long press come due with the button down. A mouseClick would release at once.
        QTest::mousePress(map, Qt::LeftButton, Qt::NoModifier, press);
        QTRY_VERIFY_WITH_TIMEOUT(c->currentRouteRequestId() >= 1, 3000);
        QTest::mouseRelease(map, Qt::LeftButton, Qt::NoModifier, press);
        QTRY_VERIFY_WITH_TIMEOUT(!c->routeSelector()->isHidden(), 10000);
        QCOMPARE(c->poiAnnotations().size(), std::size_t(1));
        // The same title comes back in the spoken "Inizia a guidare verso Punto sulla mappa."
        // expected below.
        QCOMPARE(c->destinationPin()->title(), QStringLiteral("Punto sulla mappa"));
        shot(QStringLiteral("2-choosing"));

        // The driver hears the routes announced, then taps start.
        QTRY_VERIFY_WITH_TIMEOUT(readJournal(journalPath).last().value(QStringLiteral("text")).toString().startsWith(
                                     QStringLiteral("Trovati")), 5000);
        c->routeSelector()->startButton()->click();
        QVERIFY(c->isNavigating());
        QVERIFY(c->hasDisplayLink());

        // The drive, at twice the route's speeds, with a detour off to the side and back.
        auto route = std::make_shared<RouteInfo>(*c->currentRoute());
        // Copying RouteInfo copies only the pointer to its steps, which the controller's route
        // still shares. Each step is therefore copied before its duration is halved; otherwise the
        // route being navigated would change too.
        auto steps = std::make_shared<ManeuverStepList>();
        for (const auto &s : *route->steps) {
            auto copy = std::make_shared<ManeuverStep>(*s);
            copy->duration /= 2;
            steps->push_back(copy);
        }
        route->steps = steps;
        // Halved like the steps, so that the total still agrees with their sum.
        route->totalDuration /= 2;
        std::vector<DriveSample> track;
        QVERIFY(drivetrack::generate(route, {}, [&](const DriveSample &s) { track.push_back(s); }, &error));
        // The detour begins 8 s into the drive and takes 9 s out and 9 s back at 15 m/s, so it
        // gets 9 * 15 = 135 m away from the route.
        constexpr double kDetourAt = 8.0, kDetourLeg = 9.0, kDetourSpeed = 15.0;
        std::vector<DriveSample> drive;
        for (const DriveSample &s : track) {
            if (s.time < kDetourAt) {
                drive.push_back(s);
                continue;
            }
            // True only for the first sample at or after 8 s. The detour then fills `drive` up to
            // 26 s, past the limit of 8 + 18 - 1 = 25. The track needs a sample before 8 s, as
            // back() must not be called on an empty vector.
            if (drive.back().time < kDetourAt + 2 * kDetourLeg - 1) {
                const DriveSample from = s;
                const double side = 90.0; // east, where this route has no road
                for (int k = 1; k <= int(2 * kDetourLeg); ++k) {
                    // Rises and falls again: k = 9 gives 9 (135 m), k = 10 gives 8 (120 m) and k =
                    // 18 gives 0, back at the point of departure. The course turns from 90 to 270
                    // degrees after k = 9.
                    const double out = k <= kDetourLeg ? k : 2 * kDetourLeg - k;
                    drive.push_back({kDetourAt + k, geo::destinationPoint(from.position, side, out * kDetourSpeed), kDetourSpeed,
                                     k <= kDetourLeg ? side : geo::normalizeDegrees(side + 180.0), 5.0});
                }
            }
            DriveSample shifted = s;
            // Makes room for the detour: the shift is 19 s, so a sample at 8 s moves to 27 s, one
            // second after the last detour point at 26 s. Times stay in ascending order, which the
            // sending loop relies on.
            shifted.time += 2 * kDetourLeg + 1;
            drive.push_back(shifted);
        }

        QElapsedTimer clock;
        clock.start();
        bool shotNavigating = false, shotDetour = false;
        std::size_t next = 0;
        // Goes on for 4 s after the last sample is due, to give the arrival time to be noted. The
        // navigationEnded event ends it sooner.
        while (next < drive.size() || clock.elapsed() < qint64(drive.back().time * 1000) + 4000) {
            // Sends everything that is due, not just one fix, because a screenshot or a reading of
            // the journal can take longer than the gap between two samples.
            while (next < drive.size() && drive[next].time * 1000 <= clock.elapsed()) {
                send(drive[next].position, drive[next].speed, drive[next].course);
                ++next;
            }
            // The receiver, the timers and the drawing share this thread, so without the wait no
            // fix would be taken in.
            QTest::qWait(20);
            if (!shotNavigating && clock.elapsed() > 5000) {
                shot(QStringLiteral("3-navigating"));
                shotNavigating = true;
            }
            if (!shotDetour && c->consecutiveRerouteAttempts() > 0) {
                shot(QStringLiteral("4-off-route"));
                shotDetour = true;
            }
            if (!events(readJournal(journalPath), QStringLiteral("navigationEnded")).isEmpty())
                break;
        }
        // The arrival is handed to the voice as the trip ends; it starts a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(journalSays(readJournal(journalPath), QStringLiteral("Sei arrivato a destinazione.")), 5000);
        shot(QStringLiteral("5-arrived"));

        // QFile::copy does not overwrite, so a journal left by an earlier run has to go first.
        QFile::remove(shots + QStringLiteral("/journal.jsonl"));
        QFile::copy(journalPath, shots + QStringLiteral("/journal.jsonl")); // for a look after a failure
        const QList<QJsonObject> journal = readJournal(journalPath);
        QStringList names;
        for (const auto &e : journal)
            names << e.value(QStringLiteral("event")).toString();
        // Position of the first event of that name, or -1 if there is none. As -1 would pass on
        // the left of a "<", the checks that each event occurred come before the comparisons of
        // order.
        const auto index = [&](const QString &name) { return names.indexOf(name); };

        QCOMPARE(events(journal, QStringLiteral("routesOffered")).size(), 1);
        QCOMPARE(events(journal, QStringLiteral("routesOffered")).first().value(QStringLiteral("count")).toInt(), 1);
        QCOMPARE(events(journal, QStringLiteral("navigationStarted")).size(), 1);
        QVERIFY(!events(journal, QStringLiteral("offRoute")).isEmpty());
        const auto requested = events(journal, QStringLiteral("rerouteRequested"));
        const auto applied = events(journal, QStringLiteral("rerouteApplied"));
        QVERIFY(!requested.isEmpty());
        QVERIFY(!applied.isEmpty());
        // The first route applied must be the answer to the first request, not to a later one.
        QCOMPARE(applied.first().value(QStringLiteral("requestId")), requested.first().value(QStringLiteral("requestId")));
        QCOMPARE(events(journal, QStringLiteral("arrived")).size(), 1);
        QCOMPARE(events(journal, QStringLiteral("navigationEnded")).size(), 1);
        QVERIFY(index(QStringLiteral("routesOffered")) < index(QStringLiteral("navigationStarted")));
        QVERIFY(index(QStringLiteral("navigationStarted")) < index(QStringLiteral("offRoute")));
        QVERIFY(index(QStringLiteral("rerouteApplied")) < index(QStringLiteral("arrived")));
        QVERIFY(index(QStringLiteral("arrived")) < index(QStringLiteral("navigationEnded")));
        for (const auto &e : events(journal, QStringLiteral("fix")))
            QCOMPARE(e.value(QStringLiteral("source")).toString(), QStringLiteral("network"));

        // The panel and the trip bar as the driver saw them.
        const auto panels = events(journal, QStringLiteral("maneuverPanel"));
        QVERIFY(panels.size() >= 3);
        // Whole metres or kilometres with one decimal and a point, as in "350 m" or "1.2 km".
        static const QRegularExpression distance(QStringLiteral("^(\\d+ m|\\d+\\.\\d km)$"));
        for (const auto &p : panels) {
            QVERIFY2(distance.match(p.value(QStringLiteral("distance")).toString()).hasMatch(),
                     qPrintable(p.value(QStringLiteral("distance")).toString()));
            QVERIFY(!p.value(QStringLiteral("street")).toString().isEmpty());
        }
        QCOMPARE(panels.last().value(QStringLiteral("arrow")).toString(), QStringLiteral("🏁"));
        static const QRegularExpression stats(QStringLiteral("^\\d+ min • (\\d+ m|\\d+\\.\\d km)$"));
        for (const auto &t : events(journal, QStringLiteral("tripBar"))) {
            QVERIFY2(stats.match(t.value(QStringLiteral("stats")).toString()).hasMatch(), qPrintable(t.value(QStringLiteral("stats")).toString()));
            QCOMPARE(t.value(QStringLiteral("traffic")).toString(), QStringLiteral("Scorrevole 🟢"));
        }

        // What was said, in order.
        QStringList spoken;
        // Filled in step with `spoken`, so an index found in one list is valid in the other.
        QStringList kinds;
        for (const auto &e : events(journal, QStringLiteral("spoken"))) {
            spoken << e.value(QStringLiteral("text")).toString();
            kinds << e.value(QStringLiteral("kind")).toString();
        }
        const QStringList expected = {
            QStringLiteral("Ricerca itinerari alternativi..."),
            QStringLiteral("Trovati 1 itinerari. Tocca quello desiderato per iniziare."),
            QStringLiteral("Inizia a guidare verso Punto sulla mappa."),
            QStringLiteral("Ricalcolo del percorso in corso..."),
            QStringLiteral("Nuovo percorso pronto. Continua a guidare."),
            QStringLiteral("Sei arrivato a destinazione."),
        };
        // Each search starts after the previous hit. Other sentences, such as the maneuvers, may
        // come between, but an expected one that is too early counts as missing.
        qsizetype at = 0;
        for (const QString &text : expected) {
            const qsizetype found = spoken.indexOf(text, at);
            QVERIFY2(found >= 0, qPrintable(QStringLiteral("\"%1\" missing or out of order in: %2").arg(text, spoken.join(" | "))));
            at = found + 1;
        }
        QVERIFY2(kinds.contains(QStringLiteral("maneuver")), qPrintable(spoken.join(" | ")));
        QCOMPARE(kinds.at(spoken.indexOf(QStringLiteral("Sei arrivato a destinazione."))), QStringLiteral("alert"));

        // The end state: everything a cancel clears is cleared.
        QVERIFY(!c->isNavigating());
        QVERIFY(!c->hasDisplayLink());
        QVERIFY(!c->currentRoute());
        QVERIFY(!c->availableRoutes());
        QVERIFY(!c->destinationPin());
        QVERIFY(c->poiAnnotations().empty());
        QVERIFY(c->routeOverlaysOnMap().empty());
        QVERIFY(!c->trackingEngine().hasActiveRoute());
        QVERIFY(c->routeSelector()->isHidden());
        QVERIFY(c->tripBar()->isHidden());
        QVERIFY(c->maneuverHUD()->isHidden());
        QVERIFY(c->detourRecalculateButton()->isHidden());
        QVERIFY(!c->topSearchPill()->isHidden());

        // The navigation was recorded as a trip: every fix between its start and its end.
        const QStringList trips = TripRecorder::tripFiles(TripRecorder::defaultDirectory(testEnv.paths()));
        QCOMPARE(trips.size(), 1);
        Error tripError;
        const auto trip = GpxReader::readFile(TripRecorder::defaultDirectory(testEnv.paths()) + '/' + trips.first(), &tripError);
        QVERIFY2(trip, qPrintable(tripError.localizedDescription));
        const int started = index(QStringLiteral("navigationStarted")), ended = index(QStringLiteral("navigationEnded"));
        // Counts the fixes from the start event up to, but not including, the end event. The
        // indexes hold for the whole navigation because exactly one of each was checked above. One
        // fix lost or recorded twice makes the trip's points differ from this count.
        const auto drivenFixes = std::count(names.begin() + started, names.begin() + ended, QStringLiteral("fix"));
        QCOMPARE(qint64(summarizeTrip(*trip).points), qint64(drivenFixes));
        QVERIFY(trip->tracks.front().name.startsWith(QStringLiteral("Navigazione verso ")));
    }
};

TREVALO_TEST(EndToEndTest)
#include "test_endtoend.moc"
