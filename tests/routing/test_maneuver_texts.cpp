// Every maneuver of every recorded answer: the panel's arrow goes the way the instruction says,
// and roundabouts carry the exit the answer gives.
#include "common/testenv.h"
#include "common/testregistry.h"

#include "demo/demodataset.h"
#include "routing/instructiontext.h"
#include "routing/osrmparser.h"
#include "routing/valhallaparser.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// The recorded answers of one server: the project's fixtures, the shared ones when present and
// the demo's.
QStringList answerFiles(const QString &server)
{
    // Paths come back in the order of the roots, so the project's own fixtures are read before the
    // others.
    QStringList roots{fixturePath(server)};
    // An empty path means there are no shared fixtures, and the root is then left out instead of
    // being searched as an empty directory name.
    if (const QString shared = sharedPath(QStringLiteral("fixtures/") + server); !shared.isEmpty())
        roots << shared;
    roots << DemoDataSet::locate() + QLatin1Char('/') + server;
    QStringList files;
    for (const QString &root : roots) {
        // Subdirectories are searched too. A root that does not exist simply yields no files, so a
        // wrong path shows up through the minimum number of files in the test, not here.
        QDirIterator it(root, {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Files with these two endings are skipped, so they are neither parsed nor counted
            // among the answers.
            if (!path.endsWith(QLatin1String(".routes.json")) && !path.endsWith(QLatin1String(".request.json")))
                files << path;
        }
    }
    return files;
}

// An unreadable file gives an empty array, the same as an empty file. The parser then finds no
// routes in it, so the file adds no steps to the count.
QByteArray read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Brings both servers' answers to one list of routes. A failed parse becomes an empty list with no
// error, so callers must check that they got something. The language flag reaches just the OSRM
// parser, which words the instructions itself.
RouteList routesOf(const QString &server, const QByteArray &answer, bool italian)
{
    if (server == QLatin1String("osrm")) {
        OsrmParser::Context context;
        context.italian = italian;
        return OsrmParser::parseRoutes(answer, context, nullptr).value_or(RouteList{});
    }
    RouteList routes;
    if (const auto trips = ValhallaParser::parseTrips(answer, {}, nullptr)) {
        // The main trip goes first and the alternates after it, in their order; roundaboutExits
        // builds its expected numbers in the same sequence. A null main trip is left out, so it is
        // not dereferenced later.
        if (trips->main)
            routes.push_back(trips->main);
        routes.insert(routes.end(), trips->alternates.begin(), trips->alternates.end());
    }
    return routes;
}

// Plain substring search with exact case, so the text has to be in lower case already, as the
// words passed in are.
bool mentions(const QString &text, std::initializer_list<const char *> words)
{
    for (const char *w : words) {
        if (text.contains(QLatin1String(w)))
            return true;
    }
    return false;
}

// What an arrow needs the words to say, read from the text with its street names taken out.
QString disagreement(const QString &arrow, const ManeuverStep &step)
{
    QString text = step.instruction.toLower();
    // A street name may itself contain a side: "turn right onto left bank" would seem to say both.
    // With the name removed, "turn right onto " is left and just the side of the turn counts.
    if (!step.streetName.isEmpty())
        text.remove(step.streetName.toLower());
    const bool left = mentions(text, {"sinistra", "left"});
    const bool right = mentions(text, {"destra", "right"});
    bool fine = true;
    // A side arrow needs its own side and must not find the other one, and the straight arrow must
    // find neither. An arrow outside these groups counts as a disagreement, so a new symbol has to
    // be added here.
    if (arrow == u"🏁")
        fine = mentions(text, {"destinazione", "destination", "arrivato", "arrived"});
    else if (arrow == u"🔄")
        fine = mentions(text, {"rotonda", "rotatoria", "roundabout", "uscita", "exit"});
    else if (arrow == u"↺")
        fine = mentions(text, {"inversione", "u-turn"});
    else if (arrow == u"↰" || arrow == u"↖" || arrow == u"⮡")
        fine = left && !right;
    else if (arrow == u"↱" || arrow == u"↗" || arrow == u"⮠")
        fine = right && !left;
    else if (arrow == u"↑")
        fine = !left && !right;
    else
        fine = false;
    // An empty string means the arrow and the words agree. The values go in through a single arg
    // call, so a percent sign within the instruction is not taken for a placeholder.
    return fine ? QString()
                : QStringLiteral("%1 (%2/%3) \"%4\"").arg(arrow, step.type, step.modifier, step.instruction);
}

} // namespace

