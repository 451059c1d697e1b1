/*
 * Builds the navigation screen and joins its parts: the session that runs the trip, the location
 * pipeline that supplies fixes, and the map with the views laid over it. An accepted fix comes
 * into processLocationUpdate, reaches the map and then the session, and the camera and speedometer
 * follow once the session has taken it. The session answers with signals, which the slots here
 * turn into route lines, markers, banners and trip views. Choices made in the search page, the
 * selector and the summary travel the other way, into the session or the route choice. viewDidLoad
 * must run before fixes or trips are handled, because it creates the map and views they use.
 */
#include "navigation/navigationviewcontroller.h"

#include "guidance/tripjournal.h"
#include "guidance/voiceguidanceservice.h"
#include "navigation/attributionview.h"
#include "navigation/navstyle.h"
#include "navigation/offlinehints.h"
#include "platform/clock.h"
#include "platform/clocktimer.h"
#include "platform/displaylink.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/speedcameraservice.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/traffictileoverlay.h"

#include <QGraphicsOpacityEffect>
#include <QResizeEvent>
#include <QTimer>
#include <cmath>

namespace {

// Shared with the session, so both fall back on the same place while no position is known.
constexpr Coordinate kDefaultPosition = NavigationSession::kDefaultPosition;
// Compared strictly with the media clock: after a prefetch at 6.0, a fix at 10.0 still waits and
// one at 10.1 prefetches again.
constexpr double kPrefetchInterval = 4.0;
// Applies outside a trip only, where tiles are chosen from heading and speed instead of a route.
// At this speed or below nothing is prefetched.
constexpr double kPrefetchMinSpeed = 3.5;
constexpr double kVoiceCheckInterval = 1.0;

} // namespace

// The services are shared objects that the returned struct points to without owning them; the
// traffic layer is held by shared pointer. Fields not assigned here, such as the positioning
// switches, keep their defaults.
NavigationServices NavigationServices::production()
{
    NavigationServices s;
    s.env = ServiceEnv::production();
    s.localization = &LocalizationManager::sharedManager();
    s.voice = &VoiceGuidanceService::sharedService();
    s.routing = &RoutingService::sharedService();
    s.receiver = &NetworkGPSReceiver::sharedReceiver();
    s.cameras = &SpeedCameraService::sharedService();
    s.fuel = &FuelPriceService::sharedService();
    s.tollGuru = &TollGuruService::sharedService();
    s.speech = &AISpeechService::sharedService();
    s.traffic = TrafficTileOverlay::sharedOverlay();
    return s;
}

