#include "navigation/navigationviewcontroller.h"

#include "guidance/voiceguidanceservice.h"
#include "navigation/systemlocationmanager.h"
#include "navigation/tripjournal.h"
#include "platform/clock.h"
#include "platform/displaylink.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstationannotation.h"
#include "roaddata/speedcameraannotation.h"
#include "roaddata/speedcameraservice.h"
#include "speech/aispeechservice.h"
#include "routing/avoidancereport.h"
#include "speech/localizationmanager.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/traffictileoverlay.h"

#include <QGraphicsEffect>
#include <QJsonArray>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace {

constexpr Coordinate kDefaultPosition{45.4642, 9.19};
constexpr double kNetworkFreshSeconds = 5.0;
constexpr double kMaxInternalAccuracy = 65.0;
constexpr double kPrefetchInterval = 4.0;
constexpr double kPrefetchMinSpeed = 3.5;
constexpr double kNominalFrame = 0.033;
constexpr double kMaxFrame = 0.25;
constexpr double kCruiseEnterSpeed = 1.4;
constexpr double kCruiseLeaveSpeed = 0.8;
constexpr double kCameraCheckInterval = 0.5;
constexpr double kRerouteInterval = 12.0;
constexpr double kRerouteSpokenInterval = 35.0;
// New destinations, reroutes and the avoid toggles ask for the servers' own routes; only
// "other routes" asks for a detour (corridorOffsetForCall).
constexpr double kDefaultCorridorOffset = RoutingService::kNoCorridor;
constexpr double kCameraAnnouncementRepeat = 45.0;
constexpr double kCameraAnnouncementDistance = 600.0;
constexpr double kCameraLimitDistance = 500.0;
const QColor kPinColor = QColor::fromRgbF(0.15f, 0.65f, 0.35f);

// The trip bar's traffic text: the route's own, or none (smooth flow) when it has none.
std::optional<QString> trafficStatusOf(const RouteInfo &route)
{
    return route.trafficDescription.isEmpty() ? std::nullopt : std::optional<QString>(route.trafficDescription);
}

bool usable(const Coordinate &c)
{
    return c.isValid() && c.latitude != 0.0;
}

QString themeIcon(int index)
{
    return index == 2 ? QStringLiteral("🛰️") : index == 1 ? QStringLiteral("🌙") : QStringLiteral("☀️");
}

// Map annotations for the cached cameras, and the markers that draw cameras and stations.
class CameraMapAnnotation : public Annotation {
public:
    explicit CameraMapAnnotation(std::shared_ptr<SpeedCameraAnnotation> a) : record(std::move(a)) {}
    Coordinate coordinate() const override { return record->coordinate(); }
    QString title() const override { return record->title(); }
    QString subtitle() const override { return record->subtitle(); }
    std::shared_ptr<SpeedCameraAnnotation> record;
};

class MarkerView : public AnnotationView {
public:
    MarkerView(std::shared_ptr<Annotation> a, const QString &id, QColor fill, QString glyph)
        : AnnotationView(std::move(a), id), m_fill(fill), m_glyph(std::move(glyph))
    {
        setFixedSize(30, 30);
        setCanShowCallout(true);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(m_fill);
        p.drawEllipse(QRectF(2, 2, 26, 26));
        QFont f = font();
        f.setPixelSize(14);
        p.setFont(f);
        p.drawText(QRectF(0, 0, 30, 30), Qt::AlignCenter, m_glyph);
    }

private:
    QColor m_fill;
    QString m_glyph;
};

void styleCard(QWidget *w, const QString &name, const QString &css)
{
    w->setObjectName(name);
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(QStringLiteral("#%1 { %2 }").arg(name, css));
}

QString circularStyle(const QString &background, const QString &border, double borderWidth, double radius)
{
    return QStringLiteral("QPushButton { background: %1; border: %2px solid %3; border-radius: %4px; color: white; font-size: 22px; }")
        .arg(background)
        .arg(borderWidth)
        .arg(border)
        .arg(radius);
}

} // namespace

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

NavigationViewController::NavigationViewController(NavigationServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_clock(*m_services.env.clock)
{
    m_requestRoutes = [this](const Coordinate &from, const Coordinate &to, const QString &title, bool avoidTolls,
                             bool avoidHighways, double offset, RoutesCompletion completion) {
        m_services.routing->calculateRoutesFrom(from, to, title, avoidTolls, avoidHighways, offset, std::move(completion));
    };
    m_networkState = [this] {
        NetworkSourceState s;
        if (NetworkGPSReceiver *r = m_services.receiver) {
            s.isRunning = r->isRunning();
            s.lastPacketTimestamp = r->lastPacketTimestamp();
            s.lastStreamType = r->lastStreamType();
            s.lastSenderIP = r->lastSenderIP();
        }
        return s;
    };
}

NavigationViewController::~NavigationViewController()
{
    if (m_services.receiver && m_services.receiver->delegate() == this)
        m_services.receiver->setDelegate(nullptr);
    if (m_trackingEngine)
        m_trackingEngine->setDelegate(nullptr);
    if (m_services.voice)
        m_services.voice->setSentenceStartedHandler({});
    if (m_mapView) {
        m_mapView->setDelegate(nullptr);
        delete m_mapView;
        m_mapView = nullptr;
    }
}

QString NavigationViewController::text(const char *key, const char *italian) const
{
    return m_services.localization->localizedStringForKey(QString::fromLatin1(key), QString::fromUtf8(italian));
}

void NavigationViewController::setJournal(TripJournal *journal)
{
    m_journal = journal;
    if (!m_services.voice)
        return;
    if (!journal) {
        m_services.voice->setSentenceStartedHandler({});
        return;
    }
    m_services.voice->setSentenceStartedHandler([this](const SpokenSentence &sentence) {
        if (m_journal) {
            m_journal->record(QStringLiteral("spoken"),
                              {{"text", sentence.text}, {"kind", SpokenSentence::kindName(sentence.kind)}});
        }
    });
}

// --- set-up ----------------------------------------------------------------------------------

void NavigationViewController::viewDidLoad()
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);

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

    m_longPress = new LongPressGestureRecognizer([this](GestureRecognizer &g) {
        if (g.state() == GestureRecognizer::State::Began)
            handleMapLongPressAt(g.locationInView());
    }, m_mapView);
    m_longPress->setMinimumPressDuration(0.6);
    m_longPress->setDelegate(this);
    m_mapView->addGestureRecognizer(m_longPress);

    m_is3DMode = true;
    m_toolbarExpanded = false;
    applyMapTheme(int(m_services.env.defaults->integerForKey(QString::fromLatin1(kPrefMapThemeIndex), 0)), false);

    m_trafficOverlay = m_services.traffic;
    if (m_trafficOverlay && m_trafficOverlay->isEnabled())
        m_mapView->addOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(m_trafficOverlay)), OverlayLevel::AboveRoads);

    // location pipeline: the device's own service, then the network receiver
    if (m_services.useSystemPositioning) {
        m_locationManager = std::make_unique<SystemLocationManager>(SystemLocationManager::Callbacks{
            [this](int status) { locationManagerDidChangeAuthorizationStatus(status); },
            [this](const std::vector<LocationFix> &fixes) { locationManagerDidUpdateLocations(fixes); },
            [this](bool denied) { locationManagerDidFail(denied); }});
        if (m_locationManager->requestWhenInUseAuthorization())
            m_locationManager->startUpdatingLocation();
    }
    if (m_services.receiver) {
        m_services.receiver->setDelegate(this);
        if (m_services.startNetworkReceiver)
            m_services.receiver->startWithSavedSettings();
    }
    m_trackingEngine = std::make_unique<RouteTrackingEngine>(m_clock);
    m_trackingEngine->setDelegate(this);
    m_vehicleAnnotation = std::make_shared<VehicleAnnotation>();
    m_isTrackingVehicle = true;
    m_hasPerformedInitialZoom = false;
    m_isCruisingWithVehiclePuck = false;

    m_pan = new PanGestureRecognizer([this](GestureRecognizer &g) {
        if (g.state() == GestureRecognizer::State::Began)
            handleMapPanBegan();
    }, m_mapView);
    m_pan->setDelegate(this);
    m_mapView->addGestureRecognizer(m_pan);
    m_poiAnnotations.clear();

    setupModernUI();

    NotificationCenter &nc = *m_services.env.notifications;
    nc.addObserver(this, QString::fromLatin1(kFuelPricesUpdatedNotification),
                   [this](const Notification &) { updateFuelAnnotationsOnMap(); });
    nc.addObserver(this, QString::fromLatin1(kVoiceGuidanceModeChangedNotification),
                   [this](const Notification &) { handleVoiceModeChanged(); });
    nc.addObserver(this, QString::fromLatin1(kAppLanguagePreferenceChangedNotification),
                   [this](const Notification &) { MainQueue::async([this, alive = std::weak_ptr<int>(m_alive)] {
                       if (alive.lock())
                           handleLanguageChanged();
                   }); });

    showWelcomeSplashScreen();
    if (m_services.fuel)
        m_services.fuel->fetchOnlinePricesAroundCoordinate(kDefaultPosition, nullptr);
}

void NavigationViewController::viewWillAppear()
{
    if (m_isNavigating && m_currentRoute)
        updateCameraAnnotationsOnMap();
}

QPushButton *NavigationViewController::createCircularButtonWithTitle(const QString &title, const QRect &frame)
{
    auto *b = new QPushButton(title, this);
    b->setGeometry(frame);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(circularStyle(QStringLiteral("rgba(31,31,31,235)"), QStringLiteral("rgba(89,89,89,191)"), 1,
                                   frame.width() / 2.0));
    return b;
}

UiContext NavigationViewController::uiContext() const
{
    UiContext ctx;
    ctx.localization = m_services.localization;
    ctx.notifications = m_services.env.notifications;
    ctx.fuelPrices = m_services.fuel;
    ctx.clock = m_services.env.clock;
    if (VoiceGuidanceService *voice = m_services.voice)
        ctx.speak = [voice](const QString &text) { voice->speak(text); };
    return ctx;
}

