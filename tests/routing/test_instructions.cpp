/*
 * Holds the wording of route instructions, traffic labels, speed limits and toll hints to fixed
 * tables. Qt Test runs a slot that has a matching _data slot once per row of that table, and the
 * slot fetches the columns by name, so a renamed column has to change in both places. Texts are
 * asked for twice with the same input, true for Italian and false for English, so a change of
 * wording touches two expected columns. The speed limit rows go through two entry points that have
 * to give the same number. The rows share no state, so their order does not matter.
 */
#include "common/testregistry.h"

#include "routing/instructiontext.h"
#include "routing/routeinfo.h"
#include "routing/routingservice.h"

#include <QTest>

class InstructionTextTest : public QObject {
    Q_OBJECT
private slots:
    void osrmPhrases_data()
    {
        // An exit of 0 stands for no exit number and a bearing of -1.0 for no bearing: with -1.0
        // the departure phrase has no compass word. The values streamed into a row must follow the
        // order and types of these columns.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("modifier");
        QTest::addColumn<int>("exit");
        QTest::addColumn<double>("bearing");
        QTest::addColumn<QString>("street");
        QTest::addColumn<QString>("italian");
        QTest::addColumn<QString>("english");
        const QString via = QStringLiteral("Via Roma");
        QTest::newRow("depart") << "depart" << "" << 0 << -1.0 << via << "Parti verso su Via Roma" << "Head towards onto Via Roma";
        QTest::newRow("depart-unnamed") << "depart" << "right" << 0 << -1.0 << "" << "Parti verso" << "Head towards";
        // With a bearing, the compass word goes in and the street follows it; 10 degrees is near
        // enough to 0 to read as north. The modifier "right" leaves no trace in the departure
        // phrase.
        QTest::newRow("depart-north") << "depart" << "right" << 0 << 10.0 << via << "Parti verso nord su Via Roma"
                                      << "Head north on Via Roma";
        QTest::newRow("depart-southwest") << "depart" << "" << 0 << 225.0 << "" << "Parti verso sud-ovest" << "Head southwest";
        // 359 degrees has to wrap round to north, being one degree short of 360, and not fall into
        // the sector below it.
        QTest::newRow("depart-359") << "depart" << "" << 0 << 359.0 << "" << "Parti verso nord" << "Head north";
        // Arrival ignores both the side and the street it is given, so the phrase is the same for
        // any row of this type shown here.
        QTest::newRow("arrive-no-street") << "arrive" << "left" << 0 << -1.0 << via << "Destinazione raggiunta"
                                          << "Destination reached";
        QTest::newRow("turn-left") << "turn" << "left" << 0 << -1.0 << via << "Gira a sinistra su Via Roma" << "Turn left onto Via Roma";
        QTest::newRow("turn-right") << "turn" << "right" << 0 << -1.0 << via << "Gira a destra su Via Roma" << "Turn right onto Via Roma";
        QTest::newRow("sharp-left") << "turn" << "sharp left" << 0 << -1.0 << via << "Svolta stretta a sinistra su Via Roma"
                                    << "Sharp left onto Via Roma";
        QTest::newRow("sharp-right") << "turn" << "sharp right" << 0 << -1.0 << via << "Svolta stretta a destra su Via Roma"
                                     << "Sharp right onto Via Roma";
        QTest::newRow("slight-left") << "turn" << "slight left" << 0 << -1.0 << via << "Tieni la sinistra su Via Roma"
                                     << "Keep left onto Via Roma";
        QTest::newRow("slight-right") << "turn" << "slight right" << 0 << -1.0 << via << "Tieni la destra su Via Roma"
                                      << "Keep right onto Via Roma";
        // A U-turn is worded without the street even when one is passed, unlike the left and right
        // turns above.
        QTest::newRow("uturn-no-street") << "turn" << "uturn" << 0 << -1.0 << via << "Fai inversione a U" << "Make a U-turn";
        QTest::newRow("turn-straight") << "turn" << "straight" << 0 << -1.0 << via << "Prosegui dritto su Via Roma"
                                       << "Continue straight onto Via Roma";
        // Modifiers are matched by exact case. "Left" with a capital is not recognised, so the
        // phrase falls back to a turn without a side but keeps the street.
        QTest::newRow("turn-case-sensitive") << "turn" << "Left" << 0 << -1.0 << via << "Svolta su Via Roma" << "Turn onto Via Roma";
        // The end of a road is worded just like an ordinary turn to the same side.
        QTest::newRow("end-of-road") << "end of road" << "left" << 0 << -1.0 << via << "Gira a sinistra su Via Roma"
                                     << "Turn left onto Via Roma";
        // Exit 0 means the number is unknown, so the phrase speaks of "the exit" without an
        // ordinal. The modifier "right" is not worded.
        QTest::newRow("roundabout") << "roundabout" << "right" << 0 << -1.0 << via << "Alla rotonda prendi l'uscita su Via Roma"
                                    << "At the roundabout take the exit onto Via Roma";
        QTest::newRow("roundabout-2nd") << "roundabout" << "right" << 2 << -1.0 << via
                                        << "Alla rotonda prendi la 2ª uscita su Via Roma"
                                        << "At the roundabout take the 2nd exit onto Via Roma";
        QTest::newRow("rotary-1st") << "rotary" << "straight" << 1 << -1.0 << "" << "Alla rotonda prendi la 1ª uscita"
                                    << "At the roundabout take the 1st exit";
        QTest::newRow("roundabout-3rd") << "roundabout" << "" << 3 << -1.0 << "" << "Alla rotonda prendi la 3ª uscita"
                                        << "At the roundabout take the 3rd exit";
        // 12 ends in 2 but takes "th" in English, not "nd" as 2 does, so the suffix cannot come
        // from the last digit alone. The Italian ordinal keeps the same sign for 1, 2, 3 and 12.
        QTest::newRow("roundabout-12th") << "roundabout" << "" << 12 << -1.0 << "" << "Alla rotonda prendi la 12ª uscita"
                                         << "At the roundabout take the 12th exit";
        QTest::newRow("roundabout-turn") << "roundabout turn" << "left" << 0 << -1.0 << via
                                         << "Alla rotonda gira a sinistra su Via Roma" << "At the roundabout turn left onto Via Roma";
        // The exit number 2 is passed but not worded: it belongs to the entry phrase, and leaving
        // the roundabout names just the street.
        QTest::newRow("exit-roundabout") << "exit roundabout" << "right" << 2 << -1.0 << via << "Esci dalla rotonda su Via Roma"
                                         << "Exit the roundabout onto Via Roma";
        // Fork phrases leave the street out, and "left" and "slight left" share one wording, as
        // the next row shows.
        QTest::newRow("fork-left") << "fork" << "left" << 0 << -1.0 << via << "Al bivio tieni la sinistra" << "Keep left at the fork";
        QTest::newRow("fork-slight-left") << "fork" << "slight left" << 0 << -1.0 << via << "Al bivio tieni la sinistra"
                                          << "Keep left at the fork";
        QTest::newRow("fork-slight-right") << "fork" << "slight right" << 0 << -1.0 << via << "Al bivio tieni la destra"
                                           << "Keep right at the fork";
        QTest::newRow("fork-straight") << "fork" << "straight" << 0 << -1.0 << via << "Al bivio prosegui dritto"
                                       << "Continue straight at the fork";
        // A ramp names its side when the modifier gives one; the off ramp below has an empty
        // modifier and so no side.
        QTest::newRow("on-ramp") << "on ramp" << "slight right" << 0 << -1.0 << "A 500" << "Prendi l'uscita a destra su A 500"
                                 << "Take the exit on the right onto A 500";
        QTest::newRow("off-ramp") << "off ramp" << "" << 0 << -1.0 << via << "Prendi l'uscita su Via Roma" << "Take the exit onto Via Roma";
        QTest::newRow("continue-left") << "continue" << "left" << 0 << -1.0 << via << "Continua a sinistra su Via Roma"
                                       << "Continue left onto Via Roma";
        // The U-turn wording depends on the modifier here, not on the type: "continue" gives the
        // same text as "turn" did above.
        QTest::newRow("continue-uturn") << "continue" << "uturn" << 0 << -1.0 << via << "Fai inversione a U" << "Make a U-turn";
        QTest::newRow("new-name-slight-left") << "new name" << "slight left" << 0 << -1.0 << via
                                              << "Continua leggermente a sinistra su Via Roma"
                                              << "Continue slightly left onto Via Roma";
        // "straight" adds no word to a change of name, whereas "slight left" in the row before
        // does.
        QTest::newRow("new-name-straight") << "new name" << "straight" << 0 << -1.0 << via << "Continua su Via Roma"
                                           << "Continue onto Via Roma";
        QTest::newRow("merge-right") << "merge" << "slight right" << 0 << -1.0 << via << "Immettiti a destra su Via Roma"
                                     << "Merge right onto Via Roma";
        // An empty type still yields a usable phrase, the bare "Continue", so a step without a
        // known maneuver has something to show.
        QTest::newRow("empty-type") << "" << "" << 0 << -1.0 << "" << "Continua" << "Continue";
    }
    void osrmPhrases()
    {
        QFETCH(QString, type);
        QFETCH(QString, modifier);
        QFETCH(int, exit);
        QFETCH(double, bearing);
        QFETCH(QString, street);
        QFETCH(QString, italian);
        QFETCH(QString, english);
        // Filled by position: type, modifier, exit, bearing. Reordering the members of Maneuver
        // would change what this line means, and swapping type and modifier would still compile.
        const RouteText::Maneuver m{type, modifier, exit, bearing};
        QCOMPARE(RouteText::osrmInstruction(m, street, true), italian);
        QCOMPARE(RouteText::osrmInstruction(m, street, false), english);
    }

