/*
 * Joins one navigation session to the widgets and units that show it, and passes input on to
 * whichever of them is responsible. Delegate calls, gestures, location callbacks and button
 * actions arrive here; most inline methods forward them unchanged to the session for the trip, the
 * location pipeline for fixes, or the choice, camera, toolbar, notice and marker units for the
 * rest. The units held by plain pointer start null and most forwarders dereference them unchecked,
 * so the units must exist before those methods are used. The getters read through to the same
 * objects, so a caller sees live state that can change with the next fix or tick.
 */
#pragma once

#include "guidance/navigationsession.h"
#include "mapkit/mapview.h"
#include "navigation/camerafollow.h"
#include "navigation/headsupviews.h"
#include "navigation/locationpipeline.h"
#include "navigation/maptoolbar.h"
#include "navigation/navigationnotices.h"
#include "navigation/offlinehints.h"
#include "navigation/roadmarkers.h"
#include "navigation/routechoice.h"
#include "navigation/routelines.h"
#include "navigation/routestyles.h"
#include "navigation/tripheadsup.h"
#include "navigation/vehicleannotation.h"
#include "platform/error.h"
#include "platform/serviceenv.h"
#include "ui/uicontext.h"
#include "positioning/networkgpsreceiver.h"
#include "routing/routingservice.h"
#include "searchui/poiresultscardview.h"
#include "searchui/quickpoishelfview.h"
#include "roaddata/tollguruservice.h"
#include "routeviews/routesummaryviewcontroller.h"
#include "searchui/searchviewcontroller.h"
#include "settings/settingsviewcontroller.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A forward declaration is enough for a class used here only through a pointer or a shared_ptr.
// Code that calls into one of these, or creates one, includes its header itself.
class AISpeechService;
class AttributionView;
class ClockTimer;
class DisplayLink;
class FuelPriceService;
class LocalizationManager;
class OSMTileOverlay;
class SpeedCameraService;
class SystemLocationManager;
class TrafficTileOverlay;
class TripJournal;
class VoiceGuidanceService;

// The services the main screen works with. Production wires the shared instances; tests build
// their own from a TestEnv.
struct NavigationServices {
    ServiceEnv env;
    // The plain pointers in this struct carry no ownership. Copying the struct copies the
    // addresses, so every copy works on the same services, and whoever fills it must keep them
    // alive for as long as the screen uses them.
    LocalizationManager *localization = nullptr;
    VoiceGuidanceService *voice = nullptr;
    RoutingService *routing = nullptr;
    NetworkGPSReceiver *receiver = nullptr;
    // Null is a usable value for the markers: RoadMarkers checks its camera and fuel pointers
    // before each fetch and redraw, and simply shows nothing without them.
    SpeedCameraService *cameras = nullptr;
    FuelPriceService *fuel = nullptr;
    TollGuruService *tollGuru = nullptr; // the settings screen's key and quota rows
    AISpeechService *speech = nullptr; // dictation on the search page
    // Shared, unlike the services above: the overlay lives as long as any holder keeps a copy, so
    // it may outlast this struct.
    std::shared_ptr<TrafficTileOverlay> traffic;
    bool useSystemPositioning = true; // an internal source, as the "GPS_Source" setting picks it
    bool startNetworkReceiver = true;

    static NavigationServices production();
};