void NavigationViewController::setupModernUI()
{
    m_topSearchPill = new QPushButton(text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."), this);
    m_topSearchPill->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(31,31,31,242); border: 1px solid rgba(89,89,89,179); border-radius: 24px;"
        " color: rgba(230,230,230,255); font-size: 15px; text-align: left; padding-left: 16px; padding-right: 16px; }"));
    m_topSearchPill->setFocusPolicy(Qt::NoFocus);
    connect(m_topSearchPill, &QPushButton::clicked, this, [this] { openSearch(); });

    if (m_services.fuel) {
        m_poiShelf = new QuickPOIShelfView(m_services.env, *m_services.fuel, *m_services.localization, this);
        m_poiShelf->setDelegate(this);
    }

    m_maneuverHUD = new ManeuverHUDView(this, uiContext());
    m_maneuverHUD->setOnTapBlock([this] { showRouteSummary(); });
    m_maneuverHUD->hide();

    m_fuelToggleButton = createCircularButtonWithTitle(QStringLiteral("⛽"), QRect(0, 20, 48, 48));
    connect(m_fuelToggleButton, &QPushButton::clicked, this, [this] { toggleFuelStationsOnMap(); });
    m_fuelToggleButton->hide();

    m_tripBar = new ModernTripBarView(this, uiContext());
    m_tripBar->setOnExitBlock([this] { cancelCurrentRoute(); });
    m_tripBar->hide();

    m_speedometer = new SpeedometerView(this, uiContext());

    m_gpsSourceLabel = new QLabel(text("WAITING_GPS", "GPS: In attesa di segnale..."), this);
    QFont f = m_gpsSourceLabel->font();
    f.setPixelSize(11);
    f.setBold(true);
    m_gpsSourceLabel->setFont(f);
    m_gpsSourceLabel->setStyleSheet(QStringLiteral("color: white; background: rgba(64,64,64,217); border-radius: 6px; padding: 0 6px;"));

    setupVerticalToolbar();

    m_routeSelector = new RouteSelectorView(this, uiContext());
    m_routeSelector->setDelegate(this);
    m_routeSelector->hide();

    m_poiResultsCard = new POIResultsCardView(m_services.env, *m_services.localization, this);
    m_poiResultsCard->setDelegate(this);

    m_detourRecalculateButton = new QPushButton(text("DETOUR_REROUTE", "⚠️ Fuori rotta • 🔄 Ricalcola"), this);
    m_detourRecalculateButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(242,115,26,242); border: 1.5px solid white; border-radius: 20px; color: white;"
        " font-weight: bold; font-size: 13.5px; }"));
    connect(m_detourRecalculateButton, &QPushButton::clicked, this, [this] { handleDetourRecalculateTapped(); });
    m_detourRecalculateButton->hide();

    m_toastLabel = new QLabel(this);
    m_toastLabel->setAlignment(Qt::AlignCenter);
    m_toastLabel->setWordWrap(true);
    m_toastLabel->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(26,26,26,235); color: white; font-weight: bold; font-size: 14px; border-radius: 18px;"
        " border: 1px solid rgba(77,77,77,204); padding: 6px 14px; }"));
    m_toastLabel->setGraphicsEffect(new QGraphicsOpacityEffect(m_toastLabel));
    static_cast<QGraphicsOpacityEffect *>(m_toastLabel->graphicsEffect())->setOpacity(0.0);
    m_toastLabel->hide();

    m_cameraAlertBanner = new QWidget(this);
    styleCard(m_cameraAlertBanner, QStringLiteral("cameraBanner"),
              QStringLiteral("background: rgba(230,51,38,242); border-radius: 10px; border: 1.5px solid white;"));
    m_cameraAlertLabel = new QLabel(m_cameraAlertBanner);
    m_cameraAlertLabel->setAlignment(Qt::AlignCenter);
    m_cameraAlertLabel->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 12.5px; background: transparent;"));
    m_cameraAlertBanner->setGraphicsEffect(new QGraphicsOpacityEffect(m_cameraAlertBanner));
    m_cameraAlertBanner->hide();

    layoutControls();
}

void NavigationViewController::setupVerticalToolbar()
{
    m_recenterButton = createCircularButtonWithTitle(QStringLiteral("🎯"), QRect(0, 0, 50, 50));
    connect(m_recenterButton, &QPushButton::clicked, this, [this] { recenterMap(); });
    m_toggleToolbarButton = createCircularButtonWithTitle(QStringLiteral("◀"), QRect(0, 0, 50, 50));
    m_toggleToolbarButton->setStyleSheet(m_toggleToolbarButton->styleSheet().replace(QStringLiteral("font-size: 22px;"),
                                                                                     QStringLiteral("font-size: 18px; font-weight: bold;")));
    connect(m_toggleToolbarButton, &QPushButton::clicked, this, [this] { toggleToolbar(); });
    m_view3DButton = createCircularButtonWithTitle(QStringLiteral("2D"), QRect(0, 0, 50, 50));
    m_view3DButton->setStyleSheet(m_view3DButton->styleSheet().replace(
        QStringLiteral("color: white; font-size: 22px;"), QStringLiteral("color: rgb(51,179,255); font-size: 17px; font-weight: bold;")));
    connect(m_view3DButton, &QPushButton::clicked, this, [this] { toggle3DMode(); });
    m_trafficButton = createCircularButtonWithTitle(QStringLiteral("🚦"), QRect(0, 0, 50, 50));
    connect(m_trafficButton, &QPushButton::clicked, this, [this] { toggleTraffic(); });
    m_themeButton = createCircularButtonWithTitle(
        themeIcon(int(m_services.env.defaults->integerForKey(QString::fromLatin1(kPrefMapThemeIndex), 0))), QRect(0, 0, 50, 50));
    connect(m_themeButton, &QPushButton::clicked, this, [this] { toggleMapTheme(); });
    m_muteButton = createCircularButtonWithTitle(m_services.voice ? m_services.voice->currentModeIcon() : QStringLiteral("🔊"),
                                                 QRect(0, 0, 50, 50));
    connect(m_muteButton, &QPushButton::clicked, this, [this] { toggleMute(); });
    m_settingsButton = createCircularButtonWithTitle(QStringLiteral("⚙️"), QRect(0, 0, 50, 50));
    connect(m_settingsButton, &QPushButton::clicked, this, [this] { openSettings(); });
    for (QPushButton *b : {m_view3DButton, m_trafficButton, m_themeButton, m_muteButton, m_settingsButton}) {
        b->hide();
    }
}

void NavigationViewController::layoutControls()
{
    const int W = width(), H = height();
    if (m_mapView)
        m_mapView->setGeometry(0, 0, W, H);
    if (!m_topSearchPill)
        return;
    m_topSearchPill->setGeometry(24, 20, std::min(W - 48, 380), 48);
    if (m_poiShelf)
        m_poiShelf->setGeometry(24, 76, std::min(W - 48, 420), 46);
    m_maneuverHUD->setGeometry(24, 20, 380, 108);
    m_fuelToggleButton->setGeometry(W - 64, 20, 48, 48);
    m_tripBar->setGeometry(24, H - 86, std::min(W - 48, 440), 68);
    m_speedometer->setGeometry(24, H - 195, 96, 96);
    m_gpsSourceLabel->setGeometry(132, H - 130, 220, 20);
    const int x = W - 64;
    const int ys[] = {H - 68, H - 124, H - 180, H - 236, H - 292, H - 348, H - 404};
    QPushButton *column[] = {m_recenterButton, m_toggleToolbarButton, m_view3DButton, m_trafficButton,
                             m_themeButton, m_muteButton, m_settingsButton};
    for (int i = 0; i < 7; ++i)
        column[i]->setGeometry(x, ys[i], 50, 50);
    m_routeSelector->setGeometry(20, H - 245, W - 40, 230);
    m_poiResultsCard->setGeometry(20, H - 170, W - 40, 155);
    if (m_searchPage)
        m_searchPage->setGeometry(rect());
    m_detourRecalculateButton->setGeometry((W - 240) / 2, 134, 240, 40);
    placeToast();
    m_cameraAlertBanner->setGeometry(24, 134, std::min(W - 48, 380), 38);
    m_cameraAlertLabel->setGeometry(0, 0, m_cameraAlertBanner->width(), 38);
    if (m_welcomeCard) {
        const int d = std::min(W - 48, 320);
        m_welcomeCard->setGeometry((W - d) / 2, (H - 124) / 2 - 24, d, 124);
    }
    if (m_trafficAlert)
        m_trafficAlert->setGeometry(0, 0, W, H);
}

void NavigationViewController::resizeEvent(QResizeEvent *)
{
    layoutControls();
}