// Creates the session and the location pipeline but no views, and starts no position source. The
// clock is read from the stored services, so m_services has to be initialised before m_clock and
// its clock must not be null.
NavigationViewController::NavigationViewController(NavigationServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_clock(*m_services.env.clock)
{
    NavigationSession::Services s;
    s.env = m_services.env;
    s.localization = m_services.localization;
    s.voice = m_services.voice;
    s.cameras = m_services.cameras;
    m_session = std::make_unique<NavigationSession>(s);
    // Routing is optional: without it the session gets no requester. The callback captures the
    // service pointer rather than the controller, so it doesn't depend on this widget's lifetime.
    if (RoutingService *routing = m_services.routing) {
        m_session->setRouteRequester([routing](const Coordinate &from, const Coordinate &to, const QString &title,
                                               bool avoidTolls, bool avoidHighways, double offset, RoutesCompletion done) {
            routing->calculateRoutesFrom(from, to, title, avoidTolls, avoidHighways, offset, std::move(done));
        });
    }
    // The provider reads the camera and the map, which exist only after viewDidLoad; the session
    // must not ask for an origin before then.
    m_session->setOriginProvider([this](bool newDestination) { return originForRequest(newDestination); });
    LocationPipeline::Options location;
    location.clock = &m_clock;
    location.env = m_services.env;
    location.receiver = m_services.receiver;
    location.useSystemPositioning = m_services.useSystemPositioning;
    location.startNetworkReceiver = m_services.startNetworkReceiver;
    m_location = std::make_unique<LocationPipeline>(location, [this](const char *key, const char *italian) { return text(key, italian); });
    // The callbacks are in place before viewDidLoad starts the pipeline, so the first fix already
    // has somewhere to go.
    m_location->setFixAccepted([this](const LocationFix &fix, double heading) { processLocationUpdate(fix, heading); });
    m_location->setHeadingChanged([this](double heading) { m_session->updateHeading(heading); });
    m_location->setHeadingProvider([this] { return currentHeading(); });
}

// Teardown runs from the sources inwards. The pipeline goes first so that no fix reaches a
// half-destroyed screen, then the session's signals are cut, because QObject would drop the
// connections only after this class's members are gone.
NavigationViewController::~NavigationViewController()
{
    m_location.reset();
    m_session->disconnect(this);
    m_session->setJournal(nullptr);
    if (m_mapView) {
        // Clearing the delegate first keeps the map's own destruction from calling back here. The
        // map is deleted by hand because the QWidget base would delete its children only after the
        // members they may refer to.
        m_mapView->setDelegate(nullptr);
        delete m_mapView;
        m_mapView = nullptr;
    }
}

// The Italian text is decoded as UTF-8 because some literals, such as the search pill's, hold
// characters that Latin-1 lacks. The localization service must be set.
QString NavigationViewController::text(const char *key, const char *italian) const
{
    return m_services.localization->localizedStringForKey(QString::fromLatin1(key), QString::fromUtf8(italian));
}

// May be called before or after viewDidLoad. The trip display and the notices don't exist earlier,
// so the journal is also stored and setupModernUI hands it to them.
void NavigationViewController::setJournal(TripJournal *journal)
{
    m_journal = journal;
    m_session->setJournal(journal);
    m_location->setJournal(journal);
    if (m_headsUp)
        m_headsUp->setJournal(journal);
    if (m_notices)
        m_notices->setJournal(journal);
}

// Zero stands for no alert yet when the session has no camera alerts object.
qint64 NavigationViewController::lastAlertedCameraId() const
{
    return m_session->cameraAlerts() ? m_session->cameraAlerts()->lastAlertedCameraId() : 0;
}

// --- set-up ----------------------------------------------------------------------------------

void NavigationViewController::viewDidLoad()
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);

    // The map comes first: the lines, camera, toolbar, markers and route choice built later each
    // take a reference to it.
    m_mapView = new MapView(m_services.env, this);
    m_mapView->setClock(&m_clock);
    m_mapView->setGeometry(rect());
    m_mapView->setDelegate(this, this);
    m_mapView->setShowsUserLocation(true);
    m_mapView->setShowsBuildings(m_services.env.defaults->boolForKey(QString::fromLatin1(kPrefShow3DBuildings), false));
    MapCamera start;
    start.centerCoordinate = kDefaultPosition;
    start.altitude = navcamera::kInitialAltitude2D;
    m_mapView->setCamera(start);
    m_lines = std::make_unique<RouteLines>(*m_mapView, m_styles);
    m_camera = std::make_unique<CameraFollow>(*m_mapView, *m_session);

    // Acting on Began alone gives one call per press; the later states of the same gesture are
    // ignored.
    m_longPress = new LongPressGestureRecognizer([this](GestureRecognizer &g) {
        if (g.state() == GestureRecognizer::State::Began)
            handleMapLongPressAt(g.locationInView());
    }, m_mapView);
    m_longPress->setMinimumPressDuration(0.6);
    m_longPress->setDelegate(this);
    m_mapView->addGestureRecognizer(m_longPress);

    // The toolbar owns the base map's style: it is applied before the traffic layer goes on top.
    MapToolbar::Actions actions;
    actions.recenter = [this] { recenterMap(); };
    actions.toggle3D = [this] { toggle3DMode(); };
    actions.openSettings = [this] { openSettings(); };
    // The voice service is looked up at each call and may be missing, in which case the toolbar
    // simply stays silent.
    actions.speak = [this](const QString &t) {
        if (m_services.voice)
            m_services.voice->speak(t);
    };
    actions.toast = [this](const QString &t) { showToastHUD(t); };
    // The map's credits follow what it draws.
    auto credits = [this] {
        // The theme is applied before setupModernUI creates the credits view, so the pointer can
        // still be null here. setupModernUI sets the first content itself.
        if (m_attributionView)
            m_attributionView->setMapContent(osmOverlay().get(), m_services.traffic.get());
    };
    // A theme change redraws the route lines as well as the credits.
    actions.themeApplied = [this, credits] { showRouteLines(); credits(); };
    actions.trafficToggled = credits;
    m_toolbar = new MapToolbar(*this, *m_mapView, m_services.env, m_services.voice, m_services.traffic,
                               [this](const char *key, const char *italian) { return text(key, italian); }, std::move(actions));
    // Index 0 is used when no theme has been stored yet.
    applyMapTheme(int(m_services.env.defaults->integerForKey(QString::fromLatin1(kPrefMapThemeIndex), 0)), false);
    // The layer joins the map at start only if it is already switched on.
    if (m_services.traffic && m_services.traffic->isEnabled())
        m_mapView->addOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(m_services.traffic)), OverlayLevel::AboveRoads);

    m_pan = new PanGestureRecognizer([this](GestureRecognizer &g) {
        if (g.state() == GestureRecognizer::State::Began)
            handleMapPanBegan();
    }, m_mapView);
    m_pan->setDelegate(this);
    m_mapView->addGestureRecognizer(m_pan);

    // The views must exist before the session is connected, since the slots use the trip display,
    // notices and markers without testing them.
    setupModernUI();
    connectSession();
    // The position's sources last: their first fix finds the screen built.
    m_location->setLabel(m_gpsSourceLabel);
    m_location->start();

    NotificationCenter &nc = *m_services.env.notifications;
    nc.addObserver(this, QString::fromLatin1(kFuelPricesUpdatedNotification),
                   [this](const Notification &) { updateFuelAnnotationsOnMap(); });
    nc.addObserver(this, QString::fromLatin1(kVoiceGuidanceModeChangedNotification),
                   [this](const Notification &) { handleVoiceModeChanged(); });
    // The handler rewrites widget texts, so it is queued on the main queue instead of running on
    // the notifying thread. Passing the receiver ties the queued call to this widget.
    nc.addObserver(this, QString::fromLatin1(kAppLanguagePreferenceChangedNotification),
                   [this](const Notification &) { MainQueue::async(Receiver(this), [this] { handleLanguageChanged(); }); });

    showWelcomeSplashScreen();
    m_offline->watchStart();
    // No fix has been handled yet, so the first price request is made around the default position.
    if (m_services.fuel)
        m_services.fuel->fetchOnlinePricesAroundCoordinate(kDefaultPosition, nullptr);
}

