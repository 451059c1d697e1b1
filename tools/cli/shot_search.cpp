/*
 * Builds the search page, the shelf and the results card in chosen states and grabs each as an
 * image. Each render function makes its own throwaway environment on the stack, puts the widget
 * into the wanted state and grabs it while everything it depends on is still alive. Some states
 * come from feeding the engine's data and signals by hand, others from a real search against an
 * address on this machine. The objects at the end tie each function to the name and description a
 * shot is asked for by.
 */
#include "screenshot.h"

#include "demo/demodataset.h"
#include "demo/demoserver.h"
#include "mapkit/annotation.h"
#include "platform/audioplayer.h"
#include "platform/audiorecorder.h"
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"
#include "roaddata/fuelpriceservice.h"
#include "search/searchengine.h"
#include "searchui/activityspinner.h"
#include "searchui/poiresultscardview.h"
#include "searchui/quickpoishelfview.h"
#include "searchui/searchviewcontroller.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>

namespace {
// The shots never touch the user's settings: fresh defaults in a temporary folder, a clock
// that stands still, no network.
struct ShotEnv {
    // Members are built from top to bottom: paths takes its root from dir, and defaults takes its
    // file from paths. Destruction runs the other way, so the temporary folder is removed last,
    // after the defaults stored in it are gone. Keep this order when adding members.
    QTemporaryDir dir;
    Paths paths{dir.path() + QStringLiteral("/config"), dir.path() + QStringLiteral("/caches"), dir.path() + QStringLiteral("/tmp")};
    UserDefaults defaults{paths.defaultsFile()};
    FakeClock clock;
    NotificationCenter notifications;
    DeploymentConfig deployment = DeploymentConfig::current();

    // The body runs after all members are built, so defaults receives its file path before the
    // config folder exists. The folders are there before env() can be called on the finished
    // object.
    ShotEnv()
    {
        QDir().mkpath(paths.configDir());
        QDir().mkpath(paths.cachesDir());
        QDir().mkpath(paths.tempDir());
    }
    // Hands out pointers to this object's own members, so it must outlive each service built from
    // the result and must not be moved. A change made to a member later, such as the URLs
    // renderSearchOutcome sets in deployment, is seen through the same pointer.
    ServiceEnv env() { return ServiceEnv{&defaults, &clock, &paths, &deployment, &notifications}; }
};

// Listens to nothing: the listening state without a microphone.
class SilentRecorder final : public AudioRecorder {
public:
    explicit SilentRecorder(QString path) : m_path(std::move(path)) {}
    bool record() override { return true; }
    // The callback goes to the main queue instead of being called directly from here.
    void stop(std::function<void()> stopped) override { MainQueue::async(std::move(stopped)); }
    QString filePath() const override { return m_path; }

private:
    QString m_path;
};

// Reports an input so that dictation can start on a machine that has no microphone. Making a
// recorder cannot fail here, so the settings are ignored and the error argument is left untouched.
class SilentRecorders final : public AudioRecorderProvider {
public:
    bool hasAudioInput() const override { return true; }
    std::unique_ptr<AudioRecorder> makeRecorder(const QString &filePath, const AudioRecorderSettings &,
                                                std::optional<Error> *) override
    {
        return std::make_unique<SilentRecorder>(filePath);
    }
};

// A Photon answer for "Via Roma" near Torino, in the server's own format.
const char kPhotonViaRoma[] = R"({"features":[
{"geometry":{"coordinates":[7.6829,45.0677],"type":"Point"},"type":"Feature","properties":{"osm_id":24694218,"country":"Italia","city":"Torino","countrycode":"IT","postcode":"10121","type":"street","osm_type":"W","osm_key":"highway","street":"Via Roma","osm_value":"pedestrian","name":"Via Roma","state":"Piemonte"}},
{"geometry":{"coordinates":[7.6831,45.0672],"type":"Point"},"type":"Feature","properties":{"osm_id":4529823712,"country":"Italia","city":"Torino","countrycode":"IT","postcode":"10123","type":"house","osm_type":"N","osm_key":"place","housenumber":"10","street":"Via Roma","osm_value":"house","state":"Piemonte"}},
{"geometry":{"coordinates":[7.6615,45.0551],"type":"Point"},"type":"Feature","properties":{"osm_id":3341256,"country":"Italia","city":"Torino","countrycode":"IT","postcode":"10126","type":"house","osm_type":"N","osm_key":"amenity","housenumber":"2","street":"Via Roma","osm_value":"pharmacy","name":"Farmacia Centrale di Via Roma","state":"Piemonte"}},
{"geometry":{"coordinates":[7.6402,45.0951],"type":"Point"},"type":"Feature","properties":{"osm_id":28841120,"country":"Italia","city":"Collegno","countrycode":"IT","postcode":"10093","type":"street","osm_type":"W","osm_key":"highway","street":"Via Roma","osm_value":"residential","name":"Via Roma","state":"Piemonte"}},
{"geometry":{"coordinates":[7.5762,45.0634],"type":"Point"},"type":"Feature","properties":{"osm_id":28841188,"country":"Italia","city":"Rivoli","countrycode":"IT","postcode":"10098","type":"street","osm_type":"W","osm_key":"highway","street":"Via Roma","osm_value":"tertiary","name":"Via Roma","state":"Piemonte"}},
{"geometry":{"coordinate":[7.71,45.0]},"type":"Feature","properties":{"name":"broken feature without a position"}}
],"type":"FeatureCollection"})";

