#include "common/testregistry.h"
#include "common/uitestenv.h"

#include "routeviews/routesummaryviewcontroller.h"
#include "ui/modalsheet.h"

#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {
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

std::shared_ptr<RouteInfo> route(ManeuverStepList steps, double duration = 1710, double toll = 1.9)
{
    auto r = std::make_shared<RouteInfo>();
    r->steps = std::make_shared<const ManeuverStepList>(std::move(steps));
    r->totalDistance = 21400;
    r->totalDuration = duration;
    r->fuelCost = 2.63;
    r->tollCost = toll;
    r->totalTripCost = 2.63 + toll;
    r->badgeTitle = QStringLiteral("⚡ Più veloce");
    r->destinationTitle = QStringLiteral("Villa Reale");
    return r;
}

ManeuverStepList manySteps(int n)
{
    ManeuverStepList steps;
    for (int i = 0; i < n; ++i)
        steps.push_back(step(QStringLiteral("Via %1").arg(i), QStringLiteral("Svolta %1").arg(i)));
    return steps;
}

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
        calls << QStringLiteral("close %1").arg(s->isVisible() ? "shown" : "hidden");
    }
    void routeSummaryViewControllerDidSelectStepIndex(RouteSummaryViewController *, uint32_t row) override
    {
        calls << QStringLiteral("row %1").arg(row);
    }
};