// Checks the parsed steps against their arrows and against the raw answers. Real recordings are
// used, so the texts, types and modifiers appear in the combinations the servers send.
class ManeuverTextsTest : public QObject {
    Q_OBJECT
private slots:
    void arrowGoesTheWayTheWordsSay_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("italian");
        QTest::newRow("osrm it") << "osrm" << true;
        QTest::newRow("osrm en") << "osrm" << false;
        QTest::newRow("valhalla") << "valhalla" << true; // the server's own texts
    }
    void arrowGoesTheWayTheWordsSay()
    {
        QFETCH(QString, server);
        QFETCH(bool, italian);
        const QStringList files = answerFiles(server);
        // Guards against a pass on nothing: with the fixtures missing, the loops below would not
        // run and no problem would be found.
        QVERIFY(files.size() >= 10);
        int steps = 0;
        QStringList problems;
        for (const QString &file : files) {
            for (const auto &route : routesOf(server, read(file), italian)) {
                if (!route->steps)
                    continue;
                for (const auto &step : *route->steps) {
                    ++steps;
                    // The arrow comes from the type and modifier alone, while the instruction was
                    // worded by the parser or the server. Comparing the two catches a change made
                    // to one side.
                    const QString problem = disagreement(RouteText::maneuverArrow(step->type, step->modifier), *step);
                    // Problems are collected instead of failing at the first, so one run lists
                    // them all with their files.
                    if (!problem.isEmpty())
                        problems << QFileInfo(file).fileName() + QStringLiteral(": ") + problem;
                }
            }
        }
        problems.removeDuplicates();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        // Enough steps must really have been compared; files that parse to nothing would otherwise
        // leave the list of problems empty and pass.
        QVERIFY(steps > 300);
    }

    // The demo trip's fork bends left: the voice and the panel both say so.
    void demoTripLeftFork()
    {
        const QByteArray answer =
            read(DemoDataSet::locate() + QStringLiteral("/osrm/monaco_fontvieille_to_montecarlo.plain.json"));
        const RouteList routes = routesOf(QStringLiteral("osrm"), answer, false);
        QVERIFY(!routes.empty());
        const auto &steps = *routes.front()->steps;
        // Takes the first step that is both a fork and a slight left. If the recording had none,
        // the check on the iterator would stop the test before it is dereferenced.
        const auto fork = std::find_if(steps.begin(), steps.end(), [](const auto &s) {
            return s->type == QLatin1String("fork") && s->modifier == QLatin1String("slight left");
        });
        QVERIFY(fork != steps.end());
        QCOMPARE((*fork)->instruction, QStringLiteral("Keep left at the fork"));
        QCOMPARE(RouteText::maneuverArrow((*fork)->type, (*fork)->modifier), QStringLiteral("↖"));
    }

    // Roundabouts carry the exit number the answer gives, in the step and in its words.
    void roundaboutExits_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("file");
        QTest::newRow("osrm") << "osrm" << "osrm/roundabouts_portier_to_palais.json";
        QTest::newRow("valhalla liechtenstein") << "valhalla" << "valhalla/li_schaan_vaduz__h0_t0_p2000__en-US.json";
        QTest::newRow("valhalla monaco") << "valhalla" << "valhalla/mc_fontvieille_casino__h0_t0_p2000__it-IT.json";
    }
    void roundaboutExits()
    {
        QFETCH(QString, server);
        QFETCH(QString, file);
        const QByteArray answer = readFixture(file);
        // The exits as the answer numbers them, route by route, in step order.
        QList<int> expected;
        // The expected numbers are read straight from the JSON, without the project's parsers, so
        // that a mistake there cannot hide in both lists.
        const QJsonObject top = QJsonDocument::fromJson(answer).object();
        if (server == QLatin1String("osrm")) {
            for (const QJsonValue &r : top.value(QStringLiteral("routes")).toArray()) {
                for (const QJsonValue &s : r[QStringLiteral("legs")][0][QStringLiteral("steps")].toArray()) {
                    const QJsonObject m = s[QStringLiteral("maneuver")].toObject();
                    if (m.value(QStringLiteral("type")).toString() == QLatin1String("roundabout"))
                        expected << m.value(QStringLiteral("exit")).toInt();
                }
            }
        } else {
            // The main trip is placed first and the alternates follow, matching the order of
            // routesOf. The final comparison is by position, so the two orders have to stay the
            // same.
            QJsonArray trips{top.value(QStringLiteral("trip"))};
            for (const QJsonValue &a : top.value(QStringLiteral("alternates")).toArray())
                trips.append(a[QStringLiteral("trip")]);
            for (const QJsonValue &t : trips) {
                for (const QJsonValue &m : t[QStringLiteral("legs")][0][QStringLiteral("maneuvers")].toArray()) {
                    if (m[QStringLiteral("type")].toInt() == 26)
                        expected << m[QStringLiteral("roundabout_exit_count")].toInt();
                }
            }
        }
        QVERIFY(!expected.isEmpty());
        // Each number must be above 0 because the loop below skips steps whose exit is 0. A
        // missing count reads as 0 and would make the lists differ in length for the wrong reason.
        QVERIFY(std::all_of(expected.begin(), expected.end(), [](int e) { return e > 0; }));

        for (bool italian : {true, false}) {
            QList<int> found;
            for (const auto &route : routesOf(server, answer, italian)) {
                for (const auto &step : *route->steps) {
                    // Steps without an exit number are passed over, so one that lost its number
                    // shows up as a shorter list in the comparison.
                    if (step->type != QLatin1String("roundabout") || step->exitNumber == 0)
                        continue;
                    found << step->exitNumber;
                    const QString exit = RouteText::ordinalExit(step->exitNumber, italian);
                    if (server == QLatin1String("osrm")) {
                        // For exit 2 the Italian opening is "Alla rotonda prendi la 2ª uscita".
                        // Just the start is compared, since a street name may follow.
                        const QString start = italian ? QStringLiteral("Alla rotonda prendi la %1 uscita").arg(exit)
                                                      : QStringLiteral("At the roundabout take the %1 exit").arg(exit);
                        QVERIFY2(step->instruction.startsWith(start), qPrintable(step->instruction));
                    }
                }
            }
            QCOMPARE(found, expected);
            if (server != QLatin1String("osrm"))
                break; // the server's texts come in the language of the answer
        }
    }
};

TREVALO_TEST(ManeuverTextsTest)
#include "test_maneuver_texts.moc"
