/*
 * Checks the navigation session by playing event sequences and comparing the outcome with what was
 * expected. The main test is a table: each row's script runs on a fresh rig, then state, route
 * tag, request count, detour button and speech are compared, and the engine and ticker must agree
 * with the state. Route tags carry the number of the answer they came from, which shows whether a
 * reply was applied or dropped. The other tests also call the session directly, for route lines
 * and lifetimes, camera warnings and lost fixes.
 */
#include "sessionrig.h"

#include "common/testregistry.h"

#include "platform/displaylink.h"

#include <QSignalSpy>

namespace {
// A trip under way on the first of three routes, the voice quiet again.
const QString kDriving = QStringLiteral("choose; answer 3; start; wait 16; mark; ");

// `expected` appears in `said` in this order, other sentences may stand between.
bool saidInOrder(const QStringList &said, const QStringList &expected)
{
    // Index of the next sentence to find: for {x, a, y, b} and {a, b} it goes 0, 1, 1, 2 and
    // matches. An empty `expected` matches anything, which leaves speech unchecked in rows that
    // pair it with `exact` false.
    qsizetype at = 0;
    for (const QString &text : said) {
        if (at < expected.size() && text == expected[at])
            ++at;
    }
    return at == expected.size();
}
} // namespace

class NavigationSessionTest : public QObject {
    Q_OBJECT
private slots:
    // Each row: the events, then the state, the route driven (or highlighted), the requests
    // sent in all, whether the detour button shows, and what was said after the mark (in this
    // order; `exact` when nothing else may have been said).
    void eventSequences_data()
    {
        // Row values are streamed in the order of these columns and fetched by name in
        // eventSequences(), so types and names must agree in all three places. Rows built on
        // kDriving begin with one request and answer A1 behind them.
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("detour");
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<bool>("exact");
        const QString searching = QStringLiteral("Ricerca itinerari alternativi...");
        const QString recalculating = QStringLiteral("Ricalcolo del percorso in corso...");
        const QString ended = QStringLiteral("Navigazione terminata.");

        QTest::newRow("long press while driving, left") << kDriving + "press; wait 2; dismiss"
                                                        << "navigating" << "A1.0" << 1 << false << QStringList{} << true;
        // Nothing is asked until `confirm`, which sends request 2. The first route of the answer
        // is then driven at once, without a choice or a start event.
        QTest::newRow("long press while driving, taken")
            << kDriving + "press; confirm; answer 2" << "navigating" << "A2.0" << 2 << false
            << QStringList{searching, QStringLiteral("Inizia a guidare verso Punto sulla mappa.")} << true;
        QTest::newRow("long press while driving, its answer fails")
            << kDriving + "press; confirm; fail" << "navigating" << "A1.0" << 2 << false
            << QStringList{searching, QStringLiteral("Errore nel calcolo del percorso.")} << true;
        // Detours lie 150 m to the east and count as new roads, so the trip gives way to a choice.
        // The next row answers with the same roads and the trip stays on A1.0.
        QTest::newRow("other routes answered")
            << kDriving + "other; detours 2" << "choosing" << "A2.0" << 2 << false
            << QStringList{searching, QStringLiteral("Trovati 2 itinerari. Tocca quello desiderato per iniziare.")} << true;
        QTest::newRow("other routes on the road driven: the trip goes on")
            << kDriving + "other; answer 2" << "navigating" << "A1.0" << 2 << false
            << QStringList{searching, QStringLiteral("Nessun altro percorso ora: si continua sul percorso attuale.")} << true;
        // Selecting route 2 first shows that the highlight survives: a reset to the first route
        // would give A1.0.
        QTest::newRow("other routes while choosing, nothing new: the choice stays")
            << "choose; answer 3; select 2; wait 16; mark; other; answer 2" << "choosing" << "A1.2" << 2 << false
            << QStringList{searching, QStringLiteral("Nessun altro percorso")} << true;
        QTest::newRow("other routes while choosing, new ones")
            << "choose; answer 3; select 2; wait 16; mark; other; detours 2" << "choosing" << "A2.0" << 2 << false
            << QStringList{searching, QStringLiteral("Trovati 2 itinerari. Tocca quello desiderato per iniziare.")} << true;
        // The avoid options ask a new question: the same roads are offered again, sorted for it.
        QTest::newRow("avoid options, the same roads")
            << "choose; answer 3; select 2; wait 16; mark; avoid; answer 2" << "choosing" << "A2.0" << 2 << false
            << QStringList{QStringLiteral("Ricerca itinerari senza pedaggio..."),
                           QStringLiteral("Trovati 2 itinerari. Tocca quello desiderato per iniziare.")} << true;
        QTest::newRow("other routes failing: the trip goes on")
            << kDriving + "other; fail" << "navigating" << "A1.0" << 2 << false
            << QStringList{searching, QStringLiteral("Errore nel calcolo del percorso.")} << true;
        // The completion is called after the cancel, so this row also covers a late answer: it
        // must not bring back a route.
        QTest::newRow("other routes cancelled") << kDriving + "other; cancel; answer 2" << "idle" << "-" << 2 << false
                                                << QStringList{searching, ended} << true;
        QTest::newRow("reroute applied")
            << kDriving + "offroute; answer 1" << "navigating" << "A2.0" << 2 << false
            << QStringList{recalculating, QStringLiteral("Nuovo percorso pronto. Continua a guidare.")} << true;
        QTest::newRow("cancel during a reroute") << kDriving + "offroute; cancel; answer 1" << "idle" << "-" << 2 << false
                                                 << QStringList{recalculating, ended} << true;
        QTest::newRow("failed reroute")
            << kDriving + "offroute; fail" << "navigating" << "A1.0" << 2 << true
            << QStringList{recalculating, QStringLiteral("Ricalcolo non riuscito. Tocca Ricalcola per riprovare.")} << true;
        // Three requests: from `choose`, from `offroute` and from the button. The last stays
        // unanswered, hence `rerouting` and the old route.
        QTest::newRow("failed reroute, then the detour button") << kDriving + "offroute; fail; wait 13; detour"
                                                                << "rerouting" << "A1.0" << 3 << false << QStringList{} << false;
        // The 12-s limit runs on the monotonic clock: a wall clock set back or forward changes nothing.
        QTest::newRow("wall clock -1 h in the reroute wait") << kDriving + "offroute; answer 1; wait 13; wall -3600; offroute"
                                                             << "rerouting" << "A2.0" << 3 << false << QStringList{} << false;
        // Only 5 s have passed since the reroute, under the 12 s limit, so no third request goes
        // out. Measured on the wall clock the gap would be 3605 s and one would.
        QTest::newRow("wall clock +1 h in the reroute wait") << kDriving + "offroute; answer 1; wait 5; wall 3600; offroute"
                                                             << "navigating" << "A2.0" << 2 << false << QStringList{} << false;
        // Requests 2 and 3 come from the first two off-route events; the third only shows the
        // button. The announcement is expected once, so the second attempt is silent.
        QTest::newRow("third off-route: the button, no request")
            << kDriving + "offroute; wait 13; offroute; wait 13; offroute" << "rerouting" << "A1.0" << 3 << true
            << QStringList{recalculating} << true;
        // The 240 s are an upper bound, since driving stops on arrival. Arrival drops the current
        // route, hence the tag `-`.
        QTest::newRow("a whole drive to the arrival") << kDriving + "drive 240" << "arrived" << "-" << 1 << false
                                                      << QStringList{QStringLiteral("Sei arrivato a destinazione.")} << false;
    }
    void eventSequences()
    {
        QFETCH(QString, script);
        QFETCH(QString, state);
        QFETCH(QString, route);
        QFETCH(int, requests);
        QFETCH(bool, detour);
        QFETCH(QStringList, said);
        QFETCH(bool, exact);
        SessionRig rig;
        QVERIFY(rig.run(script));
        QCOMPARE(NavigationSession::stateName(rig.s().state()), state);
        QCOMPARE(rig.routeTag(), route);
        QCOMPARE(int(rig.requests.size()), requests);
        QCOMPARE(rig.s().isDetourButtonShown(), detour);
        if (exact)
            QCOMPARE(rig.texts(), said);
        else
            QVERIFY2(saidInOrder(rig.texts(), said), qPrintable(rig.texts().join(QStringLiteral(" | "))));
        // The engine follows exactly the route the session drives.
        if (rig.s().isNavigating())
            QCOMPARE(rig.s().engine().activeRoute(), rig.s().currentRoute());
        else
            QVERIFY(!rig.s().engine().hasActiveRoute());
        QCOMPARE(rig.s().ticker() != nullptr, rig.s().isNavigating());
    }

