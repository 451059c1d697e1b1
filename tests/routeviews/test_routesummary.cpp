/*
 * Builds small routes by hand, shows RouteSummaryViewController over a real QWidget window and
 * compares its geometry, its label and row texts and its reaction to clicks and keys with fixed
 * values. The step and route builders feed Presented, which configures and shows the sheet without
 * animation, so a test can measure it at once. UiTestEnv supplies the context and collects spoken
 * text, while Recorder logs what the screen tells its delegate. The environment is created first
 * in each test because the screen is constructed from its context. Expected texts are Italian
 * unless a test switches the language.
 */
#include "common/testregistry.h"
#include "common/uitestenv.h"

#include "routeviews/routesummaryviewcontroller.h"
#include "ui/modalsheet.h"

#include <QDateTime>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {
// The defaults describe a 200 m left turn, which the rows show as "↰". Tests that care about
// rounding or arrows pass their own distance, type and modifier.
std::shared_ptr<ManeuverStep> step(const QString &street, const QString &instruction, double distance = 200,
                                   const QString &type = QStringLiteral("turn"), const QString &modifier = QStringLiteral("left"))
{
    auto s = std::make_shared<ManeuverStep>();
    s->streetName = street;
    s->instruction = instruction;
    s->distance = distance;
    s->type = type;
    s->modifier = modifier;
    return s;
}

// Totals are fixed here and are not summed from the steps. The default 1710 s is 28.5 minutes,
// shown as "29 min", and the trip cost is 2.63 plus the toll, so a toll of 0.05 gives 2.68.
std::shared_ptr<RouteInfo> route(ManeuverStepList steps, double duration = 1710, double toll = 1.9)
{
    auto r = std::make_shared<RouteInfo>();
    r->steps = std::make_shared<const ManeuverStepList>(std::move(steps));
    r->totalDistance = 21400;
    r->totalDuration = duration;
    r->fuelCost = 2.63;
    r->tollCost = toll;
    r->totalTripCost = 2.63 + toll;
    // Only the badge text is set, not the badge value. The screen then shows this text unchanged,
    // as routeWithoutSteps expects, whereas metricsAndRows sets the value as well and gets a
    // translated name instead.
    r->badgeTitle = QStringLiteral("⚡ Più veloce");
    r->destinationTitle = QStringLiteral("Villa Reale");
    return r;
}

// Names count from zero but the rows number from one, so the step with index 4 reads "5. ↰  Via
// 4".
ManeuverStepList manySteps(int n)
{
    ManeuverStepList steps;
    for (int i = 0; i < n; ++i)
        steps.push_back(step(QStringLiteral("Via %1").arg(i), QStringLiteral("Svolta %1").arg(i)));
    return steps;
}

// Logs delegate calls in order. The value of handles is the answer to both requests: true means
// the delegate has dealt with them, false makes the screen fall back to speaking the step or
// dismissing itself.
struct Recorder : RouteSummaryViewControllerDelegate {
    QStringList calls;
    bool handles = true;
    bool routeSummaryViewControllerDidRequestRecalculate(RouteSummaryViewController *) override
    {
        calls << QStringLiteral("recalculate");
        return handles;
    }
    bool routeSummaryViewControllerDidRequestRepeatVoice(RouteSummaryViewController *) override
    {
        calls << QStringLiteral("repeat");
        return handles;
    }
    void routeSummaryViewControllerDidClose(RouteSummaryViewController *s) override
    {
        // Visibility is read during the call, so the entry tells whether the delegate heard of the
        // close before or after the screen was hidden.
        calls << QStringLiteral("close %1").arg(s->isVisible() ? "shown" : "hidden");
    }
    void routeSummaryViewControllerDidSelectStepIndex(RouteSummaryViewController *, uint32_t row) override
    {
        calls << QStringLiteral("row %1").arg(row);
    }
};

// The screen presented over a window, without animation.
struct Presented {
    // Route and current step are set before presenting, so the first layout already has its final
    // rows. A test that needs another setter called before presentOver has to build the screen
    // itself.
    Presented(UiTestEnv &ui, std::shared_ptr<RouteInfo> r, uint32_t current = 0, QSize windowSize = {1024, 768})
    {
        window.resize(windowSize);
        window.show();
        screen = new RouteSummaryViewController(nullptr, ui.ctx());
        screen->setRoute(std::move(r));
        screen->setCurrentStepIndex(current);
        screen->presentOver(&window, false);
    }
    QWidget window;
    // A QPointer, because the screen is deleted after it is dismissed: the pointer then turns
    // null, which tests poll for. It owns nothing; a screen still open is destroyed with the
    // window it sits in.
    QPointer<RouteSummaryViewController> screen;
};
} // namespace

