/*
 * Tests the category shelf and the results card against a local HTTP server that plays back canned
 * answers. A test builds a PlacesRig, takes a shelf or a card from it, triggers a search or a
 * display, and reads the outcome from the recording delegates, the widgets and the server's
 * request log. Countdowns and fades follow the rig's clock, which moves when advance() is called,
 * while network answers arrive in real time and are awaited with the QTRY macros. Canned answers
 * go in before searchCategory() is called, because the search starts at once.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "mapkit/annotation.h"
#include "platform/geo.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstationannotation.h"
#include "searchui/activityspinner.h"
#include "searchui/poiresultscardview.h"
#include "searchui/quickpoishelfview.h"
#include "speech/localizationmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QUrlQuery>

namespace {
// Centre of the searches and origin of the distances. The expected viewbox and the station
// latitudes below are derived from these two numbers, so changing them means changing those
// expectations too.
const Coordinate kTorino(45.0689, 7.6806);

// Builds the fuel service's answer with count stations in a line going north, 0.01° apart. Station
// 2 is "N2" of brand "B2" at latitude 45.0889 with the price 1.82. A count of 0 gives a successful
// answer with an empty results list, which is how a test says that there are no stations nearby.
QByteArray mimitStations(int count)
{
    // The comma goes before every station but the first, because Qt's JSON parser rejects a
    // trailing comma. The first arg() fills all the %1 marks with the number and the second fills
    // %2 with the latitude, fixed at four decimals.
    QByteArray joined;
    for (int i = 1; i <= count; ++i) {
        joined += (i > 1 ? "," : "")
            + QStringLiteral(R"({"id":%1,"name":"N%1","brand":"B%1","address":"Via %1","distance":"1.5",)"
                             R"("location":{"lat":%2,"lng":7.6806},"fuels":[{"name":"Benzina","price":1.8%1,"isSelf":true}]})")
                  .arg(i)
                  .arg(45.0689 + i * 0.01, 0, 'f', 4)
                  .toUtf8();
    }
    return R"({"success":true,"results":[)" + joined + "]}";
}

// Keeps the last values the shelf reported and counts the reports. The counter is needed because
// an empty list that was reported and a search that reported nothing both leave found empty; finds
// is 1 in the first case and 0 in the second.
struct ShelfDelegate : QuickPOIShelfViewDelegate {
    void quickPOIShelfViewDidRequestSearchCategory(QuickPOIShelfView *, const QString &q, const QString &n) override
    {
        query = q;
        name = n;
    }
    void quickPOIShelfViewDidFindPOIs(QuickPOIShelfView *, const std::vector<std::shared_ptr<Annotation>> &a,
                                      const QString &n) override
    {
        found = a;
        foundName = n;
        ++finds;
    }
    void quickPOIShelfViewDidRequestClose(QuickPOIShelfView *) override { ++closes; }
    QString query, name, foundName;
    std::vector<std::shared_ptr<Annotation>> found;
    int finds = 0;
    int closes = 0;
};

// Records the place chosen on the card. The call counter lets a test prove that a drag or a close
// chose nothing, and that one tap on the button chose exactly once.
struct CardDelegate : POIResultsCardViewDelegate {
    void poiResultsCardViewDidSelectNavigateToPOI(POIResultsCardView *, const std::shared_ptr<Annotation> &a) override
    {
        chosen = a;
        ++calls;
    }
    std::shared_ptr<Annotation> chosen;
    int calls = 0;
};

// The map screen's window with the shelf at its usual place and size, or the results card.
struct PlacesRig {
    // The members depend on their order: env needs the server's address, and localization and fuel
    // need env. C++ builds members in declaration order and destroys them in reverse, so moving
    // one up could hand it an object that does not exist yet.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FuelPriceService fuel{env.env()};
    QWidget window;
    ShelfDelegate shelfDelegate;
    CardDelegate cardDelegate;

    // Italian is set explicitly, so the tests start with Italian texts. The fuel service gets its
    // notion of being in Italy's language through a function that asks localization at the time of
    // the call, so a later language switch in a test is seen there too.
    PlacesRig()
    {
        localization.setSelectedLanguagePreference(QStringLiteral("it"));
        fuel.setIsItalianFunction([this] { return localization.isItalian(); });
        window.resize(1024, 768);
        window.show();
    }
    // The caller owns the shelf although the window is its parent. Declared after the rig, the
    // pointer is destroyed before it, and the shelf then takes itself off the window's list of
    // children; if the window went first it would delete the shelf and the pointer would delete it
    // again.
    std::unique_ptr<QuickPOIShelfView> shelf()
    {
        auto s = std::make_unique<QuickPOIShelfView>(env.env(), fuel, localization, &window, 3000);
        s->setGeometry(24, 76, 420, QuickPOIShelfView::kHeight);
        s->setDelegate(&shelfDelegate);
        s->show();
        return s;
    }
    // Ownership works as in shelf(). The card is 984 wide, the window's 1024 less 20 on either
    // side, and ends 15 above the bottom edge. It is not shown here, because showWithAnnotations()
    // does that and a test checks that the card starts hidden.
    std::unique_ptr<POIResultsCardView> card()
    {
        auto c = std::make_unique<POIResultsCardView>(env.env(), localization, &window);
        c->setGeometry(20, 768 - 15 - POIResultsCardView::kHeight, 984, POIResultsCardView::kHeight);
        c->setDelegate(&cardDelegate);
        return c;
    }
    // Returns copies of the logged requests whose path matches exactly, in the order of the log.
    // The exact match matters: "/search" must not pick up "/ospzApi/search/zone", or the checks on
    // whether Nominatim was asked would count fuel requests.
    QList<FixtureHttpServer::Request> requestsTo(const QString &path) const
    {
        QList<FixtureHttpServer::Request> out;
        for (const auto &r : server.requests())
            if (r.path == path)
                out << r;
        return out;
    }
    // Moves the test clock and then runs the event loop for 40 ms of real time, so that what
    // became due can be delivered and the widgets can react before the next check.
    void advance(double seconds)
    {
        env.clock().advance(seconds);
        QTest::qWait(40);
    }
};

QString textOf(QWidget *card, const char *name)
{
    auto *label = card->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<none>");
}
} // namespace

// Covers the shelf: its layout and titles, where a search gets its places from, and what reaches
// the delegate when a service is busy, empty or failing.
class QuickPOIShelfTest : public QObject {
    Q_OBJECT
private slots:
    // Checks the arithmetic of a 420-wide shelf. Buttons are 68 wide and repeat every 72, so the
    // fifth spans 294 to 362; the close button follows after a gap of 4 at 366 and ends at 414,
    // which leaves the same margin of 6 as on the left.
    void layoutAt420()
    {
        PlacesRig rig;
        auto shelf = rig.shelf();
        const QList<QPushButton *> &buttons = shelf->categoryButtons();
        QCOMPARE(buttons.size(), 5);
        // Each a finger-sized target.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(buttons[i]->geometry(), QRect(6 + 72 * i, 6, 68, 48));
        QCOMPARE(shelf->closeButton()->geometry(), QRect(366, 6, 48, 48));
        QCOMPARE(shelf->closeButton()->property("iconName").toString(), QStringLiteral("close"));
        QStringList titles, icons;
        for (QPushButton *b : buttons) {
            titles << b->text();
            icons << b->property("iconName").toString();
            // Points are converted to pixels so that the limits hold at any screen resolution: at
            // 96 dpi, 8.25 points make 11 pixels. The lower limit is 70% of the upper one, and the
            // 1e-9 absorbs rounding in the conversion.
            const qreal pixels = b->font().pointSizeF() * b->logicalDpiY() / 72.0;
            QVERIFY2(pixels >= 7.7 - 1e-9 && pixels <= 11 + 1e-9, qPrintable(QString::number(pixels)));
            QVERIFY(b->font().bold());
        }
        QCOMPARE(titles, (QStringList{"Benzina", "Ristoranti", "Parcheggi", "Bar", "Farmacie"}));
        QCOMPARE(icons, (QStringList{"fuel", "restaurant", "parking", "cafe", "pharmacy"}));
        // The tap and the titles work from these properties. The query stays the English service
        // word whatever the language, while the name is the text shown on the button.
        QCOMPARE(buttons[2]->property("poi_query").toString(), QStringLiteral("parking"));
        QCOMPARE(buttons[2]->property("poi_type").toString(), QStringLiteral("amenity"));
        QCOMPARE(buttons[2]->property("poi_key").toString(), QStringLiteral("PARKING"));
        QCOMPARE(buttons[2]->property("poi_def").toString(), QStringLiteral("Parcheggi"));
        QCOMPARE(buttons[2]->property("poi_name").toString(), QStringLiteral("Parcheggi"));

        QTest::mouseClick(shelf->closeButton(), Qt::LeftButton);
        QCOMPARE(rig.shelfDelegate.closes, 1);
    }

    // The first button shows the selected fuel type and the others their category. The fuel type
    // is set after the language here, and the texts are read after both changes. With "Electric"
    // on the button, a tap still has to report the query "fuel" and the name "Fuel".
    void titlesFollowLanguageAndFuelType()
    {
        PlacesRig rig;
        auto shelf = rig.shelf();
        rig.fuel.setSelectedFuelType(FuelTypeLPG); // posts the prices notification
        QCOMPARE(shelf->categoryButtons()[0]->text(), QStringLiteral("GPL"));
        QCOMPARE(shelf->categoryButtons()[0]->property("poi_name").toString(), QStringLiteral("GPL"));
        rig.localization.setSelectedLanguagePreference(QStringLiteral("en"));
        rig.fuel.setSelectedFuelType(FuelTypeElectric);
        QCOMPARE(shelf->categoryButtons()[0]->text(), QStringLiteral("Electric"));
        QCOMPARE(shelf->categoryButtons()[1]->text(), QStringLiteral("Restaurants"));
        QCOMPARE(shelf->categoryButtons()[3]->text(), QStringLiteral("Cafe"));

        // The tap names the category, not the fuel type.
        QTest::mouseClick(shelf->categoryButtons()[0], Qt::LeftButton);
        QCOMPARE(rig.shelfDelegate.query, QStringLiteral("fuel"));
        QCOMPARE(rig.shelfDelegate.name, QStringLiteral("Fuel"));
        QTest::mouseClick(shelf->categoryButtons()[4], Qt::LeftButton);
        QCOMPARE(rig.shelfDelegate.query, QStringLiteral("pharmacy"));
        QCOMPARE(rig.shelfDelegate.name, QStringLiteral("Pharmacy"));
    }

    // Stations found by the fuel service must reach the delegate in a single report, without
    // Nominatim being asked. The canned stations list only Benzina, yet the annotations must carry
    // Diesel: their fuel type comes from the user's selection and not from the answer.
    void fuelStationsFromTheFuelService()
    {
        PlacesRig rig;
        rig.fuel.setSelectedFuelType(FuelTypeDiesel);
        rig.server.on("POST", QStringLiteral("/ospzApi/search/zone"), FixtureHttpServer::json(mimitStations(3)));
        auto shelf = rig.shelf();
        shelf->searchCategory(QStringLiteral("fuel"), kTorino, QStringLiteral("Benzina"));
        // The spinner has to run as soon as searchCategory() returns, before any answer is
        // handled.
        QVERIFY(shelf->spinner()->isAnimating());
        QTRY_COMPARE(rig.shelfDelegate.finds, 1);
        QVERIFY(!shelf->spinner()->isAnimating());
        QCOMPARE(rig.shelfDelegate.foundName, QStringLiteral("Benzina"));
        QCOMPARE(int(rig.shelfDelegate.found.size()), 3);
        for (const auto &a : rig.shelfDelegate.found) {
            auto station = std::dynamic_pointer_cast<FuelStationAnnotation>(a);
            QVERIFY(station);
            QCOMPARE(station->fuelType(), int(FuelTypeDiesel));
        }
        // value(0) gives an empty request when none was logged, so a missing request shows up as a
        // failed comparison of the radius instead of an out-of-range access.
        const QJsonObject body = QJsonDocument::fromJson(rig.requestsTo(QStringLiteral("/ospzApi/search/zone")).value(0).body).object();
        QCOMPARE(body.value("radius").toInt(), 10);
        QVERIFY(rig.requestsTo(QStringLiteral("/search")).isEmpty());
    }

    // With no station from the fuel service and an empty list from the interpreter path, the shelf
    // asks Nominatim and reports its places as plain annotations. There must be one report for the
    // whole chain, not one for every service that found nothing.
    void noFuelStationFallsBackToNominatim()
    {
        PlacesRig rig;
        rig.server.on("POST", QStringLiteral("/ospzApi/search/zone"), FixtureHttpServer::json(mimitStations(0)));
        rig.server.on("GET", QStringLiteral("/api/interpreter"), FixtureHttpServer::json(R"({"elements":[]})"));
        rig.server.on("GET", QStringLiteral("/search"),
                      FixtureHttpServer::json(R"([{"lat":"45.07","lon":"7.69","display_name":"Eni, Corso Regina Margherita, Torino"}])"));
        auto shelf = rig.shelf();
        shelf->searchCategory(QStringLiteral("fuel"), kTorino, QStringLiteral("Benzina"));
        QTRY_COMPARE(rig.shelfDelegate.finds, 1);
        const auto nominatim = rig.requestsTo(QStringLiteral("/search"));
        QCOMPARE(nominatim.size(), 1);
        // The viewbox reaches 0.06° from the centre on each side, in the order left, top, right,
        // bottom: 7.6806 - 0.06 = 7.6206 and 45.0689 + 0.06 = 45.1289, then 7.7406 and 45.0089.
        QCOMPARE(nominatim[0].query,
                 QStringLiteral("format=json&amenity=fuel&viewbox=7.6206,45.1289,7.7406,45.0089&bounded=1&limit=15"));
        QCOMPARE(int(rig.shelfDelegate.found.size()), 1);
        QVERIFY(!std::dynamic_pointer_cast<FuelStationAnnotation>(rig.shelfDelegate.found[0]));
        // The display name is cut at its commas: the first part becomes the title and the second
        // the subtitle. The town in the third part is dropped.
        QCOMPARE(rig.shelfDelegate.found[0]->title(), QStringLiteral("Eni"));
        QCOMPARE(rig.shelfDelegate.found[0]->subtitle(), QStringLiteral("Corso Regina Margherita"));
    }

    // A busy Nominatim: a notice over the buttons counts down to the retry, then the places come.
    void busyNominatimShowsTheNotice()
    {
        PlacesRig rig;
        rig.server.on("GET", QStringLiteral("/search"),
                      FixtureHttpServer::json(R"([{"lat":"45.07","lon":"7.68","display_name":"Bar Roma, Via Po, Torino"}])"));
        // Only the first request to this path gets the busy answer, which asks for a wait of 2
        // seconds. The retry then receives the places registered above.
        rig.server.answerFirstWith(QStringLiteral("/search"), FixtureHttpServer::busy(503, "2"));
        auto shelf = rig.shelf();
        shelf->searchCategory(QStringLiteral("cafe"), kTorino, QStringLiteral("Bar"));
        QTRY_VERIFY(shelf->busyLabel()->isVisible());
        QCOMPARE(shelf->busyLabel()->text(), QStringLiteral("Servizio occupato, riprovo tra 2 s"));
        QVERIFY(shelf->busyLabel()->geometry().intersects(shelf->categoryButtons().at(2)->geometry()));
        rig.advance(1);
        QCOMPARE(shelf->busyLabel()->text(), QStringLiteral("Servizio occupato, riprovo tra 1 s"));
        // A busy answer is not a result: the delegate must hear nothing until the retry has been
        // answered.
        QCOMPARE(rig.shelfDelegate.finds, 0);
        rig.advance(1);
        QTRY_COMPARE(rig.shelfDelegate.finds, 1);
        QVERIFY(!shelf->busyLabel()->isVisible());
        QCOMPARE(rig.shelfDelegate.found.at(0)->title(), QStringLiteral("Bar Roma"));

        // Asked again at once: the answer kept for the session, no request.
        shelf->searchCategory(QStringLiteral("cafe"), kTorino, QStringLiteral("Bar"));
        QTRY_COMPARE(rig.shelfDelegate.finds, 2);
        // The two requests are the busy one and its retry. The second search still makes its own
        // report to the delegate, although it sends nothing.
        QCOMPARE(rig.server.requestCount(), 2);
    }

    // The finds column separates an empty answer from a failure: a valid empty list is reported
    // once, while a wrong JSON shape, an error page or a broken connection is not reported at all.
    void nominatimAnswers_data()
    {
        QTest::addColumn<FixtureHttpServer::Response>("answer");
        QTest::addColumn<int>("finds");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("subtitles");
        // Four entries give three places. Positions may be strings or numbers; the entry without a
        // name takes the category's name "Farmacie", the one without a comma gets an empty
        // subtitle, and the one without a position is left out.
        QTest::newRow("places") << FixtureHttpServer::json(
            R"([{"lat":"45.07","lon":"7.68","display_name":"Farmacia Centrale, Via Roma, Torino"},)"
            R"({"lat":45.08,"lon":7.69},)"
            R"({"lat":"45.09","lon":"7.70","display_name":"Farmacia"},)"
            R"({"display_name":"No position, anywhere"}])")
                                << 1 << QStringList{"Farmacia Centrale", "Farmacie", "Farmacia"} << QStringList{"Via Roma", "", ""};
        QTest::newRow("empty list is reported") << FixtureHttpServer::json("[]") << 1 << QStringList{} << QStringList{};
        QTest::newRow("not an array") << FixtureHttpServer::json(R"({"error":"x"})") << 0 << QStringList{} << QStringList{};
        QTest::newRow("html error page") << FixtureHttpServer::text("<html>busy</html>", 503, "text/html") << 0
                                         << QStringList{} << QStringList{};
        FixtureHttpServer::Response reset;
        reset.failure = FixtureHttpServer::Failure::Reset;
        QTest::newRow("connection reset") << reset << 0 << QStringList{} << QStringList{};
    }
    void nominatimAnswers()
    {
        QFETCH(FixtureHttpServer::Response, answer);
        QFETCH(int, finds);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, subtitles);
        PlacesRig rig;
        rig.server.on("GET", QStringLiteral("/search"), answer);
        auto shelf = rig.shelf();
        shelf->searchCategory(QStringLiteral("pharmacy"), kTorino, QStringLiteral("Farmacie"));
        // Waits for the request first, so that a spinner that never started cannot pass for a
        // search that has finished.
        QVERIFY(rig.server.waitForRequests(1));
        QTRY_VERIFY(!shelf->spinner()->isAnimating());
        QCOMPARE(rig.shelfDelegate.finds, finds);
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")).value(0).query.section('&', 1, 1), QStringLiteral("amenity=pharmacy"));
        QStringList gotTitles, gotSubtitles;
        for (const auto &a : rig.shelfDelegate.found) {
            gotTitles << a->title();
            gotSubtitles << a->subtitle();
        }
        QCOMPARE(gotTitles, titles);
        QCOMPARE(gotSubtitles, subtitles);
        // Rows without places leave found empty, and reading its second element would then be out
        // of range. The entry checked is the one whose position came as numbers.
        if (!titles.isEmpty())
            QCOMPARE(rig.shelfDelegate.found[1]->coordinate(), Coordinate(45.08, 7.69));
    }
};

// Covers the results card: order and distances of the places, choosing one, closing, retitling on
// a language switch, and scrolling by drag.
class POIResultsCardTest : public QObject {
    Q_OBJECT
private:
    // Places lie due east of kTorino at the given distances, in the given order and not sorted.
    // The distance is also put in the title and subtitle, so "Farmacia 300" identifies the place
    // 300 m away wherever it ends up on the card.
    static std::vector<std::shared_ptr<Annotation>> placesAt(std::initializer_list<double> meters)
    {
        std::vector<std::shared_ptr<Annotation>> out;
        for (double m : meters)
            out.push_back(std::make_shared<PointAnnotation>(geo::destinationPoint(kTorino, 90, m),
                                                            QStringLiteral("Farmacia %1").arg(m), QStringLiteral("Via %1").arg(m)));
        return out;
    }

private slots:
    void nearestFirstAndNavigate()
    {
        PlacesRig rig;
        auto card = rig.card();
        QVERIFY(card->isHidden());
        const auto places = placesAt({1200, 300, 800});
        card->showWithAnnotations(places, QStringLiteral("Farmacie"), kTorino);
        QVERIFY(card->isVisible());
        // The card is visible at once but starts fully transparent, so visibility alone does not
        // show that the fade has ended. It must be opaque after 0.31 s on the test clock.
        QCOMPARE(card->opacity(), 0.0);
        rig.advance(0.31);
        QTRY_COMPARE(card->opacity(), 1.0);

        QCOMPARE(card->titleLabel()->text(), QStringLiteral("Farmacie 3 nelle vicinanze"));
        QCOMPARE(card->titleLabel()->geometry(), QRect(16, 10, 984 - 80, 28));
        QCOMPARE(card->closeButton()->geometry(), QRect(984 - 54, 0, 48, 48));
        QCOMPARE(card->scrollView()->geometry(), QRect(0, 48, 984, 172 - 52));
        // The strip is 12 + 210 for each place, here 642, which fits in 984 without scrolling.
        // Cards are 200 wide and start every 210, so they sit at 12, 222 and 432.
        QCOMPARE(card->scrollView()->widget()->size(), QSize(12 + 210 * 3, 172 - 52));
        const QList<QWidget *> cards = card->placeCards();
        QCOMPARE(cards.size(), 3);
        const QStringList distances{"300 m", "800 m", "1.2 km"};
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(cards[k]->geometry(), QRect(12 + 210 * k, 4, 200, 172 - 52 - 8));
            QCOMPARE(cards[k]->findChild<QWidget *>(QStringLiteral("PlacePin"))->property("iconName").toString(), QStringLiteral("pin"));
            QCOMPARE(textOf(cards[k], "PlaceDistance"), distances[k]);
        }
        QCOMPARE(textOf(cards[0], "PlaceTitle"), QStringLiteral("Farmacia 300"));
        QCOMPARE(textOf(cards[0], "PlaceSubtitle"), QStringLiteral("Via 300"));
        auto *go = cards[0]->findChild<QPushButton *>(QStringLiteral("NavigateButton"));
        QCOMPARE(go->text(), QStringLiteral("▶ Avvia Navigazione"));
        QCOMPARE(go->geometry(), QRect(10, 112 - 50, 180, 48));
        QCOMPARE(card->annotations(), places); // kept as received

        QTest::mouseClick(go, Qt::LeftButton);
        QCOMPARE(rig.cardDelegate.calls, 1);
        // The first card stands for places[1], the one 300 m away. The comparison is between
        // shared pointers, so the delegate must get the very object that was passed in, and the
        // sorting must not mix up cards and annotations.
        QCOMPARE(rig.cardDelegate.chosen, places[1]);
        rig.advance(0.26);
        QTRY_VERIFY(card->isHidden());
    }

    // Without a user position nothing can be sorted or measured, so the cards keep the received
    // order and show "--". A place without a title gets a general Italian name and an empty
    // subtitle.
    void withoutLocationTheReceivedOrder()
    {
        PlacesRig rig;
        auto card = rig.card();
        auto places = placesAt({1200, 300});
        places.push_back(std::make_shared<PointAnnotation>(kTorino));
        card->showWithAnnotations(places, QStringLiteral("Bar"), std::nullopt);
        const QList<QWidget *> cards = card->placeCards();
        QCOMPARE(cards.size(), 3);
        QCOMPARE(textOf(cards[0], "PlaceTitle"), QStringLiteral("Farmacia 1200"));
        QCOMPARE(textOf(cards[2], "PlaceTitle"), QStringLiteral("Punto di interesse"));
        QCOMPARE(textOf(cards[2], "PlaceSubtitle"), QString());
        for (QWidget *c : cards)
            QCOMPARE(textOf(c, "PlaceDistance"), QStringLiteral("--"));

        // Shown again: the cards are replaced.
        card->showWithAnnotations(placesAt({50}), QStringLiteral("Bar"), kTorino);
        QCOMPARE(card->placeCards().size(), 1);
        // Counts the widgets in the tree as well as the card's own list. Old cards that were
        // merely dropped from the list, or were still waiting for deletion, would be found here
        // and make the count larger than 1.
        QCOMPARE(card->findChildren<QWidget *>(QStringLiteral("PlaceCard")).size(), 1);
        QCOMPARE(textOf(card->placeCards()[0], "PlaceDistance"), QStringLiteral("50 m"));

        QTest::mouseClick(card->closeButton(), Qt::LeftButton);
        rig.advance(0.3);
        QTRY_VERIFY(card->isHidden());
        QCOMPARE(rig.cardDelegate.calls, 0);
    }

    // The rows lie on both sides of 1000 m, where the text changes from whole metres to kilometres
    // with one decimal. Rounding is to the nearest: 1249 m is 1.249 km and shows as 1.2, while
    // 1260 m shows as 1.3.
    void distanceEdges_data()
    {
        QTest::addColumn<double>("meters");
        QTest::addColumn<QString>("text");
        QTest::newRow("999.4") << 999.4 << "999 m";
        QTest::newRow("1000.5") << 1000.5 << "1.0 km";
        QTest::newRow("1249") << 1249.0 << "1.2 km";
        QTest::newRow("1260") << 1260.0 << "1.3 km";
        QTest::newRow("15400") << 15400.0 << "15.4 km";
    }
    void distanceEdges()
    {
        QFETCH(double, meters);
        // Metres divided by the radius give an angle in radians, and 180/π turns it into degrees
        // of latitude. With a radius of about 6,371 km, 1249 m come to roughly 0.0112°.
        QFETCH(QString, text);
        // Due north: the great-circle distance is the arc itself.
        const Coordinate place(kTorino.latitude + meters / geo::kEarthRadius * 180.0 / M_PI, kTorino.longitude);
        QCOMPARE(POIResultsCardView::distanceText(place, kTorino), text);
        QCOMPARE(POIResultsCardView::distanceText(place, std::nullopt), QStringLiteral("--"));
    }

    // A visible card must follow a language switch without being shown again. The category name
    // was passed in by the caller and stays as it was, so the Italian title reads "Pharmacy 3
    // nelle vicinanze". The button is looked up after the switch, so the test holds even if the
    // cards are built anew.
    void languageSwitchRetitles()
    {
        PlacesRig rig;
        auto card = rig.card();
        card->showWithAnnotations(placesAt({300, 800, 1200}), QStringLiteral("Pharmacy"), kTorino);
        rig.localization.setSelectedLanguagePreference(QStringLiteral("en"));
        QCOMPARE(card->titleLabel()->text(), QStringLiteral("Pharmacy 3 nearby"));
        QCOMPARE(card->placeCards()[0]->findChild<QPushButton *>(QStringLiteral("NavigateButton"))->text(),
                 QStringLiteral("▶ Start Navigation"));
        rig.localization.setSelectedLanguagePreference(QStringLiteral("it"));
        QCOMPARE(card->titleLabel()->text(), QStringLiteral("Pharmacy 3 nelle vicinanze"));
    }

    void stripScrollsByDragWithoutNavigating()
    {
        PlacesRig rig;
        auto card = rig.card();
        card->showWithAnnotations(placesAt({100, 200, 300, 400, 500, 600, 700}), QStringLiteral("Bar"), kTorino);
        rig.advance(0.31);
        QTRY_COMPARE(card->opacity(), 1.0);
        QScrollBar *bar = card->scrollView()->horizontalScrollBar();
        // Seven cards need 12 + 1470 = 1482, so the strip can scroll by 1482 - 984 = 498. The drag
        // of 120 stays well inside that range and is not cut short at the end.
        QCOMPARE(bar->maximum(), 12 + 210 * 7 - 984);
        auto *go = card->placeCards()[1]->findChild<QPushButton *>(QStringLiteral("NavigateButton"));
        // A drag that starts on a navigate button scrolls and navigates nowhere.
        // The finger moves on the screen; the button moves away under it.
        const QPoint start = go->mapToGlobal(QPoint(150, 14));
        QTest::mousePress(go, Qt::LeftButton, {}, go->mapFromGlobal(start));
        QVERIFY(go->isDown());
        // Positions are fixed on the screen and converted for every move, because the button
        // shifts left as the strip scrolls. Using fixed positions on the button would add the
        // scrolled distance to the movement.
        for (int dx = 10; dx <= 120; dx += 10)
            QTest::mouseMove(go, go->mapFromGlobal(start - QPoint(dx, 0)));
        QTest::mouseRelease(go, Qt::LeftButton, {}, go->mapFromGlobal(start - QPoint(120, 0)));
        QCOMPARE(bar->value(), 120);
        QCOMPARE(rig.cardDelegate.calls, 0);
        // The press did reach the button at first, as isDown() showed above. The drag has to take
        // it back, or the release would count as a click or leave the button looking pressed.
        QVERIFY(!go->isDown());
    }
};

// The .moc include that follows is needed because the Q_OBJECT classes are defined in a .cpp file;
// without it their meta-object code would be missing and the program would not link.
TREVALO_TEST(QuickPOIShelfTest)
TREVALO_TEST(POIResultsCardTest)
#include "test_nearbyplaces.moc"
