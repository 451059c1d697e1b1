/*
 * Drives the route selector view through real mouse clicks and posted notifications, then checks
 * its geometry, texts, colours and delegate calls. Test routes are built by a small factory and
 * given to a view that sits in a shown window, while a recording delegate turns the view's
 * callbacks into strings that can be compared in order. Routes are held by shared pointer, so
 * costs the view writes into them are visible to the test, and changes the test makes are visible
 * to the view. Times come from the environment's settable clock, which keeps arrival texts
 * repeatable.
 */
#include "common/testregistry.h"
#include "common/uitestenv.h"

#include "roaddata/tollguruservice.h"
#include "routeviews/routeselectorview.h"

#include <QDateTime>
#include <QTest>

namespace {
// Keeps the total equal to fuel plus toll, so route(1000, 60, 12.3, 1.2) carries 13.5. An empty
// badge leaves the view to choose its own title.
std::shared_ptr<RouteInfo> route(double distance, double duration, double fuel = 12.3, double toll = 0, const QString &badge = {})
{
    auto r = std::make_shared<RouteInfo>();
    r->totalDistance = distance;
    r->totalDuration = duration;
    r->fuelCost = fuel;
    r->tollCost = toll;
    r->totalTripCost = fuel + toll;
    r->badgeTitle = badge;
    r->routeSummary = QStringLiteral("via A4");
    return r;
}

// Logs callbacks in the order they arrive, so one list comparison checks the calls, their
// arguments and the absence of extra ones. Booleans are formatted as 1 or 0.
struct Recorder : RouteSelectorViewDelegate {
    QStringList calls;
    void routeSelectorViewDidSelectRouteIndex(RouteSelectorView *, uint32_t index) override
    {
        calls << QStringLiteral("select %1").arg(index);
    }
    void routeSelectorViewDidConfirmStartRoute(RouteSelectorView *v, const std::shared_ptr<RouteInfo> &r) override
    {
        // The match is by pointer identity, not by content, so two routes with equal figures are
        // still told apart. A route that is not in the view's list would be logged with the list's
        // size as its index.
        const auto it = std::find(v->routes().begin(), v->routes().end(), r);
        calls << QStringLiteral("start %1").arg(it - v->routes().begin());
    }
    void routeSelectorViewDidCancel(RouteSelectorView *) override { calls << QStringLiteral("cancel"); }
    void routeSelectorViewDidRequestRecalculate(RouteSelectorView *) override { calls << QStringLiteral("recalculate"); }
    void routeSelectorViewDidToggleAvoidTolls(RouteSelectorView *, bool tolls, bool highways) override
    {
        calls << QStringLiteral("toggle %1 %2").arg(tolls).arg(highways);
    }
};

// A panel on screen with its delegate.
struct Panel {
    // The window owns the view as its parent and deletes it, so tests must not. Declare the
    // UiTestEnv before the Panel: locals are destroyed in reverse order, and the view was built on
    // that environment's context.
    explicit Panel(UiTestEnv &ui, int width = 728, int height = 230)
    {
        // The extra 40 leaves a margin of 20 on all sides of the view.
        window.resize(width + 40, height + 40);
        view = new RouteSelectorView(&window, ui.ctx());
        view->setGeometry(20, 20, width, height);
        view->setDelegate(&recorder);
        window.show();
    }
    // The card index must be within the current list, because at() asserts on a bad one.
    TextLabel *label(int card, int tag) const { return view->routeButtons().at(card)->labelWithTag(tag); }
    QWidget window;
    RouteSelectorView *view;
    Recorder recorder;
};
} // namespace

// Qt Test runs the private slots one by one, and cardTexts once per row of cardTexts_data. The
// tests build their own environment, so clock, language and observers don't carry over between
// them.
class RouteSelectorViewTest : public QObject {
    Q_OBJECT
private slots:
    void emptyList()
    {
        UiTestEnv ui;
        Panel p(ui);
        // A route is set first so that the empty list has a card, a cost text and a selection to
        // clear.
        p.view->setRoutes({route(1000, 60)});
        p.view->setRoutes({});
        QVERIFY(p.view->routeButtons().isEmpty());
        QCOMPARE(p.view->costSummaryLabel()->text(), QString());
        QCOMPARE(p.view->selectedIndex(), 0u);
        // With no route to start, the click must not reach the delegate.
        QTest::mouseClick(p.view->startButton(), Qt::LeftButton);
        QVERIFY(p.recorder.calls.isEmpty());
    }