class RouteSummaryTest : public QObject {
    Q_OBJECT
private slots:
    void sheetOverTheWindow()
    {
        UiTestEnv ui;
        Presented p(ui, route(manySteps(3)));
        QVERIFY(!p.screen->isWindow());
        QCOMPARE(p.screen->geometry().size(), QSize(540, 620));
        // Centred: (1024 - 540) / 2 = 242 and (768 - 620) / 2 = 74.
        QCOMPARE(p.screen->mapTo(&p.window, QPoint(0, 0)), QPoint(242, 74));
        ModalSheetHost *host = ModalSheetHost::hostOf(p.screen);
        QVERIFY(host);
        QCOMPARE(host->parentWidget(), &p.window);
        QCOMPARE(host->geometry(), p.window.rect());
        p.window.resize(800, 600); // the window changes: the sheet stays centred, smaller when needed
        // A height of 620 no longer fits in 600, so the sheet shrinks to 584, leaving 8 px above
        // and below. The width still fits, hence x = (800 - 540) / 2 = 130.
        QCOMPARE(p.screen->geometry(), QRect(130, 8, 540, 584));
        // The table absorbs the lost height: 584 less 160 above it and 70 for the bottom bar
        // leaves 354.
        QCOMPARE(p.screen->tableView()->geometry(), QRect(0, 160, 540, 354));
        QCOMPARE(p.screen->bottomBar()->geometry(), QRect(0, 514, 540, 70));
    }

    void layoutOfTheSheet()
    {
        UiTestEnv ui;
        Presented p(ui, route(manySteps(3)));
        RouteSummaryViewController *s = p.screen;
        QCOMPARE(s->topCloseButton()->geometry(), QRect(484, 8, 48, 48));
        // geometry() is relative to the parent widget, so these figures do not all share one
        // origin. The three columns split the 508 px between the 16 px side margins as 169 + 169 +
        // 170, the last one taking the spare pixel.
        QCOMPARE(s->timeLabel()->geometry(), QRect(16, 8, 169, 22));
        QCOMPARE(s->distanceLabel()->geometry(), QRect(185, 8, 169, 22));
        QCOMPARE(s->arrivalLabel()->geometry(), QRect(354, 8, 170, 22));
        QCOMPARE(s->totalTimeLabel()->geometry(), QRect(16, 30, 169, 16));
        QCOMPARE(s->totalDistanceLabel()->geometry(), QRect(185, 30, 169, 16));
        QCOMPARE(s->trafficLabel()->geometry(), QRect(354, 30, 170, 16));
        QCOMPARE(s->costLabel()->geometry(), QRect(16, 50, 508, 20));
        QCOMPARE(s->stepsCountLabel()->geometry(), QRect(16, 72, 508, 18));
        QCOMPARE(s->metricsView()->geometry(), QRect(0, 64, 540, 96));
        QCOMPARE(s->tableView()->geometry(), QRect(0, 160, 540, 390));
        // The buttons fill the same 508 px with 8 px gaps: 226 + 8 + 148 + 8 + 118. Their y of 11
        // centres 48 px in the 70 px bar.
        QCOMPARE(s->recalculateButton()->geometry(), QRect(16, 11, 226, 48));
        QCOMPARE(s->repeatVoiceButton()->geometry(), QRect(250, 11, 148, 48));
        QCOMPARE(s->closeButton()->geometry(), QRect(406, 11, 118, 48));
        QCOMPARE(s->tableView()->visualRect(s->tableView()->model()->index(0, 0)).height(), 62);
    }