void NavigationViewController::fade(QWidget *widget, double to, int ms, std::function<void()> done)
{
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    auto *anim = new QPropertyAnimation(effect, "opacity", widget);
    anim->setDuration(ms);
    anim->setStartValue(effect->opacity());
    anim->setEndValue(to);
    anim->setEasingCurve(to > effect->opacity() ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    if (done)
        connect(anim, &QPropertyAnimation::finished, widget, std::move(done));
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- location pipeline -----------------------------------------------------------------------

void NavigationViewController::locationManagerDidChangeAuthorizationStatus(int status)
{
    if ((status == 3 || status == 4) && m_locationManager)
        m_locationManager->startUpdatingLocation();
}

void NavigationViewController::locationManagerDidFail(bool accessDenied)
{
    m_internalSourceUnavailable = true;
    if (!m_currentLocation && m_gpsSourceLabel) {
        m_gpsSourceLabel->setText(accessDenied ? text("GPS_INTERNAL_DENIED", "GPS: accesso alla posizione negato")
                                               : text("GPS_INTERNAL_MISSING", "GPS: nessun servizio di posizione interno"));
    }
}

void NavigationViewController::locationManagerDidUpdateLocations(const std::vector<LocationFix> &locations)
{
    if (locations.empty())
        return;
    const LocationFix &fix = locations.back();
    const NetworkSourceState network = m_networkState();
    if (network.isRunning && network.lastPacketTimestamp && m_clock.now() - *network.lastPacketTimestamp < kNetworkFreshSeconds)
        return;
    if (fix.horizontalAccuracy > kMaxInternalAccuracy)
        return;
    m_gpsSourceLabel->setText(QStringLiteral("GPS: Interno/Hotspot"));
    if (m_journal) {
        m_journal->record(QStringLiteral("fix"), {{"source", "internal"}, {"lat", fix.coordinate.latitude},
                                                  {"lon", fix.coordinate.longitude}, {"accuracy", fix.horizontalAccuracy},
                                                  {"speed", fix.speed}, {"heading", m_currentHeading}});
    }
    processLocationUpdate(fix, m_currentHeading);
}

void NavigationViewController::locationManagerDidUpdateHeading(double trueHeading, double magneticHeading)
{
    m_currentHeading = trueHeading > 0 ? trueHeading : magneticHeading;
}

void NavigationViewController::networkGPSDidUpdateLocation(const LocationFix &location, double heading)
{
    const NetworkSourceState network = m_networkState();
    m_gpsSourceLabel->setText(QStringLiteral("GPS: Android (%1 %2)")
                                  .arg(network.lastStreamType.isEmpty() ? QStringLiteral("NET") : network.lastStreamType,
                                       network.lastSenderIP));
    if (heading >= 0)
        m_currentHeading = heading;
    if (m_journal) {
        m_journal->record(QStringLiteral("fix"), {{"source", "network"}, {"lat", location.coordinate.latitude},
                                                  {"lon", location.coordinate.longitude},
                                                  {"accuracy", location.horizontalAccuracy}, {"speed", location.speed},
                                                  {"heading", heading}});
    }
    processLocationUpdate(location, heading);
}

void NavigationViewController::processLocationUpdate(const LocationFix &location, double heading)
{
    if (m_fixObserver)
        m_fixObserver(location);
    m_currentLocation = location;
    if (heading >= 0)
        m_currentHeading = heading;
    if (m_mapView)
        m_mapView->updateUserLocation(location, heading);

    const Coordinate c = location.coordinate;
    if (!m_hasPerformedInitialZoom && c.isValid() && c.latitude != 0.0) {
        m_hasPerformedInitialZoom = true;
        m_mapView->setCamera(navcamera::initialZoom(c, heading, m_is3DMode), true);
    }
    if (c.isValid() && std::fabs(c.latitude) > 0.1) {
        // The first real fix also fetches cameras and stations around it; both refreshes decide
        // themselves whether they run outside a navigation.
        if (!m_hasFetchedInitialCameras) {
            m_hasFetchedInitialCameras = true;
            refreshSpeedCamerasAroundCoordinate(c);
        }
        if (!m_hasFetchedInitialFuelStations) {
            m_hasFetchedInitialFuelStations = true;
            refreshFuelStationsAroundCoordinate(c);
        }
    }

    const double now = m_clock.mediaTime();
    if (now - m_lastTilePrefetchTime > kPrefetchInterval) {
        m_lastTilePrefetchTime = now;
        if (m_osmOverlay) {
            if (m_isNavigating && m_currentRoute)
                m_osmOverlay->prefetchTilesAlongRoute(m_currentRoute, m_trackingEngine->currentRouteDistance(), 3500);
            else if (location.speed > kPrefetchMinSpeed)
                m_osmOverlay->prefetchTilesAheadOfCoordinate(c, m_currentHeading, location.speed);
        }
    }

    if (m_isNavigating && m_trackingEngine->hasActiveRoute()) {
        m_trackingEngine->processGPSLocation(location, heading);
        return;
    }
    m_mapView->setShowsUserLocation(true);
    if (m_isCruisingWithVehiclePuck || m_mapView->viewForAnnotation(m_vehicleAnnotation))
        leaveCruising();
    m_speedometer->updateSpeed(location.speed);
    const bool selectorShown = m_routeSelector && !m_routeSelector->isHidden();
    if (m_isTrackingVehicle && m_hasPerformedInitialZoom && !selectorShown) {
        if (auto camera = navcamera::freeDrivingFollow(location, heading, m_is3DMode))
            m_mapView->setCamera(*camera, false);
    }
}

// --- frame loop ------------------------------------------------------------------------------

void NavigationViewController::startDisplayLink()
{
    if (m_displayLink)
        return;
    m_displayLink = new DisplayLink([this](double) { handleDisplayLink(); }, &m_clock, this);
    m_displayLink->start();
    m_lastFrameTime = m_clock.mediaTime();
}

void NavigationViewController::stopDisplayLink()
{
    if (!m_displayLink)
        return;
    m_displayLink->invalidate();
    m_displayLink->deleteLater();
    m_displayLink = nullptr;
}

void NavigationViewController::handleDisplayLink()
{
    const double now = m_clock.mediaTime();
    const double dt = now - m_lastFrameTime;
    m_lastFrameTime = now;
    if (m_isNavigating && m_trackingEngine->hasActiveRoute()) {
        m_lastTickDelta = dt > 0.001 && dt <= kMaxFrame ? dt : kNominalFrame;
        m_trackingEngine->updateTickWithDeltaTime(m_lastTickDelta);
        // An arrival inside the tick ends the navigation: nothing more to do in this frame.
        if (!m_isNavigating)
            return;
        const double v = m_trackingEngine->smoothedSpeed();
        const bool cruise = cruisingAfterFrame(m_isCruisingWithVehiclePuck, v, m_trackingEngine->isConfirmedOnRoute());
        if (m_isCruisingWithVehiclePuck && !cruise)
            leaveCruising();
        else if (!m_isCruisingWithVehiclePuck && cruise)
            enterCruising();
        m_speedometer->updateSpeed(v);
        if (m_isCruisingWithVehiclePuck) {
            m_vehicleAnnotation->updateCoordinate(m_trackingEngine->currentCoordinate(), m_trackingEngine->currentHeading());
            if (auto *view = qobject_cast<VehicleAnnotationView *>(m_mapView->viewForAnnotation(m_vehicleAnnotation)))
                view->updateHeading(m_trackingEngine->currentHeading(), m_mapView->camera().heading);
            if (m_isTrackingVehicle) {
                m_mapView->setCamera(navcamera::cockpit(m_trackingEngine->currentCoordinate(),
                                                        m_trackingEngine->currentHeading(), v, m_is3DMode),
                                     false);
            }
        }
        updateHUDFromTrackingEngine();
    }
    if (now - m_lastCameraCheckTime > kCameraCheckInterval) {
        m_lastCameraCheckTime = now;
        checkSpeedCameraAlerts();
    }
}

bool NavigationViewController::cruisingAfterFrame(bool cruising, double speed, bool onRoute)
{
    // Between the two speeds the state stays as it is, so that it does not flicker.
    if (cruising)
        return !(speed < kCruiseLeaveSpeed || !onRoute);
    return speed >= kCruiseEnterSpeed && onRoute;
}

void NavigationViewController::leaveCruising()
{
    m_isCruisingWithVehiclePuck = false;
    if (m_mapView) {
        m_mapView->removeAnnotation(m_vehicleAnnotation);
        m_mapView->setShowsUserLocation(true);
    }
}

void NavigationViewController::enterCruising()
{
    m_isCruisingWithVehiclePuck = true;
    m_mapView->setShowsUserLocation(false);
    const auto annotations = m_mapView->annotations();
    if (std::find(annotations.begin(), annotations.end(), m_vehicleAnnotation) == annotations.end())
        m_mapView->addAnnotation(m_vehicleAnnotation);
}

void NavigationViewController::setSpeedLimit(int kmh)
{
    m_speedometer->setDynamicSpeedLimit(kmh);
    if (m_journal && m_speedometer->speedLimit() != m_journalSpeedLimit) {
        m_journalSpeedLimit = m_speedometer->speedLimit();
        m_journal->record(QStringLiteral("speedLimit"), {{"kmh", m_journalSpeedLimit}});
    }
}

void NavigationViewController::updateHUDFromTrackingEngine()
{
    if (!m_isNavigating || !m_currentRoute)
        return;
    const std::size_t count = m_currentRoute->stepCount();
    const ManeuverStepList &steps = count ? *m_currentRoute->steps : ManeuverStepList{};
    const quint32 road = m_trackingEngine->currentRoadStepIndex();
    if (road < count) {
        int limit = steps[road]->speedLimit;
        if (limit <= 0)
            limit = RoutingService::deduceSpeedLimitForStep(steps[road]);
        if (m_services.cameras && m_currentLocation) {
            const double h = m_vehicleAnnotation->heading() >= 0 ? m_vehicleAnnotation->heading() : m_currentHeading;
            double d = 0;
            auto camera = m_services.cameras->checkApproachingCameraFromLocation(&*m_currentLocation, h, &d);
            if (camera && camera->speedLimit > 0 && d < kCameraLimitDistance)
                limit = camera->speedLimit;
        }
        setSpeedLimit(limit);
    }
    const quint32 i = m_trackingEngine->currentStepIndex();
    if (i >= count)
        return;
    // The summary and "repeat" follow the maneuver ahead.
    m_currentStepIndex = i;
    const auto &step = steps[i];
    const std::shared_ptr<ManeuverStep> next = i + 1 < count ? steps[i + 1] : nullptr;
    m_maneuverHUD->updateWithManeuver(step, m_trackingEngine->remainingDistanceToStep(), next);
    journalPanelIfChanged(step.get());
    m_tripBar->updateRemainingDistance(m_trackingEngine->remainingDistanceToDestination(),
                                       m_trackingEngine->remainingDuration(), trafficStatusOf(*m_currentRoute));
    if (m_journal && (m_journalTripBarTime < 0 || m_clock.mediaTime() - m_journalTripBarTime >= 60.0))
        journalTripBar();
    if (m_services.voice)
        m_services.voice->speakManeuver(*step, m_trackingEngine->remainingDistanceToStep(), i,
                                        m_trackingEngine->smoothedSpeed(), next.get());
}

void NavigationViewController::journalPanelIfChanged(const ManeuverStep *step)
{
    if (!m_journal || step == m_journalStep)
        return;
    m_journalStep = step;
    m_journal->record(QStringLiteral("maneuverPanel"),
                      {{"arrow", m_maneuverHUD->iconLabel()->text()},
                       {"distance", m_maneuverHUD->distanceLabel()->text()},
                       {"street", m_maneuverHUD->streetLabel()->toolTip().isEmpty() ? m_maneuverHUD->streetLabel()->text()
                                                                                   : m_maneuverHUD->streetLabel()->toolTip()},
                       {"hint", m_maneuverHUD->subCard()->isHidden() ? QString() : m_maneuverHUD->subLabel()->text()}});
    journalTripBar();
}

void NavigationViewController::journalTripBar()
{
    if (!m_journal)
        return;
    m_journalTripBarTime = m_clock.mediaTime();
    m_journal->record(QStringLiteral("tripBar"), {{"eta", m_tripBar->etaLabel()->text()},
                                                  {"stats", m_tripBar->statsLabel()->text()},
                                                  {"traffic", m_tripBar->trafficLabel()->text()}});
}

void NavigationViewController::showManeuverFor(const std::shared_ptr<RouteInfo> &route, quint32 index, double distance)
{
    if (!route || index >= route->stepCount())
        return;
    const ManeuverStepList &steps = *route->steps;
    const std::shared_ptr<ManeuverStep> next = index + 1 < steps.size() ? steps[index + 1] : nullptr;
    m_maneuverHUD->updateWithManeuver(steps[index], distance, next);
}

// --- tracking engine callbacks ---------------------------------------------------------------

void NavigationViewController::routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *, uint32_t stepIndex,
                                                                        double remainingDistanceToStep)
{
    if (m_detourRecalculateButton && !m_detourRecalculateButton->isHidden()) {
        setDetourButtonVisible(false);
        m_consecutiveRerouteAttempts = 0;
    }
    if (m_currentRoute && stepIndex < m_currentRoute->stepCount()) {
        m_currentStepIndex = stepIndex;
        showManeuverFor(m_currentRoute, stepIndex, remainingDistanceToStep);
        journalPanelIfChanged((*m_currentRoute->steps)[stepIndex].get());
    }
}

void NavigationViewController::routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *)
{
    if (m_journal)
        m_journal->record(QStringLiteral("arrived"));
    // The maneuver memory is forgotten before the arrival is said, not after: forgetting it
    // silences the voice, and the driver would never hear that the destination is reached.
    if (m_services.voice) {
        m_services.voice->resetManeuverTracking();
        m_services.voice->speakAlert(text("ARRIVED", "Sei arrivato a destinazione."));
    }
    endNavigation(false);
}

