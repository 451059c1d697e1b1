/*
 * Puts the main screen into one of ten named states at one of four window sizes, then asks
 * touchTargetProblems what is wrong with the widget on top. The data slot multiplies sizes by
 * states, and the test slot drives the controller through the calls a driver's taps would make,
 * with the rig standing in for route answers and time. The state has to be reached and settled
 * before topScreen picks the widget, because that choice is made once and the check then repeats
 * on it.
 */
#include "common/testregistry.h"
#include "common/touchtargets.h"
#include "navigation/navigationrig.h"

#include "mapkit/annotation.h"
#include "searchui/poiresultscardview.h"
#include "searchui/searchviewcontroller.h"
#include "ui/modalsheet.h"

#include <QTest>

namespace {
// The topmost screen: a modal sheet or a page over the map when one is open.
const QWidget &topScreen(NavigationViewController &c)
{
    // The order decides: a visible sheet wins over the search page, and the page over the map
    // screen. findChildren also returns hosts that are hidden, hence the visibility test.
    for (ModalSheetHost *host : c.findChildren<ModalSheetHost *>())
        if (host->isVisibleTo(&c))
            return *host;
    if (c.searchPage() && c.searchPage()->isVisibleTo(&c))
        return *c.searchPage();
    return c;
}
} // namespace

// Every control of every main-screen state is a finger-sized target inside the screen, from
// the smallest screen laid out to the largest.
class TouchTargetTest : public QObject {
    Q_OBJECT
private slots:
    void mainScreenStates_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("state");
        const QStringList states{"idle", "toolbar", "choosing", "navigating", "detour", "place offer",
                                 "nearby places", "traffic alert", "route summary", "search page"};
        for (const QSize size : {QSize(800, 480), QSize(1024, 600), QSize(1280, 800), QSize(1920, 1080)})
            for (const QString &state : states)
                QTest::addRow("%dx%d %s", size.width(), size.height(), qPrintable(state)) << size << state;
    }
    void mainScreenStates()
    {
        QFETCH(QSize, size);
        QFETCH(QString, state);
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        c.resize(size);
        // Controls only: a painted map would ask for tiles whose sessions outlive the rig's env.
        c.mapView()->hide();
        c.show();
        rig.settle();
        // The card goes for good, so its controls count in none of the states; deleting a null
        // pointer would do nothing.
        delete c.welcomeCard();
        if (state == QLatin1String("toolbar")) {
            c.toggleToolbar();
        } else if (state == QLatin1String("choosing")) {
            c.searchViewControllerDidSelectLocation(Coordinate(45.47, 9.2), QStringLiteral("Arrivo"));
            // Answers the request made by the selection just above, so the two lines cannot change
            // places.
            rig.requests.back().completion(NavigationRig::alternatives(3), std::nullopt, {});
        } else if (state != QLatin1String("idle") && state != QLatin1String("traffic alert")
                   && state != QLatin1String("search page")) {
            rig.startNavigation();
            c.toggleToolbar();
        }
        if (state == QLatin1String("detour")) {
            // Three off-route reports, 13 seconds apart on the rig's clock and with no route
            // answered in between, bring up the detour button.
            for (int i = 0; i < 3; ++i) {
                rig.env.clock().advance(13);
                c.routeTrackingEngineDidDetectOffRoute(&c.trackingEngine(), NavigationRig::fix(45.5, 9.2));
            }
            QVERIFY(c.detourRecalculateButton()->isVisibleTo(&c));
        } else if (state == QLatin1String("place offer")) {
            c.handleMapLongPressAt(QPointF(300, 300));
            QVERIFY(c.placeOfferCard()->isVisibleTo(&c));
        } else if (state == QLatin1String("nearby places")) {
            std::vector<std::shared_ptr<Annotation>> places;
            for (int i = 0; i < 6; ++i)
                places.push_back(std::make_shared<PointAnnotation>(Coordinate(45.46 + i * 0.001, 9.19), QStringLiteral("Farmacia %1").arg(i)));
            c.quickPOIShelfViewDidFindPOIs(c.poiShelf(), places, QStringLiteral("Farmacie"));
            rig.env.clock().advance(1);
            QTRY_COMPARE(c.poiResultsCard()->opacity(), 1.0);
        } else if (state == QLatin1String("traffic alert")) {
            c.toggleTraffic();
            c.toggleTraffic();
            QVERIFY(c.trafficAlert());
        } else if (state == QLatin1String("route summary")) {
            c.showRouteSummary();
        } else if (state == QLatin1String("search page")) {
            c.openSearch();
        }
        rig.settle();
        const QWidget &screen = topScreen(c);
        // Without these two guards a summary or search page that failed to open would leave the
        // main screen on top, and the row would pass having checked the wrong widget.
        QVERIFY(state != QLatin1String("route summary") || &screen != &c);
        QVERIFY(state != QLatin1String("search page") || &screen != &c);
        // A sheet slides in on the toolkit's own clock: checked once it stands.
        QStringList problems;
        // The assignment inside the condition rebuilds the list on each try, so a failure prints
        // the problems that remained, not those seen while the sheet was moving.
        QTRY_VERIFY2((problems = touchTargetProblems(screen)).isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

TREVALO_TEST(TouchTargetTest)
#include "test_touchtargets.moc"