// The screen presented over a window, without animation.
struct Presented {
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
        QCOMPARE(p.screen->mapTo(&p.window, QPoint(0, 0)), QPoint(242, 74));
        ModalSheetHost *host = ModalSheetHost::hostOf(p.screen);
        QVERIFY(host);
        QCOMPARE(host->parentWidget(), &p.window);
        QCOMPARE(host->geometry(), p.window.rect());
        p.window.resize(800, 600); // the window changes: the sheet stays centred, smaller when needed
        QCOMPARE(p.screen->geometry(), QRect(130, 8, 540, 584));
        QCOMPARE(p.screen->tableView()->geometry(), QRect(0, 142, 540, 372));
        QCOMPARE(p.screen->bottomBar()->geometry(), QRect(0, 514, 540, 70));
    }

    void layoutOfTheSheet()
    {
        UiTestEnv ui;
        Presented p(ui, route(manySteps(3)));
        RouteSummaryViewController *s = p.screen;
        QCOMPARE(s->topCloseButton()->geometry(), QRect(484, 8, 48, 48));
        QCOMPARE(s->timeLabel()->geometry(), QRect(16, 8, 169, 22));
        QCOMPARE(s->distanceLabel()->geometry(), QRect(185, 8, 169, 22));
        QCOMPARE(s->trafficLabel()->geometry(), QRect(354, 8, 170, 22));
        QCOMPARE(s->tableView()->geometry(), QRect(0, 142, 540, 408));
        QCOMPARE(s->recalculateButton()->geometry(), QRect(16, 11, 226, 48));
        QCOMPARE(s->repeatVoiceButton()->geometry(), QRect(250, 11, 148, 48));
        QCOMPARE(s->closeButton()->geometry(), QRect(406, 11, 118, 48));
        QCOMPARE(s->tableView()->visualRect(s->tableView()->model()->index(0, 0)).height(), 62);
    }

    void metricsAndRows()
    {
        UiTestEnv ui;
        ManeuverStepList steps{step("Via Dante", "Svolta a sinistra", 1000), step("", "Esci verso Monza", 999.6, "off ramp", "slight right"),
                               step("Viale Lombardia", "Prosegui", 1000.4, "turn", "slight right")};
        auto r = route(steps, 95 * 60, 0.05);
        r->trafficDescription.clear();
        Presented p(ui, r, 1);
        RouteSummaryViewController *s = p.screen;
        QCOMPARE(s->titleLabel()->text(), QStringLiteral("📋 Riepilogo Itinerario"));
        QCOMPARE(s->destinationLabel()->text(), QStringLiteral("Villa Reale"));
        QCOMPARE(s->timeLabel()->text(), QStringLiteral("⏱️ 95 min"));
        QCOMPARE(s->distanceLabel()->text(), QStringLiteral("📍 21.4 km"));
        QCOMPARE(s->trafficLabel()->text(), QStringLiteral("🟢 Regolare"));
        QCOMPARE(s->costLabel()->text(), QStringLiteral("⛽ 2.63 € • 🛣️ Senza pedaggio • Tot. 2.68 €"));
        QCOMPARE(s->stepsCountLabel()->text(), QStringLiteral("3 Passaggi • ⚡ Più veloce"));

        QCOMPARE(s->tableViewNumberOfRowsInSection(0), 3);
        QCOMPARE(s->tableView()->model()->rowCount(), 3);
        const RouteStepCell first = s->tableViewCellForRowAtIndexPath(0);
        QCOMPARE(first.text, QStringLiteral("1. ↰  Via Dante"));
        QCOMPARE(first.detailText, QStringLiteral("1000 m • Svolta a sinistra"));
        QCOMPARE(first.detailColor, QColor::fromRgbF(0.65, 0.65, 0.65));
        const RouteStepCell current = s->tableViewCellForRowAtIndexPath(1);
        QVERIFY(current.isCurrent);
        QCOMPARE(current.text, QStringLiteral("2. ↗  Esci verso Monza")); // no street: the instruction
        QCOMPARE(current.detailText, QStringLiteral("▶ 1000 m • Esci verso Monza"));
        QCOMPARE(current.background, QColor::fromRgbF(0.0, 0.35, 0.22, 0.85));
        QCOMPARE(current.detailColor, QColor::fromRgbF(0.4, 1.0, 0.6, 1.0));
        QCOMPARE(s->tableViewCellForRowAtIndexPath(2).detailText, QStringLiteral("1.0 km • Prosegui"));

        ui.setLanguage(QStringLiteral("en"));
        QCOMPARE(s->titleLabel()->text(), QStringLiteral("📋 Route Summary"));
        QCOMPARE(s->costLabel()->text(), QStringLiteral("⛽ 2.63 € • 🛣️ Toll-free • Tot. 2.68 €"));
        QCOMPARE(s->recalculateButton()->title(), QStringLiteral("🔄 Recalculate / Other routes"));
        QCOMPARE(s->repeatVoiceButton()->title(), QStringLiteral("🔊 Repeat instruction"));
        QCOMPARE(s->closeButton()->title(), QStringLiteral("✕ Close"));
        QCOMPARE(s->timeLabel()->text(), QStringLiteral("⏱️ 95 min"));
        QCOMPARE(s->stepsCountLabel()->text(), QStringLiteral("3 Passaggi • ⚡ Più veloce"));
        for (CardButton *b : {s->recalculateButton(), s->repeatVoiceButton(), s->closeButton()})
            QCOMPARE(b->shownTitle(), b->title());
    }

    void routeWithoutSteps()
    {
        UiTestEnv ui;
        auto r = route({});
        r->steps.reset();
        Presented p(ui, r);
        QCOMPARE(p.screen->tableViewNumberOfRowsInSection(0), 0);
        QCOMPARE(p.screen->stepsCountLabel()->text(), QStringLiteral("0 Passaggi • ⚡ Più veloce"));
        QCOMPARE(p.screen->tableView()->verticalScrollBar()->value(), 0);
        QTest::mouseClick(p.screen->repeatVoiceButton(), Qt::LeftButton);
        p.screen->tableViewDidSelectRowAtIndexPath(0);
        QVERIFY(ui.spoken.isEmpty());
    }

    void currentRowInTheMiddle_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("scrolled");
        QTest::newRow("row 20 of 30") << 20 << true;
        QTest::newRow("first row") << 0 << false;
        QTest::newRow("beyond the end") << 30 << false;
    }
    void currentRowInTheMiddle()
    {
        QFETCH(int, current);
        QFETCH(bool, scrolled);
        UiTestEnv ui;
        Presented p(ui, route(manySteps(30)), uint32_t(current));
        QListView *table = p.screen->tableView();
        QCOMPARE(table->verticalScrollBar()->value() > 0, scrolled);
        if (scrolled) {
            const QRect row = table->visualRect(table->model()->index(current, 0));
            QVERIFY(qAbs(row.center().y() - table->viewport()->height() / 2) <= 1);
        }
        int highlighted = 0;
        for (int i = 0; i < 30; ++i)
            highlighted += p.screen->tableViewCellForRowAtIndexPath(i).isCurrent;
        QCOMPARE(highlighted, current < 30 ? 1 : 0);
    }

    void rowTapsSpeakThenReport()
    {
        UiTestEnv ui;
        Presented p(ui, route({step("Via Dante", "Svolta a sinistra"), step("Via Roma", ""), step("", "")}));
        Recorder recorder;
        p.screen->setDelegate(&recorder);
        QListView *table = p.screen->tableView();
        for (int row = 0; row < 3; ++row)
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(row, 0)).center());
        QCOMPARE(ui.spoken, QStringList({"Svolta a sinistra", "Via Roma"}));
        QCOMPARE(recorder.calls, QStringList({"row 0", "row 1", "row 2"}));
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
        QVERIFY(p.screen && !ModalSheetHost::hostOf(p.screen)->isDismissing());
        recorder.handles = false;
        QTest::mouseClick(p.screen->repeatVoiceButton(), Qt::LeftButton);
        QCOMPARE(ui.spoken, QStringList({"Via Roma"})); // the street when there is no instruction
        QSignalSpy dismissed(p.screen.data(), &RouteSummaryViewController::dismissed);
        QTest::mouseClick(p.screen->recalculateButton(), Qt::LeftButton);
        QVERIFY(dismissed.wait(5000)); // unhandled: the screen dismisses itself, animated
        QCOMPARE(recorder.calls, QStringList({"repeat", "recalculate", "repeat", "recalculate"}));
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
        QCOMPARE(recorder.calls, QStringList({"close shown"})); // told before the screen goes
        QVERIFY(dismissed.wait(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!p.screen, 5000);
    }
};

TREVALO_TEST(RouteSummaryTest)
#include "test_routesummary.moc"
