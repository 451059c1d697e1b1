// The demo's server answering the program's own clients from the recorded data set.
#include "common/testenv.h"
#include "common/testregistry.h"

#include "demo/demoanswers.h"
#include "demo/demodataset.h"
#include "demo/demoserver.h"
#include "mapkit/annotation.h"
#include "platform/geo.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstation.h"
#include "roaddata/speedcameraservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/osrmparser.h"
#include "routing/routingservice.h"
#include "search/searchengine.h"
#include "searchui/quickpoishelfview.h"
#include "speech/localizationmanager.h"
#include "tiles/osmtileoverlay.h"

#include <QImage>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

namespace {

// Coordinate takes latitude first, while OSRM paths, viewboxes and GeoJSON positions in this file
// put longitude first. The same place is therefore written the other way round in URLs and JSON.
const Coordinate kPortier(43.742, 7.4301);
const Coordinate kCasino(43.7396, 7.4277);
const Coordinate kFontvieille(43.7285, 7.414);
const Coordinate kPrincesseGrace(43.749, 7.437);
const Coordinate kMilano(45.4642, 9.19);

// The static is filled by the first call and then shared, so the recordings are read from disk
// once for all tests. A data set that fails to load ends the whole run through qFatal, because
// nearly every test here depends on it.
const DemoDataSet &dataSet()
{
    static DemoDataSet data = [] {
        DemoDataSet d;
        QString error;
        if (!d.load(DemoDataSet::locate(), &error))
            qFatal("demo data: %s", qPrintable(error));
        return d;
    }();
    return data;
}

// Reads the recorded places straight from the data set, past the server and the parsers. Tests
// take their expected counts from here, so a new recording with more places needs no change to
// those numbers.
QJsonArray placesOf(const QString &category)
{
    return QJsonDocument::fromJson(dataSet().read(dataSet().amenityAnswers().value(category))).array();
}

// Stands in for the shelf's owner and keeps the last list delivered. The counter tells a search
// that found nothing (finds is 1, found is empty) from one that has not answered yet.
struct ShelfResults : QuickPOIShelfViewDelegate {
    void quickPOIShelfViewDidRequestSearchCategory(QuickPOIShelfView *, const QString &, const QString &) override {}
    void quickPOIShelfViewDidFindPOIs(QuickPOIShelfView *, const std::vector<std::shared_ptr<Annotation>> &a,
                                      const QString &) override
    {
        found = a;
        ++finds;
    }
    void quickPOIShelfViewDidRequestClose(QuickPOIShelfView *) override {}
    std::vector<std::shared_ptr<Annotation>> found;
    int finds = 0;
};

// One demo server and the services of a program pointed at it.
struct Rig {
    // Members are constructed in this order, and the later ones are built from the earlier: tolls
    // needs localization and fuel, and routing needs all three. Moving a declaration would hand a
    // constructor an object that does not exist yet.
    DemoServer server{dataSet()};
    TestEnv env;
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FuelPriceService fuel{env.env()};
    TollGuruService tolls{env.env(), localization, fuel};
    RoutingService routing{env.env(), localization, fuel, tolls};

    Rig()
    {
        QString error;
        if (!server.start(&error))
            qFatal("%s", qPrintable(error));
        // This runs after the service members are built, so the tests rely on the services looking
        // up their addresses when they send a request. The deployment is taken only once start()
        // has succeeded.
        env.deployment() = server.deployment();
        localization.setLanguageOverride(QStringLiteral("it"));
    }

