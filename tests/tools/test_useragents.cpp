// Every outside service names itself with the program's one User-Agent and its own component.
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "common/useragent.h"
#include "speech/speechfakes.h"

#include "mapkit/remotetileoverlay.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/speedcameraservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routingservice.h"
#include "search/searchengine.h"
#include "searchui/quickpoishelfview.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/traffictileoverlay.h"

#include <QTest>

namespace {
const Coordinate kFrom(45.4642, 9.19);
const Coordinate kTo(44.4949, 11.3426);
// One tile serves all three tile services. Its position has no effect on the result, since the
// server gives the same answer to every path.
const TilePath kTile{2170, 1470, 12, 1.0};

// One request of each service against a server that answers everything with 404. The services
// live until the rig goes, which cancels what is still running.
struct Rig {
    // The order of these members matters. The server must exist before env takes its address, and
    // localization and fuel before tolls refers to them. Destruction runs the other way round.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    // The language list is fixed here, so the test does not depend on the machine's own settings.
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FuelPriceService fuel{env.env()};
    TollGuruService tolls{env.env(), localization, fuel};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    // A shared_ptr<void> remembers how to destroy the concrete type it was given, so one field can
    // hold any of the services. Being declared last it is destroyed first, while the members it
    // refers to are still alive.
    std::shared_ptr<void> service;

    Rig()
    {
        server.setHandler([](const FixtureHttpServer::Request &) { return FixtureHttpServer::text("", 404); });
    }

    // Takes the name of a data row and sets off that service's request without waiting for the
    // answer. The callbacks ignore their results, because only the request headers matter.
    // Branches that create an object store it in service, otherwise it would be gone when start
    // returns; fuel and tolls are members already and need no such step.
    void start(const QByteArray &which)
    {
        if (which == "routing") {
            auto routing = std::make_shared<RoutingService>(env.env(), localization, fuel, tolls);
            routing->calculateRoutesFrom(kFrom, kTo, QStringLiteral("Bologna"), [](auto, auto) {});
            service = routing;
        } else if (which == "tolls") {
            // The key is set before the fetch, so it is in place when the request is built. Its
            // value is arbitrary.
            tolls.setApiKey(QStringLiteral("test-key"));
            tolls.fetchTollsFrom(kFrom, kTo, [](auto, auto) {});
        } else if (which == "speed-cameras") {
            auto cameras = std::make_shared<SpeedCameraService>(env.env());
            cameras->fetchCamerasAroundCoordinate(kFrom, 5000, [](const auto &, const auto &) {});
            service = cameras;
        } else if (which == "fuel-stations") {
            fuel.fetchStationsAroundCoordinate(kFrom, 10, [](const auto &, const auto &) {});
        } else if (which == "search") {
            auto search = std::make_shared<SearchEngine>(env.env());
            search->performSearch(QStringLiteral("Via Roma 10 Torino"));
            service = search;
        } else if (which == "speech") {
            auto speech = std::make_shared<AISpeechService>(env.env(), localization, recorders, players);
            speech->setApiKey(QStringLiteral("sk-test"));
            speech->synthesizeSpeech(QStringLiteral("Ciao"), QString(), [](const auto &, const auto &) {});
            service = speech;
        } else if (which == "map-tiles") {
            // The deployment has to point at the test server before the overlay is built from env,
            // or the tile request could go to another address.
            env.deployment().osmTileURL = server.baseUrl();
            auto tiles = std::make_shared<OSMTileOverlay>(env.env());
            tiles->loadTileAtPath(kTile, [](const QByteArray &, const std::optional<Error> &) {});
            service = tiles;
        } else if (which == "traffic-tiles") {
            // The preference is stored before the overlay is created, so the key is already there
            // whenever the overlay reads it.
            env.defaults().setString(QString::fromLatin1(kPrefTrafficApiKey), QStringLiteral("abcdef123"));
            auto traffic = std::make_shared<TrafficTileOverlay>(env.env());
            traffic->loadTileAtPath(kTile, [](const QByteArray &, const std::optional<Error> &) {});
            service = traffic;
        } else if (which == "map-view-base") {
            RemoteTileOverlay::Options options;
            // This overlay gets no service environment, only options, so the server address goes
            // straight into its URL template.
            options.urlTemplate = server.baseUrl() + QStringLiteral("/{z}/{x}/{y}.png");
            auto base = std::make_shared<RemoteTileOverlay>(options);
            base->loadTileAtPath(kTile, [](const QByteArray &, const std::optional<Error> &) {});
            service = base;
        } else if (which == "nearby-places") {
            auto shelf = std::make_shared<QuickPOIShelfView>(env.env(), fuel, localization);
            shelf->executeNominatimSearch(QStringLiteral("pharmacy"), kFrom, QStringLiteral("Farmacie"));
            service = shelf;
        } else {
            // A row added to the table without a branch here aborts at once, instead of waiting
            // ten seconds for a request that never comes.
            qFatal("no such service in the table: %s", which.constData());
        }
    }
};
} // namespace

class UserAgentTest : public QObject {
    Q_OBJECT
private slots:
    void everyServiceNamesItself_data()
    {
        // The row's name selects the branch in Rig::start; the column holds the component that
        // must appear in the User-Agent. The two are separate names: the speed-cameras row expects
        // SpeedCameraModule.
        QTest::addColumn<QString>("component");
        QTest::newRow("routing") << "RoutingService";
        QTest::newRow("tolls") << "TollGuruService";
        QTest::newRow("speed-cameras") << "SpeedCameraModule";
        QTest::newRow("fuel-stations") << "ZevidiruviVedizo";
        QTest::newRow("search") << "SearchEngine";
        QTest::newRow("speech") << "AISpeech";
        QTest::newRow("map-tiles") << "TileEngine";
        QTest::newRow("traffic-tiles") << "TrafficClient";
        QTest::newRow("map-view-base") << "MapView";
        QTest::newRow("nearby-places") << "QuickPOIShelf";
    }
    void everyServiceNamesItself()
    {
        QFETCH(QString, component);
        // A new rig for each row, so the server's list holds requests of this one service only.
        Rig rig;
        rig.start(QTest::currentDataTag());
        // Without this check a service that sent nothing would pass, because the loop below would
        // have nothing to look at.
        QVERIFY(rig.server.waitForRequests(1, 10000));
        // A service may have sent more than one request by now, and each one received must carry
        // the right header.
        for (const auto &request : rig.server.requests()) {
            // An empty string means the header matches; otherwise the text says what is wrong and
            // is shown with the request's path.
            const QString wrong = userAgentMismatch(request.header("User-Agent"), component);
            QVERIFY2(wrong.isEmpty(), qPrintable(request.path + QStringLiteral(": ") + wrong));
        }
    }
};

TREVALO_TEST(UserAgentTest)
#include "test_useragents.moc"