    void cardsShareTheContainer()
    {
        UiTestEnv ui;
        Panel p(ui);
        p.view->setRoutes({route(1000, 60), route(2000, 120), route(3000, 180)});
        // The container is inset 16 on both sides: 728 - 32 = 696.
        QCOMPARE(p.view->buttonsContainer()->geometry(), QRect(16, 52, 696, 118));
        QList<QRect> frames;
        for (RouteCardButton *card : p.view->routeButtons())
            frames << card->geometry();
        // Three cards with two gaps of 8 share 696: (696 - 16) / 3 is 226 after dropping the
        // fraction, and the next card starts at 226 + 8 = 234. The 2 pixels left over stay at the
        // right end.
        QCOMPARE(frames, QList<QRect>({QRect(0, 0, 226, 118), QRect(234, 0, 226, 118), QRect(468, 0, 226, 118)}));
        QCOMPARE(p.label(1, RouteCardButton::BadgeTag)->geometry(), QRect(48, 7, 130, 20));
        // The travel time and the arrival share the row, centred together inside the card.
        const QRect time = p.label(1, RouteCardButton::TimeTag)->geometry();
        const QRect arrival = p.label(1, RouteCardButton::ArrivalTag)->geometry();
        QCOMPARE(time.top(), 30);
        QVERIFY(time.right() < arrival.left());
        QVERIFY(time.left() >= 6 && arrival.right() <= 226 - 6);
        // QRect::right() is the last pixel inside the rectangle, hence the extra 1 when working
        // out the right-hand gap. One pixel of difference is allowed because an odd remainder
        // can't be split evenly.
        QVERIFY(qAbs(time.left() - (226 - 1 - arrival.right())) <= 1);
        QCOMPARE(p.label(1, RouteCardButton::RoadsTag)->geometry(), QRect(6, 88, 214, 20));
        // A layout pass re-places the same cards.
        RouteCardButton *first = p.view->routeButtons().first();
        // The view is visible, so resize() delivers its resize event at once and the geometry can
        // be read on the next line. The container is now 984 - 32 = 952 wide, giving cards of (952
        // - 16) / 3 = 312.
        p.view->resize(1024 - 40, 230);
        QCOMPARE(p.view->routeButtons().first(), first);
        QCOMPARE(first->geometry(), QRect(0, 0, 312, 118));
        // The three buttons split 952 less two gaps of 8, so 449 + 262 + 225 = 936, and the last
        // one ends at 968, 16 short of the view's edge.
        QCOMPARE(p.view->startButton()->geometry(), QRect(16, 174, 449, 48));
        QCOMPARE(p.view->recalcButton()->geometry(), QRect(473, 174, 262, 48));
        QCOMPARE(p.view->cancelButton()->geometry(), QRect(743, 174, 225, 48));
    }

