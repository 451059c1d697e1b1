/*
 * Checks how RouteClassification admits routes to a list and how it then orders, numbers and
 * labels them. Routes are reduced to the figures and flags the rules look at, and most cases are
 * data rows placed right at a limit. The classify test picks a language, runs
 * reindexAndClassifyRoutes and compares the list position by position with the expected badges and
 * deltas. Its texts come from a LocalizationManager that is rebuilt before every data row.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "routing/routeclassification.h"
#include "speech/localizationmanager.h"

#include <QTest>

namespace {

// Seconds come first, then metres. Routes with a polyline all get the same two points, so the
// cases are told apart by their totals and not by their shape.
std::shared_ptr<RouteInfo> route(double duration, double distance, bool toll = false, bool highway = false,
                                 bool withPolyline = true)
{
    auto r = std::make_shared<RouteInfo>();
    r->totalDuration = duration;
    r->totalDistance = distance;
    r->hasToll = toll;
    r->hasHighway = highway;
    if (withPolyline)
        r->polyline = std::make_shared<RoutePolyline>(std::vector<Coordinate>{{45.0, 9.0}, {45.1, 9.1}});
    return r;
}

// What one route should look like after sorting. The duration identifies the route, so comparing
// it also checks the order.
struct Expected {
    double duration;
    QString badge;
    QString delta;
};

} // namespace

// Qt Test stores column values in a QVariant, which needs these types to be declared before
// addColumn and QFETCH use them.
Q_DECLARE_METATYPE(RouteList)
Q_DECLARE_METATYPE(QList<Expected>)

class ClassificationTest : public QObject {
    Q_OBJECT
private:
    TestEnv env;
    std::unique_ptr<LocalizationManager> localization;
    void useLanguage(const QString &language)
    {
        localization->setLanguageOverride(language);
        // For "en" this proves that the override wins over the it-IT preference supplied in
        // init().
        QCOMPARE(localization->isItalian(), language == QLatin1String("it"));
    }

private slots:
    // Qt Test calls this before each test function and each data row, so a language chosen in one
    // row does not stay in the next row's manager. The fixed it-IT list replaces the machine's own
    // languages.
    void init()
    {
        localization = std::make_unique<LocalizationManager>(env.env(), [] { return QStringList{QStringLiteral("it-IT")}; });
    }

    // A base route of 3600 s / 50 km is kept; does the candidate join it?
    void appendUniqueRoute_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("distance");
        QTest::addColumn<bool>("withPolyline");
        QTest::addColumn<bool>("kept");
        // The time limit is 1.75 times the base route, 3600 x 1.75 = 6300 s, with the limit itself
        // allowed. Both slow rows are 30 km longer than the base, so they cannot be refused as
        // copies.
        QTest::newRow("far slower: 6400 s") << 6400.0 << 80000.0 << true << false;
        QTest::newRow("1.75 x exactly: 6300 s") << 6300.0 << 80000.0 << true << true;
        // A copy must be close in both figures: under 250 m and under 120 s apart. Reaching either
        // limit is enough to be kept. The 49751 m below is 249 m shorter than the base, so the
        // difference counts in both directions.
        QTest::newRow("near copy: 249 m, 119 s") << 3719.0 << 50249.0 << true << false;
        QTest::newRow("250 m, 119 s apart") << 3719.0 << 50250.0 << true << true;
        QTest::newRow("249 m, 120 s apart") << 3720.0 << 49751.0 << true << true;
        QTest::newRow("no polyline") << 4000.0 << 60000.0 << false << false;
    }
    void appendUniqueRoute()
    {
        QFETCH(double, duration);
        QFETCH(double, distance);
        QFETCH(bool, withPolyline);
        QFETCH(bool, kept);
        RouteList routes;
        RouteClassification::appendUniqueRoute(route(3600, 50000), routes);
        QCOMPARE(routes.size(), std::size_t(1));
        auto candidate = route(duration, distance, false, false, withPolyline);
        RouteClassification::appendUniqueRoute(candidate, routes);
        QCOMPARE(routes.size(), std::size_t(kept ? 2 : 1));
        // Compares pointers: an accepted candidate is added at the end, and after a refusal the
        // base route is still last.
        QCOMPARE(routes.back() == candidate, kept);
    }

    void appendUniqueRouteChecksEveryKeptRoute()
    {
        RouteList routes;
        RouteClassification::appendUniqueRoute(nullptr, routes);
        QVERIFY(routes.empty());
        RouteClassification::appendUniqueRoute(route(3600, 50000), routes);
        RouteClassification::appendUniqueRoute(route(4000, 60000), routes);
        // It is 100 s and 100 m from the second route but 500 s and 10.1 km from the first, so a
        // comparison with the first route alone would let it in.
        RouteClassification::appendUniqueRoute(route(4100, 60100), routes); // a copy of the second
        QCOMPARE(routes.size(), std::size_t(2));
    }

    void classify_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("avoidTolls");
        QTest::addColumn<bool>("avoidHighways");
        QTest::addColumn<RouteList>("routes");
        QTest::addColumn<QList<Expected>>("expected");

        // A RouteList holds shared pointers and classify() writes to the routes, so the rows build
        // their own instead of sharing this list.
        const RouteList three{route(700, 19950), route(600, 20000), route(610, 25000)};
        QTest::newRow("three routes, Italian")
            << "it" << false << false << three
            << QList<Expected>{{600, "⭐ Ottimale", "Consigliato"},
                               {610, "🚀 Più Veloce", "Stesso tempo • +5.0 km"},
                               {700, "🍃 Più Breve", "+2 min • Stessa dist."}};
        QTest::newRow("three routes, English")
            << "en" << false << false << RouteList{route(700, 19950), route(600, 20000), route(610, 25000)}
            << QList<Expected>{{600, "⭐ Optimal", "Recommended"},
                               {610, "🚀 Fastest", "Same time • +5.0 km"},
                               {700, "🍃 Shortest", "+2 min • Same dist."}};
        // A route neither near the best time nor near the shortest distance becomes the
        // alternative in second place and the scenic one in third. Deltas are taken from the first
        // route: 400 s is 6.67 minutes, shown as +7.
        QTest::newRow("alternative, then scenic")
            << "it" << false << false << RouteList{route(1000, 40000), route(600, 20000), route(900, 30000)}
            << QList<Expected>{{600, "⭐ Ottimale", "Consigliato"},
                               {900, "⚖️ Alternativa", "+5 min • +10.0 km"},
                               {1000, "🍃 Panoramica", "+7 min • +20.0 km"}};
        QTest::newRow("English alternative, scenic")
            << "en" << false << false << RouteList{route(1000, 40000), route(600, 20000), route(900, 30000)}
            << QList<Expected>{{600, "⭐ Optimal", "Recommended"},
                               {900, "⚖️ Alternative", "+5 min • +10.0 km"},
                               {1000, "🍃 Scenic", "+7 min • +20.0 km"}};
        // Avoiding tolls outranks duration, so 700 s comes before 500 s. The delta of the second
        // route is then negative: -200 s is -3.33 minutes, shown as -3.
        QTest::newRow("avoid tolls puts the toll-free route first")
            << "it" << true << false << RouteList{route(500, 10000, true), route(700, 9000, false)}
            << QList<Expected>{{700, "🌿 No Pedaggio", "Consigliato"}, {500, "🚀 Più Veloce", "-3 min • +1.0 km"}};
        QTest::newRow("no-tolls badge in English")
            << "en" << true << false << RouteList{route(500, 10000, true), route(700, 9000, false)}
            << QList<Expected>{{700, "🌿 Toll-free", "Recommended"}, {500, "🚀 Fastest", "-3 min • +1.0 km"}};
        // The second route is both the fastest and no longer than the first, which earns it the
        // optimal badge even though it is not the recommended one. With 1 km more, as in the toll
        // rows above, it is just the fastest.
        QTest::newRow("avoid motorways")
            << "it" << false << true << RouteList{route(500, 10000, true, true), route(690, 10000, true, false)}
            << QList<Expected>{{690, "🍃 No Autostrada", "Consigliato"}, {500, "⭐ Ottimale", "-3 min • Stessa dist."}};
        // Neither route uses a motorway, so both carry that badge and the shorter duration goes
        // first. The toll on the 500 s route has no effect.
        QTest::newRow("tolls not avoided: duration decides")
            << "it" << false << true << RouteList{route(700, 9000, false), route(500, 10000, true)}
            << QList<Expected>{{500, "🍃 No Autostrada", "Consigliato"}, {700, "🍃 No Autostrada", "+3 min • -1.0 km"}};
        // 90 s is 1.5 minutes and becomes +2; in the next row -90 s becomes -2. The 99 m
        // difference still reads as the same distance.
        QTest::newRow("half minutes round away from zero")
            << "it" << false << false << RouteList{route(690, 20000), route(600, 20099)}
            << QList<Expected>{{600, "⭐ Ottimale", "Consigliato"}, {690, "🍃 Più Breve", "+2 min • Stessa dist."}};
        QTest::newRow("negative half minute")
            << "it" << true << false << RouteList{route(600, 20000, true), route(690, 20000)}
            << QList<Expected>{{690, "🌿 No Pedaggio", "Consigliato"}, {600, "⭐ Ottimale", "-2 min • Stessa dist."}};
        // The margin for fastest is below 15 s: 614 qualifies and 615 does not. The delta text is
        // separate from it, as 15 s is a quarter of a minute and still reads as the same time.
        QTest::newRow("15 s slower is not fastest")
            << "it" << false << false << RouteList{route(615, 30000), route(600, 20000), route(614, 40000)}
            << QList<Expected>{{600, "⭐ Ottimale", "Consigliato"},
                               {614, "🚀 Più Veloce", "Stesso tempo • +20.0 km"},
                               {615, "🍃 Panoramica", "Stesso tempo • +10.0 km"}};
        // The margin for shortest is below 100 m, and the text changes at the same point: 99 m
        // reads as the same distance, 100 m as +0.1 km.
        QTest::newRow("100 m longer is not shortest")
            << "it" << false << false << RouteList{route(900, 20100), route(600, 20000), route(800, 20099)}
            << QList<Expected>{{600, "⭐ Ottimale", "Consigliato"},
                               {800, "🍃 Più Breve", "+3 min • Stessa dist."},
                               {900, "🍃 Panoramica", "+5 min • +0.1 km"}};
        QTest::newRow("one route") << "it" << false << false << RouteList{route(600, 20000)}
                                   << QList<Expected>{{600, "⭐ Ottimale", "Consigliato"}};
    }
    void classify()
    {
        QFETCH(QString, language);
        QFETCH(bool, avoidTolls);
        QFETCH(bool, avoidHighways);
        QFETCH(RouteList, routes);
        QFETCH(QList<Expected>, expected);
        useLanguage(language);
        for (auto &r : routes) { // stale values from a provisional numbering
            r->routeIndex = 9;
            r->isPrimary = true;
        }
        RouteClassification::reindexAndClassifyRoutes(routes, avoidTolls, avoidHighways, *localization);
        // A failed QCOMPARE leaves the test, so the loop below cannot index past the end of
        // routes.
        QCOMPARE(routes.size(), std::size_t(expected.size()));
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const RouteInfo &r = *routes[i];
            QCOMPARE(r.totalDuration, expected[i].duration);
            QCOMPARE(r.routeIndex, uint32_t(i));
            QCOMPARE(r.isPrimary, i == 0);
            QCOMPARE(r.badgeTitle, expected[i].badge);
            QCOMPARE(r.deltaDescription, expected[i].delta);
        }
    }
};

TREVALO_TEST(ClassificationTest)
#include "test_classification.moc"