// The application's one main screen, over the navigation session that owns the trip: the map
// with its overlaid controls, the location pipeline of both sources, and the views that show
// the session (route lines and choice, heads-up views, camera and puck, toolbar, notices,
// camera and fuel markers). It keeps no copy of the trip: it redraws when the session says so.
class NavigationViewController : public QWidget,
                                 public RouteSelectorViewDelegate,
                                 public MapViewDelegate,
                                 public GestureRecognizerDelegate,
                                 public SearchViewControllerDelegate,
                                 public QuickPOIShelfViewDelegate,
                                 public POIResultsCardViewDelegate,
                                 public RouteSummaryViewControllerDelegate,
                                 public SettingsViewControllerDelegate {
    Q_OBJECT
public:
    using RoutesCompletion = NavigationSession::RoutesCompletion;
    using RouteRequester = NavigationSession::RouteRequester;
    using PlaceChoice = RouteChoice::PlaceChoice;
    // Where a chosen destination (a long press, a search result, a place) is taken: nothing set,
    // or nothing returned, means the place itself. A choice with a notice replaces the place.
    using DestinationTarget = RouteChoice::DestinationTarget;

    // The struct is taken by value, which copies pointers and not services: a change made to a
    // service elsewhere is seen here, while a later change to the caller's struct is not.
    explicit NavigationViewController(NavigationServices services, QWidget *parent = nullptr);
    ~NavigationViewController() override;

    // Builds the screen (map, controls, sources, observers, welcome card).
    void viewDidLoad();
    void viewWillAppear();

    // The reference is valid only while this controller lives, because m_session is its sole
    // owner. Code that may run later, such as a queued callback, must not keep it past that point.
    NavigationSession &session() { return *m_session; }
    const NavigationSession &session() const { return *m_session; }

    // --- seams (tests, simulation, screens joining later) ---
    void setRouteRequester(RouteRequester requester) { m_session->setRouteRequester(std::move(requester)); }
    const RouteRequester &routeRequester() const { return m_session->routeRequester(); }
    void setNetworkSourceStateProvider(std::function<NetworkSourceState()> provider)
    {
        m_location->setNetworkSourceStateProvider(std::move(provider));
    }
    void setJournal(TripJournal *journal);
    void setSettingsPresenter(std::function<void()> presenter) { m_presentSettings = std::move(presenter); }
    void setWelcomeSoundPlayer(std::function<void()> player) { m_playWelcomeSound = std::move(player); }
    // Goes directly through m_choice with no null check and keeps no copy here, so it can only be
    // called once the RouteChoice unit exists.
    void setDestinationTarget(DestinationTarget target) { m_choice->setDestinationTarget(std::move(target)); }
    // Off in the demo: it is what the notice suggests when the map and the routes are out of reach.
    void setSuggestsDemoWhenOffline(bool suggests)
    {
        // Stored here as well as passed on, so a call made before OfflineHints exists leaves its
        // value recorded in this controller instead of being dropped. Once the unit exists both
        // copies change together.
        m_suggestsDemo = suggests;
        if (m_offline)
            m_offline->setSuggestsDemo(suggests);
    }
    // One flag covers both forms of the suggestion, the toast after a failed route request and the
    // start-up card. Whichever comes first therefore keeps the automatic checks from making the
    // other. False as well while the offline unit does not exist.
    bool hasSuggestedDemo() const { return m_offline && m_offline->hasSuggestedDemo(); }
    // What the offline card's demo button does (the program restarts as the demo).
    void setStartDemo(std::function<void()> startDemo);
    // Null while the notices do not exist. The other notice getters further down have no such
    // check.
    QWidget *offlineCard() const { return m_notices ? m_notices->offlineCard() : nullptr; }
    // True while a start-up look is pending. With no fix and no answer about any tile, the looks
    // come 3, 6, 9, 12 and 15 seconds after the start: the first carries 4 retries and each repeat
    // uses one. A fix or a delivered tile found by a look ends the series early, and so does the
    // card.
    bool isLookingForOffline() const { return m_offline && m_offline->isWatchingStart(); }
    // The card of a start with no network and no position (what the start-up look finds).
    void showOfflineCard() { m_offline->showOfflineCard(); }
    // Called with every fix the location pipeline accepts (the trip recorder).
    void setFixObserver(std::function<void(const LocationFix &)> observer) { m_fixObserver = std::move(observer); }

    // --- location pipeline ---
    LocationPipeline &locationPipeline() { return *m_location; }
    void locationManagerDidChangeAuthorizationStatus(int status) { m_location->locationManagerDidChangeAuthorizationStatus(status); }
    void locationManagerDidUpdateLocations(const std::vector<LocationFix> &locations)
    {
        m_location->locationManagerDidUpdateLocations(locations);
    }
    // The system source reports headings apart from its fixes and gives both a true and a magnetic
    // value. The network source sends a single heading together with each fix, so its entry point
    // below takes the two in one call.
    void locationManagerDidUpdateHeading(double trueHeading, double magneticHeading)
    {
        m_location->locationManagerDidUpdateHeading(trueHeading, magneticHeading);
    }
    void locationManagerDidFail(bool accessDenied) { m_location->locationManagerDidFail(accessDenied); }
    void networkGPSDidUpdateLocation(const LocationFix &location, double heading)
    {
        m_location->networkGPSDidUpdateLocation(location, heading);
    }
    // Every accepted fix, from either source.
    void processLocationUpdate(const LocationFix &location, double heading);

    // --- guidance tick and painting ---
    // One guidance tick of the session, then the frame painted (the session's ticker calls it).
    void handleDisplayLink();
    void updateHUDFromTrackingEngine();
    // Static and dependent on its three arguments alone, so the cruising rule can be checked with
    // plain values, without a map or a session. The rule itself lives in CameraFollow; change it
    // there.
    static bool cruisingAfterFrame(bool cruising, double speed, bool onRoute)
    {
        return CameraFollow::cruisingAfterFrame(cruising, speed, onRoute);
    }
    double lastTickDelta() const { return m_session->lastTickDelta(); }
    // Painting pauses while the window is hidden or minimised; guidance does not.
    bool isPainting() const { return m_painting; }

    // --- tracking engine reports (the session is the engine's delegate) ---
    void routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *engine, uint32_t stepIndex, double remaining)
    {
        // A report handed in here runs the same session code as one sent by the engine, so a
        // simulation or a test can play a step, an arrival or an off-route event without driving
        // there.
        m_session->routeTrackingEngineDidAdvanceToStepIndex(engine, stepIndex, remaining);
    }
    void routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *engine)
    {
        m_session->routeTrackingEngineDidArriveAtDestination(engine);
    }
    void routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *engine, const LocationFix &location)
    {
        m_session->routeTrackingEngineDidDetectOffRoute(engine, location);
    }

    // --- rerouting, cancel, lifecycle ---
    void triggerAutoReroute() { m_session->triggerAutoReroute(); }
    void handleDetourRecalculateTapped() { m_session->detourTapped(); }
    void cancelCurrentRoute() { m_session->cancel(); }
    void repeatCurrentInstruction() { m_session->repeatCurrentInstruction(); }
    void handleAppDidEnterBackground();
    void handleAppWillEnterForeground();

    // --- route request and choice ---
    void searchViewControllerDidSelectLocation(const Coordinate &coordinate, const QString &title)
    {
        // The choice unit decides what a picked place leads to, including any destination target
        // set above. Calling the session directly from here would bypass that.
        m_choice->selectLocation(coordinate, title);
    }
    // The controller argument is ignored and the call drops to the two-argument overload, so a
    // pick on the search page and a direct call take exactly the same path.
    void searchViewControllerDidSelectLocation(SearchViewController *, const Coordinate &coordinate,
                                               const QString &title) override
    {
        searchViewControllerDidSelectLocation(coordinate, title);
    }
    void searchViewControllerDidRequestShowAllPOIs(SearchViewController *controller,
                                                   const std::vector<std::shared_ptr<Annotation>> &annotations,
                                                   const QString &categoryName) override;
    void quickPOIShelfViewDidRequestSearchCategory(QuickPOIShelfView *shelf, const QString &query,
                                                   const QString &categoryName) override;
    void quickPOIShelfViewDidFindPOIs(QuickPOIShelfView *shelf, const std::vector<std::shared_ptr<Annotation>> &annotations,
                                      const QString &categoryName) override;
    // The interface requires this method, but the body is empty: a close request coming from the
    // shelf changes nothing on this screen.
    void quickPOIShelfViewDidRequestClose(QuickPOIShelfView *) override {}
    void poiResultsCardViewDidSelectNavigateToPOI(POIResultsCardView *card, const std::shared_ptr<Annotation> &annotation) override;
    void handleMapLongPressAt(const QPointF &point) { m_choice->longPressAt(point); }
    void routeSelectorViewDidSelectRouteIndex(RouteSelectorView *view, quint32 index) override;
    void routeSelectorViewDidConfirmStartRoute(RouteSelectorView *view, const std::shared_ptr<RouteInfo> &route) override;
    void routeSelectorViewDidCancel(RouteSelectorView *view) override;
    void routeSelectorViewDidRequestRecalculate(RouteSelectorView *view) override;
    void routeSelectorViewDidToggleAvoidTolls(RouteSelectorView *view, bool avoidTolls, bool avoidHighways) override;
    // Takes no options, while the variant below lets the caller give both avoid flags and the
    // corridor offset. Both go to the session, which owns the request, so neither changes state in
    // this class.
    void recalculateAlternativeRoutes() { m_session->recalculateAlternativeRoutes(); }
    void recalculateRoutesWithAvoidTolls(bool avoidTolls, bool avoidHighways, double corridorOffset)
    {
        m_session->recalculateRoutes(avoidTolls, avoidHighways, corridorOffset);
    }
    // The "navigate here" offer made during a trip: taken (the new trip replaces it) or left.
    void answerPlaceOffer(bool navigate) { m_choice->answerPlaceOffer(navigate); }
    void showRouteSummary();
    bool routeSummaryViewControllerDidRequestRecalculate(RouteSummaryViewController *summary) override;
    bool routeSummaryViewControllerDidRequestRepeatVoice(RouteSummaryViewController *summary) override;
    void routeSummaryViewControllerDidSelectStepIndex(RouteSummaryViewController *summary, uint32_t row) override;
    bool settingsViewControllerDidUpdateSettings(SettingsViewController *settings) override;
    // Depends on the call number alone, so the sequence of offsets can be checked without making a
    // route request.
    static double corridorOffsetForCall(int call) { return NavigationSession::corridorOffsetForCall(call); }

    // --- camera and puck ---
    void applyCameraPerspectiveAnimated(bool animated) { m_camera->applyPerspective(animated); }
    void toggle3DMode();
    void handleMapPanBegan() { m_camera->panBegan(); }
    void recenterMap() { m_camera->recenter(); }

    // --- toolbar and notices ---
    void toggleToolbar() { m_toolbar->toggleToolbar(); }
    void toggleTraffic() { m_toolbar->toggleTraffic(); }
    void applyMapTheme(int index, bool savePreference) { m_toolbar->applyMapTheme(index, savePreference); }
    // Off where no imagery can be had (the demo): neither the toolbar nor the settings offer it.
    void setOffersSatellite(bool offers) { m_toolbar->setOffersSatellite(offers); }
    void toggleMapTheme() { m_toolbar->toggleMapTheme(); }
    void toggleMute() { m_toolbar->toggleMute(); }
    void handleVoiceModeChanged();
    void openSearch();
    void openSettings();
    // Taken from NavigationNotices so that callers of showToastHUD can name a hold time without
    // including a second copy of the number. Both are in milliseconds; the longer-lived notices,
    // such as the offline suggestion, pass kNoticeHoldMs explicitly.
    static constexpr int kToastHoldMs = NavigationNotices::kToastHoldMs;
    static constexpr int kNoticeHoldMs = NavigationNotices::kNoticeHoldMs;
    void showToastHUD(const QString &text, int holdMs = kToastHoldMs);
    void showWelcomeSplashScreen();
    void handleLanguageChanged();

    // --- speed cameras and fuel ---
    void checkSpeedCameraAlerts() { m_session->checkSpeedCameraAlerts(); }
    // Returns before any marker appears: the cameras are drawn once the service has answered and
    // the main queue has run the redraw. The call does nothing for a null route, outside a trip or
    // without a camera service.
    void refreshSpeedCamerasForRoute(const std::shared_ptr<RouteInfo> &route) { m_markers->refreshSpeedCamerasForRoute(route); }
    // Redraws from the service's cache and starts no fetch. Outside a trip, or with no current
    // route, it only removes the markers already on the map.
    void updateCameraAnnotationsOnMap() { m_markers->updateCameraAnnotationsOnMap(); }
    // Needs both the toggle to be on and a trip to be running. With the toggle on and no trip the
    // answer is false, so a fetch or a redraw asked for then puts no station on the map.
    bool shouldShowFuelStationsOnMap() const { return m_markers->shouldShowFuelStationsOnMap(); }
    // Flips the choice and restyles the button even when no trip is running. The stations
    // themselves still wait for shouldShowFuelStationsOnMap() to be true.
    void toggleFuelStationsOnMap() { m_markers->toggleFuelStationsOnMap(); }
    void updateFuelAnnotationsOnMap() { m_markers->updateFuelAnnotationsOnMap(); }

    // --- map delegate ---
    AnnotationView *mapViewViewForAnnotation(MapView *map, const std::shared_ptr<Annotation> &annotation) override;
    std::shared_ptr<OverlayRenderer> mapViewRendererForOverlay(MapView *map, const MapOverlay &overlay) override;
    void mapViewAnnotationViewCalloutAccessoryControlTapped(MapView *map, AnnotationView *view, QWidget *control) override;
    // Says yes to every pair without looking at the arguments, so that one recognizer, such as the
    // long press, need not block another, such as the pan.
    bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer *, GestureRecognizer *) override
    {
        return true;
    }

    // --- state, read by tests, the journal and screenshots (the session's, where it is the trip) ---
    MapView *mapView() const { return m_mapView; }
    RouteTrackingEngine &trackingEngine() { return m_session->engine(); }
    const std::shared_ptr<VehicleAnnotation> &vehicleAnnotation() const { return m_camera->vehicle(); }
    // Empty when the session holds no position, so test it before dereferencing. It refers to the
    // session's own value, which later fixes may replace; copy it if one position is needed
    // throughout a longer step.
    const std::optional<LocationFix> &currentLocation() const { return m_session->currentLocation(); }
    double currentHeading() const { return m_session->currentHeading(); }
    bool isNavigating() const { return m_session->isNavigating(); }
    bool isCruisingWithVehiclePuck() const { return m_camera->isCruising(); }
    bool isTrackingVehicle() const { return m_camera->isTrackingVehicle(); }
    bool hasPerformedInitialZoom() const { return m_camera->hasPerformedInitialZoom(); }
    bool hasFetchedInitialCameras() const { return m_hasFetchedInitialCameras; }
    bool hasFetchedInitialFuelStations() const { return m_hasFetchedInitialFuelStations; }
    bool is3DMode() const { return m_camera->is3DMode(); }
    bool toolbarExpanded() const { return m_toolbar->isExpanded(); }
    const std::optional<RouteList> &availableRoutes() const { return m_session->offeredRoutes(); }
    // Can be null, which RoadMarkers takes as having nothing to draw along. The reference follows
    // the session's own pointer, so copy the shared_ptr to keep one route alive across a reroute
    // or a cancel.
    const std::shared_ptr<RouteInfo> &currentRoute() const { return m_session->currentRoute(); }
    quint32 currentStepIndex() const { return m_session->currentStepIndex(); }
    quint32 currentRouteRequestId() const { return m_session->requestId(); }
    quint32 consecutiveRerouteAttempts() const { return m_session->consecutiveRerouteAttempts(); }
    // Tells whether the session has a ticker at all, not whether it is running. When this is
    // false, displayLink() below returns null.
    bool hasDisplayLink() const { return m_session->ticker() != nullptr; }
    DisplayLink *displayLink() const { return m_session->ticker(); }
    const std::shared_ptr<PointAnnotation> &destinationPin() const { return m_choice->destinationPin(); }
    const std::vector<std::shared_ptr<Annotation>> &poiAnnotations() const { return m_choice->poiAnnotations(); }
    // A reference to the working list, not a snapshot. Each marker update empties and refills it,
    // so iterators and element references do not survive an update; copy the vector to compare
    // before and after. The fuel list below behaves the same way.
    const std::vector<std::shared_ptr<Annotation>> &cameraAnnotations() const { return m_markers->cameraAnnotations(); }
    const std::vector<std::shared_ptr<Annotation>> &fuelAnnotations() const { return m_markers->fuelAnnotations(); }
    bool isFuelVisibleDuringNavigation() const { return m_markers->isFuelVisibleDuringNavigation(); }
    qint64 lastAlertedCameraId() const;
    // May be null: the satellite theme has no such overlay. OfflineHints treats that case as
    // having no tile counts to judge by and makes no suggestion, so other callers have to test it
    // too.
    std::shared_ptr<OSMTileOverlay> osmOverlay() const { return m_toolbar->osmOverlay(); }
    std::shared_ptr<Polyline> polylineForRoute(const std::shared_ptr<RouteInfo> &route) const { return m_lines->polylineFor(route); }
    // Returned by value, so unlike the marker lists this is a snapshot: it stays valid, but does
    // not follow later changes to the route lines.
    std::vector<MapOverlay> routeOverlaysOnMap() const { return m_lines->overlaysOnMap(); }
    const RouteLines &routeLines() const { return *m_lines; }

    // These control getters hand out the member pointers as they are, so they return null until
    // the control has been created. Ownership stays with the screen; callers must not delete the
    // widgets.
    ManeuverHUDView *maneuverHUD() const { return m_maneuverHUD; }
    ModernTripBarView *tripBar() const { return m_tripBar; }
    SpeedometerView *speedometer() const { return m_speedometer; }
    RouteSelectorView *routeSelector() const { return m_routeSelector; }
    QLabel *gpsSourceLabel() const { return m_gpsSourceLabel; }
    AttributionView *attributionView() const { return m_attributionView; }
    QPushButton *topSearchPill() const { return m_topSearchPill; }
    QuickPOIShelfView *poiShelf() const { return m_poiShelf; }
    POIResultsCardView *poiResultsCard() const { return m_poiResultsCard; }
    // Read from a QPointer, which Qt sets to null when the page is destroyed. Check the result on
    // each use instead of keeping it, since the page may close in between.
    SearchViewController *searchPage() const { return m_searchPage; }
    // Dereferences m_notices without a check, as do the banner, card and toast getters here. They
    // are meant for a screen that is already built; only offlineCard() above accepts missing
    // notices.
    NavigationNotices &notices() const { return *m_notices; }
    QWidget *cameraAlertBanner() const { return m_notices->cameraAlertBanner(); }
    QLabel *cameraAlertLabel() const { return m_notices->cameraAlertLabel(); }
    QLabel *offRouteBanner() const { return m_notices->offRouteBanner(); }
    QWidget *placeOfferCard() const { return m_notices->placeOfferCard(); }
    QPushButton *detourRecalculateButton() const { return m_notices->detourButton(); }
    QPushButton *fuelToggleButton() const { return m_fuelToggleButton; }
    MapToolbar &toolbar() const { return *m_toolbar; }
    QPushButton *recenterButton() const { return m_toolbar->recenterButton(); }
    QPushButton *toggleToolbarButton() const { return m_toolbar->toggleToolbarButton(); }
    QPushButton *view3DButton() const { return m_toolbar->view3DButton(); }
    QPushButton *trafficButton() const { return m_toolbar->trafficButton(); }
    QPushButton *themeButton() const { return m_toolbar->themeButton(); }
    QPushButton *muteButton() const { return m_toolbar->muteButton(); }
    QPushButton *settingsButton() const { return m_toolbar->settingsButton(); }
    QLabel *toastLabel() const { return m_notices->toastLabel(); }
    QWidget *welcomeCard() const { return m_notices->welcomeCard(); }
    QWidget *trafficAlert() const { return m_toolbar->trafficAlert(); }