// Something like a day map behind the floating panels.
class MapBackdrop : public QWidget {
protected:
    // Everything is placed as a fraction of the widget's size, so the picture fills any size a
    // shot asks for. At a width of 1024 the green band starts at x 341 and is 204 wide.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(236, 232, 224));
        p.fillRect(QRect(width() / 3, 0, width() / 5, height()), QColor(200, 223, 186));
        p.setPen(QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap));
        // Both ends lie 20 pixels outside the widget, more than the 7 pixel radius of the round
        // cap, so the road seems to run on past the edges.
        p.drawLine(QPointF(-20, height() * 0.7), QPointF(width() + 20, height() * 0.2));
        p.setPen(QPen(QColor(252, 214, 164), 10, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(width() * 0.15, -10), QPointF(width() * 0.55, height() + 10));
    }
};

// Lets the clock-driven timers and animations run to their end.
void settle(FakeClock &clock, const std::function<bool()> &done)
{
    // Two kinds of time are at work. The fake clock jumps 5 s once, then the real event loop runs
    // until done() holds or 2 s of real time have passed. Nothing tells the caller which of the
    // two ended the wait.
    clock.advance(5);
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// QSize counts as valid when both sides are 0 or more. A default-constructed size is -1 by -1 and
// gives the fallback, while 0 by 0 would be taken as asked.
QSize sizeOr(const ScreenshotRequest &r, QSize fallback)
{
    return r.size.isValid() ? r.size : fallback;
}

// The member order matters: page is built from speech, and speech from recorders and shotEnv. They
// are destroyed in reverse, so the page goes first, while what it was given still exists.
struct SearchShot {
    ShotEnv shotEnv;
    SilentRecorders recorders;
    AISpeechService speech{shotEnv.env(), LocalizationManager::sharedManager(), recorders, AudioPlayerProvider::system()};
    SearchViewController page{shotEnv.env(), speech, LocalizationManager::sharedManager()};

    SearchShot()
    {
        const struct {
            const char *title;
            double lat, lon;
        } recents[] = {
            {"Via Roma 10, Torino, Piemonte", 45.0672, 7.6831},
            {"Casa", 45.4642, 9.19},
            {"Stazione Centrale, Milano", 45.4859, 9.2049},
            {"Place du Casino, Monaco", 43.7397, 7.4275},
            {"Aeroporto di Genova Cristoforo Colombo, Genova, Liguria", 44.4133, 8.8375},
        };
        // Saves from the last entry to the first, an hour apart, so the first one in the table
        // gets the newest time: the airport is saved at 3600 s and "Via Roma 10" at 18000 s after
        // the clock's start. The index is signed because the loop ends by going below zero.
        for (int i = int(std::size(recents)) - 1; i >= 0; --i) {
            shotEnv.clock.advance(3600);
            SearchViewController::saveRecentDestinationWithTitle(shotEnv.defaults, shotEnv.clock, QString::fromUtf8(recents[i].title),
                                                                 Coordinate(recents[i].lat, recents[i].lon));
        }
        // The position and the load come after the saving, so the five destinations are already in
        // the defaults when the page loads.
        page.setUserLocation(Coordinate(45.0703, 7.6869));
        page.viewDidLoad();
    }
};

// The state SearchShot's constructor leaves is the one wanted, so the page is grabbed as it is.
QImage renderSearchRecents(const ScreenshotRequest &r, QString *)
{
    SearchShot shot;
    return Screenshot::grab(&shot.page, sizeOr(r, QSize(1024, 768)), r.scale);
}

QImage renderSearchResults(const ScreenshotRequest &r, QString *error)
{
    SearchShot shot;
    const QString query = QStringLiteral("Via Roma");
    // Goes through the engine's real parser, so the rows have the form a live answer would give.
    // The last feature in the text has "coordinate" where the others have "coordinates".
    const QList<SearchItemPtr> items = SearchEngine::parsePhotonResults(QByteArray(kPhotonViaRoma), std::nullopt, query);
    // An empty list would give a picture of the wrong state, so the shot fails with a message and
    // a null image instead.
    if (items.isEmpty()) {
        *error = Cli::text("screenshot: la risposta registrata non dà risultati", "screenshot: the recorded answer gives no results");
        return {};
    }
    shot.page.searchField()->setText(query);
    SearchEngine &engine = shot.page.engine();
    // No search runs here: the engine's state is filled in by hand. All of it is set before
    // resultsChanged is emitted, so that whoever listens reads the complete state. Qt signals are
    // public, which lets this function emit them from outside the engine.
    engine.setResults(items);
    engine.setShowingRecents(false);
    // With a single hit the button stays off.
    engine.setShowMapAllButton(items.size() > 1);
    emit engine.resultsChanged();
    return Screenshot::grab(&shot.page, sizeOr(r, QSize(1024, 768)), r.scale);
}

// A search asked of servers on this machine only, run until it ends (bounded).
QImage renderSearchOutcome(const ScreenshotRequest &r, QString *error, bool anyServer)
{
    SearchShot shot;
    std::unique_ptr<DemoServer> server;
    DemoDataSet data;
    QString base = QStringLiteral("http://127.0.0.1:9"); // nobody listens there
    if (anyServer) {
        // The demo's own server knows no such place: an answer with nothing in it.
        if (!data.load(DemoDataSet::locate(), error))
            return {};
        server = std::make_unique<DemoServer>(data);
        if (!server->start(error))
            return {};
        base = server->baseUrl();
    }
    // Set after the page was built but before the search starts. This works because the services
    // hold a pointer to this deployment object. Both addresses are replaced, so neither of the two
    // search servers is the configured one.
    shot.shotEnv.deployment.photonURL = base;
    shot.shotEnv.deployment.nominatimURL = base;
    const QString query = QStringLiteral("Qwertz 99");
    shot.page.searchField()->setText(query);
    SearchEngine &engine = shot.page.engine();
    engine.performSearch(query);
    QElapsedTimer waited;
    waited.start();
    // Both tests are needed: isSearching() may still be false before the work has begun, and the
    // finished query stays empty until a search has ended. After 10 s the page is grabbed in
    // whatever state it has reached.
    while ((engine.isSearching() || engine.finishedQuery().isEmpty()) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return Screenshot::grab(&shot.page, sizeOr(r, QSize(1024, 768)), r.scale);
}

// Plays the signals of a waiting search without calling performSearch(). The list is emptied and
// recents are switched off first, so that no rows from the start remain when the busy signals
// arrive.
QImage renderSearchBusy(const ScreenshotRequest &r, QString *)
{
    SearchShot shot;
    shot.page.searchField()->setText(QStringLiteral("Piazza Castello"));
    SearchEngine &engine = shot.page.engine();
    engine.setResults({});
    engine.setShowingRecents(false);
    emit engine.resultsChanged();
    emit engine.searchingChanged(true);
    emit engine.serviceBusy(5);
    return Screenshot::grab(&shot.page, sizeOr(r, QSize(1024, 768)), r.scale);
}

QImage renderSearchListening(const ScreenshotRequest &r, QString *)
{
    SearchShot shot;
    shot.page.startVoiceRecording();
    // The image is taken before the recording is cancelled, since cancelling ends the state to be
    // shown. Cancelling still has to happen before shot is destroyed at the end of the function.
    const QImage image = Screenshot::grab(&shot.page, sizeOr(r, QSize(1024, 768)), r.scale);
    shot.page.cancelVoiceRecording();
    return image;
}

QImage renderShelf(const ScreenshotRequest &r, bool busy)
{
    ShotEnv shotEnv;
    FuelPriceService fuel(shotEnv.env());
    // The language is passed as a function, so it is looked up when the service asks and not fixed
    // here.
    fuel.setIsItalianFunction([] { return LocalizationManager::sharedManager().isItalian(); });
    MapBackdrop backdrop;
    const QSize size = sizeOr(r, QSize(468, 100));
    // The shelf is a child of backdrop although both live on the stack. It is declared later, so
    // it is destroyed first and leaves its parent's child list before backdrop deletes its
    // children.
    QuickPOIShelfView shelf(shotEnv.env(), fuel, LocalizationManager::sharedManager(), &backdrop);
    // Centred vertically, with 24 pixels on the left and a width of at most 420. The default width
    // of 468 gives exactly 420, a request for 300 gives 252, and wider images leave the rest to
    // the map.
    shelf.setGeometry(24, (size.height() - QuickPOIShelfView::kHeight) / 2, std::min(size.width() - 48, 420),
                      QuickPOIShelfView::kHeight);
    if (busy) {
        shelf.spinner()->startAnimating();
        shelf.showServiceBusy(12);
    }
    // Grabs the backdrop, which brings its child shelf along. Grabbing the shelf would lose the
    // map behind it.
    return Screenshot::grab(&backdrop, size, r.scale);
}

QImage renderCard(const ScreenshotRequest &r, QString *)
{
    ShotEnv shotEnv;
    MapBackdrop backdrop;
    const QSize size = sizeOr(r, QSize(1024, 200));
    POIResultsCardView card(shotEnv.env(), LocalizationManager::sharedManager(), &backdrop);
    // The card sits 15 pixels above the bottom edge with 20 pixels on each side: at the default
    // 1024 by 200 it is 984 wide.
    card.setGeometry(20, size.height() - 15 - POIResultsCardView::kHeight, size.width() - 40, POIResultsCardView::kHeight);
    const Coordinate here(45.0703, 7.6869);
    // Deliberately not in order of distance: from here they lie at about 780 m, 300 m, 4.4 km, 710
    // m and 1.4 km, so the order on the card is the card's own work. One name is long and one
    // place has neither title nor subtitle, to show how both are laid out.
    std::vector<std::shared_ptr<Annotation>> places = {
        std::make_shared<PointAnnotation>(Coordinate(45.0773, 7.6869), QStringLiteral("Farmacia Porta Palazzo"),
                                          QStringLiteral("Piazza della Repubblica")),
        std::make_shared<PointAnnotation>(Coordinate(45.0676, 7.6869), QStringLiteral("Farmacia Centrale"), QStringLiteral("Via Roma")),
        std::make_shared<PointAnnotation>(Coordinate(45.1103, 7.6869),
                                          QStringLiteral("Farmacia Comunale 21 del Quartiere Barriera di Milano"),
                                          QStringLiteral("Corso Giulio Cesare, angolo Via Cigna")),
        std::make_shared<PointAnnotation>(Coordinate(45.0703, 7.6959), QString(), QString()),
        std::make_shared<PointAnnotation>(Coordinate(45.0603, 7.6769), QStringLiteral("Farmacia San Salvario"),
                                          QStringLiteral("Via Nizza")),
    };
    const QString name = LocalizationManager::sharedManager().localizedStringForKey(QStringLiteral("PHARMACY"), QStringLiteral("Farmacie"));
    card.showWithAnnotations(places, name, here);
    // The card becomes opaque over time on the fake clock. Without the wait it could be grabbed
    // while still partly transparent.
    settle(shotEnv.clock, [&] { return card.opacity() >= 1.0; });
    return Screenshot::grab(&backdrop, size, r.scale);
}

// These are namespace-scope objects, constructed during static initialization, before there is an
// application object. Only names and functions are passed here; widgets may be created no earlier
// than when a render function is called.
ScreenshotShot searchRecentsShot("search-recents", "search page with recent destinations", renderSearchRecents);
ScreenshotShot searchResultsShot("search-results", "search page with the results of a Photon answer", renderSearchResults);
// The lambda supplies the extra argument that the common shot signature has no room for: true
// starts the demo's server, false leaves the address where nobody listens.
ScreenshotShot searchNoResultsShot("search-no-results", "search page: the servers found nothing",
                                   [](const ScreenshotRequest &r, QString *e) { return renderSearchOutcome(r, e, true); });
ScreenshotShot searchNoServerShot("search-no-server", "search page: no search server answered",
                                  [](const ScreenshotRequest &r, QString *e) { return renderSearchOutcome(r, e, false); });
ScreenshotShot searchListeningShot("search-listening", "search page while dictation listens", renderSearchListening);
ScreenshotShot searchBusyShot("search-busy", "search page waiting for a busy service", renderSearchBusy);
ScreenshotShot poiShelfShot("poi-shelf", "nearby-places category shelf over the map",
                            [](const ScreenshotRequest &r, QString *) { return renderShelf(r, false); });
ScreenshotShot poiShelfBusyShot("poi-shelf-busy", "nearby-places shelf waiting for a busy service",
                                [](const ScreenshotRequest &r, QString *) { return renderShelf(r, true); });
ScreenshotShot poiCardShot("poi-card", "nearby places found, nearest first", renderCard);
} // namespace