    // Turns the callback into a return value by running the event loop until the completion
    // arrives, for at most 10 seconds. A routing error and a timeout both give an empty list, so
    // callers notice either through the size they compare.
    RouteList routes(const Coordinate &from, const Coordinate &to, bool avoidTolls = false)
    {
        std::optional<RouteList> result;
        // Kept apart from result because a failed request also completes, with no route list.
        // Waiting on result alone would then run into the timeout.
        bool done = false;
        routing.calculateRoutesFrom(from, to, QStringLiteral("Demo"), avoidTolls, false, 0.22,
                                    RoutingService::RoutesCompletion([&](std::optional<RouteList> r, std::optional<Error>) {
                                        result = std::move(r);
                                        done = true;
                                    }));
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            qWarning("no routing answer");
        return result.value_or(RouteList{});
    }
};

// Takes an OSRM route object with GeoJSON geometry. Missing keys yield empty JSON values, so a
// route without geometry gives an empty line instead of an error.
std::vector<Coordinate> lineOf(const QJsonObject &route)
{
    std::vector<Coordinate> line;
    // GeoJSON positions are [longitude, latitude], so element 1 goes in as the latitude and
    // element 0 as the longitude.
    for (const QJsonValue &c : route.value(QLatin1String("geometry")).toObject().value(QLatin1String("coordinates")).toArray())
        line.emplace_back(c.toArray().at(1).toDouble(), c.toArray().at(0).toDouble());
    return line;
}

// A point `meters` along a line.
Coordinate along(const std::vector<Coordinate> &line, double meters)
{
    // Uses up the distance segment by segment. With segments of 100 m and 50 m and meters = 120,
    // the first is passed and leaves 20, and the second gives t = 20 / 50 = 0.4. The line must
    // have at least one point.
    for (std::size_t i = 1; i < line.size(); ++i) {
        const double d = geo::distance(line[i - 1], line[i]);
        // Repeated points make segments of length zero. Without d > 0, asking for 0 m on such a
        // segment would divide zero by zero.
        if (d >= meters && d > 0) {
            const double t = meters / d;
            return Coordinate(line[i - 1].latitude + t * (line[i].latitude - line[i - 1].latitude),
                              line[i - 1].longitude + t * (line[i].longitude - line[i - 1].longitude));
        }
        meters -= d;
    }
    // A distance beyond the end of the line gives its last point.
    return line.back();
}

} // namespace

// Tests at three depths: the data set alone, DemoAnswers called directly with a URL or a query,
// and a Rig whose real services send HTTP requests to a running server. Each test that uses the
// network makes its own Rig, so no service state passes from one test to the next. The class has
// Q_OBJECT in a .cpp file, which is why the .moc file is included at the end.
class DemoServerTest : public QObject {
    Q_OBJECT
private slots:
    void dataSetIsComplete()
    {
        const DemoDataSet &data = dataSet();
        QCOMPARE(data.region(), QStringLiteral("Monaco"));
        QCOMPARE(data.attribution(), QStringLiteral("© OpenStreetMap contributors"));
        QVERIFY(data.destinations().size() >= 3);
        // An absent or broken file parses to a null document, which is neither array nor object,
        // so the check covers both reading and parsing. The file's name is the failure message.
        for (const auto &files : {data.photonAnswers(), data.nominatimAnswers()}) {
            for (const QString &f : files)
                QVERIFY2(QJsonDocument::fromJson(data.read(f)).isArray() || QJsonDocument::fromJson(data.read(f)).isObject(), qPrintable(f));
        }
        // A place of each category the shelf asks Nominatim for, each of its kind.
        QStringList categories = data.amenityAnswers().keys();
        // Sorted so that the comparison does not depend on the order in which keys() returns the
        // categories.
        categories.sort();
        QCOMPARE(categories, (QStringList{"cafe", "parking", "pharmacy", "restaurant"}));
        for (const QString &category : categories) {
            const QJsonArray places = placesOf(category);
            QVERIFY2(places.size() >= 4, qPrintable(category));
            for (const QJsonValue &p : places) {
                QCOMPARE(p[QLatin1String("class")].toString(), QStringLiteral("amenity"));
                QCOMPARE(p[QLatin1String("type")].toString(), category);
            }
        }
        for (const QString &f : {data.camerasFile(), data.fuelStationsFile(), data.fuelPricesFile()})
            QVERIFY2(QJsonDocument::fromJson(data.read(f)).isObject(), qPrintable(f));
        // Other tests dereference this answer, so its absence is reported here as a plain failure.
        QVERIFY(data.osrmAnswer(data.trip().detourFile));
        // Nothing outside the folder is served.
        QVERIFY(data.read(QStringLiteral("../index.json")).isEmpty());
        // An absolute path must come back empty just like one that climbs out with "..".
        QVERIFY(data.read(QStringLiteral("/etc/hostname")).isEmpty());
    }

