#include "common/testregistry.h"
#include "navigation/navigationrig.h"

#include "navigation/attributionview.h"
#include "navigation/maneuverhudview.h"
#include "navigation/moderntripbarview.h"
#include "platform/notificationcenter.h"
#include "routeviews/routeselectorview.h"
#include "searchui/poiresultscardview.h"
#include "tiles/osmtileoverlay.h"

#include <QTest>

namespace {
// A bare view in a window of its own, on a test environment's services.
struct ViewRig {
    // Members are built in this order and destroyed in reverse: localization needs env, and
    // window, declared after both, goes first and takes its child view with it while the services
    // still exist.
    TestEnv env;
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    QWidget window;
    AttributionView *view = nullptr;

    explicit ViewRig(const QString &language = QStringLiteral("it"))
    {
        // Set before the view is created, so that its first text is already in this language; a
        // later change also needs the notification posted in languageChangeRetitles.
        localization.setLanguageOverride(language);
        UiContext ctx;
        ctx.localization = &localization;
        ctx.notifications = &env.notifications();
        ctx.clock = &env.clock();
        // The corner checks in creditsOfEachMap count on this size.
        window.resize(1024, 768);
        view = new AttributionView(&window, ctx);
        window.show();
    }
    void advance(double seconds)
    {
        // The clock moves at once, but what depends on it may need the event loop, so 40 ms of
        // real time let pending events run.
        env.clock().advance(seconds);
        QTest::qWait(40);
    }
};

// The controls of the main screen shown now: the map, the credits and what only paints (the
// cards' shadows) aside.
QList<QWidget *> visibleControls(NavigationViewController &c)
{
    QList<QWidget *> out;
    // Direct children only: their geometry is in the screen's own coordinates, as the credits' is,
    // so the rectangles can be compared without mapping.
    for (QWidget *w : c.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (w->isVisibleTo(&c) && w != c.mapView() && w != c.attributionView()
            && !w->testAttribute(Qt::WA_TransparentForMouseEvents))
            out << w;
    return out;
}
} // namespace

class AttributionViewTest : public QObject {
    Q_OBJECT
private slots:
    // Expected parts come in a fixed order: OpenStreetMap, then the base map's provider for styles
    // 1 and 2, then traffic.
    void creditsOfEachMap_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("style");
        QTest::addColumn<bool>("traffic");
        QTest::addColumn<QStringList>("parts");
        const QString osmIt = QStringLiteral("© Contributori di OpenStreetMap");
        const QString osmEn = QStringLiteral("© OpenStreetMap contributors");
        QTest::newRow("day, it") << "it" << 0 << false << QStringList{osmIt};
        QTest::newRow("day, en") << "en" << 0 << false << QStringList{osmEn};
        QTest::newRow("night, en") << "en" << 1 << false << QStringList{osmEn, "Powered by Esri · Esri, HERE, Garmin"};
        QTest::newRow("night, it") << "it" << 1 << false << QStringList{osmIt, "Con tecnologia Esri · Esri, HERE, Garmin"};
        QTest::newRow("satellite, en") << "en" << 2 << false
                                       << QStringList{osmEn, "Powered by Esri · Esri, Maxar, Earthstar Geographics"};
        QTest::newRow("day and traffic, it") << "it" << 0 << true << QStringList{osmIt, "Traffico © TomTom"};
        QTest::newRow("night and traffic, en")
            << "en" << 1 << true << QStringList{osmEn, "Powered by Esri · Esri, HERE, Garmin", "Traffic © TomTom"};
    }
    void creditsOfEachMap()
    {
        QFETCH(QString, language);
        QFETCH(int, style);
        QFETCH(bool, traffic);
        QFETCH(QStringList, parts);
        ViewRig rig(language);
        rig.view->setMapStyle(style, traffic);
        QCOMPARE(rig.view->parts(), parts);
        // For "day and traffic, it" this gives "© Contributori di OpenStreetMap  |  Traffico ©
        // TomTom".
        QCOMPARE(rig.view->text(), parts.join(QStringLiteral("  |  ")));
        // In the bottom right corner, as wide as its text.
        const QRect r = rig.view->geometry();
        // QRect::bottom() is top + height - 1, so the last pixel row of a window 768 high is 767;
        // right() counts the same way, hence the 1 taken off below.
        QCOMPARE(r.bottom(), 767);
        QCOMPARE(r.right(), 1024 - 1 - AttributionView::kRightMargin);
        QCOMPARE(r.height(), AttributionView::kHeight);
        QVERIFY(r.width() < 700);
    }

