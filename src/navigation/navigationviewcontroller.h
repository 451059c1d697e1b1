#pragma once

#include "guidance/routetrackingengine.h"
#include "mapkit/mapview.h"
#include "navigation/headsupviews.h"
#include "navigation/routestyles.h"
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

#include <QDateTime>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AISpeechService;
class AttributionView;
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
    LocalizationManager *localization = nullptr;
    VoiceGuidanceService *voice = nullptr;
    RoutingService *routing = nullptr;
    NetworkGPSReceiver *receiver = nullptr;
    SpeedCameraService *cameras = nullptr;
    FuelPriceService *fuel = nullptr;
    TollGuruService *tollGuru = nullptr; // the settings screen's key and quota rows
    AISpeechService *speech = nullptr; // dictation on the search page
    std::shared_ptr<TrafficTileOverlay> traffic;
    bool useSystemPositioning = true; // the platform's positioning service as internal source
    bool startNetworkReceiver = true;

    static NavigationServices production();
};

// What the main screen needs to know of the network receiver to arbitrate between sources.
struct NetworkSourceState {
    bool isRunning = false;
    std::optional<double> lastPacketTimestamp; // wall-clock seconds
    QString lastStreamType;
    QString lastSenderIP;
};

// The application's one main screen: the map with its overlaid controls, the location pipeline
// of both sources, the frame loop during a navigation, rerouting, the route request and choice,
// camera and puck, toolbar, notices, speed-camera alerts and the fuel layer.
class NavigationViewController : public QWidget,
                                 public RouteTrackingEngineDelegate,
                                 public NetworkGPSReceiverDelegate,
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
    using RoutesCompletion = RoutingService::RoutesReportCompletion;
    struct PlaceChoice {
        Coordinate coordinate;
        QString title;
        QString notice; // shown when the place is not the one pressed
    };
    // Where a chosen destination (a long press, a search result, a place) is taken: nothing set,
    // or nothing returned, means the place itself. A choice with a notice replaces the place.
    using DestinationTarget = std::function<std::optional<PlaceChoice>(const Coordinate &chosen)>;
    using RouteRequester = std::function<void(const Coordinate &from, const Coordinate &to, const QString &title,
                                              bool avoidTolls, bool avoidHighways, double corridorOffset,
                                              RoutesCompletion completion)>;

    explicit NavigationViewController(NavigationServices services, QWidget *parent = nullptr);
    ~NavigationViewController() override;

    // Builds the screen (map, controls, sources, observers, welcome card).
    void viewDidLoad();
    void viewWillAppear();

    // --- seams (tests, simulation, screens joining later) ---
    void setRouteRequester(RouteRequester requester) { m_requestRoutes = std::move(requester); }
    const RouteRequester &routeRequester() const { return m_requestRoutes; }
    void setNetworkSourceStateProvider(std::function<NetworkSourceState()> provider) { m_networkState = std::move(provider); }
    void setJournal(TripJournal *journal);
    void setSettingsPresenter(std::function<void()> presenter) { m_presentSettings = std::move(presenter); }
    void setWelcomeSoundPlayer(std::function<void()> player) { m_playWelcomeSound = std::move(player); }
    void setDestinationTarget(DestinationTarget target) { m_destinationTarget = std::move(target); }
    // Off in the demo: it is what the notice suggests when the map and the routes are out of reach.
    void setSuggestsDemoWhenOffline(bool suggests) { m_suggestsDemo = suggests; }
    bool hasSuggestedDemo() const { return m_demoSuggested; }
    // Called with every fix the location pipeline accepts (the trip recorder).
    void setFixObserver(std::function<void(const LocationFix &)> observer) { m_fixObserver = std::move(observer); }

    // --- location pipeline ---
    void locationManagerDidChangeAuthorizationStatus(int status);
    void locationManagerDidUpdateLocations(const std::vector<LocationFix> &locations);
    void locationManagerDidUpdateHeading(double trueHeading, double magneticHeading);
    void locationManagerDidFail(bool accessDenied);
    void networkGPSDidUpdateLocation(const LocationFix &location, double heading) override;
    void processLocationUpdate(const LocationFix &location, double heading);

    // --- frame loop ---
    void startDisplayLink();
    void stopDisplayLink();
    void handleDisplayLink();
    void updateHUDFromTrackingEngine();
    // The cruising state after a frame with the engine's smoothed speed and route confirmation.
    static bool cruisingAfterFrame(bool cruising, double speed, bool onRoute);
    // What the last frame passed to the engine.
    double lastTickDelta() const { return m_lastTickDelta; }

    // --- tracking engine ---
    void routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *engine, uint32_t stepIndex,
                                                  double remainingDistanceToStep) override;
    void routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *engine) override;
    void routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *engine, const LocationFix &location) override;

    // --- rerouting, cancel, lifecycle ---
    void triggerAutoReroute();
    void handleDetourRecalculateTapped();
    void cancelCurrentRoute();
    void repeatCurrentInstruction();
    void handleAppDidEnterBackground();
    void handleAppWillEnterForeground();

    // --- route request and choice ---
    void searchViewControllerDidSelectLocation(const Coordinate &coordinate, const QString &title);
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
    void quickPOIShelfViewDidRequestClose(QuickPOIShelfView *) override {}
    void poiResultsCardViewDidSelectNavigateToPOI(POIResultsCardView *card, const std::shared_ptr<Annotation> &annotation) override;
    void handleMapLongPressAt(const QPointF &point);
    void routeSelectorViewDidSelectRouteIndex(RouteSelectorView *view, quint32 index) override;
    void routeSelectorViewDidConfirmStartRoute(RouteSelectorView *view, const std::shared_ptr<RouteInfo> &route) override;
    void routeSelectorViewDidCancel(RouteSelectorView *view) override;
    void routeSelectorViewDidRequestRecalculate(RouteSelectorView *view) override;
    void routeSelectorViewDidToggleAvoidTolls(RouteSelectorView *view, bool avoidTolls, bool avoidHighways) override;
    void recalculateAlternativeRoutes();
    void recalculateRoutesWithAvoidTolls(bool avoidTolls, bool avoidHighways, double corridorOffset);
    void showRouteSummary();
    bool routeSummaryViewControllerDidRequestRecalculate(RouteSummaryViewController *summary) override;
    bool routeSummaryViewControllerDidRequestRepeatVoice(RouteSummaryViewController *summary) override;
    void routeSummaryViewControllerDidSelectStepIndex(RouteSummaryViewController *summary, uint32_t row) override;
    bool settingsViewControllerDidUpdateSettings(SettingsViewController *settings) override;
    static double corridorOffsetForCall(int call);

    // --- camera and puck ---
    void applyCameraPerspectiveAnimated(bool animated);
    void toggle3DMode();
    void handleMapPanBegan();
    void recenterMap();

    // --- toolbar and notices ---
    void toggleToolbar();
    void toggleTraffic();
    void applyMapTheme(int index, bool savePreference);
    void toggleMapTheme();
    void toggleMute();
    void handleVoiceModeChanged();
    void openSearch();
    void openSettings();
    static constexpr int kToastHoldMs = 1600;
    static constexpr int kNoticeHoldMs = 6000; // a notice with something to read or to do
    void showToastHUD(const QString &text, int holdMs = kToastHoldMs);
    void showWelcomeSplashScreen();
    void handleLanguageChanged();

    // --- speed cameras and fuel ---
    void checkSpeedCameraAlerts();
    void refreshSpeedCamerasForRoute(const std::shared_ptr<RouteInfo> &route);
    void refreshSpeedCamerasAroundCoordinate(const Coordinate &coordinate);
    void updateCameraAnnotationsOnMap();
    bool shouldShowFuelStationsOnMap() const { return m_isNavigating && m_isFuelVisibleDuringNavigation; }
    void toggleFuelStationsOnMap();
    void updateFuelToggleButtonAppearance();
    void refreshFuelStationsForRoute(const std::shared_ptr<RouteInfo> &route);
    void refreshFuelStationsAroundCoordinate(const Coordinate &coordinate);
    void updateFuelAnnotationsOnMap();

    // --- map delegate ---
    AnnotationView *mapViewViewForAnnotation(MapView *map, const std::shared_ptr<Annotation> &annotation) override;
    std::shared_ptr<OverlayRenderer> mapViewRendererForOverlay(MapView *map, const MapOverlay &overlay) override;
    void mapViewAnnotationViewCalloutAccessoryControlTapped(MapView *map, AnnotationView *view, QWidget *control) override;
    bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer *, GestureRecognizer *) override
    {
        return true;
    }

    // --- state, read by tests, the journal and screenshots ---
    MapView *mapView() const { return m_mapView; }
    RouteTrackingEngine &trackingEngine() { return *m_trackingEngine; }
    const std::shared_ptr<VehicleAnnotation> &vehicleAnnotation() const { return m_vehicleAnnotation; }
    const std::optional<LocationFix> &currentLocation() const { return m_currentLocation; }
    double currentHeading() const { return m_currentHeading; }
    bool isNavigating() const { return m_isNavigating; }
    bool isCruisingWithVehiclePuck() const { return m_isCruisingWithVehiclePuck; }
    bool isTrackingVehicle() const { return m_isTrackingVehicle; }
    bool hasPerformedInitialZoom() const { return m_hasPerformedInitialZoom; }
    bool hasFetchedInitialCameras() const { return m_hasFetchedInitialCameras; }
    bool hasFetchedInitialFuelStations() const { return m_hasFetchedInitialFuelStations; }
    bool is3DMode() const { return m_is3DMode; }
    bool toolbarExpanded() const { return m_toolbarExpanded; }
    const std::optional<RouteList> &availableRoutes() const { return m_availableRoutes; }
    const std::shared_ptr<RouteInfo> &currentRoute() const { return m_currentRoute; }
    quint32 currentStepIndex() const { return m_currentStepIndex; }
    quint32 currentRouteRequestId() const { return m_currentRouteRequestId; }
    quint32 consecutiveRerouteAttempts() const { return m_consecutiveRerouteAttempts; }
    std::optional<QDateTime> lastRerouteDate() const { return m_lastRerouteDate; }
    bool hasDisplayLink() const { return m_displayLink != nullptr; }
    DisplayLink *displayLink() const { return m_displayLink; }
    double lastFrameTime() const { return m_lastFrameTime; }
    const std::shared_ptr<PointAnnotation> &destinationPin() const { return m_destinationPin; }
    const std::vector<std::shared_ptr<Annotation>> &poiAnnotations() const { return m_poiAnnotations; }
    const std::vector<std::shared_ptr<Annotation>> &cameraAnnotations() const { return m_cameraAnnotations; }
    const std::vector<std::shared_ptr<Annotation>> &fuelAnnotations() const { return m_fuelAnnotations; }
    bool isFuelVisibleDuringNavigation() const { return m_isFuelVisibleDuringNavigation; }
    qint64 lastAlertedCameraId() const { return m_lastAlertedCameraId; }
    std::shared_ptr<OSMTileOverlay> osmOverlay() const { return m_osmOverlay; }
    std::shared_ptr<Polyline> polylineForRoute(const std::shared_ptr<RouteInfo> &route);
    std::vector<MapOverlay> routeOverlaysOnMap() const;

    ManeuverHUDView *maneuverHUD() const { return m_maneuverHUD; }
    ModernTripBarView *tripBar() const { return m_tripBar; }
    SpeedometerView *speedometer() const { return m_speedometer; }
    RouteSelectorView *routeSelector() const { return m_routeSelector; }
    QLabel *gpsSourceLabel() const { return m_gpsSourceLabel; }
    AttributionView *attributionView() const { return m_attributionView; }
    QPushButton *topSearchPill() const { return m_topSearchPill; }
    QuickPOIShelfView *poiShelf() const { return m_poiShelf; }
    POIResultsCardView *poiResultsCard() const { return m_poiResultsCard; }
    SearchViewController *searchPage() const { return m_searchPage; }
    QWidget *cameraAlertBanner() const { return m_cameraAlertBanner; }
    QLabel *cameraAlertLabel() const { return m_cameraAlertLabel; }
    QPushButton *detourRecalculateButton() const { return m_detourRecalculateButton; }
    QPushButton *fuelToggleButton() const { return m_fuelToggleButton; }
    QPushButton *recenterButton() const { return m_recenterButton; }
    QPushButton *toggleToolbarButton() const { return m_toggleToolbarButton; }
    QPushButton *view3DButton() const { return m_view3DButton; }
    QPushButton *trafficButton() const { return m_trafficButton; }
    QPushButton *themeButton() const { return m_themeButton; }
    QPushButton *muteButton() const { return m_muteButton; }
    QPushButton *settingsButton() const { return m_settingsButton; }
    QLabel *toastLabel() const { return m_toastLabel; }
    QWidget *welcomeCard() const { return m_welcomeCard; }
    QWidget *trafficAlert() const { return m_trafficAlert; }