    // The index names an amenity file that the temporary folder does not contain. Loading has to
    // fail at once and name that file, so an incomplete data set shows up before any request is
    // made.
    void missingAmenityAnswerIsAnError()
    {
        QTemporaryDir dir;
        QFile index(dir.filePath(QStringLiteral("index.json")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write(R"({"start":{"lat":43.742,"lon":7.4301},"destinations":[{"title":"Casino","lat":43.7396,"lon":7.4277}],)"
                    R"("amenities":{"parking":"nominatim/amenity-parking.json"}})");
        // Closing flushes the text to disk before load() opens the same file.
        index.close();
        DemoDataSet data;
        QString error;
        QVERIFY(!data.load(dir.path(), &error));
        QVERIFY2(error.contains(QLatin1String("nominatim/amenity-parking.json")), qPrintable(error));
    }

    void deploymentIsLoopbackOnly()
    {
        Rig rig;
        const QJsonObject d = rig.server.deployment().toJson(false);
        // Walks over whatever keys the deployment has, so a service address added later is checked
        // too, provided its key ends in "URL".
        for (auto it = d.begin(); it != d.end(); ++it) {
            if (it.key().endsWith(QLatin1String("URL")))
                QVERIFY2(it.value().toString().startsWith(rig.server.baseUrl()), qPrintable(it.key()));
        }
        QCOMPARE(rig.server.deployment().wifiInterface, QStringLiteral("lo"));
        // The listening socket itself must be bound to 127.0.0.1. The addresses above only show
        // where clients are sent, not who could connect.
        QVERIFY(rig.server.servers().first()->serverAddress() == QHostAddress::LocalHost);
    }

    void recordedAlternatives()
    {
        Rig rig;
        const RouteList toCasino = rig.routes(kPortier, kCasino);
        QCOMPARE(toCasino.size(), std::size_t(4));
        // The polyline may stop a little short of the requested point because a route ends on a
        // road, hence a tolerance instead of equality.
        QVERIFY(geo::distance(toCasino.front()->polyline->coordinates().back(), kCasino) < 20);
        // Elsewhere: the recording nearest by its end points.
        const RouteList toPort = rig.routes(kPortier, Coordinate(43.735, 7.423));
        // No recording ends at the requested point. The answer ends where the chosen recording
        // ends, near 43.7315, 7.42, which is roughly 460 m from what was asked for.
        QCOMPARE(toPort.size(), std::size_t(3));
        QVERIFY(geo::distance(toPort.front()->polyline->coordinates().back(), Coordinate(43.7315, 7.42)) < 60);
        // Avoiding tolls asks Valhalla: recorded for Fontvieille → casino, refused elsewhere (OSRM then).
        const RouteList valhalla = rig.routes(Coordinate(43.7305, 7.4165), kCasino, true);
        QVERIFY(!valhalla.empty());
        // totalDistance is a fraction of metres, so it is rounded before the comparison. The exact
        // figure identifies the recording that was served.
        QCOMPARE(qRound(valhalla.front()->totalDistance), 2309); // the recorded Valhalla trip
        // The fallback shows in the count: the same four routes as the request without toll
        // avoidance at the top.
        QCOMPARE(rig.routes(kPortier, kCasino, true).size(), std::size_t(4));
    }

    void detourRerouteFromRecordedRoute()
    {
        // The demo trip leaves the plain route for the one through the breakwater; a reroute
        // from there is that route from the point the car has reached.
        Rig rig;
        const DemoDataSet &data = dataSet();
        const auto *via = data.osrmAnswer(data.trip().detourFile);
        QVERIFY(via);
        const std::vector<Coordinate> &line = via->routes.front();
        // 1200 m along the recorded line and then 8 m due east (bearing 90), so the start lies
        // beside the line, as a position fix would. The server has to find the nearest place on
        // the route by itself.
        const Coordinate detour = geo::destinationPoint(along(line, 1200), 90, 8);
        const RouteList reroute = rig.routes(detour, kPrincesseGrace);
        QCOMPARE(reroute.size(), std::size_t(1));
        const auto &r = *reroute.front();
        QVERIFY(geo::distance(r.polyline->coordinates().front(), detour) < 15);
        QVERIFY(geo::distance(r.polyline->coordinates().back(), kPrincesseGrace) < 5);
        // The expected length is the recorded total less the 1200 m already driven. The 30 m
        // margin takes up the sideways offset and the difference between measured geometry and
        // OSRM's own distances.
        const double total = via->document.value(QLatin1String("routes")).toArray().first().toObject().value(QLatin1String("distance")).toDouble();
        QVERIFY2(std::abs(r.totalDistance - (total - 1200)) < 30, qPrintable(QString::number(r.totalDistance)));
        // One leg: no arrival at the via point, the departure first, the arrival last.
        QCOMPARE(r.steps->front()->type, QStringLiteral("depart"));
        QCOMPARE(r.steps->back()->type, QStringLiteral("arrive"));
        for (std::size_t i = 1; i + 1 < r.steps->size(); ++i)
            QVERIFY((*r.steps)[i]->type != QLatin1String("arrive") && (*r.steps)[i]->type != QLatin1String("depart"));
    }

    // Qt Test runs the slot of the same name without "_data" once for each row. The rows cut the
    // recording before, close to and after its via point, so the join of the two legs is met from
    // each side.
    void routeFromKeepsTheAnswerWhole_data()
    {
        QTest::addColumn<double>("meters");
        QTest::newRow("first leg") << 300.0;
        QTest::newRow("near the via point") << 1990.0;
        QTest::newRow("second leg") << 3500.0;
    }
    void routeFromKeepsTheAnswerWhole()
    {
        QFETCH(double, meters);
        const auto *via = dataSet().osrmAnswer(dataSet().trip().detourFile);
        const Coordinate from = along(via->routes.front(), meters);
        // Called directly, without a server: 0 picks the first recorded route, the same one the
        // cut point was measured on.
        const QJsonObject answer = DemoAnswers::routeFrom(via->document, 0, from);
        const QJsonObject route = answer.value(QLatin1String("routes")).toArray().first().toObject();
        const std::vector<Coordinate> line = lineOf(route);
        QVERIFY(geo::distance(line.front(), from) < 1);
        // The steps follow each other along the line and add up to the route.
        const QJsonArray steps = route.value(QLatin1String("legs")).toArray().first().toObject().value(QLatin1String("steps")).toArray();
        // Index into the route's line at which the next step must begin.
        std::size_t place = 0;
        double sum = 0;
        for (const QJsonValue &s : steps) {
            const QJsonArray stepLine = s.toObject().value(QLatin1String("geometry")).toObject().value(QLatin1String("coordinates")).toArray();
            const Coordinate first(stepLine.first().toArray().at(1).toDouble(), stepLine.first().toArray().at(0).toDouble());
            QVERIFY(geo::distance(first, line[place]) < 0.5);
            // Neighbouring steps share a point, so a step of n points moves on by n - 1. For steps
            // of 5 and 3 points on a line of 7, place goes from 0 to 4 to 6, and the two-point
            // arrival takes it to 7, the size of the line.
            place += std::size_t(stepLine.size() - 1);
            sum += s.toObject().value(QLatin1String("distance")).toDouble();
        }
        // The arrival's two points are one repeated point at the end.
        QCOMPARE(place, line.size());
        QVERIFY(std::abs(sum - route.value(QLatin1String("distance")).toDouble()) < 0.5);
        const QJsonArray speeds = route.value(QLatin1String("legs")).toArray().first().toObject().value(QLatin1String("annotation")).toObject().value(QLatin1String("speed")).toArray();
        // The annotation holds one speed for each pair of neighbouring points, so a line of n
        // points needs n - 1 of them. Cutting the geometry without cutting this array would break
        // the match.
        QCOMPARE(std::size_t(speeds.size()), line.size() - 1);
        // The program's own parser takes it.
        Error error;
        const auto parsed = OsrmParser::parseRoutes(QJsonDocument(answer).toJson(), OsrmParser::Context{}, &error);
        QVERIFY2(parsed && parsed->size() == 1, qPrintable(error.localizedDescription));
    }

    // Besides a full name, the rows cover a word still being typed and a query in lower case,
    // which must find the title with its capitals.
    void searchFindsRecordedPlaces_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("title");
        QTest::newRow("casino") << "Casino" << "Casino de Monte-Carlo";
        QTest::newRow("typing") << "Fontv" << "Fontvieille";
        QTest::newRow("two words") << "port hercule" << "Port Hercule";
        QTest::newRow("accents") << "Palais Princier" << "Palais Princier de Monaco";
    }
    void searchFindsRecordedPlaces()
    {
        QFETCH(QString, query);
        QFETCH(QString, title);
        Rig rig;
        SearchEngine search(rig.env.env());
        search.setUserLocation(kPortier);
        QSignalSpy finished(&search, &SearchEngine::searchFinished);
        search.performSearch(query);
        // wait() counts only signals that arrive after it has begun, so this relies on the search
        // finishing from the event loop and not inside performSearch().
        QVERIFY(finished.wait(5000));
        QStringList titles;
        for (const auto &item : search.results())
            titles << item->title;
        // Only asks that the title is among the results, since a query may bring other places too.
        // On failure the titles found are printed.
        QVERIFY2(titles.contains(title), qPrintable(titles.join(QStringLiteral(", "))));
    }

    void unknownPlaceFindsNothing()
    {
        Rig rig;
        const DemoAnswers answers(dataSet());
        // Nothing found is a successful answer in each service's own empty form: a feature
        // collection for Photon, a bare array for Nominatim. The bytes are compared exactly;
        // "features" precedes "type" because QJsonObject writes its keys in sorted order.
        QCOMPARE(answers.photon(QStringLiteral("Colosseo")).body, QByteArray(R"({"features":[],"type":"FeatureCollection"})"));
        QCOMPARE(answers.nominatim(QStringLiteral("Colosseo")).body, QByteArray("[]"));
    }

    void nearbyPlacesFromTheShelf_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<Coordinate>("around");
        QTest::addColumn<QString>("place"); // empty: none there
        QTest::newRow("restaurant") << "restaurant" << kPortier << "Le Louis XV - Alain Ducasse à l'Hôtel de Paris";
        QTest::newRow("parking") << "parking" << kPortier << "Parking du Grimaldi Forum";
        QTest::newRow("cafe") << "cafe" << kPortier << "Café de Paris Monte-Carlo";
        QTest::newRow("pharmacy") << "pharmacy" << kPortier << "Pharmacie Boulevard des Moulins";
        QTest::newRow("far away") << "restaurant" << kMilano << "";
    }
    void nearbyPlacesFromTheShelf()
    {
        QFETCH(QString, category);
        QFETCH(Coordinate, around);
        QFETCH(QString, place);
        Rig rig;
        QuickPOIShelfView shelf(rig.env.env(), rig.fuel, rig.localization);
        ShelfResults results;
        shelf.setDelegate(&results);
        shelf.searchCategory(category, around, category);
        // Runs the event loop until the delegate has been called. It is called for an empty result
        // too, which the "far away" row depends on.
        QTRY_COMPARE(results.finds, 1);
        if (place.isEmpty()) {
            QCOMPARE(results.found.size(), std::size_t(0));
            return;
        }
        // All of Monaco lies within the shelf's box around Le Portier.
        QCOMPARE(qsizetype(results.found.size()), placesOf(category).size());
        QStringList titles;
        for (const auto &a : results.found)
            titles << a->title();
        QVERIFY2(titles.contains(place), qPrintable(titles.join(QStringLiteral(", "))));
    }