// Camera markers are brought up to date when the screen returns during a trip; without a trip or a
// route there is nothing to refresh.
void NavigationViewController::viewWillAppear()
{
    if (isNavigating() && currentRoute())
        updateCameraAnnotationsOnMap();
}

// Gives the views what they need without a pointer back to this controller. The callbacks capture
// the services themselves, the traffic layer by shared pointer so that it stays alive as long as
// the context. A missing service leaves its callback empty.
UiContext NavigationViewController::uiContext() const
{
    UiContext ctx;
    ctx.localization = m_services.localization;
    ctx.notifications = m_services.env.notifications;
    ctx.fuelPrices = m_services.fuel;
    ctx.clock = m_services.env.clock;
    if (VoiceGuidanceService *voice = m_services.voice)
        ctx.speak = [voice](const QString &text) { voice->speak(text); };
    if (std::shared_ptr<TrafficTileOverlay> traffic = m_services.traffic)
        ctx.trafficAnswered = [traffic] { return traffic->hasAnsweredRecently(); };
    return ctx;
}

void NavigationViewController::setupModernUI()
{
    // Qt stacks a new child above its earlier siblings, so the order of creation below also
    // decides which view covers which.
    m_topSearchPill = new QPushButton(text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."), this);
    m_topSearchPill->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(31,31,31,242); border: 1px solid rgba(89,89,89,179); border-radius: 24px;"
        " color: rgba(230,230,230,255); font-size: 15px; text-align: left; padding-left: 16px; padding-right: 16px; }"));
    m_topSearchPill->setFocusPolicy(Qt::NoFocus);
    connect(m_topSearchPill, &QPushButton::clicked, this, [this] { openSearch(); });

    // The shelf needs the fuel service; without it m_poiShelf stays null, and the code that uses
    // it has to allow for that.
    if (m_services.fuel) {
        m_poiShelf = new QuickPOIShelfView(m_services.env, *m_services.fuel, *m_services.localization, this);
        m_poiShelf->setDelegate(this);
    }

    m_maneuverHUD = new ManeuverHUDView(this, uiContext());
    m_maneuverHUD->setOnTapBlock([this] { showRouteSummary(); });
    m_maneuverHUD->hide();

    m_fuelToggleButton = navstyle::circularButton(QStringLiteral("fuel"), QRect(0, 20, 48, 48), this);
    connect(m_fuelToggleButton, &QPushButton::clicked, this, [this] { toggleFuelStationsOnMap(); });
    m_fuelToggleButton->hide();
    // The markers need the map and the session, and take the fuel button afterwards, so the button
    // is created just above.
    m_markers = new RoadMarkers(*m_mapView, *m_session, m_services.cameras, m_services.fuel, this);
    m_markers->setFuelButton(m_fuelToggleButton);
    m_markers->setTexts([this](const char *key, const char *italian) { return text(key, italian); });
    // Road warnings go through speakAlert, unlike the route choice and the toolbar, which use
    // plain speak.
    m_markers->setSpeaker([this](const QString &t) {
        if (m_services.voice)
            m_services.voice->speakAlert(t);
    });

    m_tripBar = new ModernTripBarView(this, uiContext());
    m_tripBar->setOnExitBlock([this] { cancelCurrentRoute(); });
    m_tripBar->hide();

    m_speedometer = new SpeedometerView(this, uiContext());
    // Holds references to the three views, so they have to be created before it and must outlive
    // it.
    m_headsUp = std::make_unique<TripHeadsUp>(*m_session, m_clock, *m_maneuverHUD, *m_tripBar, *m_speedometer);
    // The context is copied into the callback once; services replaced later in m_services would
    // not be seen by it.
    m_headsUp->setTrafficStatus([ctx = uiContext()](const RouteInfo &route) { return ctx.routeTraffic(route); });
    m_headsUp->setJournal(m_journal);

    m_gpsSourceLabel = new QLabel(text("WAITING_GPS", "GPS: In attesa di segnale..."), this);
    QFont f = m_gpsSourceLabel->font();
    f.setPixelSize(11);
    f.setBold(true);
    m_gpsSourceLabel->setFont(f);
    m_gpsSourceLabel->setStyleSheet(QStringLiteral("color: white; background: rgba(64,64,64,217); border-radius: 6px; padding: 0 6px;"));

    // The toolbar's buttons stand above the labels and below the selector and the notices.
    for (QPushButton *b : m_toolbar->columnButtons())
        b->raise();
    // The recenter button shows only while the map is not tracking, which is when it has something
    // to do.
    m_camera->setTrackingChanged([this](bool tracking) { recenterButton()->setVisible(!tracking); });
    m_camera->setPanels({m_maneuverHUD, m_tripBar, m_speedometer});

    m_routeSelector = new RouteSelectorView(this, uiContext());
    m_routeSelector->setDelegate(this);
    m_routeSelector->hide();

    m_poiResultsCard = new POIResultsCardView(m_services.env, *m_services.localization, this);
    m_poiResultsCard->setDelegate(this);

    // Created before the offline hints and the route choice, which both take a reference to it.
    m_notices = new NavigationNotices(*this, [this](const char *key, const char *italian) { return text(key, italian); });
    m_notices->setJournal(m_journal);
    m_notices->setDetourTapped([this] { handleDetourRecalculateTapped(); });
    m_notices->setOfferAnswered([this](bool navigate) { answerPlaceOffer(navigate); });
    m_notices->setStartDemo(m_startDemo);
    // The base layer and the fix state are passed as functions, so each use asks for the current
    // value; a theme change can replace the layer after this point.
    m_offline = new OfflineHints(m_clock, *m_notices, [this] { return osmOverlay(); }, [this] { return m_location->hasFix(); },
                                 [this](const char *key, const char *italian) { return text(key, italian); }, this);
    m_offline->setSuggestsDemo(m_suggestsDemo);

    // The route choice gets the controls it shares the screen with. The shelf may be null, and the
    // toolbar's column buttons are added to the fuel button as side controls.
    RouteChoice::Views choiceViews{m_routeSelector, m_topSearchPill, m_poiShelf, m_poiResultsCard, {m_fuelToggleButton}};
    for (QPushButton *b : m_toolbar->columnButtons())
        choiceViews.sideControls.push_back(b);
    m_choice = new RouteChoice(*m_mapView, *m_session, *m_notices, m_services.env, choiceViews,
                               [this](const char *key, const char *italian) { return text(key, italian); }, this);
    m_choice->setSpeaker([this](const QString &t) {
        if (m_services.voice)
            m_services.voice->speak(t);
    });
    m_choice->setTilePrefetcher([this] { return osmOverlay(); });

    m_attributionView = new AttributionView(this, uiContext());
    m_attributionView->setMapContent(osmOverlay().get(), m_services.traffic.get());
    // Comes last because the layout touches nearly all the views created above.
    layoutControls();
}