void NavigationViewController::routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *, const LocationFix &)
{
    leaveCruising();
    m_consecutiveRerouteAttempts += 1;
    if (m_journal)
        m_journal->record(QStringLiteral("offRoute"), {{"count", qint64(m_consecutiveRerouteAttempts)}});
    if (m_consecutiveRerouteAttempts <= 2) {
        triggerAutoReroute();
    } else if (m_detourRecalculateButton) {
        setDetourButtonVisible(true);
        m_detourRecalculateButton->raise();
    }
}

void NavigationViewController::setDetourButtonVisible(bool visible)
{
    if (!m_detourRecalculateButton || !m_detourRecalculateButton->isHidden() == visible)
        return;
    m_detourRecalculateButton->setVisible(visible);
    if (m_journal)
        m_journal->record(QStringLiteral("detourButton"), {{"visible", visible}});
}

// --- rerouting -------------------------------------------------------------------------------

Coordinate NavigationViewController::originForRequest(bool newDestination) const
{
    if (m_currentLocation && usable(m_currentLocation->coordinate))
        return m_currentLocation->coordinate;
    if (auto user = m_mapView->userLocation(); user && user->hasLocation() && usable(user->coordinate()))
        return user->coordinate();
    const Coordinate center = m_mapView->centerCoordinate();
    if (!newDestination)
        return center;
    return usable(center) ? center : kDefaultPosition;
}

void NavigationViewController::triggerAutoReroute()
{
    if (!m_isNavigating || !m_currentRoute)
        return;
    const QDateTime now = m_clock.currentDateTime();
    if (m_lastRerouteDate && m_lastRerouteDate->msecsTo(now) < qint64(kRerouteInterval * 1000))
        return;
    m_lastRerouteDate = now;
    const quint32 requestId = ++m_currentRouteRequestId;
    if (!m_lastRerouteSpokenDate || m_lastRerouteSpokenDate->msecsTo(now) > qint64(kRerouteSpokenInterval * 1000)) {
        m_lastRerouteSpokenDate = now;
        if (m_services.voice)
            m_services.voice->speakAlert(text("RECALCULATING", "Ricalcolo del percorso in corso..."));
    }
    if (m_journal)
        m_journal->record(QStringLiteral("rerouteRequested"), {{"requestId", qint64(requestId)}});
    const Coordinate origin = originForRequest(false);
    const bool avoidTolls = m_routeSelector && m_routeSelector->avoidTolls();
    const bool avoidHighways = m_routeSelector && m_routeSelector->avoidHighways();
    std::weak_ptr<int> alive = m_alive;
    m_requestRoutes(origin, m_currentRoute->destinationCoordinate, m_currentRoute->destinationTitle, avoidTolls,
                    avoidHighways, kDefaultCorridorOffset,
                    [this, alive, requestId](std::optional<RouteList> routes, std::optional<Error> error, AvoidanceReport) {
        if (!alive.lock())
            return;
        if (m_currentRouteRequestId != requestId || !m_isNavigating) {
            Log::line("NavigationViewController",
                      QStringLiteral("Ricalcolo percorso scartato: richiesta annullata o obsoleta."));
            if (m_journal)
                m_journal->record(QStringLiteral("rerouteDropped"), {{"requestId", qint64(requestId)}});
            return;
        }
        if (error || !routes || routes->empty())
            return;
        const std::shared_ptr<RouteInfo> r = routes->front();
        removeAllRoutePolylines();
        m_currentRoute = r;
        m_currentStepIndex = 0;
        m_consecutiveRerouteAttempts = 0;
        setDetourButtonVisible(false);
        m_trackingEngine->setActiveRoute(r, m_currentLocation ? &*m_currentLocation : nullptr);
        m_styles.active = polylineForRoute(r);
        if (m_styles.active)
            m_mapView->addOverlay(MapOverlay(m_styles.active), OverlayLevel::AboveLabels);
        showManeuverFor(r, 0, r->stepCount() ? (*r->steps)[0]->distance : 0.0);
        m_tripBar->updateRemainingDistance(r->totalDistance, r->totalDuration, trafficStatusOf(*r));
        refreshSpeedCamerasForRoute(r);
        refreshFuelStationsForRoute(r);
        if (m_osmOverlay)
            m_osmOverlay->prefetchTilesAlongRoute(r, 0, 4000);
        if (m_journal)
            m_journal->record(QStringLiteral("rerouteApplied"), {{"requestId", qint64(requestId)}, {"distance", r->totalDistance}});
        m_journalStep = nullptr;
        if (m_services.voice) {
            m_services.voice->resetManeuverTracking();
            m_services.voice->speakAlert(text("NEW_ROUTE_READY", "Nuovo percorso pronto. Continua a guidare."));
        }
    });
}

void NavigationViewController::handleDetourRecalculateTapped()
{
    m_consecutiveRerouteAttempts = 0;
    setDetourButtonVisible(false);
    showToastHUD(text("RECALCULATING_DETOUR", "🔄 Ricalcolo percorso..."));
    triggerAutoReroute();
}

void NavigationViewController::cancelCurrentRoute()
{
    endNavigation(true);
}

void NavigationViewController::endNavigation(bool silenceVoice)
{
    ++m_currentRouteRequestId;
    const bool wasNavigating = m_isNavigating;
    m_isNavigating = false;
    m_routeSelector->hide();
    m_tripBar->hide();
    m_maneuverHUD->hide();
    m_cameraAlertBanner->hide();
    setDetourButtonVisible(false);
    m_consecutiveRerouteAttempts = 0;
    m_lastRerouteDate.reset();
    m_lastAlertedCameraId = 0;
    m_lastCameraAlertDate.reset();
    setSpeedLimit(0);
    m_topSearchPill->show();
    if (m_poiShelf)
        m_poiShelf->show();
    removeAllRoutePolylines();
    if (m_destinationPin) {
        m_mapView->removeAnnotation(m_destinationPin);
        m_destinationPin.reset();
    }
    m_mapView->removeAnnotations(m_poiAnnotations);
    m_poiAnnotations.clear();
    m_fuelToggleButton->hide();
    if (auto *e = qobject_cast<QGraphicsOpacityEffect *>(m_fuelToggleButton->graphicsEffect()))
        e->setOpacity(0.0);
    m_isFuelVisibleDuringNavigation = false;
    m_mapView->removeAnnotations(m_fuelAnnotations);
    m_fuelAnnotations.clear();
    m_mapView->removeAnnotations(m_cameraAnnotations);
    m_cameraAnnotations.clear();
    stopDisplayLink();
    leaveCruising();
    m_availableRoutes.reset();
    m_currentRoute.reset();
    m_styles.active.reset();
    m_polylines.clear();
    m_currentStepIndex = 0;
    m_trackingEngine->clearActiveRoute();
    m_maneuverHUD->reset();
    m_journalStep = nullptr;
    if (m_services.voice) {
        if (silenceVoice)
            m_services.voice->resetManeuverTracking();
        m_services.voice->speak(text("NAV_ENDED", "Navigazione terminata."));
    }
    if (m_journal && wasNavigating)
        m_journal->record(QStringLiteral("navigationEnded"));
    applyCameraPerspectiveAnimated(true);
    if (wasNavigating)
        emit navigationDidEnd();
}

void NavigationViewController::repeatCurrentInstruction()
{
    if (m_isNavigating && m_currentRoute && m_currentStepIndex < m_currentRoute->stepCount() && m_services.voice)
        m_services.voice->speak((*m_currentRoute->steps)[m_currentStepIndex]->instruction);
}

void NavigationViewController::handleAppDidEnterBackground()
{
    if (m_displayLink)
        m_displayLink->setPaused(true);
}

void NavigationViewController::handleAppWillEnterForeground()
{
    m_lastFrameTime = m_clock.mediaTime();
    if (m_displayLink)
        m_displayLink->setPaused(false);
}

// --- route request and choice ----------------------------------------------------------------

std::shared_ptr<Polyline> NavigationViewController::polylineForRoute(const std::shared_ptr<RouteInfo> &route)
{
    if (!route || !route->polyline || route->polyline->pointCount() < 2)
        return nullptr;
    auto it = m_polylines.find(route->polyline.get());
    if (it != m_polylines.end())
        return it->second;
    auto line = std::make_shared<Polyline>(route->polyline->coordinates(), route->polyline->points());
    m_polylines.insert(route->polyline.get(), {route->polyline, line});
    return line;
}

std::vector<MapOverlay> NavigationViewController::routeOverlaysOnMap() const
{
    std::vector<MapOverlay> out;
    for (const MapOverlay &o : m_mapView->overlays()) {
        if (o.polyline())
            out.push_back(o);
    }
    return out;
}

void NavigationViewController::removeAllRoutePolylines()
{
    m_mapView->removeOverlays(routeOverlaysOnMap());
}