    // What the map draws decides: the base overlay's theme (none: satellite), and the traffic
    // layer only while it is on and has a key to fetch tiles with.
    void followsTheOverlays()
    {
        ViewRig rig(QStringLiteral("en"));
        OSMTileOverlay night(rig.env.env(), OSMTileOverlay::Dark);
        TrafficTileOverlay traffic(rig.env.env());
        rig.view->setMapContent(&night, &traffic);
        QCOMPARE(rig.view->mapStyle(), 1);
        QVERIFY(!rig.view->trafficShown()); // no key: nothing drawn
        traffic.updateApiKey(QStringLiteral("key-123456"));
        // The content is handed over again after each change to the layer, and the credit is read
        // only after that.
        rig.view->setMapContent(&night, &traffic);
        QVERIFY(rig.view->trafficShown());
        traffic.setIsEnabled(false);
        // The layer still has its key here, so being switched off is what hides its credit.
        rig.view->setMapContent(nullptr, &traffic);
        QCOMPARE(rig.view->mapStyle(), 2);
        QVERIFY(!rig.view->trafficShown());
    }

    // A tap shows the copyright page's address, a second tap or kDetailsSeconds hide it; a drag
    // is no tap. A screen's own text keeps the address too.
    void tapShowsTheCopyrightAddress()
    {
        ViewRig rig(QStringLiteral("en"));
        rig.view->setMapStyle(1, true);
        const QString address = QString::fromLatin1(AttributionView::kCopyrightAddress);
        QTest::mouseClick(rig.view, Qt::LeftButton, {}, QPoint(10, 7));
        QVERIFY(rig.view->showsCopyrightAddress());
        QCOMPARE(rig.view->parts().first(), QStringLiteral("Data © OpenStreetMap contributors, ODbL licence: ") + address);
        QVERIFY(rig.view->text().contains(address));
        rig.advance(AttributionView::kDetailsSeconds - 1);
        QVERIFY(rig.view->showsCopyrightAddress());
        // Adds up to kDetailsSeconds + 0.5 since the tap, just past the limit.
        rig.advance(1.5);
        QVERIFY(!rig.view->showsCopyrightAddress());
        QVERIFY(!rig.view->text().contains(address));

        // The address is hidden at this point, so a drag of 55 pixels taken for a tap would show
        // it and fail the check.
        QTest::mousePress(rig.view, Qt::LeftButton, {}, QPoint(5, 7));
        QMouseEvent move(QEvent::MouseMove, QPointF(60, 7), rig.view->mapToGlobal(QPointF(60, 7)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(rig.view, &move);
        QTest::mouseRelease(rig.view, Qt::LeftButton, {}, QPoint(60, 7));
        QVERIFY(!rig.view->showsCopyrightAddress());

        // The clock doesn't move between these clicks, so it is the second tap that hides the
        // address, not the time limit.
        QTest::mouseClick(rig.view, Qt::LeftButton, {}, QPoint(10, 7));
        QTest::mouseClick(rig.view, Qt::LeftButton, {}, QPoint(10, 7));
        QVERIFY(!rig.view->showsCopyrightAddress());

        // Replaces the credits of style 1 and traffic set above; the address is then appended to
        // this text instead of the longer licence wording.
        rig.view->setCustomText(QStringLiteral("© OpenStreetMap contributors"));
        QCOMPARE(rig.view->text(), QStringLiteral("© OpenStreetMap contributors"));
        rig.view->showCopyrightAddress(true);
        QCOMPARE(rig.view->text(), QStringLiteral("© OpenStreetMap contributors: ") + address);
    }

    // On a narrow window the address stays readable: the other credits give way while it shows.
    void addressFirstOnANarrowWindow()
    {
        ViewRig rig(QStringLiteral("en"));
        rig.window.resize(480, 320);
        rig.view->setMapStyle(2, true);
        rig.view->showCopyrightAddress(true);
        // The strip is anchored on the right, so a text wider than the window would push its left
        // edge below 0.
        QVERIFY(rig.view->geometry().left() >= 0);
        QCOMPARE(rig.view->text(), rig.view->parts().first());
    }

    void languageChangeRetitles()
    {
        ViewRig rig(QStringLiteral("it"));
        QCOMPARE(rig.view->text(), QStringLiteral("© Contributori di OpenStreetMap"));
        rig.localization.setLanguageOverride(QStringLiteral("en"));
        rig.env.notifications().post(QString::fromLatin1(kAppLanguagePreferenceChangedNotification));
        QTRY_COMPARE(rig.view->text(), QStringLiteral("© OpenStreetMap contributors"));
    }

    // On the main screen: the credits follow the style and the traffic button, and sit where
    // no control of the screen is, at every window size and in every state of the trip.
    void onTheMainScreen_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("800x480") << QSize(800, 480);
        QTest::newRow("1024x768") << QSize(1024, 768);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void onTheMainScreen()
    {
        QFETCH(QSize, size);
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        c.resize(size);
        c.show(); // lays the screen out for its size
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        // Shows that the layout ran for the requested size before anything is measured: at 800x480
        // the button ends at row 461, with 18 rows free below it.
        QCOMPARE(c.recenterButton()->geometry().bottom(), size.height() - 19);
        AttributionView *credits = c.attributionView();
        QVERIFY(credits && credits->isVisibleTo(&c));
        QCOMPARE(credits->mapStyle(), 0);
        c.toggleMapTheme();
        QCOMPARE(credits->mapStyle(), 1);
        c.toggleMapTheme();
        QCOMPARE(credits->mapStyle(), 2);
        // Without a key the traffic credit would stay hidden even with the layer on, so the key
        // goes in before the toggles.
        for (const MapOverlay &o : c.mapView()->overlays())
            if (auto traffic = std::dynamic_pointer_cast<TrafficTileOverlay>(o.tileOverlay()))
                traffic->updateApiKey(QStringLiteral("key-123456"));
        c.toggleTraffic(); // on by default: now off
        QVERIFY(!credits->trafficShown());
        c.toggleTraffic();
        QVERIFY(credits->trafficShown());
        credits->showCopyrightAddress(true); // at its widest

        // Reads the geometry afresh on each call, as the layout may have changed. A failed check
        // returns from the lambda only: the failure is recorded and the later states still run.
        auto clear = [&](const char *state) {
            const QRect r = credits->geometry();
            QVERIFY2(QRect(QPoint(0, 0), size).contains(r), state);
            for (QWidget *w : visibleControls(c))
                QVERIFY2(!w->geometry().intersects(r), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(state), w->metaObject()->className())));
        };
        clear("idle");
        c.toggleToolbar();
        clear("toolbar open");
        const RouteList routes = NavigationRig::alternatives(3);
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0);
        c.searchViewControllerDidSelectLocation(routes.front()->destinationCoordinate, QStringLiteral("Arrivo"));
        // Answers by hand the route request that choosing the destination has just made, so the
        // selector appears without any network.
        rig.requests.back().completion(routes, std::nullopt, {});
        QVERIFY(c.routeSelector()->isVisibleTo(&c));
        clear("routes offered");
        c.routeSelectorViewDidConfirmStartRoute(c.routeSelector(), routes.front());
        c.displayLink()->setPaused(true);
        rig.quiet();
        QVERIFY(c.tripBar()->isVisibleTo(&c));
        clear("navigating");
    }
};

TREVALO_TEST(AttributionViewTest)
#include "test_attribution.moc"