void NavigationViewController::layoutControls()
{
    const int W = width(), H = height();
    if (m_mapView)
        m_mapView->setGeometry(0, 0, W, H);
    // A resize can arrive before setupModernUI has run. The pill is the first view created there,
    // so a null pill means the others are missing too.
    if (!m_topSearchPill)
        return;
    // The width follows the window up to a limit: 360 wide gives 312, while 800 wide gives 380
    // instead of 752.
    m_topSearchPill->setGeometry(24, 20, std::min(W - 48, 380), 48);
    if (m_poiShelf)
        m_poiShelf->setGeometry(24, 76, std::min(W - 48, 420), QuickPOIShelfView::kHeight);
    // Starts at the same corner as the search pill and was created later, so it lies over the pill
    // when both are shown.
    m_maneuverHUD->setGeometry(24, 20, 380, 108);
    m_fuelToggleButton->setGeometry(W - 64, 20, 48, 48);
    // The bottom-left group is measured from the lower edge. At a height of 600 the trip bar spans
    // 514 to 582 and the speedometer 405 to 501, leaving 13 between them; the GPS label starts at
    // x 132, just right of the speedometer's edge at 120.
    m_tripBar->setGeometry(24, H - 86, std::min(W - 48, 440), 68);
    m_speedometer->setGeometry(24, H - 195, 96, 96);
    m_gpsSourceLabel->setGeometry(132, H - 130, 220, 20);
    m_toolbar->layout();
    // The selector and the results card both end 15 above the lower edge, so they occupy the same
    // strip; at a height of 600 the selector spans 355 to 585.
    m_routeSelector->setGeometry(20, H - 245, W - 40, 230);
    m_poiResultsCard->setGeometry(20, H - 15 - POIResultsCardView::kHeight, W - 40, POIResultsCardView::kHeight);
    if (m_searchPage)
        m_searchPage->setGeometry(rect());
    m_notices->layout();
    m_attributionView->setGeometry(m_attributionView->cornerRect(W, H));
}

void NavigationViewController::resizeEvent(QResizeEvent *)
{
    layoutControls();
}

// --- the session on screen -------------------------------------------------------------------

