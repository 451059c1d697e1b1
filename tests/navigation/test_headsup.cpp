/*
 * Drives three widgets shown while driving and reads back their labels, colours and geometry: the
 * maneuver panel, the trip bar and the speedometer. The tests build maneuver steps by hand and
 * push distances, times and speeds straight into the views, so no map, route server or receiver
 * takes part. Text checks use a view without a parent that is never shown; checks of layout,
 * visibility and clicks put the view in a real window first. Where time matters, as in the arrival
 * time and the repeated tap that ends a trip, it comes from the fake clock in the test
 * environment, which must be set or advanced before the action that reads it. Expected texts are
 * Italian until a test switches the language.
 */
#include "common/testregistry.h"
#include "common/uitestenv.h"

#include "navigation/maneuverhudview.h"
#include "navigation/moderntripbarview.h"
#include "navigation/speedometerview.h"
#include "routing/routeinfo.h"
#include "ui/uiwidgets.h"

#include <QDateTime>
#include <QTest>

namespace {
// Fills just the four fields the panel's texts and arrow are tested with; the rest of the step
// keeps its defaults. An empty street with an instruction exercises the fallback text, and an
// empty street on a next step exercises the missing hint.
std::shared_ptr<ManeuverStep> step(const QString &type, const QString &modifier, const QString &street = {},
                                   const QString &instruction = {})
{
    auto s = std::make_shared<ManeuverStep>();
    s->type = type;
    s->modifier = modifier;
    s->streetName = street;
    s->instruction = instruction;
    return s;
}

// A view inside a shown window, so that geometry, visibility and clicks behave as on screen.
template<typename View>
struct Shown {
    // The window is 40 pixels larger than the view in both directions and the view sits at 20, 20,
    // which leaves a margin of 20 on each side. The environment passed in has to outlive this
    // object, because the view is built on its context.
    explicit Shown(UiTestEnv &ui, QSize size)
    {
        window.resize(size + QSize(40, 40));
        view = new View(&window, ui.ctx());
        view->setGeometry(20, 20, size.width(), size.height());
        window.show();
    }
    QWidget window;
    // Owned by the window as its Qt parent and deleted with it, so tests must neither delete it
    // nor keep it beyond this struct.
    View *view;
};

// Presses, moves and releases with the left button. The move is built by hand so that it reports
// no newly changed button but the left one as held, which is how Qt describes motion during a
// press.
void drag(QWidget *w, QPoint from, QPoint to)
{
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, to, w->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &move);
    QTest::mouseRelease(w, Qt::LeftButton, {}, to);
}
} // namespace

class HeadsUpViewsTest : public QObject {
    Q_OBJECT
private slots:
    void maneuverDistance_data()
    {
        QTest::addColumn<double>("metres");
        QTest::addColumn<QString>("shown");
        // Metres are used up to and including 1000 and are rounded to whole numbers, so 999.6
        // reads "1000 m". Just above that the text changes to kilometres with one decimal: 1000.1
        // / 1000 is 1.0001, shown as "1.0 km".
        QTest::newRow("999.6") << 999.6 << "1000 m";
        QTest::newRow("1000.0") << 1000.0 << "1000 m";
        QTest::newRow("1000.1") << 1000.1 << "1.0 km";
        QTest::newRow("1500") << 1500.0 << "1.5 km";
        QTest::newRow("12.4") << 12.4 << "12 m";
    }
    void maneuverDistance()
    {
        QFETCH(double, metres);
        QFETCH(QString, shown);
        UiTestEnv ui;
        // No parent and no show() are needed here, since label texts are set by the update itself
        // and not by painting.
        ManeuverHUDView hud(nullptr, ui.ctx());
        hud.updateWithManeuver(step("turn", "left", "Via Dante"), metres, nullptr);
        QCOMPARE(hud.distanceLabel()->text(), shown);
    }