signals:
    void navigationDidStart();
    void navigationDidEnd();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    Coordinate originForRequest(bool newDestination) const;
    // What cancelCurrentRoute does; on arrival the voice keeps saying the arrival.
    void endNavigation(bool silenceVoice);
    void leaveCruising();
    void enterCruising();
    UiContext uiContext() const;
    void setupModernUI();
    void setupVerticalToolbar();
    QPushButton *createCircularButtonWithTitle(const QString &title, const QRect &frame);
    void layoutControls();
    void addRoutePolylines();
    void removeAllRoutePolylines();
    void showRoutesFramed(const RouteList &routes, double bottomPadding);
    void applyFirstAnswer(const Coordinate &destination, const QString &title, std::optional<RouteList> routes,
                          std::optional<Error> error, const AvoidanceReport &avoidance);
    void announceRoutes(const RouteList &routes, const AvoidanceReport &avoidance);
    void speakRoutingFailure(const std::optional<Error> &error);
    // Once per run, when neither the map's tiles nor a route request reached any server.
    void suggestDemoIfOffline(const std::optional<Error> &routingError, int retries = 3);
    void showManeuverFor(const std::shared_ptr<RouteInfo> &route, quint32 index, double distance);
    void setDetourButtonVisible(bool visible);
    void setSpeedLimit(int kmh);
    void hideCameraBanner(bool fade);
    QString text(const char *key, const char *italian) const;
    void journalRoutesOffered(const RouteList &routes);
    void journalPanelIfChanged(const ManeuverStep *step);
    void journalTripBar();
    void showPlaces(const std::vector<std::shared_ptr<Annotation>> &annotations, const QString &categoryName,
                    const QString &announcement);
    void fade(QWidget *widget, double to, int ms, std::function<void()> done = {});
    void placeToast();
    void showDestinationNotice(const QString &notice);

    NavigationServices m_services;
    Clock &m_clock;
    RouteRequester m_requestRoutes;
    std::function<NetworkSourceState()> m_networkState;
    std::function<void()> m_presentSettings;
    std::function<void()> m_playWelcomeSound;
    std::function<void(const LocationFix &)> m_fixObserver;
    DestinationTarget m_destinationTarget;
    bool m_suggestsDemo = true;
    bool m_routingUnreachable = false;
    bool m_demoSuggested = false;
    TripJournal *m_journal = nullptr;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // completions hold it weakly

    // map and sources
    MapView *m_mapView = nullptr;
    RouteStyles m_styles;
    std::unique_ptr<SystemLocationManager> m_locationManager;
    std::unique_ptr<RouteTrackingEngine> m_trackingEngine;
    std::shared_ptr<VehicleAnnotation> m_vehicleAnnotation;
    std::shared_ptr<OSMTileOverlay> m_osmOverlay;
    std::shared_ptr<TrafficTileOverlay> m_trafficOverlay;
    LongPressGestureRecognizer *m_longPress = nullptr;
    PanGestureRecognizer *m_pan = nullptr;

    // navigation state
    std::optional<LocationFix> m_currentLocation;
    double m_currentHeading = 0.0;
    DisplayLink *m_displayLink = nullptr;
    double m_lastFrameTime = 0.0;
    double m_lastTickDelta = 0.0;
    double m_lastTilePrefetchTime = 0.0;
    double m_lastCameraCheckTime = 0.0;
    bool m_isTrackingVehicle = true;
    bool m_hasPerformedInitialZoom = false;
    bool m_isCruisingWithVehiclePuck = false;
    bool m_hasFetchedInitialCameras = false;
    bool m_hasFetchedInitialFuelStations = false;
    bool m_is3DMode = true;
    bool m_isNavigating = false;
    bool m_toolbarExpanded = false;
    std::optional<RouteList> m_availableRoutes;
    std::shared_ptr<RouteInfo> m_currentRoute;
    quint32 m_currentStepIndex = 0;
    quint32 m_currentRouteRequestId = 0;
    std::optional<QDateTime> m_lastRerouteDate;
    std::optional<QDateTime> m_lastRerouteSpokenDate;
    quint32 m_consecutiveRerouteAttempts = 0;
    qint64 m_lastAlertedCameraId = 0;
    std::optional<QDateTime> m_lastCameraAlertDate;
    bool m_isFuelVisibleDuringNavigation = false;
    std::shared_ptr<PointAnnotation> m_destinationPin;
    std::vector<std::shared_ptr<Annotation>> m_poiAnnotations;
    std::vector<std::shared_ptr<Annotation>> m_cameraAnnotations;
    std::vector<std::shared_ptr<Annotation>> m_fuelAnnotations;
    QHash<const RoutePolyline *, std::pair<std::shared_ptr<const RoutePolyline>, std::shared_ptr<Polyline>>> m_polylines;

    // controls
    QPushButton *m_topSearchPill = nullptr;
    QuickPOIShelfView *m_poiShelf = nullptr;
    POIResultsCardView *m_poiResultsCard = nullptr;
    QPointer<SearchViewController> m_searchPage;
    ManeuverHUDView *m_maneuverHUD = nullptr;
    QPushButton *m_fuelToggleButton = nullptr;
    ModernTripBarView *m_tripBar = nullptr;
    SpeedometerView *m_speedometer = nullptr;
    QLabel *m_gpsSourceLabel = nullptr;
    AttributionView *m_attributionView = nullptr;
    QPushButton *m_recenterButton = nullptr;
    QPushButton *m_toggleToolbarButton = nullptr;
    QPushButton *m_view3DButton = nullptr;
    QPushButton *m_trafficButton = nullptr;
    QPushButton *m_themeButton = nullptr;
    QPushButton *m_muteButton = nullptr;
    QPushButton *m_settingsButton = nullptr;
    RouteSelectorView *m_routeSelector = nullptr;
    QPushButton *m_detourRecalculateButton = nullptr;
    QLabel *m_toastLabel = nullptr;
    QWidget *m_cameraAlertBanner = nullptr;
    QLabel *m_cameraAlertLabel = nullptr;
    QPointer<QWidget> m_welcomeCard;
    QPointer<QWidget> m_trafficAlert;
    bool m_internalSourceUnavailable = false;

    // journal memory
    const ManeuverStep *m_journalStep = nullptr;
    double m_journalTripBarTime = -1.0;
    int m_journalSpeedLimit = 0;
};