void NavigationViewController::connectSession()
{
    NavigationSession *s = m_session.get();
    connect(s, &NavigationSession::routesChanged, this, &NavigationViewController::showRouteLines);
    connect(s, &NavigationSession::tripStarted, this, &NavigationViewController::showTripStarted);
    connect(s, &NavigationSession::drivenRouteReplaced, this, &NavigationViewController::showDrivenRouteReplaced);
    connect(s, &NavigationSession::cleared, this, &NavigationViewController::showCleared);
    // Qt calls slots in the order they were connected, so showTripStarted has set up the screen
    // before navigationDidStart goes out to listeners.
    connect(s, &NavigationSession::tripStarted, this, &NavigationViewController::navigationDidStart);
    connect(s, &NavigationSession::tripEnded, this, [this](bool) {
        // A trip left for a route choice keeps the choice on screen; the trip's views go.
        m_headsUp->setVisible(false);
        m_camera->leaveCruising();
        m_notices->setTripUnderway(false);
        emit navigationDidEnd();
    });
    connect(s, &NavigationSession::stepAdvanced, this, [this](quint32 index, double distance) { m_headsUp->showStep(index, distance); });
    // The cruising view ends at once when the car leaves the route, without waiting for a new
    // route.
    connect(s, &NavigationSession::offRouteDetected, this, [this] { m_camera->leaveCruising(); });
    connect(s, &NavigationSession::offRouteChanged, this, &NavigationViewController::updateOffRouteBanner);
    connect(s, &NavigationSession::detourButtonChanged, this, [this](bool shown) {
        m_notices->setDetourButtonVisible(shown);
        // The banner's visibility depends on the button, so it is worked out again each time the
        // button changes.
        updateOffRouteBanner();
    });
    connect(s, &NavigationSession::routeRequestFailed, this, [this](const std::optional<Error> &error) {
        m_offline->routeRequestFailed(error);
    });
    connect(s, &NavigationSession::notice, this, [this](const QString &t, bool important) {
        // Important notices stay up for their own hold time instead of the usual toast time.
        showToastHUD(t, important ? kNoticeHoldMs : kToastHoldMs);
    });
    connect(s, &NavigationSession::cameraAlertChanged, this, &NavigationViewController::showCameraAlert);
    connect(s, &NavigationSession::gpsLostChanged, this, [this](bool lost) { m_location->setPositionLost(lost); });
    connect(s, &NavigationSession::ticked, this, [this] {
        // In the background the session keeps ticking, but neither the camera nor the trip display
        // is updated.
        if (!m_painting)
            return;
        m_camera->frame();
        updateHUDFromTrackingEngine();
    });
}

void NavigationViewController::showRouteLines()
{
    m_lines->show(m_session->routeLines(), currentRoute());
}

// Expects the session to have set the current route before it signals. The cruising view is left
// first, and following and the perspective are applied at the end, once the trip's views are in
// place.
void NavigationViewController::showTripStarted()
{
    const auto &route = currentRoute();
    m_headsUp->setVisible(true);
    m_notices->setTripUnderway(true);
    if (toolbarExpanded())
        toggleToolbar();
    m_headsUp->showRoute(route, true);
    m_camera->leaveCruising();
    refreshSpeedCamerasForRoute(route);
    m_markers->tripStarted();
    m_fuelToggleButton->show();
    navstyle::fade(m_fuelToggleButton, 1.0, 250);
    // Covers the first 4000 of the route from its start. Later fixes carry on from the distance
    // already driven.
    if (osmOverlay())
        osmOverlay()->prefetchTilesAlongRoute(route, 0, 4000);
    m_camera->followVehicle();
    applyCameraPerspectiveAnimated(true);
}

// The trip goes on with another route, so only what depends on the route is renewed: the display,
// cameras, fuel stations and tiles. The camera and the visibility of the trip's views stay as they
// are.
void NavigationViewController::showDrivenRouteReplaced()
{
    const auto &r = currentRoute();
    m_headsUp->showRoute(r, false);
    refreshSpeedCamerasForRoute(r);
    m_markers->refreshFuelStationsForRoute(r);
    if (osmOverlay())
        osmOverlay()->prefetchTilesAlongRoute(r, 0, 4000);
}

void NavigationViewController::showCleared()
{
    m_headsUp->clear();
    m_notices->hideCameraBanner(false);
    m_notices->setDetourButtonVisible(false);
    updateOffRouteBanner();
    m_fuelToggleButton->hide();
    // The next trip fades the button in to 1.0, so its effect goes back to transparent here. A
    // button without such an effect is left alone.
    if (auto *e = qobject_cast<QGraphicsOpacityEffect *>(m_fuelToggleButton->graphicsEffect()))
        e->setOpacity(0.0);
    m_markers->clear();
    m_camera->leaveCruising();
    // Back to the car, followed again, wherever the map had been moved to.
    m_camera->recenter();
}

void NavigationViewController::updateOffRouteBanner()
{
    // The detour button says the same and offers the remedy: one of the two at a time.
    m_notices->setOffRouteBannerVisible(m_session->isNavigating() && m_session->isOffRoute()
                                        && !m_session->isDetourButtonShown());
}

// --- location pipeline -----------------------------------------------------------------------