void NavigationViewController::addRoutePolylines()
{
    m_styles.active = polylineForRoute(m_currentRoute);
    if (!m_availableRoutes)
        return;
    for (const auto &route : *m_availableRoutes) {
        if (auto line = polylineForRoute(route))
            m_mapView->addOverlay(MapOverlay(line), OverlayLevel::AboveLabels);
    }
}

void NavigationViewController::showRoutesFramed(const RouteList &routes, double bottomPadding)
{
    if (routes.empty() || !routes.front()->polyline || routes.front()->polyline->pointCount() == 0)
        return;
    m_mapView->setVisibleMapRect(MapRect::boundingPoints(routes.front()->polyline->points()),
                                 EdgeInsets{120, 60, bottomPadding, 60}, true);
}

void NavigationViewController::journalRoutesOffered(const RouteList &routes)
{
    if (!m_journal)
        return;
    QJsonArray list;
    for (const auto &r : routes) {
        list.append(QJsonObject{{"title", r->routeSummary}, {"distance", r->totalDistance},
                                {"duration", r->totalDuration}, {"badge", r->badgeTitle}});
    }
    m_journal->record(QStringLiteral("routesOffered"), {{"count", qint64(routes.size())}, {"routes", list}});
}

void NavigationViewController::speakRoutingFailure(const std::optional<Error> &error)
{
    if (!m_services.voice)
        return;
    if (error && error->code == -2)
        m_services.voice->speak(text("NO_ROUTE_FOUND", "Nessun percorso stradale trovato per questa destinazione."));
    else
        m_services.voice->speak(text("CALC_ERROR", "Errore nel calcolo del percorso."));
}

void NavigationViewController::suggestDemoIfOffline(const std::optional<Error> &routingError, int retries)
{
    if (!m_suggestsDemo || m_demoSuggested)
        return;
    if (routingError && HttpError::meansNoNetwork(*routingError))
        m_routingUnreachable = true;
    // The satellite theme has no tile overlay of ours to ask: no suggestion then.
    if (!m_routingUnreachable || !m_osmOverlay || m_osmOverlay->deliveredTileCount() > 0)
        return;
    if (m_osmOverlay->unreachableTileCount() == 0) {
        // The first tiles may still be on their way (a network that does not answer takes the
        // tile time-out): ask again a little later.
        if (retries > 0)
            QTimer::singleShot(3000, this, [this, retries] { suggestDemoIfOffline(std::nullopt, retries - 1); });
        return;
    }
    m_demoSuggested = true;
    const QString notice = text("OFFLINE_TRY_DEMO", "Nessuna rete: né mappa né percorsi. Per provare Trevalo senza rete: trevalo --demo");
    Log::line("NavigationViewController", notice);
    showToastHUD(notice, kNoticeHoldMs);
}

void NavigationViewController::showDestinationNotice(const QString &notice)
{
    if (notice.isEmpty())
        return;
    Log::line("NavigationViewController", notice);
    showToastHUD(notice, kNoticeHoldMs);
}