    void maneuverArrow_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("modifier");
        QTest::addColumn<QString>("arrow");
        // The type is looked at before the modifier: an arrival on the left gets the flag and not
        // the left arrow. The roundabout row checks the same order with "right".
        QTest::newRow("arrive before modifier") << "arrive" << "left" << "🏁";
        QTest::newRow("roundabout") << "roundabout" << "right" << "🔄";
        QTest::newRow("left") << "turn" << "left" << "↰";
        QTest::newRow("right") << "turn" << "right" << "↱";
        QTest::newRow("sharp left") << "turn" << "sharp left" << "⮡";
        QTest::newRow("sharp right") << "turn" << "sharp right" << "⮠";
        QTest::newRow("slight left") << "turn" << "slight left" << "↖";
        QTest::newRow("slight right") << "fork" << "slight right" << "↗";
        QTest::newRow("uturn") << "continue" << "uturn" << "↺";
        QTest::newRow("straight") << "turn" << "straight" << "↑";
        // An empty modifier ends at the default, the up arrow, which is also what "straight"
        // gives.
        QTest::newRow("no modifier") << "depart" << "" << "↑";
        // Neither "Arrive" nor "Left" matches the lower-case words, so both lookups fall through
        // to the up arrow.
        QTest::newRow("case-sensitive") << "Arrive" << "Left" << "↑";
    }
    void maneuverArrow()
    {
        QFETCH(QString, type);
        QFETCH(QString, modifier);
        QFETCH(QString, arrow);
        UiTestEnv ui;
        ManeuverHUDView hud(nullptr, ui.ctx());
        hud.updateWithManeuver(step(type, modifier, "Via Roma"), 300, nullptr);
        QCOMPARE(hud.iconLabel()->text(), arrow);
        // The hint uses the same table for the next maneuver.
        hud.updateWithManeuver(step("turn", "left", "Via Roma"), 300, step(type, modifier, "Corso Italia"));
        // The label's text is compared whether or not the hint is on screen. For the roundabout
        // row the expected text becomes "Poi 🔄 su Corso Italia".
        QCOMPARE(hud.subLabel()->text(), QStringLiteral("Poi %1 su Corso Italia").arg(arrow));
    }

    // Follows one panel through a chain of updates, so each check also shows that nothing is left
    // over from the update before. The order of the calls matters: a hint is made visible on
    // purpose before the cases that must hide it.
    void maneuverTextsAndHint()
    {
        UiTestEnv ui;
        Shown<ManeuverHUDView> s(ui, {380, 108});
        ManeuverHUDView *hud = s.view;
        // Freshly made: an up arrow over the idle texts, no hint.
        QCOMPARE(hud->iconLabel()->text(), QStringLiteral("↑"));
        QCOMPARE(hud->distanceLabel()->text(), QStringLiteral("Trevalo"));
        QCOMPARE(hud->streetLabel()->text(), QStringLiteral("Pronto per la guida"));
        QVERIFY(!hud->subCard()->isVisible());
        QCOMPARE(hud->mainCard()->geometry(), QRect(0, 0, 380, 80));
        // The hint card is inset by 12 on both sides (380 - 24 = 356) and starts at 76, so it
        // overlaps the last 4 pixels of the 80-pixel main card. It ends at 104, inside the
        // 108-pixel view.
        QCOMPARE(hud->subCard()->geometry(), QRect(12, 76, 356, 28));
        // The street text runs from 78 to 368, which leaves the same 12-pixel margin on the right.
        // Its width of 290 is the limit the long-name test measures against.
        QCOMPARE(hud->streetLabel()->geometry(), QRect(78, 38, 290, 26));

        hud->updateWithManeuver(step("turn", "right", "", "Svolta a destra"), 80, step("turn", "left", "Corso Magenta"));
        QCOMPARE(hud->streetLabel()->text(), QStringLiteral("Svolta a destra")); // no street: the instruction
        QVERIFY(hud->subCard()->isVisible());
        QCOMPARE(hud->subLabel()->text(), QStringLiteral("Poi ↰ su Corso Magenta"));

        hud->updateWithManeuver(step("turn", "right", "Via Dante"), 80, step("turn", "left", ""));
        QVERIFY(!hud->subCard()->isVisible()); // a next step without a street name
        // Brings the hint back first; otherwise it would already be hidden and the arrival without
        // a next step would prove nothing.
        hud->updateWithManeuver(step("turn", "right", "Via Dante"), 80, step("turn", "left", "Corso Magenta"));
        hud->updateWithManeuver(step("arrive", "", "Via Dante"), 10, nullptr);
        QVERIFY(!hud->subCard()->isVisible());

        // The language is switched between updates, and the next update is what writes the English
        // texts.
        ui.setLanguage(QStringLiteral("en"));
        // Without a current maneuver the panel returns to its idle texts, and the next step is
        // ignored even though it has a street name. The icon is then a compass, unlike the up
        // arrow of a freshly made panel.
        hud->updateWithManeuver(nullptr, 0, step("turn", "left", "Corso Magenta"));
        QCOMPARE(hud->iconLabel()->text(), QStringLiteral("🧭"));
        QCOMPARE(hud->distanceLabel()->text(), QStringLiteral("Trevalo"));
        QCOMPARE(hud->streetLabel()->text(), QStringLiteral("Tap 'Search' or 'POI' to begin"));
        QVERIFY(!hud->subCard()->isVisible());
        hud->updateWithManeuver(step("turn", "right", "Via Dante"), 80, step("turn", "sharp left", "Corso Magenta"));
        QCOMPARE(hud->subLabel()->text(), QStringLiteral("Then ⮡ onto Corso Magenta"));
    }

    // A name too long for the card is first shrunk, then cut with an ellipsis. The shown text,
    // measured in the label's font and multiplied by the scale it is drawn at, must fit the
    // label's 290 pixels.
    void longStreetNameStaysInsideTheCard()
    {
        UiTestEnv ui;
        Shown<ManeuverHUDView> s(ui, {380, 108});
        s.view->updateWithManeuver(step("turn", "left", "Via del Risorgimento e della Liberazione Nazionale"), 80, nullptr);
        const QString shown = s.view->streetLabel()->shownText();
        QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
        QVERIFY(UiText::width(shown, s.view->streetLabel()->font()) * s.view->streetLabel()->shownScale() <= 290);
    }

    void tapsOnThePanel()
    {
        UiTestEnv ui;
        Shown<ManeuverHUDView> s(ui, {380, 108});
        int taps = 0;
        s.view->setOnTapBlock([&] { ++taps; });
        QTest::mouseClick(s.view, Qt::LeftButton, {}, QPoint(200, 40)); // on a label
        // At y 95 the point lies below the main card, which ends at 80, and the hint is hidden, so
        // the click lands on the bare view. It still counts as a tap.
        QTest::mouseClick(s.view, Qt::LeftButton, {}, QPoint(30, 95));  // below the card
        QCOMPARE(taps, 2);
        drag(s.view, QPoint(200, 40), QPoint(260, 40));
        QCOMPARE(taps, 2); // a drag is no tap
        // Clears the callback and then calls the handler directly, because the handler must cope
        // with having nothing to call.
        s.view->setOnTapBlock({});
        s.view->handleTap(); // none set: nothing
    }

    void tripBarTimes_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<double>("metres");
        QTest::addColumn<QString>("stats");
        // Minutes are rounded up: 3541 s is just over 59 minutes and becomes 60, which is written
        // as "1h 00min", while 3540 s is exactly 59. Distances follow the same metre and kilometre
        // rule as the maneuver panel.
        QTest::newRow("3541 s") << 3541.0 << 1500.0 << "1h 00min • 1.5 km";
        QTest::newRow("3540 s") << 3540.0 << 1000.0 << "59 min • 1000 m";
        QTest::newRow("8100 s") << 8100.0 << 999.6 << "2h 15min • 1000 m";
        QTest::newRow("0 s") << 0.0 << 0.0 << "0 min • 0 m";
    }
    void tripBarTimes()
    {
        QFETCH(double, seconds);
        QFETCH(double, metres);
        QFETCH(QString, stats);
        UiTestEnv ui;
        ModernTripBarView bar(nullptr, ui.ctx());
        bar.updateRemainingDistance(metres, seconds, std::nullopt);
        QCOMPARE(bar.statsLabel()->text(), stats);
    }

    // Covers the arrival time, the traffic line and the exit button's place on one bar. It reuses
    // the bar so that a later update without traffic has an earlier text to clear.
    void tripBarArrivalTrafficAndExit()
    {
        UiTestEnv ui;
        // Built as local time and then turned into epoch seconds for the fake clock. The expected
        // "10:28" therefore holds in whatever time zone the test runs.
        const QDateTime start(QDate(2026, 3, 1), QTime(10, 0, 0));
        ui.env.clock().set(double(start.toSecsSinceEpoch()));
        Shown<ModernTripBarView> s(ui, {440, 68});
        ModernTripBarView *bar = s.view;
        QCOMPARE(bar->etaLabel()->text(), QStringLiteral("--:--"));
        QCOMPARE(bar->statsLabel()->text(), QStringLiteral("GPS: In attesa di segnale..."));

        bar->updateRemainingDistance(21400, 1710, std::nullopt);
        // 1710 s is 28.5 minutes; added to 10:00:00 that gives 10:28:30, and the label shows hours
        // and minutes without rounding up.
        QCOMPARE(bar->etaLabel()->text(), QStringLiteral("10:28"));
        // Nothing known of the traffic: the bar says nothing of it.
        QCOMPARE(bar->trafficLabel()->text(), QString());
        QVERIFY(bar->trafficLabel()->isHidden());
        bar->updateRemainingDistance(21400, 14 * 3600, QStringLiteral("🟠 Traffico intenso"));
        // Fourteen hours after 10:00 is midnight, which must read "00:00" and not "24:00".
        QCOMPARE(bar->etaLabel()->text(), QStringLiteral("00:00"));
        QCOMPARE(bar->trafficLabel()->text(), QStringLiteral("🟠 Traffico intenso"));
        QVERIFY(!bar->trafficLabel()->isHidden());
        ui.setLanguage(QStringLiteral("en"));
        // An update without traffic has to empty the label as well as hide it, or the old Italian
        // warning would remain in it.
        bar->updateRemainingDistance(21400, 60, std::nullopt);
        QCOMPARE(bar->trafficLabel()->text(), QString());
        QVERIFY(bar->trafficLabel()->isHidden());

        // What the bar is given: a route's traffic by its meaning, in the interface's language,
        // only while a traffic service answers.
        RouteInfo route;
        route.traffic = RouteTraffic::Slowdowns;
        route.trafficDescription = QStringLiteral("Rallentamenti 🟡"); // written in Italian
        // The route has a known traffic state, but the service does not answer yet, so nothing is
        // returned.
        QCOMPARE(ui.ctx().routeTraffic(route), std::nullopt);
        ui.trafficAnswers = true;
        // The text is produced from the enum value. The stored Italian description is not passed
        // through, which is why the English interface gets "Slowdowns".
        QCOMPARE(ui.ctx().routeTraffic(route), std::optional<QString>(QStringLiteral("Slowdowns 🟡")));
        route.traffic = RouteTraffic::Unknown;
        QCOMPARE(ui.ctx().routeTraffic(route), std::nullopt);

        // The button keeps 10 pixels to the right edge and to the top: 440 - 48 - 10 = 382. After
        // the resize to 300 the same sum gives 242.
        QCOMPARE(bar->exitButton()->geometry(), QRect(382, 10, 48, 48));
        bar->resize(300, 68);
        QCOMPARE(bar->exitButton()->geometry(), QRect(242, 10, 48, 48)); // keeps its right margin
        QCOMPARE(bar->statsLabel()->geometry(), QRect(142, 20, 85, 28)); // no traffic line: in the middle
        int exits = 0;
        bar->setOnExitBlock([&] { ++exits; });
        // Acts on release inside only.
        QTest::mousePress(bar->exitButton(), Qt::LeftButton, {}, QPoint(20, 20));
        // The button is 48 pixels wide, so x 80 is outside it. Letting go there must neither ask
        // the question nor end the trip.
        QTest::mouseRelease(bar->exitButton(), Qt::LeftButton, {}, QPoint(80, 20));
        QVERIFY(!bar->isConfirmingExit());
        QCOMPARE(exits, 0);
    }

    // The first tap on ✕ asks again; a second within three seconds ends the trip, a later one
    // asks again. Timed on the fake clock.
    void exitTakesASecondTap_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("after");
        QTest::addColumn<int>("exits");
        // The rows vary the language along with the delay, so both wordings of the question are
        // checked. The last column is how many times the trip ends after the second tap.
        QTest::newRow("at once") << "it" << 0.2 << 1;
        QTest::newRow("2.9 s later") << "en" << 2.9 << 1;
        QTest::newRow("3.1 s later: asked again") << "it" << 3.1 << 0;
    }
    void exitTakesASecondTap()
    {
        QFETCH(QString, language);
        QFETCH(double, after);
        QFETCH(int, exits);
        UiTestEnv ui;
        ui.setLanguage(language);
        Shown<ModernTripBarView> s(ui, {440, 68});
        ModernTripBarView *bar = s.view;
        int ended = 0;
        bar->setOnExitBlock([&] { ++ended; });
        // Remembered so that the button can be compared with its normal size once the question is
        // gone.
        const QRect small = bar->exitButton()->geometry();
        QTest::mouseClick(bar->exitButton(), Qt::LeftButton);
        QCOMPARE(ended, 0);
        QVERIFY(bar->isConfirmingExit());
        const QString question = language == QLatin1String("it") ? QStringLiteral("Tocca di nuovo per terminare")
                                                                   : QStringLiteral("Tap again to end");
        QCOMPARE(bar->exitButton()->title(), question);
        // The title as drawn is compared with the full question, so a shortened text would fail
        // even though the title itself is right.
        QCOMPARE(bar->exitButton()->shownTitle(), question);
        // Wide, over the time and distance, inside the bar.
        QVERIFY(bar->exitButton()->width() > 200);
        QVERIFY(bar->rect().contains(bar->exitButton()->geometry()));
        QVERIFY(bar->exitButton()->geometry().left() >= bar->etaLabel()->geometry().right());
        // The delay is set on the fake clock before the second tap. At 2.9 s the question still
        // stands and the tap confirms; at 3.1 s it has lapsed, so the tap counts as a first one.
        ui.env.clock().advance(after);
        QTest::mouseClick(bar->exitButton(), Qt::LeftButton);
        QCOMPARE(ended, exits);
        QCOMPARE(bar->isConfirmingExit(), exits == 0); // too late: this tap asked again
        if (exits) {
            QCOMPARE(bar->exitButton()->geometry(), small);
            QCOMPARE(bar->exitButton()->title(), QString());
            return;
        }
        // Left alone, the question goes after three seconds.
        ui.env.clock().advance(ModernTripBarView::kConfirmSeconds + 0.1);
        // The time is already past the limit on the fake clock, but the bar reacts from the event
        // loop, so the check has to keep that loop running until the question disappears.
        QTRY_VERIFY(!bar->isConfirmingExit());
        QCOMPARE(bar->exitButton()->geometry(), small);
        QCOMPARE(bar->exitButton()->title(), QString());
        // With the question gone this is a first tap again, so the trip must not end.
        QTest::mouseClick(bar->exitButton(), Qt::LeftButton);
        QCOMPARE(ended, 0);
    }

    void speedShown_data()
    {
        QTest::addColumn<double>("metresPerSecond");
        QTest::addColumn<int>("kmh");
        // A negative speed means it is not known, and the dial then shows 0 just as it does when
        // standing.
        QTest::newRow("unknown") << -1.0 << 0;
        QTest::newRow("standing") << 0.0 << 0;
        // 13.9 m/s times 3.6 is 50.04 km/h, shown as 50.
        QTest::newRow("13.9 m/s") << 13.9 << 50;
        QTest::newRow("rounds half up") << 12.5 << 45;
    }
    void speedShown()
    {
        QFETCH(double, metresPerSecond);
        QFETCH(int, kmh);
        UiTestEnv ui;
        SpeedometerView speedometer(nullptr, ui.ctx());
        QCOMPARE(speedometer.speedLabel()->text(), QStringLiteral("0"));
        speedometer.updateSpeed(metresPerSecond);
        QCOMPARE(speedometer.currentKmh(), kmh);
        QCOMPARE(speedometer.speedLabel()->text(), QString::number(kmh));
    }

    void overspeedLook_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("kmh");
        QTest::addColumn<bool>("over");
        QTest::addColumn<QString>("unit");
        // The limit is 50 and 52 is still tolerated, while 53 counts as overspeed. The warning
        // replaces the unit text, so the language is varied on the rows that are over.
        QTest::newRow("52 it") << "it" << 52.0 << false << "KM/H";
        QTest::newRow("53 it") << "it" << 53.0 << true << "ECCESSO!";
        QTest::newRow("53 en") << "en" << 53.0 << true << "OVERSPEED!";
    }
    void overspeedLook()
    {
        QFETCH(QString, language);
        QFETCH(double, kmh);
        QFETCH(bool, over);
        QFETCH(QString, unit);
        UiTestEnv ui;
        ui.setLanguage(language);
        SpeedometerView speedometer(nullptr, ui.ctx());
        speedometer.setDynamicSpeedLimit(50);
        // The view takes metres per second, so the km/h of the row are divided by 3.6, and the
        // view turns them back for display and comparison.
        speedometer.updateSpeed(kmh / 3.6);
        QCOMPARE(speedometer.isOverspeed(), over);
        QCOMPARE(speedometer.unitLabel()->text(), unit);
        const CardStyle &dial = speedometer.circleContainer()->cardStyle();
        if (over) {
            QCOMPARE(dial.fill, QColor::fromRgbF(0.85, 0.12, 0.12, 0.96));
            QCOMPARE(dial.border, QColor(Qt::yellow));
            QCOMPARE(dial.borderWidth, 3.5);
            QCOMPARE(speedometer.speedLabel()->textColor(), QColor(Qt::yellow));
            QCOMPARE(speedometer.unitLabel()->textColor(), QColor(Qt::white));
        } else {
            QCOMPARE(dial.fill, QColor::fromRgbF(0.12, 0.12, 0.12, 0.92));
            QCOMPARE(dial.borderWidth, 2.5);
            QCOMPARE(speedometer.speedLabel()->textColor(), QColor(Qt::white));
        }
    }

    void dynamicLimit()
    {
        UiTestEnv ui;
        Shown<SpeedometerView> s(ui, {96, 96});
        SpeedometerView *speedometer = s.view;
        QVERIFY(!speedometer->limitSignView()->isVisible());
        speedometer->setDynamicSpeedLimit(50);
        speedometer->updateSpeed(70 / 3.6);
        QVERIFY(speedometer->limitSignView()->isVisible());
        QCOMPARE(speedometer->limitSignLabel()->text(), QStringLiteral("50"));
        // The sign is a 32-pixel square in the top right corner: 96 - 32 = 64.
        QCOMPARE(speedometer->limitSignView()->geometry(), QRect(64, 0, 32, 32));
        QVERIFY(speedometer->isOverspeed());
        // A limit of 0 means no limit. It must hide the sign and also end the overspeed look at
        // once, without waiting for the next speed.
        speedometer->setDynamicSpeedLimit(0);
        QVERIFY(!speedometer->limitSignView()->isVisible());
        QVERIFY(!speedometer->isOverspeed());
        QCOMPARE(speedometer->unitLabel()->text(), QStringLiteral("KM/H"));

        // The same value again changes nothing at all: not even the unit text of a new language.
        speedometer->setDynamicSpeedLimit(90);
        ui.setLanguage(QStringLiteral("en"));
        // Dropping to 0 and then rising to 95 makes the dial enter overspeed afresh, now against a
        // limit of 90 and with the English text.
        speedometer->updateSpeed(0);
        speedometer->updateSpeed(95 / 3.6);
        QCOMPARE(speedometer->unitLabel()->text(), QStringLiteral("OVERSPEED!"));
        ui.setLanguage(QStringLiteral("it"));
        // The limit is 90 already, so the call returns without refreshing the unit. The English
        // warning staying under an Italian interface is the proof that nothing was redone.
        speedometer->setDynamicSpeedLimit(90);
        QCOMPARE(speedometer->unitLabel()->text(), QStringLiteral("OVERSPEED!"));
        // A different limit is applied: 95 is below 100, so the warning ends and the unit text is
        // written again.
        speedometer->setDynamicSpeedLimit(100);
        QCOMPARE(speedometer->unitLabel()->text(), QStringLiteral("KM/H"));
    }

    void tapCyclesTheLimit()
    {
        UiTestEnv ui;
        // The view is wider than the dial here: (120 - 96) / 2 = 12 places it in the middle and
        // leaves room beside it for a tap outside the circle.
        Shown<SpeedometerView> s(ui, {120, 96});
        SpeedometerView *speedometer = s.view;
        QCOMPARE(speedometer->circleContainer()->geometry(), QRect(12, 0, 96, 96));
        QStringList seen;
        // Six taps go once through the whole cycle: five limits, then none. A hidden sign is
        // recorded as a dash, so the list also shows that the last tap removes it.
        for (int i = 0; i < 6; ++i) {
            QTest::mouseClick(speedometer, Qt::LeftButton, {}, QPoint(60, 60));
            seen << (speedometer->limitSignView()->isVisible() ? speedometer->limitSignLabel()->text() : QStringLiteral("-"));
        }
        QCOMPARE(seen, QStringList({"50", "70", "90", "110", "130", "-"}));
        QCOMPARE(speedometer->speedLimit(), 0);
        // 30 is not one of the values in the cycle; the next tap still leads to a defined one, 50.
        speedometer->setDynamicSpeedLimit(30);
        QTest::mouseClick(speedometer, Qt::LeftButton, {}, QPoint(5, 5)); // outside the dial, still the view
        QCOMPARE(speedometer->speedLimit(), 50);
        // Overspeed follows a manual limit at once.
        speedometer->updateSpeed(60 / 3.6);
        QVERIFY(speedometer->isOverspeed());
        // The cycle moves from 50 to 70, and the unchanged speed of 60 is no longer too fast, so
        // the look is re-evaluated without a new speed.
        speedometer->cycleSpeedLimit();
        QVERIFY(!speedometer->isOverspeed());
    }
};

// The class lives in a source file, so the moc output included after it is needed for its slots to
// be found.
TREVALO_TEST(HeadsUpViewsTest)
#include "test_headsup.moc"