void NavigationViewController::processLocationUpdate(const LocationFix &location, double heading)
{
    // The observer sees each fix before the map or the session has acted on it.
    if (m_fixObserver)
        m_fixObserver(location);
    if (m_offline)
        m_offline->positionKnown();
    if (m_mapView)
        m_mapView->updateUserLocation(location, heading);
    const Coordinate c = location.coordinate;
    // Latitudes within 0.1 of the equator don't count, so a fix of 0,0 can't use up the first
    // fetches.
    if (c.isValid() && std::fabs(c.latitude) > 0.1) {
        // The first real fix also fetches cameras and stations around it; both refreshes decide
        // themselves whether they run outside a navigation.
        if (!m_hasFetchedInitialCameras) {
            // Set before the call and never reset here, so a refresh that declines to run is not
            // tried again from this place.
            m_hasFetchedInitialCameras = true;
            m_markers->refreshSpeedCamerasAroundCoordinate(c);
        }
        if (!m_hasFetchedInitialFuelStations) {
            m_hasFetchedInitialFuelStations = true;
            m_markers->refreshFuelStationsAroundCoordinate(c);
        }
    }

    const double now = m_clock.mediaTime();
    if (now - m_lastTilePrefetchTime > kPrefetchInterval) {
        // Set even when nothing is fetched below, so a slow or layerless fix also starts a new
        // waiting period.
        m_lastTilePrefetchTime = now;
        if (osmOverlay()) {
            // During a trip the tiles follow the route: at 1200 along it, the request covers the
            // next 3500 from there. Otherwise heading and speed pick the tiles ahead.
            if (isNavigating() && currentRoute())
                osmOverlay()->prefetchTilesAlongRoute(currentRoute(), trackingEngine().currentRouteDistance(), 3500);
            else if (location.speed > kPrefetchMinSpeed)
                osmOverlay()->prefetchTilesAheadOfCoordinate(c, currentHeading(), location.speed);
        }
    }

    // The session takes the fix first: during a trip the engine follows it.
    m_session->updateLocation(location, heading);
    // Worked out after the session has taken the fix, so a change of state made by this fix
    // already counts. A trip without an active route in the engine is treated as free driving.
    const bool freeDriving = !(isNavigating() && trackingEngine().hasActiveRoute());
    // isHidden reads the selector's own flag; isVisible would also be false whenever the window
    // itself is not shown.
    const bool routesOnOffer = m_routeSelector && !m_routeSelector->isHidden();
    m_camera->fixArrived(location, currentHeading(), freeDriving, routesOnOffer);
    // During guidance the speedometer belongs to the trip display, so the raw speed is written
    // only outside it.
    if (freeDriving)
        m_speedometer->updateSpeed(location.speed);
}

// --- guidance tick and painting --------------------------------------------------------------

void NavigationViewController::handleDisplayLink()
{
    // Nothing is painted directly here: the tick leads to the session's ticked signal, whose slot
    // paints.
    m_session->tick();
}

void NavigationViewController::updateHUDFromTrackingEngine()
{
    m_headsUp->refresh();
    const double now = m_clock.mediaTime();
    // The display is refreshed on each painted tick, the voice button at most once per interval:
    // after a check at 10.0, a tick at 10.5 skips it and one at 11.0 runs it.
    if (isNavigating() && now - m_lastVoiceCheckTime >= kVoiceCheckInterval) {
        m_lastVoiceCheckTime = now;
        m_toolbar->refreshVoiceButton();
    }
}

void NavigationViewController::handleAppDidEnterBackground()
{
    // Only painting stops: the session's guidance tick, fixes and voice go on.
    m_painting = false;
}

void NavigationViewController::handleAppWillEnterForeground()
{
    // During a trip one frame is painted at once, so the screen doesn't show its old state until
    // the next tick.
    m_painting = true;
    if (isNavigating()) {
        m_camera->frame();
        updateHUDFromTrackingEngine();
    }
}

// --- requests --------------------------------------------------------------------------------

Coordinate NavigationViewController::originForRequest(bool newDestination) const
{
    // The car's known position wins over the map's centre. A new destination replaces an unknown
    // centre with the default position, but a recalculation gets the unknown centre back and its
    // caller has to cope with it.
    if (auto known = m_camera->knownPosition())
        return *known;
    const Coordinate center = m_mapView->centerCoordinate();
    if (!newDestination)
        return center;
    return center.isKnown() ? center : kDefaultPosition;
}

// Works before or after the notices exist; setupModernUI passes on a callback stored earlier.
void NavigationViewController::setStartDemo(std::function<void()> startDemo)
{
    m_startDemo = std::move(startDemo);
    if (m_notices)
        m_notices->setStartDemo(m_startDemo);
}

// A tap in a callout takes the same path as a chosen search result, using the annotation's place
// and title.
void NavigationViewController::mapViewAnnotationViewCalloutAccessoryControlTapped(MapView *, AnnotationView *view, QWidget *)
{
    if (!view || !view->annotation())
        return;
    searchViewControllerDidSelectLocation(view->annotation()->coordinate(), view->annotation()->title());
}

void NavigationViewController::routeSelectorViewDidSelectRouteIndex(RouteSelectorView *, quint32 index)
{
    // Selecting only changes the session's choice; the trip begins when the selector confirms a
    // route.
    m_session->selectRoute(index);
}