    // A viewbox is two opposite corners as longitude,latitude pairs, in either order. The first
    // two rows describe the same box, longitude 7.420 to 7.426 and latitude 43.733 to 43.737. A
    // box that cannot be read, or one with bounded=0, leaves the recorded list unfiltered.
    void amenityAnswersKeepToTheViewbox_data()
    {
        QTest::addColumn<QString>("amenity");
        QTest::addColumn<QString>("viewbox");
        QTest::addColumn<QString>("bounded");
        QTest::addColumn<QStringList>("places"); // "all": the whole file
        const QStringList port{"Quai des Artistes", "Stars'N'Bars"};
        const QStringList all{"all"};
        QTest::newRow("around the port") << "restaurant" << "7.420,43.737,7.426,43.733" << "1" << port;
        QTest::newRow("other corners") << "restaurant" << "7.426,43.733,7.420,43.737" << "1" << port;
        // The box lies around Milan and holds none of the recorded places, so the full list can
        // only come from ignoring it.
        QTest::newRow("not bounded") << "restaurant" << "9.13,45.52,9.25,45.40" << "0" << all;
        QTest::newRow("three numbers") << "restaurant" << "7.420,43.737,7.426" << "1" << all;
        QTest::newRow("a letter") << "restaurant" << "7.420,43.737,7.426,x" << "1" << all;
        QTest::newRow("nan") << "restaurant" << "nan,43.737,7.426,43.733" << "1" << all;
        QTest::newRow("no viewbox") << "restaurant" << "" << "1" << all;
        // An amenity that was not recorded still gets status 200, with an empty list.
        QTest::newRow("unknown category") << "casino" << "7.40,43.76,7.45,43.72" << "1" << QStringList{};
    }
    void amenityAnswersKeepToTheViewbox()
    {
        QFETCH(QString, amenity);
        QFETCH(QString, viewbox);
        QFETCH(QString, bounded);
        QFETCH(QStringList, places);
        // Only the path and the query matter here: the URL goes directly to answer(), and nothing
        // is sent over the network.
        QUrl url(QStringLiteral("http://127.0.0.1/search"));
        url.setQuery(QUrlQuery{{"format", "json"}, {"amenity", amenity}, {"viewbox", viewbox}, {"bounded", bounded}, {"limit", "15"}});
        const DemoAnswers::Reply reply = DemoAnswers(dataSet()).answer("GET", url, {});
        QCOMPARE(reply.status, 200);
        const auto parsed = QuickPOIShelfView::parseNominatimPlaces(reply.body, amenity);
        QVERIFY(parsed);
        // "all" is a marker, not a title: the count is compared with the recorded file. The other
        // rows compare the titles themselves, including their order.
        if (places == QStringList{"all"}) {
            QCOMPARE(parsed->size(), placesOf(amenity).size());
            return;
        }
        QStringList titles;
        for (const auto &p : *parsed)
            titles << p.title;
        QCOMPARE(titles, places);
    }

