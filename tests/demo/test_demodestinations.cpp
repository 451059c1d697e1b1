// Destinations in the demo: the recorded ones are the only places with routes, so a long press
// or a search result elsewhere is taken to the nearest one and the driver is told.
#include "navigation/navigationrig.h"

#include "common/testregistry.h"

#include "app/demomode.h"
#include "platform/geo.h"

// Drives a navigation screen decorated by DemoMode and looks at two results: the route request
// that reaches the rig, and the toast the driver sees. The table-driven test covers long presses
// on the map, the other one search results.
class DemoDestinationsTest : public QObject {
    Q_OBJECT
private slots:
    void pressLeadsToTheNearestRecordedDestination_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<Coordinate>("car"); // invalid: no position yet
        QTest::addColumn<Coordinate>("pressed");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("notice");
        const Coordinate none;
        const Coordinate casino(43.7396, 7.4277);
        const Coordinate portier(43.742, 7.4301);
        QTest::newRow("on the casino") << "it" << none << casino << "Casino de Monte-Carlo" << "";
        // Close enough to count as the casino itself: the target moves to the recorded point, but
        // no notice is expected.
        QTest::newRow("100 m from the casino") << "it" << none << geo::destinationPoint(casino, 45, 100) << "Casino de Monte-Carlo" << "";
        QTest::newRow("sea off Larvotto, it") << "it" << none << Coordinate(43.7455, 7.4405) << "Avenue Princesse Grace"
                                              << "Demo: percorsi registrati solo per alcune mete. La più vicina: Avenue Princesse Grace";
        // Roughly 600 m from the casino, which is too far to pass for it, so the redirection is
        // announced, here in English.
        QTest::newRow("Beausoleil, en") << "en" << none << Coordinate(43.7435, 7.4225) << "Casino de Monte-Carlo"
                                        << "Demo: routes are recorded for a few places only. The nearest: Casino de Monte-Carlo";
        // From Le Portier routes are recorded to the casino and the palace only: Port Hercule,
        // a destination of the search page, goes to the palace, the nearer of the two.
        QTest::newRow("car at Le Portier, on Port Hercule") << "en" << portier << Coordinate(43.735, 7.423)
                                                            << "Palais Princier de Monaco"
                                                            << "Demo: routes are recorded for a few places only. The nearest: Palais Princier de Monaco";
        // Pressing a destination that does have a route from the car's position stays silent, even
        // though the position narrows the choice.
        QTest::newRow("car at Le Portier, on the casino") << "it" << portier << casino << "Casino de Monte-Carlo" << "";
    }
    void pressLeadsToTheNearestRecordedDestination()
    {
        QFETCH(QString, language);
        QFETCH(Coordinate, car);
        QFETCH(Coordinate, pressed);
        QFETCH(QString, title);
        QFETCH(QString, notice);
        DemoMode demo;
        QString error;
        QVERIFY2(demo.load(&error), qPrintable(error));
        NavigationRig rig;
        // Set before decorate() and the press, so that the notice comes out in the language of the
        // row.
        rig.localization.setLanguageOverride(language);
        demo.decorate(rig.c(), rig.localization);
        // An invalid coordinate means that no fix is sent, which leaves the screen without a car
        // position.
        if (car.isValid())
            rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(car.latitude, car.longitude), 200.0);
        // Brings the pressed place into view before it is turned into a screen point.
        rig.c().mapView()->setCenterCoordinate(pressed);
        const QPointF point = rig.c().mapView()->convertCoordinate(pressed);
        // A precondition of the test: the screen point must lead back to within 5 m of the
        // intended place, or the press would test another spot.
        QVERIFY(geo::distance(rig.c().mapView()->convertPoint(point), pressed) < 5);
        // Emptied so that the text compared below can only come from the press.
        rig.c().toastLabel()->clear();

        rig.c().handleMapLongPressAt(point);
        QCOMPARE(rig.requests.size(), std::size_t(1));
        QCOMPARE(rig.requests[0].title, title);
        const auto &places = demo.data().destinations();
        // The table names only the expected title; its coordinate is looked up in the loaded demo
        // data, so moving a recorded place needs no change here.
        const auto place = std::find_if(places.begin(), places.end(), [&](const auto &p) { return p.title == title; });
        QVERIFY(place != places.end());
        // The request goes to the recorded coordinate, not to the pressed one, and the pin on the
        // map must agree with it.
        QCOMPARE(rig.requests[0].to, place->coordinate);
        QCOMPARE(rig.c().poiAnnotations().front()->coordinate(), place->coordinate);
        QCOMPARE(rig.c().toastLabel()->text(), notice);
        QCOMPARE(rig.c().hasSuggestedDemo(), false);
    }

    // A search result keeps its own name at a recorded destination and is taken elsewhere.
    void searchResultOutsideTheRecordings()
    {
        DemoMode demo;
        QString error;
        QVERIFY2(demo.load(&error), qPrintable(error));
        NavigationRig rig;
        demo.decorate(rig.c(), rig.localization);
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(43.742, 7.4301), 200.0); // Le Portier

        // About 14 m from the casino point used in the table above. Unlike a long press, a search
        // result this close keeps both its own name and its own coordinate.
        rig.c().searchViewControllerDidSelectLocation(Coordinate(43.7395, 7.4276), QStringLiteral("Casino de Monte-Carlo, Monte-Carlo"));
        QCOMPARE(rig.requests.back().title, QStringLiteral("Casino de Monte-Carlo, Monte-Carlo"));
        QCOMPARE(rig.requests.back().to, Coordinate(43.7395, 7.4276));
        QVERIFY(rig.c().toastLabel()->text().isEmpty());

        // From Le Portier the choice is between casino and palace. This point is about 580 m from
        // the palace and 1.6 km from the casino, so the palace replaces both name and coordinate.
        rig.c().searchViewControllerDidSelectLocation(Coordinate(43.7285, 7.414), QStringLiteral("Fontvieille"));
        QCOMPARE(rig.requests.back().title, QStringLiteral("Palais Princier de Monaco"));
        QCOMPARE(rig.requests.back().to, Coordinate(43.7314, 7.42));
        // No language override is set in this test, so the notice is expected in Italian.
        QCOMPARE(rig.c().toastLabel()->text(),
                 QStringLiteral("Demo: percorsi registrati solo per alcune mete. La più vicina: Palais Princier de Monaco"));
    }
};

TREVALO_TEST(DemoDestinationsTest)
#include "test_demodestinations.moc"