    // The rows sit on the edges of the formatting rules. Distances switch to kilometres above 1000
    // m, and a toll appears only above 0.05.
    void cardTexts_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("toll");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("arrival");
        // Leaving at 10:00:00 local time.
        QTest::newRow("3540 s, 1000 m") << 1000.0 << 3540.0 << 0.0 << "59 min" << "1000 m • ⛽ 12.30€" << "🏁 10:59";
        // Duration and arrival round differently: 3599 s becomes 60 minutes and so "1 h 0 m",
        // while the arrival at 10:59:59 drops its seconds and stays 10:59.
        QTest::newRow("3599 s, 1000.5 m") << 1000.5 << 3599.0 << 0.0 << "1 h 0 m" << "1.0 km • ⛽ 12.30€" << "🏁 10:59";
        QTest::newRow("toll 0.05 hidden") << 25300.0 << 8100.0 << 0.05 << "2 h 15 m" << "25.3 km • ⛽ 12.30€" << "🏁 12:15";
        QTest::newRow("toll 0.06 shown") << 25300.0 << 60.0 << 0.06 << "1 min" << "25.3 km • ⛽ 12.30€ • 🛣️ 0.06€" << "🏁 10:01";
        QTest::newRow("past midnight") << 900000.0 << 15 * 3600.0 << 0.0 << "15 h 0 m" << "900.0 km • ⛽ 12.30€" << "🏁 01:00";
    }
    void cardTexts()
    {
        QFETCH(double, distance);
        QFETCH(double, duration);
        QFETCH(double, toll);
        QFETCH(QString, time);
        QFETCH(QString, line);
        QFETCH(QString, arrival);
        UiTestEnv ui;
        // Set before setRoutes, which fills in the arrival text. Building the moment from local
        // time keeps the expected hours the same in any time zone.
        ui.env.clock().set(double(QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0)).toSecsSinceEpoch()));
        Panel p(ui);
        p.view->setRoutes({route(distance, duration, 12.3, toll)});
        QCOMPARE(p.label(0, RouteCardButton::TimeTag)->text(), time);
        QCOMPARE(p.label(0, RouteCardButton::ArrivalTag)->text(), arrival);
        QCOMPARE(p.label(0, RouteCardButton::CostTag)->text(), line);
        QCOMPARE(p.label(0, RouteCardButton::RoadsTag)->text(), QStringLiteral("via A4"));
    }

    // Four cards at 800 points: the time and the arrival stay inside the card, side by side,
    // and the arrival follows the clock while the choice stays open.
    void arrivalBesideTheTimeOnNarrowCards()
    {
        UiTestEnv ui;
        ui.env.clock().set(double(QDateTime(QDate(2026, 3, 1), QTime(9, 58, 30)).toSecsSinceEpoch()));
        Panel p(ui, 760);
        // The durations are one minute apart, from 1 h 12 min to 1 h 15 min, so the cards have
        // distinct arrivals.
        p.view->setRoutes({route(1000, 4320), route(2000, 4380), route(3000, 4440), route(4000, 4500)});
        for (int i = 0; i < 4; ++i) {
            const QRect time = p.label(i, RouteCardButton::TimeTag)->geometry();
            const QRect arrival = p.label(i, RouteCardButton::ArrivalTag)->geometry();
            QVERIFY(time.right() < arrival.left());
            QVERIFY(time.left() >= 6 && arrival.right() < p.view->routeButtons()[i]->width() - 5);
            // Equality with the full text shows that nothing was cut to fit the narrow card.
            QVERIFY2(p.label(i, RouteCardButton::ArrivalTag)->shownText() == p.label(i, RouteCardButton::ArrivalTag)->text(),
                     qPrintable(p.label(i, RouteCardButton::ArrivalTag)->shownText()));
            QCOMPARE(p.label(i, RouteCardButton::TimeTag)->shownText(), p.label(i, RouteCardButton::TimeTag)->text());
        }
        // 9:58:30 plus 4320 s is 11:10:30, shown without its seconds. Two minutes later the same
        // card gives 11:12, and the fourth, at 4500 s, gives 11:15.
        QCOMPARE(p.label(0, RouteCardButton::ArrivalTag)->text(), QStringLiteral("🏁 11:10"));
        ui.env.clock().advance(120);
        p.view->updateArrivalTimes();
        QCOMPARE(p.label(0, RouteCardButton::ArrivalTag)->text(), QStringLiteral("🏁 11:12"));
        QCOMPARE(p.label(3, RouteCardButton::ArrivalTag)->text(), QStringLiteral("🏁 11:15"));
    }

    // Routes without a badge get a title from their position: the first is the fastest, the second
    // is numbered 2. The fill depends on the badge text and is case-sensitive, so only the
    // upper-case wording gets the orange one.
    void badges()
    {
        UiTestEnv ui;
        Panel p(ui);
        p.view->setRoutes({route(1, 1), route(1, 1), route(1, 1, 1, 0, QStringLiteral("ECONOMICO")),
                           route(1, 1, 1, 0, QStringLiteral("💰 Più economico"))});
        const auto badge = [&](int i) { return p.label(i, RouteCardButton::BadgeTag); };
        QCOMPARE(badge(0)->text(), QStringLiteral("⚡ PIÙ VELOCE"));
        QCOMPARE(badge(0)->cardStyle().fill, QColor::fromRgbF(0.12, 0.65, 0.3, 0.95));
        QCOMPARE(badge(1)->text(), QStringLiteral("🛣️ ITINERARIO 2"));
        QCOMPARE(badge(1)->cardStyle().fill, QColor::fromRgbF(0.35, 0.35, 0.35, 0.9));
        QCOMPARE(badge(2)->cardStyle().fill, QColor::fromRgbF(0.85, 0.55, 0.1, 0.95));
        QCOMPARE(badge(3)->cardStyle().fill, QColor::fromRgbF(0.35, 0.35, 0.35, 0.9)); // mixed case
        QCOMPARE(badge(3)->cardStyle().cornerRadius, 9.0);
    }

    void costLine()
    {
        UiTestEnv ui;
        Panel narrow(ui, 300);
        narrow.view->setRoutes({route(1000, 60, 12.3, 1.2)});
        // isHidden() is true only for a widget hidden explicitly, so this checks the view's own
        // choice at a narrow width, not the state of the window.
        QVERIFY(narrow.view->costSummaryLabel()->isHidden());
        Panel wide(ui, 728);
        wide.view->setRoutes({route(1000, 60, 12.3, 1.2)});
        QVERIFY(wide.view->costSummaryLabel()->isVisible());
        QCOMPARE(wide.view->costSummaryLabel()->text(), QStringLiteral("€ 13.50 (Tot)"));
        QCOMPARE(wide.view->costSummaryLabel()->geometry(), QRect(326, 14, 370, 20));
        // No cost yet: computed from the fuel settings before it is shown.
        auto fresh = route(100000, 3600, 0, 0);
        fresh->totalTripCost = 0;
        wide.view->setRoutes({fresh});
        // The view writes the computed total into the shared RouteInfo, so it can be read through
        // the test's pointer. The expected text is built from that value, so the test doesn't
        // depend on the configured fuel price.
        QVERIFY(fresh->totalTripCost > 1);
        QCOMPARE(wide.view->costSummaryLabel()->text(), QString::asprintf("€ %.2f (Tot)", fresh->totalTripCost));
    }

    void tapsAndButtons()
    {
        UiTestEnv ui;
        Panel p(ui);
        // Fuel costs of 1, 2 and 3 make the summary text show which route is selected.
        p.view->setRoutes({route(1000, 60, 1), route(2000, 120, 2), route(3000, 180, 3)});
        QCOMPARE(p.view->routeButtons()[0]->cardStyle().fill, QColor::fromRgbF(0.0, 0.38, 0.88, 0.95));
        QTest::mouseClick(p.view->routeButtons()[2], Qt::LeftButton);
        QCOMPARE(p.view->selectedIndex(), 2u);
        QCOMPARE(p.view->routeButtons()[2]->cardStyle().border, QColor(Qt::white));
        QCOMPARE(p.view->routeButtons()[2]->cardStyle().borderWidth, 2.5);
        QCOMPARE(p.view->routeButtons()[0]->cardStyle().fill, QColor::fromRgbF(0.18, 0.18, 0.18, 0.85));
        QCOMPARE(p.label(0, RouteCardButton::TimeTag)->textColor(), QColor::fromRgbF(0.92, 0.92, 0.92));
        QCOMPARE(p.view->costSummaryLabel()->text(), QStringLiteral("€ 3.00 (Tot)"));
        QTest::mouseClick(p.view->startButton(), Qt::LeftButton);
        QTest::mouseClick(p.view->recalcButton(), Qt::LeftButton);
        QTest::mouseClick(p.view->cancelButton(), Qt::LeftButton);
        // The list starts with "select 2", so the initial selection made by setRoutes is not
        // reported to the delegate.
        QCOMPARE(p.recorder.calls, QStringList({"select 2", "start 2", "recalculate", "cancel"}));
        p.view->setRoutes({route(1000, 60, 1)});
        // A new list puts the selection back on the first route; index 2 would be out of range
        // here.
        QCOMPARE(p.view->selectedIndex(), 0u);
    }

    void chipToggledTwice()
    {
        UiTestEnv ui;
        Panel p(ui);
        // Both chips are compared with this snapshot later, so they must share one style when off.
        const CardStyle off = p.view->tollsChipButton()->cardStyle();
        QTest::mouseClick(p.view->tollsChipButton(), Qt::LeftButton);
        QVERIFY(p.view->avoidTolls());
        QCOMPARE(p.view->tollsChipButton()->cardStyle().fill, QColor::fromRgbF(0.85, 0.45, 0.1, 1.0));
        QTest::mouseClick(p.view->highwaysChipButton(), Qt::LeftButton);
        QCOMPARE(p.view->highwaysChipButton()->cardStyle().fill, QColor::fromRgbF(0.0, 0.55, 0.85, 1.0));
        QTest::mouseClick(p.view->tollsChipButton(), Qt::LeftButton);
        QVERIFY(!p.view->avoidTolls());
        QCOMPARE(p.view->tollsChipButton()->cardStyle(), off);
        // A report carries the state of both chips, tolls first, whichever one was clicked.
        QCOMPARE(p.recorder.calls, QStringList({"toggle 1 0", "toggle 1 1", "toggle 0 1"}));
        p.view->resetToggles();
        QVERIFY(!p.view->avoidHighways());
        QCOMPARE(p.view->highwaysChipButton()->cardStyle(), off);
        QCOMPARE(p.recorder.calls.size(), 3); // no report for a reset
    }

    void tollUpdateRewritesCostsKeepingTheSelection()
    {
        UiTestEnv ui;
        Panel p(ui);
        // The view's list and this one point to the same RouteInfo objects, so the loop below
        // changes what the view reads once the notification arrives.
        RouteList routes{route(1000, 60, 1, 0), route(2000, 120, 2, 0)};
        p.view->setRoutes(routes);
        QTest::mouseClick(p.view->routeButtons()[1], Qt::LeftButton);
        for (auto &r : routes) { // as the toll service writes exact tolls
            r->tollCost = 4.2;
            r->isTollCostExact = true;
        }
        ui.env.notifications().post(QString::fromLatin1(kTollPricesUpdatedNotification));
        QVERIFY(p.label(0, RouteCardButton::CostTag)->text().endsWith(QStringLiteral("🛣️ 4.20€")));
        QVERIFY(p.label(1, RouteCardButton::CostTag)->text().endsWith(QStringLiteral("🛣️ 4.20€")));
        QCOMPARE(p.view->selectedIndex(), 1u);
        QCOMPARE(p.view->costSummaryLabel()->text(), QString::asprintf("€ %.2f (Tot)", routes[1]->totalTripCost));
        // The loop leaves the total at 2, so a value above 4.2 shows that it was recalculated in
        // response to the notification.
        QVERIFY(routes[1]->totalTripCost > 4.2);
    }

    void languageChangeRetitles()
    {
        UiTestEnv ui;
        Panel p(ui);
        p.view->setRoutes({route(1000, 60)});
        QCOMPARE(p.view->startButton()->title(), QStringLiteral("▶ Avvia Navigazione"));
        // The routes are not set again, so the new titles must come from the language change
        // alone.
        ui.setLanguage(QStringLiteral("en"));
        QCOMPARE(p.view->startButton()->title(), QStringLiteral("▶ Start Navigation"));
        QCOMPARE(p.view->recalcButton()->title(), QStringLiteral("🔄 Alternatives"));
        QCOMPARE(p.view->cancelButton()->title(), QStringLiteral("Cancel"));
        QCOMPARE(p.view->tollsChipButton()->title(), QStringLiteral("🚫 Avoid Tolls"));
        QCOMPARE(p.view->highwaysChipButton()->title(), QStringLiteral("🛣️ Avoid Highways"));
        QCOMPARE(p.view->optionsLabel()->text(), QStringLiteral("Options:"));
        QCOMPARE(p.label(0, RouteCardButton::BadgeTag)->text(), QStringLiteral("⚡ FASTEST")); // the cards follow
        // Every title fits its button at the sizes of the layout.
        for (CardButton *b : {p.view->startButton(), p.view->recalcButton(), p.view->cancelButton(), p.view->tollsChipButton(),
                              p.view->highwaysChipButton()})
            QCOMPARE(b->shownTitle(), b->title());
    }

    void delegateHeldWeakly()
    {
        UiTestEnv ui;
        Panel p(ui);
        auto owner = std::make_unique<QObject>();
        Recorder recorder;
        // The recorder is not a QObject, so its lifetime is tied to the separate owner passed
        // here. It outlives that owner in this test, so an unwanted second call would show up in
        // its list.
        p.view->setDelegate(&recorder, owner.get());
        p.view->setRoutes({route(1000, 60)});
        QTest::mouseClick(p.view->cancelButton(), Qt::LeftButton);
        owner.reset();
        QTest::mouseClick(p.view->cancelButton(), Qt::LeftButton);
        QCOMPARE(recorder.calls, QStringList({"cancel"}));
        QVERIFY(!p.view->delegate());
    }

    void stopsObservingWhenDestroyed()
    {
        UiTestEnv ui;
        const QString name = QString::fromLatin1(kFuelPricesUpdatedNotification);
        // Compared as a difference, since the environment may have observers of its own.
        const int before = ui.env.notifications().observerCount(name);
        {
            RouteSelectorView view(nullptr, ui.ctx());
            QCOMPARE(ui.env.notifications().observerCount(name), before + 1);
        }
        QCOMPARE(ui.env.notifications().observerCount(name), before);
        // Posting after the view is gone would reach a destroyed object if any registration had
        // been left behind.
        ui.env.notifications().post(name);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
TREVALO_TEST(RouteSelectorViewTest)
#include "test_routeselector.moc"