    void tilesDayAndNight()
    {
        Rig rig;
        for (int theme : {int(OSMTileOverlay::Standard), int(OSMTileOverlay::Dark)}) {
            OSMTileOverlay overlay(rig.env.env(), theme);
            struct Got {
                bool done = false;
                QByteArray data;
                bool failed = false;
            };
            const auto load = [&](TilePath p) {
                // The callback shares ownership of the result, so one that arrives after the 5
                // second wait still writes to live memory.
                auto got = std::make_shared<Got>();
                overlay.loadTileAtPath(p, [got](const QByteArray &d, const std::optional<Error> &e) {
                    got->data = d;
                    got->failed = e.has_value();
                    got->done = true;
                });
                QTest::qWaitFor([&] { return got->done; }, 5000);
                return *got;
            };
            // At zoom 16 the world is 65536 columns wide: (7.4277 + 180) / 360 * 65536 is about
            // 34120.2, so the casino is in column 34120.
            const Got casino = load({34120, 23895, 16}); // the casino at z16
            QVERIFY(casino.done && !casino.failed);
            const QImage image = QImage::fromData(casino.data);
            QCOMPARE(image.size(), QSize(256, 256));
            // Day land is light, night land dark.
            QCOMPARE(qGray(image.pixel(0, 0)) > 100, theme == OSMTileOverlay::Standard);
            // 120 columns further west, at about 6.77° east, outside the recorded area. Either an
            // error or empty data will do, but the callback must have come.
            const Got outside = load({34000, 23895, 16});
            QVERIFY(outside.done && (outside.failed || outside.data.isEmpty()));
        }
    }