void NavigationViewController::routeSelectorViewDidConfirmStartRoute(RouteSelectorView *, const std::shared_ptr<RouteInfo> &route)
{
    m_session->startRoute(route);
}

void NavigationViewController::routeSelectorViewDidCancel(RouteSelectorView *)
{
    cancelCurrentRoute();
}

void NavigationViewController::routeSelectorViewDidRequestRecalculate(RouteSelectorView *)
{
    recalculateAlternativeRoutes();
}

void NavigationViewController::routeSelectorViewDidToggleAvoidTolls(RouteSelectorView *, bool avoidTolls, bool avoidHighways)
{
    // Both switches are sent together, because a new calculation needs the full set of
    // preferences, and no corridor is asked for.
    recalculateRoutesWithAvoidTolls(avoidTolls, avoidHighways, NavigationSession::kNoCorridor);
}

void NavigationViewController::showRouteSummary()
{
    // With no route there is nothing to summarise, so the tap repeats the spoken instruction
    // instead.
    if (!currentRoute()) {
        repeatCurrentInstruction();
        return;
    }
    auto *summary = new RouteSummaryViewController(nullptr, uiContext());
    summary->setRoute(currentRoute());
    // The route and step are handed over as they are at opening; nothing here updates the summary
    // afterwards.
    summary->setCurrentStepIndex(currentStepIndex());
    // What is left, as the trip bar shows it.
    if (isNavigating() && trackingEngine().hasActiveRoute())
        summary->setRemaining(trackingEngine().remainingDistanceToDestination(), trackingEngine().remainingDuration());
    summary->setDelegate(this, this);
    summary->presentOver(window(), true);
}

bool NavigationViewController::routeSummaryViewControllerDidRequestRecalculate(RouteSummaryViewController *summary)
{
    // The recalculation waits until the summary has gone, so the connection is made before the
    // dismissal starts.
    connect(summary, &RouteSummaryViewController::dismissed, this, [this] { recalculateAlternativeRoutes(); });
    summary->dismissAnimated(true);
    return true;
}

bool NavigationViewController::routeSummaryViewControllerDidRequestRepeatVoice(RouteSummaryViewController *)
{
    repeatCurrentInstruction();
    return true;
}

void NavigationViewController::routeSummaryViewControllerDidSelectStepIndex(RouteSummaryViewController *, uint32_t row)
{
    const auto &route = currentRoute();
    // The row comes from the summary's own copy of the route, which may have been replaced since
    // by a shorter one, so it is checked against the current steps.
    if (!route || !route->steps || row >= route->steps->size())
        return;
    m_mapView->setCenterCoordinate(route->steps->at(row)->coordinate, true);
}

// --- camera and puck -------------------------------------------------------------------------

void NavigationViewController::toggle3DMode()
{
    const bool is3D = m_camera->toggle3D();
    m_toolbar->set3DTitle(is3D);
    if (m_services.voice) {
        m_services.voice->speak(is3D ? text("VIEW_3D_ON", "Visuale tridimensionale 3D attivata.")
                                     : text("VIEW_2D_ON", "Visuale piana 2D a volo d'uccello."));
    }
}

// Asks the possible owners in turn, and the first view returned wins. The user's own position is
// settled first with null, and the last owner's answer is passed on even if it is null.
AnnotationView *NavigationViewController::mapViewViewForAnnotation(MapView *map, const std::shared_ptr<Annotation> &annotation)
{
    if (std::dynamic_pointer_cast<UserLocationAnnotation>(annotation))
        return nullptr;
    if (AnnotationView *vehicle = m_camera->viewForVehicle(*map, annotation))
        return vehicle;
    if (AnnotationView *marker = RoadMarkers::viewForAnnotation(annotation))
        return marker;
    return RouteChoice::viewForPlace(*map, annotation);
}

std::shared_ptr<OverlayRenderer> NavigationViewController::mapViewRendererForOverlay(MapView *map, const MapOverlay &overlay)
{
    if (overlay.isNull())
        return nullptr;
    auto renderer = m_styles.mapViewRendererForOverlay(map, overlay);
    const auto &traffic = m_toolbar->trafficOverlay();
    // Only the traffic layer is made slightly see-through. The pointers are compared as base tile
    // overlays, so the match is on the same object and not on its kind.
    if (renderer && traffic && overlay.tileOverlay() == std::static_pointer_cast<TileOverlay>(traffic))
        renderer->setAlpha(0.85);
    return renderer;
}

// --- screens over the map --------------------------------------------------------------------

void NavigationViewController::handleVoiceModeChanged()
{
    // The mode may change on any thread (the settings' notification).
    MainQueue::async(Receiver(this), [this] { m_toolbar->refreshVoiceButton(); });
}

void NavigationViewController::openSearch()
{
    // One search page at a time: a second tap does nothing while a page is open, and search needs
    // the speech service.
    if (!m_services.speech || m_searchPage)
        return;
    auto *page = new SearchViewController(m_services.env, *m_services.speech, *m_services.localization, this);
    page->setDelegate(this);
    // The page gets the car's position, or else the map's centre. If neither is known it gets
    // none, rather than the default position.
    if (auto known = m_camera->knownPosition())
        page->setUserLocation(*known);
    else if (m_mapView->centerCoordinate().isKnown())
        page->setUserLocation(m_mapView->centerCoordinate());
    m_searchPage = page;
    page->present(true);
}