    // The lines shown: every offered route while choosing, the driven one alone during a trip.
    void routeLinesFollowTheTrip()
    {
        SessionRig rig;
        QVERIFY(rig.run(QStringLiteral("choose; answer 3")));
        QCOMPARE(rig.s().routeLines().size(), std::size_t(3));
        rig.s().selectRoute(2);
        QCOMPARE(rig.routeTag(), QStringLiteral("A1.2"));
        QVERIFY(rig.run(QStringLiteral("start; offroute; answer 1")));
        QCOMPARE(rig.s().routeLines(), RouteList{rig.s().currentRoute()});
        QCOMPARE(rig.routeTag(), QStringLiteral("A2.0"));
    }

    // Twenty reroutes keep no route but the last one alive.
    void twentyReroutesReleaseTheOldRoutes()
    {
        SessionRig rig;
        QVERIFY(rig.run(kDriving));
        // Weak pointers, so the test itself keeps no route alive. The rig does keep each
        // completion, so one that held on to an old route would be noticed here.
        std::vector<std::weak_ptr<RouteInfo>> driven;
        for (int i = 0; i < 20; ++i) {
            // The 13 s outlast the 12 s limit between reroutes; sooner, `offroute` would send
            // nothing and `answer` would call the old completion again.
            QVERIFY(rig.run(QStringLiteral("offroute; answer 1; wait 13")));
            driven.push_back(rig.s().currentRoute());
        }
        // Answer 1 began the trip and twenty reroutes followed, hence 21.
        QCOMPARE(rig.routeTag(), QStringLiteral("A21.0"));
        for (std::size_t i = 0; i + 1 < driven.size(); ++i)
            QVERIFY2(driven[i].expired(), qPrintable(QString::number(i)));
    }