    void camerasAndFuel()
    {
        Rig rig;
        SpeedCameraService cameras(rig.env.env());
        SpeedCameraList found;
        bool done = false;
        cameras.fetchCamerasAroundCoordinate(kPortier, 15000, [&](const SpeedCameraList &c, const std::optional<Error> &) {
            found = c;
            done = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        QCOMPARE(found.size(), std::size_t(4));

        FuelPriceService::StationList stations;
        // Without this reset the next wait would return at once on the earlier answer.
        done = false;
        rig.fuel.fetchStationsAroundCoordinate(kPortier, 5, [&](const FuelPriceService::StationList &s, const std::optional<Error> &) {
            stations = s;
            done = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        QCOMPARE(stations.size(), std::size_t(3));
        // One station with a self-service petrol price above 1.8 is enough, so stations without a
        // price do not fail the test.
        bool priced = false;
        for (const auto &s : stations)
            priced = priced || s->petrolPriceSelf > 1.8;
        QVERIFY(priced);

        done = false;
        rig.fuel.fetchOverpassStationsAroundCoordinate(kPortier, 5, [&](const FuelPriceService::StationList &s, const std::optional<Error> &) {
            // Assigned even when the request fails, so the three stations of the previous fetch
            // cannot be mistaken for this answer.
            stations = s;
            done = true;
        });
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        QCOMPARE(stations.size(), std::size_t(3));
    }

    void everythingElseIsNotFound()
    {
        const DemoAnswers answers(dataSet());
        QCOMPARE(answers.answer("GET", QUrl(QStringLiteral("http://127.0.0.1/v1/audio/speech")), {}).status, 404);
        QCOMPARE(answers.answer("GET", QUrl(QStringLiteral("http://127.0.0.1/day/17/1/1.png")), {}).status, 404);
        // The path is a known one but the first point has latitude 95, beyond the 90 a latitude
        // can reach. That is a bad request (400), not a missing resource (404).
        QCOMPARE(answers.answer("GET", QUrl(QStringLiteral("http://127.0.0.1/route/v1/driving/7.4,95;7.4,43.7")), {}).status, 400);
    }
};

TREVALO_TEST(DemoServerTest)
#include "test_demoserver.moc"