signals:
    void navigationDidStart();
    void navigationDidEnd();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    Coordinate originForRequest(bool newDestination) const;
    UiContext uiContext() const;
    void setupModernUI();
    void layoutControls();
    void connectSession();
    // What the screen shows of the session, redrawn from it.
    void showRouteLines();
    void showTripStarted();
    void showDrivenRouteReplaced();
    void showCleared();
    void updateOffRouteBanner();
    void showCameraAlert();
    // At the start, with no fix and no tile from any server: the card that says so.
    QString text(const char *key, const char *italian) const;

    // Declared first because members are initialised in declaration order: the clock reference and
    // the session that follow can be set up from these stored services. Moving it below them would
    // let them read it before it exists.
    NavigationServices m_services;
    // A reference has to be bound in the constructor and can never be changed afterwards, so the
    // clock must outlive this screen.
    Clock &m_clock;
    // Placed before the units that show the trip. Members are destroyed in reverse order, so the
    // ones held by unique_ptr below go first and can still reach the session while they do.
    // RoadMarkers also keeps a reference to it, so it must not be replaced while the markers are
    // in use.
    std::unique_ptr<NavigationSession> m_session;
    // This and the two functions below start empty. Calling an empty std::function throws
    // std::bad_function_call, so each needs a test before it is called.
    std::function<void()> m_presentSettings;
    std::function<void()> m_playWelcomeSound;
    std::function<void(const LocationFix &)> m_fixObserver;
    bool m_suggestsDemo = true;
    bool m_painting = true;
    TripJournal *m_journal = nullptr;

    // map, sources and the units that show the session
    MapView *m_mapView = nullptr;
    RouteStyles m_styles;
    std::unique_ptr<RouteLines> m_lines;
    std::unique_ptr<CameraFollow> m_camera;
    // Units held by plain pointer are not freed by these declarations; they depend on another
    // owner, such as a QObject parent. Those held by unique_ptr are destroyed with the members of
    // this class.
    MapToolbar *m_toolbar = nullptr;
    NavigationNotices *m_notices = nullptr;
    std::function<void()> m_startDemo;
    RoadMarkers *m_markers = nullptr;
    // Null is an expected state here: the demo and start-up queries above test for it and answer
    // false. showOfflineCard() does not test and needs the unit to exist.
    OfflineHints *m_offline = nullptr;
    RouteChoice *m_choice = nullptr;
    std::unique_ptr<TripHeadsUp> m_headsUp;
    // The last of the unique_ptr units, hence the first destroyed: the source of fixes goes while
    // the heads-up, camera and route line units still exist. Keep it below them.
    std::unique_ptr<LocationPipeline> m_location;
    LongPressGestureRecognizer *m_longPress = nullptr;
    PanGestureRecognizer *m_pan = nullptr;

    double m_lastTilePrefetchTime = 0.0;
    double m_lastVoiceCheckTime = 0.0;
    bool m_hasFetchedInitialCameras = false;
    bool m_hasFetchedInitialFuelStations = false;

    // controls
    QPushButton *m_topSearchPill = nullptr;
    QuickPOIShelfView *m_poiShelf = nullptr;
    POIResultsCardView *m_poiResultsCard = nullptr;
    // A QPointer, unlike the other controls, because the search page can be deleted while this
    // screen lives on. It then reads as null instead of pointing at freed memory.
    QPointer<SearchViewController> m_searchPage;
    ManeuverHUDView *m_maneuverHUD = nullptr;
    QPushButton *m_fuelToggleButton = nullptr;
    ModernTripBarView *m_tripBar = nullptr;
    SpeedometerView *m_speedometer = nullptr;
    QLabel *m_gpsSourceLabel = nullptr;
    AttributionView *m_attributionView = nullptr;
    RouteSelectorView *m_routeSelector = nullptr;
};