    // A refused camera warning is said at the next check while the camera is still ahead.
    void refusedCameraWarningIsTriedAgain()
    {
        SessionRig rig;
        auto camera = std::make_shared<SpeedCamera>();
        camera->coordinate = Coordinate(45.0, 9.0);
        camera->speedLimit = 50;
        camera->osmId = 5;
        rig.cameras.mergeNewCameras({camera});
        // About 400 m south of the camera: metres are divided by 111195, the metres in a degree of
        // latitude. No route is loaded, so the warning works without a trip.
        rig.s().updateLocation(SessionRig::fix(45.0 - 400 / 111195.0, 9.0), 0);
        rig.voice.setVoiceMode(2); // muted: the warning is refused
        rig.s().checkSpeedCameraAlerts();
        QVERIFY(rig.s().cameraAlert());
        // The alert is shown but the camera isn't marked as warned; marking it here would silence
        // the next check.
        QCOMPARE(rig.s().cameraAlerts()->lastAlertedCameraId(), qint64(0));
        rig.voice.setVoiceMode(0);
        rig.s().updateLocation(SessionRig::fix(45.0 - 350 / 111195.0, 9.0), 0);
        rig.s().checkSpeedCameraAlerts();
        QCOMPARE(rig.texts(), QStringList{QStringLiteral("Attenzione, controllo della velocità a 350 metri. Limite 50 chilometri orari.")});
        QCOMPARE(rig.s().cameraAlerts()->lastAlertedCameraId(), qint64(5));
    }

    // Fixes that stop for 15 s outside a tunnel are said once, and so is their return.
    void gpsSignalLostAndBack()
    {
        SessionRig rig;
        QVERIFY(rig.run(kDriving + QStringLiteral("drive 10")));
        QSignalSpy lost(rig.session.get(), &NavigationSession::gpsLostChanged);
        // 160 ticks of 0.1 s make 16 s without a fix, just past the 15 s limit; the ticks after
        // the limit must not signal again.
        for (int i = 0; i < 160; ++i) {
            rig.env.clock().advance(0.1);
            rig.s().tick();
        }
        QCOMPARE(lost.size(), 1);
        QVERIFY(rig.s().isGpsLost());
        QVERIFY(rig.texts().contains(QStringLiteral("Segnale GPS perso")));
        // One fix is enough to end the loss, before another tick runs.
        rig.s().updateLocation(SessionRig::fix(45.461, 9.19), 0);
        QVERIFY(!rig.s().isGpsLost());
        rig.settle();
        QVERIFY(rig.texts().contains(QStringLiteral("Segnale GPS di nuovo disponibile")));
        QCOMPARE(lost.size(), 2);
    }
};

TREVALO_TEST(NavigationSessionTest)
#include "test_navigationsession.moc"