    void metricsAndRows()
    {
        UiTestEnv ui;
        // The distances surround the switch to kilometres: 1000 and 999.6 both read "1000 m",
        // while 1000.4 reads "1.0 km". The second step has no street, so its instruction serves as
        // the title too.
        ManeuverStepList steps{step("Via Dante", "Svolta a sinistra", 1000), step("", "Esci verso Monza", 999.6, "off ramp", "slight right"),
                               step("Viale Lombardia", "Prosegui", 1000.4, "turn", "slight right")};
        // 95 minutes stay in minutes instead of turning into hours. A toll of 0.05 is worded as no
        // toll, yet it still counts in the total of 2.68.
        auto r = route(steps, 95 * 60, 0.05);
        r->trafficDescription.clear();
        r->badge = RouteBadge::Fastest; // the badge by its meaning, shown in either language
        Presented p(ui, r);
        RouteSummaryViewController *s = p.screen;
        QCOMPARE(s->titleLabel()->text(), QStringLiteral("📋 Riepilogo Itinerario"));
        QCOMPARE(s->destinationLabel()->text(), QStringLiteral("Villa Reale"));
        // Without what is left (not during a trip), the header shows the whole route.
        QCOMPARE(s->timeLabel()->text(), QStringLiteral("⏱️ 95 min"));
        QCOMPARE(s->distanceLabel()->text(), QStringLiteral("📍 21.4 km"));
        QCOMPARE(s->totalTimeLabel()->text(), QString());
        QCOMPARE(s->trafficLabel()->text(), QString()); // nothing known, nothing said
        QCOMPARE(s->costLabel()->text(), QStringLiteral("⛽ 2.63 € • 🛣️ Senza pedaggio • Tot. 2.68 €"));
        QCOMPARE(s->stepsCountLabel()->text(), QStringLiteral("3 Passaggi • 🚀 Più Veloce"));

        QCOMPARE(s->tableViewNumberOfRowsInSection(0), 3);
        QCOMPARE(s->tableView()->model()->rowCount(), 3);
        const RouteStepCell first = s->tableViewCellForRowAtIndexPath(0);
        QVERIFY(first.isCurrent);
        QCOMPARE(first.text, QStringLiteral("1. ↰  Via Dante"));
        QCOMPARE(first.detailText, QStringLiteral("▶ 1000 m • Svolta a sinistra"));
        QCOMPARE(first.background, QColor::fromRgbF(0.0, 0.35, 0.22, 0.85));
        QCOMPARE(first.detailColor, QColor::fromRgbF(0.4, 1.0, 0.6, 1.0));
        const RouteStepCell second = s->tableViewCellForRowAtIndexPath(1);
        QCOMPARE(second.text, QStringLiteral("2. ↗  Esci verso Monza")); // no street: the instruction
        QCOMPARE(second.detailText, QStringLiteral("1000 m • Esci verso Monza"));
        QCOMPARE(second.detailColor, QColor::fromRgbF(0.65, 0.65, 0.65));
        QCOMPARE(s->tableViewCellForRowAtIndexPath(2).detailText, QStringLiteral("1.0 km • Prosegui"));

        // A traffic service answers for a route that knows its traffic: said, in the new language.
        r->traffic = RouteTraffic::Slowdowns;
        ui.trafficAnswers = true;
        ui.setLanguage(QStringLiteral("en"));
        QCOMPARE(s->trafficLabel()->text(), QStringLiteral("Slowdowns 🟡"));
        QCOMPARE(s->titleLabel()->text(), QStringLiteral("📋 Route Summary"));
        QCOMPARE(s->costLabel()->text(), QStringLiteral("⛽ 2.63 € • 🛣️ Toll-free • Total 2.68 €"));
        QCOMPARE(s->recalculateButton()->title(), QStringLiteral("🔄 Recalculate / Other routes"));
        QCOMPARE(s->repeatVoiceButton()->title(), QStringLiteral("🔊 Repeat instruction"));
        QCOMPARE(s->closeButton()->title(), QStringLiteral("✕ Close"));
        QCOMPARE(s->timeLabel()->text(), QStringLiteral("⏱️ 95 min"));
        QCOMPARE(s->stepsCountLabel()->text(), QStringLiteral("3 Steps • 🚀 Fastest"));
        for (CardButton *b : {s->recalculateButton(), s->repeatVoiceButton(), s->closeButton()})
            QCOMPARE(b->shownTitle(), b->title());
    }

