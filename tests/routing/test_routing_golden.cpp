// Real answers against the route files they must give (costs left out: they belong to the
// fuel settings). On a mismatch the actual file is written to the test output folder.
#include "common/testenv.h"
#include "common/testregistry.h"

#include "routing/osrmparser.h"
#include "routing/routeclassification.h"
#include "routing/routefile.h"
#include "routing/valhallaparser.h"
#include "speech/localizationmanager.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {
// A file that can't be opened gives an empty array, just like an empty file. The caller checks the
// recorded answer for that, while a missing golden file simply compares as different and ends in
// the mismatch branch.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// No server or network is involved: a recorded answer goes through the parser, the classification
// and the route file writer in one straight line.
class RoutingGoldenTest : public QObject {
    Q_OBJECT
private slots:
    void answersGiveTheirRouteFiles_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("avoidTolls");
        QTest::newRow("osrm-short-urban-it") << "osrm/short_urban_gare_to_place_armes.json" << "it" << false;
        QTest::newRow("osrm-on-ramp-en") << "osrm/on_ramp_laghet_to_roquebrune.json" << "en" << false;
        // avoidTolls matters only for Valhalla rows, since the OSRM branch classifies without any
        // wishes.
        QTest::newRow("valhalla-baltimore-it") << "valhalla/bal_seagirt_pulaski__h1_t0_p2000__it-IT.json" << "it" << true;
    }
    void answersGiveTheirRouteFiles()
    {
        QFETCH(QString, answer);
        QFETCH(QString, language);
        QFETCH(bool, avoidTolls);
        TestEnv env;
        LocalizationManager localization(env.env(), [] { return QStringList{QStringLiteral("it-IT")}; });
        // The override must come before parsing, because the OSRM parser is handed isItalian() as
        // a plain flag at that moment.
        localization.setLanguageOverride(language);
        const QByteArray body = readFile(fixturePath(answer));
        QVERIFY(!body.isEmpty());
        const Coordinate destination(43.7338, 7.4174);
        const QString title = QStringLiteral("Arrivo");
        RouteList routes;
        Error error;
        // The folder in the answer's name picks the parser, so a new row needs an "osrm/" prefix
        // or it is read as a Valhalla answer.
        if (answer.startsWith(QLatin1String("osrm/"))) {
            auto parsed = OsrmParser::parseRoutes(body, {destination, title, localization.isItalian(), nullptr}, &error);
            QVERIFY2(parsed, qPrintable(error.localizedDescription));
            routes = *parsed;
            RouteClassification::reindexAndClassifyRoutes(routes, localization);
        } else {
            auto trips = ValhallaParser::parseTrips(body, {destination, title, nullptr}, &error);
            QVERIFY2(trips, qPrintable(error.localizedDescription));
            routes.push_back(trips->main);
            // The main trip is already in the list when the alternates are offered one by one, so
            // a near duplicate of it can be left out.
            for (const auto &alternate : trips->alternates)
                RouteClassification::appendUniqueRoute(alternate, routes);
            RouteClassification::reindexAndClassifyRoutes(routes, avoidTolls, false, localization);
        }
        const QByteArray actual = routefile::write(routes);
        // For example "osrm/x.json" in "it" is compared with "osrm/x.it.routes.json". The
        // replacement works on a copy because the answer's own name must stay as it is.
        const QString golden = fixturePath(QString(answer).replace(QLatin1String(".json"), QStringLiteral(".%1.routes.json").arg(language)));
        const QByteArray expected = readFile(golden);
        // The comparison is byte for byte, so a change in key order or number format counts as a
        // difference too.
        if (actual != expected) {
            // Only the bare file name is kept, so the output folder stays flat whichever subfolder
            // the golden file is in.
            const QString out = QStringLiteral(TREVALO_TEST_OUTPUT) + QLatin1Char('/') + QFileInfo(golden).fileName();
            QDir().mkpath(QFileInfo(out).path());
            QFile f(out);
            if (f.open(QIODevice::WriteOnly))
                f.write(actual);
            QFAIL(qPrintable(QStringLiteral("route file differs: diff %1 %2").arg(golden, out)));
        }
    }
};

TREVALO_TEST(RoutingGoldenTest)
#include "test_routing_golden.moc"