void NavigationViewController::quickPOIShelfViewDidRequestSearchCategory(QuickPOIShelfView *shelf, const QString &query,
                                                                         const QString &categoryName)
{
    // Unlike the search page, the shelf must have a coordinate, so without a fix it searches
    // around the default position.
    shelf->searchCategory(query, currentLocation() ? currentLocation()->coordinate : kDefaultPosition, categoryName);
}

void NavigationViewController::quickPOIShelfViewDidFindPOIs(QuickPOIShelfView *,
                                                            const std::vector<std::shared_ptr<Annotation>> &annotations,
                                                            const QString &categoryName)
{
    // The values fill the placeholders in order, count first: 5 places in the category Hotel give
    // "Trovati 5 Hotel nelle vicinanze." A translation has to keep that order.
    m_choice->showPlaces(annotations, categoryName,
               LocalizationManager::formatText(text("POI_FOUND_VOICE", "Trovati %lu %@ nelle vicinanze."),
                                               {QString::number(annotations.size()), categoryName}));
}

void NavigationViewController::searchViewControllerDidRequestShowAllPOIs(
    SearchViewController *, const std::vector<std::shared_ptr<Annotation>> &annotations, const QString &categoryName)
{
    m_choice->showPlaces(annotations, categoryName,
               LocalizationManager::formatText(text("ALL_RESULTS_ON_MAP_VOICE", "Trovati %lu risultati per %@ sulla mappa."),
                                               {QString::number(annotations.size()), categoryName}));
}

void NavigationViewController::poiResultsCardViewDidSelectNavigateToPOI(POIResultsCardView *,
                                                                        const std::shared_ptr<Annotation> &annotation)
{
    if (annotation)
        searchViewControllerDidSelectLocation(annotation->coordinate(), annotation->title());
}

void NavigationViewController::openSettings()
{
    // A presenter that has been set replaces the built-in settings screen completely.
    if (m_presentSettings) {
        m_presentSettings();
        return;
    }
    SettingsServices services;
    services.env = m_services.env;
    services.localization = m_services.localization;
    services.fuel = m_services.fuel;
    services.tollGuru = m_services.tollGuru;
    services.receiver = m_services.receiver;
    services.traffic = m_services.traffic;
    services.speech = m_services.speech;
    services.voice = m_services.voice;
    services.offersSatellite = m_toolbar->offersSatellite();
    services.internalSource = m_location->internalSource();
    auto *settings = new SettingsViewController(std::move(services));
    settings->setDelegate(this, this);
    settings->presentOver(window(), true);
}

bool NavigationViewController::settingsViewControllerDidUpdateSettings(SettingsViewController *)
{
    // The settings screen only stores its values, so the theme and the buildings are read again
    // from the defaults and applied here.
    applyMapTheme(int(m_services.env.defaults->integerForKey(QString::fromLatin1(kPrefMapThemeIndex), 0)), false);
    m_mapView->setShowsBuildings(m_services.env.defaults->boolForKey(QString::fromLatin1(kPrefShow3DBuildings), false));
    return true;
}

void NavigationViewController::showToastHUD(const QString &text, int holdMs)
{
    // A toast asked for before the notices exist is dropped, not kept for later.
    if (m_notices)
        m_notices->showToast(text, holdMs);
}

void NavigationViewController::showWelcomeSplashScreen()
{
    if (m_playWelcomeSound)
        m_playWelcomeSound();
    m_notices->showWelcome();
}

// Rewrites the texts set once at start. Views opened later take the new language by themselves.
void NavigationViewController::handleLanguageChanged()
{
    m_topSearchPill->setText(text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."));
    // Once there is a fix, the label shows the position's source and is left to the pipeline.
    if (!currentLocation())
        m_gpsSourceLabel->setText(text("WAITING_GPS", "GPS: In attesa di segnale..."));
    m_notices->retitle();
    if (m_poiShelf)
        m_poiShelf->updateLocalizedTitles();
    // Clears what is shown, so the next refresh writes the instruction in the new language.
    m_maneuverHUD->reset();
}

void NavigationViewController::showCameraAlert()
{
    const auto &alert = m_session->cameraAlert();
    // Switched off in the settings: the banner goes at once, without a fade.
    if (!alert && m_session->cameraAlerts() && !m_session->cameraAlerts()->alertsEnabled()) {
        m_notices->hideCameraBanner(false);
        return;
    }
    // An empty alert is passed on too, so the notices can take the banner away.
    m_notices->showCameraAlert(alert, m_services.localization->isItalian());
    // A limit of zero or less means none is known nearby, and the limit already displayed stays.
    if (alert && m_session->cameraAlerts()->limitNearby() > 0)
        m_headsUp->setSpeedLimit(m_session->cameraAlerts()->limitNearby());
}