void NavigationViewController::searchViewControllerDidSelectLocation(const Coordinate &chosen, const QString &chosenTitle)
{
    Coordinate coordinate = chosen;
    QString title = chosenTitle;
    if (m_destinationTarget) {
        if (std::optional<PlaceChoice> target = m_destinationTarget(chosen); target && !target->notice.isEmpty()) {
            coordinate = target->coordinate;
            title = target->title;
            showDestinationNotice(target->notice);
        }
    }
    const quint32 requestId = ++m_currentRouteRequestId;
    SearchViewController::saveRecentDestinationWithTitle(*m_services.env.defaults, m_clock, title, coordinate);
    const Coordinate origin = originForRequest(true);
    m_topSearchPill->setText(text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."));
    if (m_services.voice)
        m_services.voice->speak(text("SEARCHING_ROUTES", "Ricerca itinerari alternativi..."));
    const bool avoidTolls = m_routeSelector && m_routeSelector->avoidTolls();
    const bool avoidHighways = m_routeSelector && m_routeSelector->avoidHighways();
    std::weak_ptr<int> alive = m_alive;
    m_requestRoutes(origin, coordinate, title, avoidTolls, avoidHighways, kDefaultCorridorOffset,
                    [this, alive, requestId, coordinate, title](std::optional<RouteList> routes, std::optional<Error> error,
                                                                AvoidanceReport avoidance) {
        if (!alive.lock() || m_currentRouteRequestId != requestId) {
            Log::line("NavigationViewController", QStringLiteral("Itinerario scartato: richiesta annullata o superata."));
            return;
        }
        applyFirstAnswer(coordinate, title, std::move(routes), std::move(error), avoidance);
    });
}

void NavigationViewController::announceRoutes(const RouteList &routes, const AvoidanceReport &avoidance)
{
    journalRoutesOffered(routes);
    // A wish the routes could not keep is said instead of the count: it is what the driver must know.
    const QString notice = avoidance.allHonoured() ? QString() : avoidanceNotice(avoidance, *m_services.localization);
    if (!notice.isEmpty())
        showToastHUD(notice);
    if (!m_services.voice)
        return;
    if (!notice.isEmpty()) {
        m_services.voice->speak(notice);
        return;
    }
    m_services.voice->speak(LocalizationManager::formatText(
        text("FOUND_ROUTES_VOICE", "Trovati %lu itinerari. Tocca quello desiderato per iniziare."),
        {QString::number(routes.size())}));
}

void NavigationViewController::applyFirstAnswer(const Coordinate &destination, const QString &title,
                                                std::optional<RouteList> routes, std::optional<Error> error,
                                                const AvoidanceReport &avoidance)
{
    m_topSearchPill->setText(text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."));
    if (error || !routes || routes->empty()) {
        speakRoutingFailure(error);
        suggestDemoIfOffline(error);
        return;
    }
    removeAllRoutePolylines();
    if (m_destinationPin)
        m_mapView->removeAnnotation(m_destinationPin);
    m_destinationPin = std::make_shared<PointAnnotation>(destination, title.isEmpty() ? QStringLiteral("Destinazione") : title);
    m_mapView->addAnnotation(m_destinationPin);
    m_availableRoutes = *routes;
    m_currentRoute = routes->front();
    m_currentStepIndex = 0;
    addRoutePolylines();
    showRoutesFramed(*routes, 220);
    m_routeSelector->setRoutes(*routes);
    m_routeSelector->show();
    m_routeSelector->raise();
    m_topSearchPill->hide();
    if (m_poiShelf)
        m_poiShelf->hide();
    announceRoutes(*routes, avoidance);
}

void NavigationViewController::handleMapLongPressAt(const QPointF &point)
{
    const Coordinate pressed = m_mapView->convertPoint(point);
    if (!pressed.isValid())
        return;
    // A point on the map has no name of its own: the target's place, when there is one, is taken
    // with its name even when it lies where the press was.
    PlaceChoice choice{pressed, QStringLiteral("Punto sulla mappa"), QString()};
    if (m_destinationTarget) {
        if (std::optional<PlaceChoice> target = m_destinationTarget(pressed))
            choice = std::move(*target);
    }
    showDestinationNotice(choice.notice);
    m_mapView->removeAnnotations(m_poiAnnotations);
    m_poiAnnotations.clear();
    auto pin = std::make_shared<PointAnnotation>(choice.coordinate, QStringLiteral("Destinazione selezionata"));
    m_poiAnnotations.push_back(pin);
    m_mapView->addAnnotation(pin);
    searchViewControllerDidSelectLocation(choice.coordinate, choice.title);
}

void NavigationViewController::mapViewAnnotationViewCalloutAccessoryControlTapped(MapView *, AnnotationView *view, QWidget *)
{
    if (!view || !view->annotation())
        return;
    searchViewControllerDidSelectLocation(view->annotation()->coordinate(), view->annotation()->title());
}

void NavigationViewController::routeSelectorViewDidSelectRouteIndex(RouteSelectorView *, quint32 index)
{
    if (!m_availableRoutes || index >= m_availableRoutes->size())
        return;
    m_currentRoute = (*m_availableRoutes)[index];
    m_currentStepIndex = 0;
    removeAllRoutePolylines();
    addRoutePolylines();
}

void NavigationViewController::routeSelectorViewDidConfirmStartRoute(RouteSelectorView *, const std::shared_ptr<RouteInfo> &route)
{
    if (!route)
        return;
    m_currentRoute = route;
    m_isNavigating = true;
    m_routeSelector->hide();
    removeAllRoutePolylines();
    m_styles.active = polylineForRoute(route);
    if (m_styles.active)
        m_mapView->addOverlay(MapOverlay(m_styles.active), OverlayLevel::AboveLabels);
    m_maneuverHUD->show();
    m_maneuverHUD->raise();
    m_tripBar->show();
    if (m_toolbarExpanded)
        toggleToolbar();
    if (route->stepCount())
        showManeuverFor(route, 0, (*route->steps)[0]->distance);
    m_tripBar->updateRemainingDistance(route->totalDistance, route->totalDuration, trafficStatusOf(*route));
    m_trackingEngine->setActiveRoute(route, m_currentLocation ? &*m_currentLocation : nullptr);
    leaveCruising();
    refreshSpeedCamerasForRoute(route);
    m_isFuelVisibleDuringNavigation = false;
    updateFuelToggleButtonAppearance();
    m_fuelToggleButton->show();
    fade(m_fuelToggleButton, 1.0, 250);
    if (m_osmOverlay)
        m_osmOverlay->prefetchTilesAlongRoute(route, 0, 4000);
    m_isTrackingVehicle = true;
    startDisplayLink();
    applyCameraPerspectiveAnimated(true);
    if (m_journal) {
        qint64 index = 0;
        if (m_availableRoutes) {
            auto it = std::find(m_availableRoutes->begin(), m_availableRoutes->end(), route);
            index = it == m_availableRoutes->end() ? -1 : qint64(it - m_availableRoutes->begin());
        }
        m_journal->record(QStringLiteral("navigationStarted"), {{"route", index}, {"distance", route->totalDistance},
                                                                {"duration", route->totalDuration}});
        m_journalStep = nullptr;
        m_journalTripBarTime = -1.0;
        if (route->stepCount())
            journalPanelIfChanged((*route->steps)[0].get());
    }
    if (m_services.voice) {
        m_services.voice->speak((m_services.localization->isItalian() ? QStringLiteral("Inizia a guidare verso %1.")
                                                                       : QStringLiteral("Start driving towards %1."))
                                    .arg(route->destinationTitle));
    }
    emit navigationDidStart();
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
    recalculateRoutesWithAvoidTolls(avoidTolls, avoidHighways, kDefaultCorridorOffset);
}

double NavigationViewController::corridorOffsetForCall(int call)
{
    static constexpr double kOffsets[] = {0.35, -0.3, 0.22, 0.45};
    return kOffsets[((call % 4) + 4) % 4];
}

void NavigationViewController::recalculateAlternativeRoutes()
{
    static int calls = 0; // process-wide, never reset
    ++calls;
    recalculateRoutesWithAvoidTolls(m_routeSelector && m_routeSelector->avoidTolls(),
                                    m_routeSelector && m_routeSelector->avoidHighways(), corridorOffsetForCall(calls));
}

void NavigationViewController::recalculateRoutesWithAvoidTolls(bool avoidTolls, bool avoidHighways, double corridorOffset)
{
    const Coordinate origin = originForRequest(false);
    std::optional<Coordinate> destination;
    QString title;
    if (m_currentRoute) {
        destination = m_currentRoute->destinationCoordinate;
        title = m_currentRoute->destinationTitle;
    } else if (m_destinationPin) {
        destination = m_destinationPin->coordinate();
        title = m_destinationPin->title();
    }
    if (!destination || !destination->isValid() || destination->latitude == 0.0)
        return;
    m_isNavigating = false;
    leaveCruising();
    stopDisplayLink();
    m_maneuverHUD->hide();
    m_tripBar->hide();
    if (m_services.voice) {
        m_services.voice->speak(avoidTolls && avoidHighways
                                    ? text("SEARCHING_NO_TOLLS_NO_HWY", "Ricerca itinerari senza pedaggi e senza autostrade...")
                                : avoidTolls    ? text("SEARCHING_NO_TOLLS", "Ricerca itinerari senza pedaggio...")
                                : avoidHighways ? text("SEARCHING_NO_HWY", "Ricerca itinerari senza autostrade...")
                                                : text("SEARCHING_ROUTES", "Ricerca itinerari alternativi..."));
    }
    const quint32 requestId = ++m_currentRouteRequestId;
    std::weak_ptr<int> alive = m_alive;
    m_requestRoutes(origin, *destination, title, avoidTolls, avoidHighways, corridorOffset,
                    [this, alive, requestId](std::optional<RouteList> routes, std::optional<Error> error,
                                             AvoidanceReport avoidance) {
        if (!alive.lock() || m_currentRouteRequestId != requestId)
            return;
        if (error || !routes || routes->empty()) {
            speakRoutingFailure(error);
            suggestDemoIfOffline(error);
            return;
        }
        removeAllRoutePolylines();
        m_availableRoutes = *routes;
        m_currentRoute = routes->front();
        m_currentStepIndex = 0;
        addRoutePolylines();
        showRoutesFramed(*routes, 240);
        m_routeSelector->setRoutes(*routes);
        m_routeSelector->show();
        m_routeSelector->raise();
        if (m_osmOverlay)
            m_osmOverlay->prefetchTilesAlongRoute(routes->front(), 0, 4000);
        announceRoutes(*routes, avoidance);
    });
}

void NavigationViewController::showRouteSummary()
{
    if (!m_currentRoute) {
        repeatCurrentInstruction();
        return;
    }
    auto *summary = new RouteSummaryViewController(nullptr, uiContext());
    summary->setRoute(m_currentRoute);
    summary->setCurrentStepIndex(m_currentStepIndex);
    summary->setDelegate(this, this);
    summary->presentOver(window(), true);
}

bool NavigationViewController::routeSummaryViewControllerDidRequestRecalculate(RouteSummaryViewController *summary)
{
    QPointer<NavigationViewController> self(this);
    connect(summary, &RouteSummaryViewController::dismissed, this, [self] {
        if (self)
            self->recalculateAlternativeRoutes();
    });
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
    if (!m_currentRoute || !m_currentRoute->steps || row >= m_currentRoute->steps->size())
        return;
    m_mapView->setCenterCoordinate(m_currentRoute->steps->at(row)->coordinate, true);
}

// --- camera and puck -------------------------------------------------------------------------

void NavigationViewController::applyCameraPerspectiveAnimated(bool animated)
{
    Coordinate p;
    double heading;
    const bool engineDriven = m_isNavigating && m_trackingEngine->hasActiveRoute();
    if (engineDriven && m_isCruisingWithVehiclePuck) {
        p = m_trackingEngine->currentCoordinate();
        heading = m_trackingEngine->currentHeading();
    } else {
        heading = m_currentHeading;
        auto user = m_mapView->userLocation();
        if (m_currentLocation && usable(m_currentLocation->coordinate))
            p = m_currentLocation->coordinate;
        else if (user && user->hasLocation() && usable(user->coordinate()))
            p = user->coordinate();
        else
            p = m_mapView->centerCoordinate();
    }
    const double speed = engineDriven ? m_trackingEngine->smoothedSpeed()
                       : (m_currentLocation && m_currentLocation->speed > 0) ? m_currentLocation->speed
                                                                              : 0.0;
    m_mapView->setCamera(navcamera::perspective(p, heading, speed, m_is3DMode), animated);
}

void NavigationViewController::toggle3DMode()
{
    m_is3DMode = !m_is3DMode;
    m_view3DButton->setText(m_is3DMode ? QStringLiteral("2D") : QStringLiteral("3D"));
    applyCameraPerspectiveAnimated(true);
    if (m_services.voice) {
        m_services.voice->speak(m_is3DMode ? QStringLiteral("Visuale tridimensionale 3D attivata.")
                                           : QStringLiteral("Visuale piana 2D a volo d'uccello."));
    }
}

void NavigationViewController::handleMapPanBegan()
{
    m_isTrackingVehicle = false;
    m_recenterButton->show();
}

void NavigationViewController::recenterMap()
{
    m_isTrackingVehicle = true;
    m_recenterButton->hide();
    applyCameraPerspectiveAnimated(true);
}

AnnotationView *NavigationViewController::mapViewViewForAnnotation(MapView *map, const std::shared_ptr<Annotation> &annotation)
{
    if (std::dynamic_pointer_cast<UserLocationAnnotation>(annotation))
        return nullptr;
    if (annotation == m_vehicleAnnotation) {
        auto *view = qobject_cast<VehicleAnnotationView *>(
            map->dequeueReusableAnnotationViewWithIdentifier(QString::fromLatin1(VehicleAnnotationView::kReuseIdentifier)));
        if (view)
            view->setAnnotation(annotation);
        else
            view = new VehicleAnnotationView(annotation, QString::fromLatin1(VehicleAnnotationView::kReuseIdentifier));
        view->updateHeading(m_vehicleAnnotation->heading(), map->camera().heading);
        return view;
    }
    if (auto camera = std::dynamic_pointer_cast<CameraMapAnnotation>(annotation)) {
        const int limit = camera->record->camera() ? camera->record->camera()->speedLimit : 0;
        return new MarkerView(annotation, QStringLiteral("SpeedCameraAnnotationView"), QColor(220, 40, 40),
                              limit > 0 ? QString::number(limit) : QStringLiteral("📷"));
    }
    if (std::dynamic_pointer_cast<FuelStationAnnotation>(annotation))
        return new MarkerView(annotation, QStringLiteral("FuelStationAnnotationView"), QColor(30, 150, 80), QStringLiteral("⛽"));
    auto *pin = qobject_cast<PinAnnotationView *>(map->dequeueReusableAnnotationViewWithIdentifier(QStringLiteral("POIAnnotation")));
    if (pin) {
        pin->setAnnotation(annotation);
    } else {
        pin = new PinAnnotationView(annotation, QStringLiteral("POIAnnotation"));
        pin->setCanShowCallout(true);
        pin->setAnimatesDrop(true);
        pin->setRightCalloutAccessoryView(AnnotationView::makeDetailDisclosureButton());
    }
    pin->setPinTintColor(kPinColor);
    return pin;
}

std::shared_ptr<OverlayRenderer> NavigationViewController::mapViewRendererForOverlay(MapView *map, const MapOverlay &overlay)
{
    if (overlay.isNull())
        return nullptr;
    auto renderer = m_styles.mapViewRendererForOverlay(map, overlay);
    if (renderer && m_trafficOverlay && overlay.tileOverlay() == std::static_pointer_cast<TileOverlay>(m_trafficOverlay))
        renderer->setAlpha(0.85);
    return renderer;
}

// --- toolbar and notices ---------------------------------------------------------------------

void NavigationViewController::toggleToolbar()
{
    m_toolbarExpanded = !m_toolbarExpanded;
    QPushButton *buttons[] = {m_view3DButton, m_trafficButton, m_themeButton, m_muteButton, m_settingsButton};
    // The fade's effect goes once the buttons stand still: it would cost every frame of the map.
    if (m_toolbarExpanded) {
        for (QPushButton *b : buttons) {
            auto *effect = new QGraphicsOpacityEffect(b);
            effect->setOpacity(0.0);
            b->setGraphicsEffect(effect);
            b->show();
            b->raise();
            fade(b, 1.0, 300, [this, b] {
                if (m_toolbarExpanded)
                    b->setGraphicsEffect(nullptr);
            });
        }
        m_toggleToolbarButton->setText(QStringLiteral("▶"));
    } else {
        for (QPushButton *b : buttons) {
            fade(b, 0.0, 250, [this, b] {
                if (m_toolbarExpanded)
                    return;
                b->hide();
                b->setGraphicsEffect(nullptr);
            });
        }
        m_toggleToolbarButton->setText(QStringLiteral("◀"));
    }
}

void NavigationViewController::toggleTraffic()
{
    if (!m_trafficOverlay)
        return;
    m_trafficOverlay->setIsEnabled(!m_trafficOverlay->isEnabled());
    const MapOverlay overlay(std::static_pointer_cast<TileOverlay>(m_trafficOverlay));
    if (!m_trafficOverlay->isEnabled()) {
        m_mapView->removeOverlay(overlay);
        m_trafficButton->setText(QStringLiteral("⚪"));
        if (m_services.voice)
            m_services.voice->speak(text("TRAFFIC_OFF", "Traffico disattivato."));
        return;
    }
    const auto overlays = m_mapView->overlays();
    if (std::find(overlays.begin(), overlays.end(), overlay) == overlays.end())
        m_mapView->addOverlay(overlay, OverlayLevel::AboveRoads);
    m_trafficButton->setText(QStringLiteral("🚦"));
    if (m_services.voice)
        m_services.voice->speak(text("TRAFFIC_ON", "Traffico attivato."));
    if (m_trafficOverlay->hasValidApiKey())
        return;
    // The missing-key alert: a card over a dimmed backdrop, with the settings and OK buttons.
    delete m_trafficAlert;
    auto *backdrop = new QWidget(this);
    styleCard(backdrop, QStringLiteral("alertBackdrop"), QStringLiteral("background: rgba(0,0,0,115);"));
    backdrop->setGeometry(rect());
    auto *card = new QWidget(backdrop);
    styleCard(card, QStringLiteral("alertCard"),
              QStringLiteral("background: rgba(44,44,46,250); border-radius: 14px; border: 1px solid rgba(255,255,255,40);"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 18, 20, 12);
    auto *title = new QLabel(text("TRAFFIC_KEY_TITLE", "Traffico in Tempo Reale"), card);
    title->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 17px;"));
    title->setAlignment(Qt::AlignCenter);
    auto *message = new QLabel(text("TRAFFIC_KEY_MSG", "Il livello del traffico è attivo ma richiede una chiave API TomTom per visualizzare il flusso in tempo reale."), card);
    message->setWordWrap(true);
    message->setStyleSheet(QStringLiteral("color: rgba(255,255,255,220); font-size: 13px;"));
    message->setAlignment(Qt::AlignCenter);
    auto *settings = new QPushButton(text("SETTINGS_TITLE", "⚙️ Impostazioni"), card);
    auto *ok = new QPushButton(QStringLiteral("OK"), card);
    for (QPushButton *b : {settings, ok}) {
        b->setMinimumHeight(40);
        b->setStyleSheet(QStringLiteral("QPushButton { color: rgb(10,132,255); font-size: 16px; background: transparent; border: none; border-top: 1px solid rgba(255,255,255,40); }"));
    }
    settings->setStyleSheet(settings->styleSheet().replace(QStringLiteral("font-size: 16px;"), QStringLiteral("font-size: 16px; font-weight: bold;")));
    layout->addWidget(title);
    layout->addWidget(message);
    layout->addWidget(settings);
    layout->addWidget(ok);
    card->setFixedWidth(std::min(width() - 48, 400));
    card->adjustSize();
    card->move((width() - card->width()) / 2, (height() - card->height()) / 2);
    connect(ok, &QPushButton::clicked, backdrop, &QWidget::deleteLater);
    connect(settings, &QPushButton::clicked, this, [this, backdrop] {
        backdrop->deleteLater();
        openSettings();
    });
    backdrop->show();
    backdrop->raise();
    m_trafficAlert = backdrop;
}

void NavigationViewController::applyMapTheme(int index, bool savePreference)
{
    if (savePreference) {
        m_services.env.defaults->setInteger(QString::fromLatin1(kPrefMapThemeIndex), index);
        m_services.env.defaults->synchronize();
    }
    if (m_osmOverlay) {
        m_mapView->removeOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(m_osmOverlay)));
        m_osmOverlay.reset();
    }
    if (index == 2) {
        m_mapView->setMapType(MapView::MapType::Hybrid);
        m_mapView->setSkyColor(QColor(24, 30, 40));
    } else {
        m_mapView->setMapType(MapView::MapType::Standard);
        m_osmOverlay = std::make_shared<OSMTileOverlay>(m_services.env, index == 1 ? 1 : 0);
        m_mapView->insertOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(m_osmOverlay)), 0, OverlayLevel::AboveRoads);
        m_mapView->setSkyColor(index == 1 ? QColor(24, 30, 40) : QColor(200, 216, 232));
    }
    if (m_themeButton)
        m_themeButton->setText(themeIcon(index == 1 || index == 2 ? index : 0));
    if (m_trafficOverlay && m_trafficOverlay->isEnabled()) {
        const MapOverlay traffic(std::static_pointer_cast<TileOverlay>(m_trafficOverlay));
        m_mapView->removeOverlay(traffic);
        m_mapView->addOverlay(traffic, OverlayLevel::AboveRoads);
    }
    const auto lines = routeOverlaysOnMap();
    m_mapView->removeOverlays(lines);
    if (m_availableRoutes && !m_availableRoutes->empty()) {
        addRoutePolylines();
    } else if (auto line = polylineForRoute(m_currentRoute)) {
        m_mapView->addOverlay(MapOverlay(line), OverlayLevel::AboveLabels);
    }
}