    // During a trip: what is left first (time, distance, arrival), the whole trip under it, in
    // both languages; the list starts at the current step.
    void whatIsLeftBesideTheTotal_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("totalTime");
        QTest::addColumn<QString>("totalDistance");
        QTest::newRow("it") << "it" << "di 29 min" << "di 21.4 km";
        QTest::newRow("en") << "en" << "of 29 min" << "of 21.4 km";
    }
    void whatIsLeftBesideTheTotal()
    {
        QFETCH(QString, language);
        QFETCH(QString, totalTime);
        QFETCH(QString, totalDistance);
        UiTestEnv ui;
        ui.setLanguage(language);
        // QDateTime without a zone means local time, so the expected arrival does not depend on
        // the machine's time zone. Adding 301 s to 10:00:00 gives 10:05:01, shown as "10:05".
        ui.env.clock().set(double(QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0)).toSecsSinceEpoch()));
        QWidget window;
        window.resize(1024, 768);
        window.show();
        auto *s = new RouteSummaryViewController(nullptr, ui.ctx());
        s->setRoute(route(manySteps(6))); // 21.4 km, 1710 s
        s->setCurrentStepIndex(4);
        // The distance comes first, then the seconds. Time left is rounded up, not to the nearest
        // minute: 301 s is just over 5 minutes and reads "6 min". The 2640.4 m read "2.6 km".
        s->setRemaining(2640.4, 301);
        s->presentOver(&window, false);
        QCOMPARE(s->timeLabel()->text(), QStringLiteral("⏱️ 6 min"));
        QCOMPARE(s->distanceLabel()->text(), QStringLiteral("📍 2.6 km"));
        QCOMPARE(s->arrivalLabel()->text(), QStringLiteral("🏁 10:05"));
        QCOMPARE(s->totalTimeLabel()->text(), totalTime);
        QCOMPARE(s->totalDistanceLabel()->text(), totalDistance);
        for (TextLabel *l : {s->timeLabel(), s->distanceLabel(), s->arrivalLabel(), s->totalTimeLabel(), s->totalDistanceLabel()})
            QCOMPARE(l->shownText(), l->text());
        // Six steps from index 4 leave two rows. Row numbers and step indices differ by the
        // current step, so row 1 is step 4 + 1 = 5.
        QCOMPARE(s->tableViewNumberOfRowsInSection(0), 2);
        QVERIFY(s->tableViewCellForRowAtIndexPath(0).isCurrent);
        QCOMPARE(s->tableViewCellForRowAtIndexPath(0).text, QStringLiteral("5. ↰  Via 4"));
        QCOMPARE(s->tableViewCellForRowAtIndexPath(1).text, QStringLiteral("6. ↰  Via 5"));
        QCOMPARE(s->stepIndexForRow(1), 5);
    }

    void routeWithoutSteps()
    {
        UiTestEnv ui;
        auto r = route({});
        // The list pointer itself is null here, which is a different case from an empty list.
        r->steps.reset();
        Presented p(ui, r);
        QCOMPARE(p.screen->tableViewNumberOfRowsInSection(0), 0);
        QCOMPARE(p.screen->stepsCountLabel()->text(), QStringLiteral("0 Passaggi • ⚡ Più veloce"));
        QCOMPARE(p.screen->tableView()->verticalScrollBar()->value(), 0);
        // With no step to speak, both the button and a selection of row 0, which does not exist,
        // must do nothing. No delegate is set, so the silence comes from the screen itself.
        QTest::mouseClick(p.screen->repeatVoiceButton(), Qt::LeftButton);
        p.screen->tableViewDidSelectRowAtIndexPath(0);
        QVERIFY(ui.spoken.isEmpty());
    }

    void currentStepFirst_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("highlighted");
        // The rows run from the current step to the end: 30 - 20 = 10, and 30 - 29 = 1. Index 30
        // is one past the last step, so nothing can be cut off or highlighted and all 30 rows
        // appear.
        QTest::newRow("step 20 of 30") << 20 << 10 << 1;
        QTest::newRow("first step") << 0 << 30 << 1;
        QTest::newRow("the last step") << 29 << 1 << 1;
        QTest::newRow("beyond the end: the whole list") << 30 << 30 << 0;
    }
    void currentStepFirst()
    {
        QFETCH(int, current);
        QFETCH(int, rows);
        QFETCH(int, highlighted);
        UiTestEnv ui;
        Presented p(ui, route(manySteps(30)), uint32_t(current));
        QListView *table = p.screen->tableView();
        QCOMPARE(p.screen->tableViewNumberOfRowsInSection(0), rows);
        // The current step is on top because earlier steps are left out, not because the list was
        // scrolled to it.
        QCOMPARE(table->verticalScrollBar()->value(), 0);
        QCOMPARE(table->visualRect(table->model()->index(0, 0)).top(), 0);
        int shown = 0;
        for (int i = 0; i < rows; ++i)
            shown += p.screen->tableViewCellForRowAtIndexPath(i).isCurrent;
        QCOMPARE(shown, highlighted);
        if (highlighted)
            QVERIFY(p.screen->tableViewCellForRowAtIndexPath(0).isCurrent);
    }

    // A row tapped speaks its step and reports the step's index (the rows start at the current step).
    void rowTapsSpeakThenReport()
    {
        UiTestEnv ui;
        // Starting at step 1, the three rows stand for steps 1 to 3. Step 2 has no instruction and
        // speaks its street; step 3 has neither and stays silent, but its tap is still reported.
        Presented p(ui, route({step("Via Verdi", "Parti"), step("Via Dante", "Svolta a sinistra"), step("Via Roma", ""), step("", "")}), 1);
        Recorder recorder;
        p.screen->setDelegate(&recorder);
        QListView *table = p.screen->tableView();
        for (int row = 0; row < 3; ++row)
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(row, 0)).center());
        QCOMPARE(ui.spoken, QStringList({"Svolta a sinistra", "Via Roma"}));
        QCOMPARE(recorder.calls, QStringList({"row 1", "row 2", "row 3"}));
    }

    void repeatAndRecalculate()
    {
        UiTestEnv ui;
        Presented p(ui, route({step("Via Dante", "Svolta a sinistra"), step("Via Roma", "")}), 1);
        Recorder recorder;
        p.screen->setDelegate(&recorder);
        QTest::mouseClick(p.screen->repeatVoiceButton(), Qt::LeftButton);
        QTest::mouseClick(p.screen->recalculateButton(), Qt::LeftButton);
        QVERIFY(ui.spoken.isEmpty()); // handled by the delegate
        // The pointer is tested first, since a screen that was already gone could not be asked for
        // its host.
        QVERIFY(p.screen && !ModalSheetHost::hostOf(p.screen)->isDismissing());
        recorder.handles = false;
        QTest::mouseClick(p.screen->repeatVoiceButton(), Qt::LeftButton);
        QCOMPARE(ui.spoken, QStringList({"Via Roma"})); // the street when there is no instruction
        // The spy has to exist before the click. wait() looks for a new signal, so one sent
        // earlier would be missed and the wait would time out.
        QSignalSpy dismissed(p.screen.data(), &RouteSummaryViewController::dismissed);
        QTest::mouseClick(p.screen->recalculateButton(), Qt::LeftButton);
        QVERIFY(dismissed.wait(5000)); // unhandled: the screen dismisses itself, animated
        QCOMPARE(recorder.calls, QStringList({"repeat", "recalculate", "repeat", "recalculate"}));
        // Deletion may come after the dismissed signal, so the check keeps running the event loop
        // until the QPointer is null. The host must then have left the window as well, or it would
        // go on covering it.
        QTRY_VERIFY_WITH_TIMEOUT(!p.screen, 5000);
        QVERIFY(p.window.findChildren<ModalSheetHost *>().isEmpty());
    }

    void closeControls_data()
    {
        QTest::addColumn<int>("control");
        QTest::newRow("close button") << 0;
        QTest::newRow("top close button") << 1;
        QTest::newRow("Escape") << 2;
    }
    void closeControls()
    {
        QFETCH(int, control);
        UiTestEnv ui;
        Presented p(ui, route(manySteps(2)));
        Recorder recorder;
        p.screen->setDelegate(&recorder);
        QSignalSpy dismissed(p.screen.data(), &RouteSummaryViewController::dismissed);
        if (control == 0)
            QTest::mouseClick(p.screen->closeButton(), Qt::LeftButton);
        else if (control == 1)
            QTest::mouseClick(p.screen->topCloseButton(), Qt::LeftButton);
        else
            QTest::keyClick(p.screen, Qt::Key_Escape);
        // Compared before the event loop runs again, so the delegate has to be told during the
        // click or key press itself, and exactly once, whichever control was used.
        QCOMPARE(recorder.calls, QStringList({"close shown"})); // told before the screen goes
        QVERIFY(dismissed.wait(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!p.screen, 5000);
    }
};

TREVALO_TEST(RouteSummaryTest)
#include "test_routesummary.moc"