    // The phrase the voice adds after a "now": the maneuver's words without its street.
    void phrasesForThen_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("modifier");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("italian");
        QTest::addColumn<QString>("english");
        QTest::newRow("turn") << "turn" << "left" << 0 << "Gira a sinistra" << "Turn left";
        QTest::newRow("roundabout") << "roundabout" << "" << 2 << "Alla rotonda prendi la 2ª uscita"
                                    << "At the roundabout take the 2nd exit";
        QTest::newRow("fork") << "fork" << "slight right" << 0 << "Al bivio tieni la destra" << "Keep right at the fork";
        // From here on the maneuvers give an empty phrase in both languages: going straight on,
        // arriving, departing and leaving a roundabout. An empty text is thus a normal result that
        // a caller has to expect, not a failure.
        QTest::newRow("straight on") << "new name" << "straight" << 0 << "" << "";
        QTest::newRow("arrival") << "arrive" << "left" << 0 << "" << "";
        QTest::newRow("departure") << "depart" << "" << 0 << "" << "";
        QTest::newRow("leaving the roundabout") << "exit roundabout" << "right" << 2 << "" << "";
    }
    void phrasesForThen()
    {
        QFETCH(QString, type);
        QFETCH(QString, modifier);
        QFETCH(int, exit);
        QFETCH(QString, italian);
        QFETCH(QString, english);
        // The bearing is left out of the braces and takes its default, as no expected phrase here
        // needs a compass direction.
        QCOMPARE(RouteText::maneuverPhrase({type, modifier, exit}, true), italian);
        QCOMPARE(RouteText::maneuverPhrase({type, modifier, exit}, false), english);
    }

    void traffic_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("italian");
        QTest::addColumn<QString>("english");
        // The fraction is the share of slow segments along the route. The rows pin the steps
        // between labels without fixing the exact borders: 0.12 is still smooth and 0.2 is not,
        // 0.3 is still a slowdown and 0.4 is heavy.
        QTest::newRow("0.1") << 0.1 << "Scorrevole 🟢" << "Smooth Flow 🟢";
        QTest::newRow("0.12") << 0.12 << "Scorrevole 🟢" << "Smooth Flow 🟢";
        QTest::newRow("0.2") << 0.2 << "Rallentamenti 🟡" << "Slowdowns 🟡";
        QTest::newRow("0.3") << 0.3 << "Rallentamenti 🟡" << "Slowdowns 🟡";
        QTest::newRow("0.4") << 0.4 << "Traffico intenso 🔴" << "Heavy Traffic 🔴";
    }
    void traffic()
    {
        QFETCH(double, fraction);
        QFETCH(QString, italian);
        QFETCH(QString, english);
        QCOMPARE(RouteText::trafficDescription(fraction, true), italian);
        QCOMPARE(RouteText::trafficDescription(fraction, false), english);
    }

    void speedLimit_data()
    {
        QTest::addColumn<QString>("ref");
        QTest::addColumn<QString>("street");
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("limit");
        // The rows with a telling road name all cover 100 m in 10 s, which is 36 km/h. An average
        // that low cannot explain 130, 110 or 90, so the limit must come from the ref or the
        // street.
        QTest::newRow("A14") << "A14" << "" << 100.0 << 10.0 << 130;
        QTest::newRow("autostrada-name") << "" << "Autostrada del Sole" << 100.0 << 10.0 << 130;
        QTest::newRow("a1-lower-case") << "a1" << "" << 100.0 << 10.0 << 130;
        // Four digits after the "A" do not count as a motorway ref, so the result is the 50 of an
        // ordinary street.
        QTest::newRow("A1234-too-long") << "A1234" << "" << 100.0 << 10.0 << 50;
        QTest::newRow("tangenziale") << "" << "Tangenziale Est" << 100.0 << 10.0 << 110;
        QTest::newRow("RA13") << "RA13" << "" << 100.0 << 10.0 << 110;
        QTest::newRow("SS 16") << "SS 16" << "" << 100.0 << 10.0 << 90;
        // Provincial roads are recognised in lower case, without a space before the number, and
        // from the street name when the ref is empty.
        QTest::newRow("SP-no-space") << "" << "sp225 Via Emilia" << 100.0 << 10.0 << 90;
        QTest::newRow("statale") << "" << "Strada Statale" << 100.0 << 10.0 << 90;
        // Without a telling name the average speed decides. 1000 m in 40 s is 25 m/s, or 90 km/h,
        // and gives 110; in the following rows 100 km/h gives 130, 60 gives 90, 45 gives 70 and 30
        // gives 50.
        QTest::newRow("90kmh") << "" << "" << 1000.0 << 40.0 << 110;
        QTest::newRow("100kmh") << "" << "" << 1000.0 << 36.0 << 130;
        QTest::newRow("60kmh") << "" << "" << 1000.0 << 60.0 << 90;
        QTest::newRow("45kmh") << "" << "" << 1000.0 << 80.0 << 70;
        QTest::newRow("30kmh") << "" << "" << 1000.0 << 120.0 << 50;
        // 300 m in 10 s is 108 km/h, which over a longer stretch would give 130. A stretch this
        // short does not have its average trusted and falls back to 50.
        QTest::newRow("short-stretch") << "" << "" << 300.0 << 10.0 << 50;
        // A duration of zero allows no average speed, so the limit is the fallback 50 and no
        // division by zero may decide it.
        QTest::newRow("no-duration") << "" << "" << 1000.0 << 0.0 << 50;
        QTest::newRow("word-inside") << "" << "Via Pascoli" << 1000.0 << 120.0 << 50;
    }
    void speedLimit()
    {
        QFETCH(QString, ref);
        QFETCH(QString, street);
        QFETCH(double, distance);
        QFETCH(double, duration);
        QFETCH(int, limit);
        QCOMPARE(RouteText::deduceSpeedLimit(ref, street, distance, duration), limit);
        // The same four values go in through a step whose own speedLimit is left at its default,
        // so the limit has to be deduced and must match the direct call.
        ManeuverStep step;
        step.ref = ref;
        step.streetName = street;
        step.distance = distance;
        step.duration = duration;
        QCOMPARE(RoutingService::deduceSpeedLimitForStep(&step), limit);
    }

    // A limit already on the step wins over deduction: the ref "A14" alone would give 130, yet 70
    // comes back. A null step is accepted and gives 50.
    void speedLimitForStepPrefersItsOwn()
    {
        ManeuverStep step;
        step.ref = QStringLiteral("A14");
        step.speedLimit = 70;
        QCOMPARE(RoutingService::deduceSpeedLimitForStep(&step), 70);
        QCOMPARE(RoutingService::deduceSpeedLimitForStep(nullptr), 50);
    }

    void tollWords_data()
    {
        QTest::addColumn<QString>("ref");
        QTest::addColumn<QString>("street");
        QTest::addColumn<bool>("toll");
        QTest::newRow("A14-ref") << "A14" << "A14" << true;
        // The search looks inside words: "Strada12" contains "a1" when case is ignored, and that
        // is enough for a match.
        QTest::newRow("a1-inside-word") << "" << "Strada12" << true;
        QTest::newRow("pedaggio") << "" << "Barriera Pedaggio" << true;
        QTest::newRow("toll-road") << "" << "Toll Road" << true;
        QTest::newRow("plain-street") << "D6007" << "Boulevard du Larvotto" << false;
        // The space in "A 500" keeps it from matching, so roads written this way need another
        // sign, such as the classes of their intersections.
        QTest::newRow("a-space-500") << "A 500" << "" << false;
    }
    void tollWords()
    {
        QFETCH(QString, ref);
        QFETCH(QString, street);
        QFETCH(bool, toll);
        QCOMPARE(RouteText::mentionsTollOrMotorway(ref, street), toll);
    }
};

// The .moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file;
// without it the meta-object code would be missing at link time.
TREVALO_TEST(InstructionTextTest)
#include "test_instructions.moc"