void NavigationViewController::toggleMapTheme()
{
    int next;
    if (m_mapView->mapType() == MapView::MapType::Hybrid)
        next = 0;
    else if (m_osmOverlay)
        next = (m_osmOverlay->theme() + 1) % 3;
    else
        next = 1;
    applyMapTheme(next, true);
    if (m_services.voice) {
        m_services.voice->speak(next == 2   ? text("SAT_MODE", "Modalità satellite attivata.")
                                : next == 1 ? text("NIGHT_MODE", "Modalità notturna attivata.")
                                            : text("DAY_MODE", "Mappa standard attivata."));
    }
}

void NavigationViewController::toggleMute()
{
    if (!m_services.voice)
        return;
    m_services.voice->cycleVoiceMode();
    m_muteButton->setText(m_services.voice->currentModeIcon());
    showToastHUD(QStringLiteral("%1 %2").arg(m_services.voice->currentModeIcon(), m_services.voice->currentModeTitle()));
}

void NavigationViewController::handleVoiceModeChanged()
{
    std::weak_ptr<int> alive = m_alive;
    MainQueue::async([this, alive] {
        if (alive.lock() && m_services.voice && m_muteButton)
            m_muteButton->setText(m_services.voice->currentModeIcon());
    });
}

void NavigationViewController::openSearch()
{
    if (!m_services.speech || m_searchPage)
        return;
    auto *page = new SearchViewController(m_services.env, *m_services.speech, *m_services.localization, this);
    page->setDelegate(this);
    auto user = m_mapView->userLocation();
    if (m_currentLocation && usable(m_currentLocation->coordinate))
        page->setUserLocation(m_currentLocation->coordinate);
    else if (user && user->hasLocation() && usable(user->coordinate()))
        page->setUserLocation(user->coordinate());
    else if (usable(m_mapView->centerCoordinate()))
        page->setUserLocation(m_mapView->centerCoordinate());
    m_searchPage = page;
    page->present(true);
}

void NavigationViewController::showPlaces(const std::vector<std::shared_ptr<Annotation>> &annotations,
                                          const QString &categoryName, const QString &announcement)
{
    m_mapView->removeAnnotations(m_poiAnnotations);
    m_poiAnnotations = annotations;
    m_mapView->addAnnotations(annotations);
    if (!annotations.empty())
        m_mapView->showAnnotations(annotations, true);
    if (m_poiResultsCard) {
        m_poiResultsCard->showWithAnnotations(annotations, categoryName,
                                              m_currentLocation ? std::optional<Coordinate>(m_currentLocation->coordinate)
                                                                : std::nullopt);
        m_poiResultsCard->raise();
    }
    if (m_services.voice)
        m_services.voice->speak(announcement);
}

void NavigationViewController::quickPOIShelfViewDidRequestSearchCategory(QuickPOIShelfView *shelf, const QString &query,
                                                                         const QString &categoryName)
{
    shelf->searchCategory(query, m_currentLocation ? m_currentLocation->coordinate : kDefaultPosition, categoryName);
}

void NavigationViewController::quickPOIShelfViewDidFindPOIs(QuickPOIShelfView *,
                                                            const std::vector<std::shared_ptr<Annotation>> &annotations,
                                                            const QString &categoryName)
{
    showPlaces(annotations, categoryName,
               LocalizationManager::formatText(text("POI_FOUND_VOICE", "Trovati %lu %@ nelle vicinanze."),
                                               {QString::number(annotations.size()), categoryName}));
}

void NavigationViewController::searchViewControllerDidRequestShowAllPOIs(
    SearchViewController *, const std::vector<std::shared_ptr<Annotation>> &annotations, const QString &categoryName)
{
    showPlaces(annotations, categoryName,
               QStringLiteral("Trovati %1 risultati per %2 sulla mappa.").arg(annotations.size()).arg(categoryName));
}

void NavigationViewController::poiResultsCardViewDidSelectNavigateToPOI(POIResultsCardView *,
                                                                        const std::shared_ptr<Annotation> &annotation)
{
    if (annotation)
        searchViewControllerDidSelectLocation(annotation->coordinate(), annotation->title());
}

void NavigationViewController::openSettings()
{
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
    auto *settings = new SettingsViewController(std::move(services));
    settings->setDelegate(this, this);
    settings->presentOver(window(), true);
}

bool NavigationViewController::settingsViewControllerDidUpdateSettings(SettingsViewController *)
{
    applyMapTheme(int(m_services.env.defaults->integerForKey(QString::fromLatin1(kPrefMapThemeIndex), 0)), false);
    m_mapView->setShowsBuildings(m_services.env.defaults->boolForKey(QString::fromLatin1(kPrefShow3DBuildings), false));
    return true;
}

void NavigationViewController::placeToast()
{
    // Beside the search pill and its shelf (or the maneuver panel), clear of the right-hand
    // buttons; below them on a narrow window. A longer notice grows, then wraps.
    int left = 448, right = width() - 80, top = 80;
    if (right - left < 280) {
        left = 24;
        right = width() - 24;
        top = 140;
    }
    const int room = std::max(right - left, 200);
    const int wanted = m_toastLabel->fontMetrics().horizontalAdvance(m_toastLabel->text()) + 40;
    const int w = std::clamp(wanted, std::min(280, room), room);
    const int h = std::max(36, m_toastLabel->heightForWidth(w));
    m_toastLabel->setGeometry(left + (room - w) / 2, top, w, h);
}

void NavigationViewController::showToastHUD(const QString &text, int holdMs)
{
    if (!m_toastLabel)
        return;
    m_toastLabel->setText(text);
    placeToast();
    m_toastLabel->show();
    m_toastLabel->raise();
    // Every toast fades out `holdMs` after it appeared; a second one shown meanwhile goes with
    // the first one's fade.
    fade(m_toastLabel, 1.0, 200, [this, holdMs] {
        QTimer::singleShot(holdMs, m_toastLabel, [this] {
            fade(m_toastLabel, 0.0, 300, [this] { m_toastLabel->hide(); });
        });
    });
}

