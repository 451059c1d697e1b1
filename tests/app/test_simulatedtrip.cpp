// `trevalo --simulate ROUTE_FILE --autostart --detour AT_S:METRES --speed 4`, in the program
// itself on the demo's recorded answers: the car leaves the route, the navigator reroutes, the
// car follows the new route to the arrival, all four times faster than real time.
#include "apptesthelpers.h"
#include "common/jsonlines.h"
#include "common/testregistry.h"

#include "app/appdelegate.h"
#include "app/demomode.h"
#include "app/mainwindow.h"
#include "demo/demodataset.h"
#include "navigation/navigationviewcontroller.h"
#include "routing/osrmparser.h"
#include "routing/routefile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

// The app under test writes its events to a journal file, and that file is the test's sole
// evidence: it polls the journal until the trip ends, then compares where each event name first
// appears.
class SimulatedTripTest : public QObject {
    Q_OBJECT
private slots:
    void detourRerouteAndArrivalAtSpeed()
    {
        DemoMode demo;
        QString error;
        // The server starts only when the data loaded, so the shared error string belongs to
        // whichever step failed.
        QVERIFY2(demo.load(&error) && demo.startServer(&error), qPrintable(error));
        TestEnv testEnv;
        // Set before AppServices is built, so services that read an address while being
        // constructed already get the demo server's.
        testEnv.deployment() = demo.server()->deployment();
        constexpr double kSpeed = 4.0;
        AppServices rig(testEnv, kSpeed);

        // The recorded route from the station to the Place d'Armes, as a route file.
        QFile answer(DemoDataSet::locate() + QStringLiteral("/osrm/short_urban_gare_to_place_armes.json"));
        QVERIFY(answer.open(QIODevice::ReadOnly));
        Error parseError;
        auto routes = OsrmParser::parseRoutes(answer.readAll(), OsrmParser::Context{}, &parseError);
        QVERIFY2(routes && !routes->empty(), qPrintable(parseError.localizedDescription));
        // Cut to the first route after the emptiness check above, so the resize can only shrink
        // the list.
        routes->resize(1);
        routes->front()->destinationTitle = QStringLiteral("Place d'Armes");
        routes->front()->destinationCoordinate = routes->front()->polyline->coordinates().back();
        const QString routeFile = testEnv.dir() + QStringLiteral("/routes.json");
        QVERIFY2(routefile::writeFile(routeFile, *routes, &error), qPrintable(error));
        const double duration = routes->front()->totalDuration;

        const QString journalPath = testEnv.dir() + QStringLiteral("/journal.jsonl");
        AppDelegate::LaunchOptions options;
        options.journalPath = journalPath;
        options.simulateFile = routeFile;
        options.autostart = true;
        // In the order of --detour AT_S:METRES: at 20 s, by 40 metres.
        options.detour = std::make_pair(20.0, 40.0);
        options.speed = kSpeed;
        AppDelegate app;
        QVERIFY2(app.applicationDidFinishLaunchingWithOptions(options, rig.services(), &error), qPrintable(error));

        QElapsedTimer real;
        real.start();
        const auto ended = [&] { return !events(readJournal(journalPath), QStringLiteral("navigationEnded")).isEmpty(); };
        // qWait keeps this thread's event loop turning, which a plain sleep would stop. The limit
        // is 240 s of real time, about 960 s of trip at speed 4.
        while (!ended() && real.elapsed() < 240000)
            QTest::qWait(200);
        // The loop also stops on its time limit, so the journal is asked again here.
        QVERIFY2(ended(), "the trip never ended");

        const QList<QJsonObject> journal = readJournal(journalPath);
        QStringList names;
        for (const auto &e : journal)
            names << e.value(QStringLiteral("event")).toString();
        // Gives the first position of a name, or -1 when it is absent. A missing event therefore
        // fails its check: with navigationStarted at 0 and no offRoute, -1 > 0 is false.
        const auto index = [&](const QString &name) { return names.indexOf(name); };
        QVERIFY(index(QStringLiteral("navigationStarted")) >= 0);
        QVERIFY(index(QStringLiteral("offRoute")) > index(QStringLiteral("navigationStarted")));
        QVERIFY(index(QStringLiteral("rerouteApplied")) > index(QStringLiteral("offRoute")));
        QVERIFY2(index(QStringLiteral("arrived")) > index(QStringLiteral("rerouteApplied")), qPrintable(names.join(' ')));
        QVERIFY(index(QStringLiteral("navigationEnded")) > index(QStringLiteral("arrived")));
        qInfo("trip of %.0f s (detour included) played in %.1f s", journal.last().value(QStringLiteral("t")).toDouble(),
              real.elapsed() / 1000.0);
        Q_UNUSED(duration);
    }
};

TREVALO_TEST(SimulatedTripTest)
#include "test_simulatedtrip.moc"