void NavigationViewController::showWelcomeSplashScreen()
{
    if (m_playWelcomeSound)
        m_playWelcomeSound();
    auto *card = new QWidget(this);
    styleCard(card, QStringLiteral("welcome"),
              QStringLiteral("background: rgba(26,26,26,235); border-radius: 20px; border: 1.5px solid rgba(64,166,255,204);"));
    const int W = width(), H = height();
    const int d = std::min(W - 48, 320);
    card->setGeometry((W - d) / 2, (H - 124) / 2 - 24, d, 124);
    auto *compass = new QLabel(QStringLiteral("🧭"), card);
    compass->setGeometry(0, 14, d, 30);
    compass->setAlignment(Qt::AlignCenter);
    compass->setStyleSheet(QStringLiteral("font-size: 26px; background: transparent; border: none;"));
    auto *name = new QLabel(QStringLiteral("Trevalo"), card);
    name->setGeometry(16, 48, d - 32, 24);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 19px; background: transparent; border: none;"));
    auto *ready = new QLabel(text("WELCOME_SPLASH", "Pronto per la navigazione"), card);
    ready->setObjectName(QStringLiteral("welcomeText"));
    ready->setGeometry(16, 74, d - 32, 36);
    ready->setAlignment(Qt::AlignCenter);
    ready->setWordWrap(true);
    ready->setStyleSheet(QStringLiteral("color: rgb(89,204,255); font-size: 13px; background: transparent; border: none;"));
    auto *effect = new QGraphicsOpacityEffect(card);
    effect->setOpacity(0.0);
    card->setGraphicsEffect(effect);
    card->show();
    m_welcomeCard = card;
    QTimer::singleShot(100, card, [this, card] {
        fade(card, 1.0, 300, [this, card] {
            QTimer::singleShot(1300, card, [this, card] { fade(card, 0.0, 400, [card] { card->deleteLater(); }); });
        });
    });
}

void NavigationViewController::handleLanguageChanged()
{
    m_topSearchPill->setText(text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."));
    if (!m_currentLocation)
        m_gpsSourceLabel->setText(text("WAITING_GPS", "GPS: In attesa di segnale..."));
    m_detourRecalculateButton->setText(text("DETOUR_REROUTE", "⚠️ Fuori rotta • 🔄 Ricalcola"));
    if (m_poiShelf)
        m_poiShelf->updateLocalizedTitles();
    m_maneuverHUD->reset();
}

// --- speed cameras ---------------------------------------------------------------------------

void NavigationViewController::hideCameraBanner(bool animated)
{
    if (m_cameraAlertBanner->isHidden())
        return;
    if (m_journal)
        m_journal->record(QStringLiteral("cameraAlertCleared"));
    if (!animated) {
        m_cameraAlertBanner->hide();
        return;
    }
    fade(m_cameraAlertBanner, 0.0, 250, [this] {
        if (auto *e = qobject_cast<QGraphicsOpacityEffect *>(m_cameraAlertBanner->graphicsEffect()); e && e->opacity() < 0.01)
            m_cameraAlertBanner->hide();
    });
}

void NavigationViewController::checkSpeedCameraAlerts()
{
    if (!m_currentLocation || !m_services.cameras)
        return;
    const QString key = QString::fromLatin1(kPrefSpeedCameraAlertsEnabled);
    if (m_services.env.defaults->contains(key) && !m_services.env.defaults->boolForKey(key, true)) {
        hideCameraBanner(false);
        return;
    }
    const double h = m_vehicleAnnotation->heading() >= 0 ? m_vehicleAnnotation->heading() : m_currentHeading;
    double d = 0;
    const auto camera = m_services.cameras->checkApproachingCameraFromLocation(&*m_currentLocation, h, &d);
    if (!camera) {
        hideCameraBanner(true);
        return;
    }
    if (camera->speedLimit > 0 && d < kCameraLimitDistance)
        setSpeedLimit(camera->speedLimit);
    const QString suffix = camera->speedLimit >= 1 ? QStringLiteral(" • Limite %1 km/h").arg(camera->speedLimit) : QString();
    const QString text = QStringLiteral("📸 %1 a %2m%3")
                             .arg(SpeedCamera::typeDescription(camera->type, m_services.localization->isItalian()))
                             .arg(d, 0, 'f', 0)
                             .arg(suffix);
    m_cameraAlertLabel->setText(text);
    if (m_cameraAlertBanner->isHidden()) {
        if (auto *e = qobject_cast<QGraphicsOpacityEffect *>(m_cameraAlertBanner->graphicsEffect()))
            e->setOpacity(0.0);
        m_cameraAlertBanner->show();
        m_cameraAlertBanner->raise();
        fade(m_cameraAlertBanner, 1.0, 250);
        if (m_journal)
            m_journal->record(QStringLiteral("cameraAlert"), {{"text", text}, {"distance", std::round(d)}});
    }
    const QDateTime now = m_clock.currentDateTime();
    const bool due = camera->osmId != m_lastAlertedCameraId || !m_lastCameraAlertDate
        || m_lastCameraAlertDate->msecsTo(now) > qint64(kCameraAnnouncementRepeat * 1000);
    if (due && d < kCameraAnnouncementDistance) {
        m_lastAlertedCameraId = camera->osmId;
        m_lastCameraAlertDate = now;
        const int m = std::max(50, int(std::lround(d / 50.0)) * 50);
        if (m_services.voice) {
            m_services.voice->speakAlert(
                camera->speedLimit < 1
                    ? QStringLiteral("Attenzione, postazione di controllo velocità a %1 metri.").arg(m)
                    : QStringLiteral("Attenzione, controllo della velocità a %1 metri. Limite %2 chilometri orari.")
                          .arg(m)
                          .arg(camera->speedLimit));
        }
    }
}

void NavigationViewController::refreshSpeedCamerasForRoute(const std::shared_ptr<RouteInfo> &route)
{
    if (!route || !m_isNavigating || !m_services.cameras)
        return;
    std::weak_ptr<int> alive = m_alive;
    m_services.cameras->fetchCamerasAlongRoute(route, [this, alive](const SpeedCameraList &, const std::optional<Error> &) {
        MainQueue::async([this, alive] {
            if (alive.lock())
                updateCameraAnnotationsOnMap();
        });
    });
}

void NavigationViewController::refreshSpeedCamerasAroundCoordinate(const Coordinate &c)
{
    if (!m_isNavigating || !c.isValid() || (std::fabs(c.latitude) < 0.1 && std::fabs(c.longitude) < 0.1) || !m_services.cameras)
        return;
    std::weak_ptr<int> alive = m_alive;
    m_services.cameras->fetchCamerasAroundCoordinate(c, 15000, [this, alive](const SpeedCameraList &, const std::optional<Error> &) {
        MainQueue::async([this, alive] {
            if (alive.lock())
                updateCameraAnnotationsOnMap();
        });
    });
}

void NavigationViewController::updateCameraAnnotationsOnMap()
{
    m_mapView->removeAnnotations(m_cameraAnnotations);
    m_cameraAnnotations.clear();
    if (!m_isNavigating || !m_currentRoute || !m_services.cameras)
        return;
    for (const auto &a : m_services.cameras->annotationsForCachedCameras())
        m_cameraAnnotations.push_back(std::make_shared<CameraMapAnnotation>(a));
    if (!m_cameraAnnotations.empty())
        m_mapView->addAnnotations(m_cameraAnnotations);
}

// --- fuel layer ------------------------------------------------------------------------------

void NavigationViewController::toggleFuelStationsOnMap()
{
    m_isFuelVisibleDuringNavigation = !m_isFuelVisibleDuringNavigation;
    updateFuelToggleButtonAppearance();
    if (m_isFuelVisibleDuringNavigation) {
        if (m_currentRoute)
            refreshFuelStationsForRoute(m_currentRoute);
        if (m_services.voice)
            m_services.voice->speakAlert(text("FUEL_SHOWN_VOICE", "Distributori attivati sulla mappa."));
    } else {
        updateFuelAnnotationsOnMap();
        if (m_services.voice)
            m_services.voice->speakAlert(text("FUEL_HIDDEN_VOICE", "Distributori nascosti."));
    }
}

void NavigationViewController::updateFuelToggleButtonAppearance()
{
    m_fuelToggleButton->setStyleSheet(m_isFuelVisibleDuringNavigation
                                          ? circularStyle(QStringLiteral("rgba(20,64,36,242)"), QStringLiteral("rgb(46,204,112)"), 2.4, 24)
                                          : circularStyle(QStringLiteral("rgba(31,31,31,235)"), QStringLiteral("rgba(89,89,89,191)"), 1, 24));
}

void NavigationViewController::refreshFuelStationsForRoute(const std::shared_ptr<RouteInfo> &route)
{
    if (!route || !shouldShowFuelStationsOnMap() || !m_services.fuel)
        return;
    std::weak_ptr<int> alive = m_alive;
    m_services.fuel->fetchStationsAlongRoute(route, [this, alive](const auto &, const auto &) {
        MainQueue::async([this, alive] {
            if (alive.lock())
                updateFuelAnnotationsOnMap();
        });
    });
}

void NavigationViewController::refreshFuelStationsAroundCoordinate(const Coordinate &c)
{
    if (!shouldShowFuelStationsOnMap() || !c.isValid() || (std::fabs(c.latitude) < 0.1 && std::fabs(c.longitude) < 0.1)
        || !m_services.fuel)
        return;
    std::weak_ptr<int> alive = m_alive;
    m_services.fuel->fetchStationsAroundCoordinate(c, 15, [this, alive](const auto &, const auto &) {
        MainQueue::async([this, alive] {
            if (alive.lock())
                updateFuelAnnotationsOnMap();
        });
    });
}

void NavigationViewController::updateFuelAnnotationsOnMap()
{
    if (!MainQueue::isMainThread()) {
        std::weak_ptr<int> alive = m_alive;
        MainQueue::async([this, alive] {
            if (alive.lock())
                updateFuelAnnotationsOnMap();
        });
        return;
    }
    if (!m_mapView)
        return;
    m_mapView->removeAnnotations(m_fuelAnnotations);
    m_fuelAnnotations.clear();
    if (!shouldShowFuelStationsOnMap() || !m_services.fuel)
        return;
    for (const auto &a : m_services.fuel->annotationsForCachedStations())
        m_fuelAnnotations.push_back(a);
    if (!m_fuelAnnotations.empty())
        m_mapView->addAnnotations(m_fuelAnnotations);
}
