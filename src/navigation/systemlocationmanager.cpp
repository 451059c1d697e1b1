/*
 * Delivers position fixes from the system's positioning service or from gpsd, as the GPS setting
 * chooses. InternalLocationSource owns up to one source of each kind and gives them callbacks that
 * pass only what the active one sends. A changed setting runs rebuild, which drops both and starts
 * again from the remembered choice, endpoint, request and start. In automatic mode gpsd keeps
 * running, and its status decides when the system source steps in or out. Authorization must be
 * requested before updates are started, because SystemLocationManager has nothing to start until
 * then.
 */
#include "navigation/systemlocationmanager.h"

#include "platform/log.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "positioning/gpsdlocationsource.h"

#include <QGeoPositionInfoSource>

SystemLocationManager::SystemLocationManager(Callbacks callbacks, QObject *parent)
    : LocationSource(std::move(callbacks), parent)
{
}

SystemLocationManager::~SystemLocationManager() = default;

// Authorization here means that a positioning source could be created. After a failure m_source
// stays null, so the next call tries again; after a success further calls return true without
// reporting anything.
bool SystemLocationManager::requestWhenInUseAuthorization()
{
    if (m_source)
        return true;
    m_source = QGeoPositionInfoSource::createDefaultSource(this);
    if (!m_source) {
        Log::line("NavigationViewController", QStringLiteral("Nessun servizio di posizione del sistema disponibile"));
        if (m_callbacks.failed)
            m_callbacks.failed(false);
        return false;
    }
    m_source->setPreferredPositioningMethods(QGeoPositionInfoSource::SatellitePositioningMethods);
    // In milliseconds: one update a second is asked for.
    m_source->setUpdateInterval(1000);
    connect(m_source, &QGeoPositionInfoSource::positionUpdated, this, [this](const QGeoPositionInfo &info) {
        if (!info.isValid())
            return;
        LocationFix fix;
        fix.coordinate = Coordinate(info.coordinate().latitude(), info.coordinate().longitude());
        // Qt reports NaN as the altitude of a two-dimensional fix; 0 keeps it out of later
        // calculations.
        fix.altitude = std::isfinite(info.coordinate().altitude()) ? info.coordinate().altitude() : 0.0;
        // Here and below -1 marks a value the source did not report, which keeps it apart from a
        // real 0 such as the speed when standing still.
        fix.horizontalAccuracy = info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
            ? info.attribute(QGeoPositionInfo::HorizontalAccuracy) : -1.0;
        fix.verticalAccuracy = info.hasAttribute(QGeoPositionInfo::VerticalAccuracy)
            ? info.attribute(QGeoPositionInfo::VerticalAccuracy) : -1.0;
        fix.speed = info.hasAttribute(QGeoPositionInfo::GroundSpeed) ? info.attribute(QGeoPositionInfo::GroundSpeed) : -1.0;
        fix.course = info.hasAttribute(QGeoPositionInfo::Direction) ? info.attribute(QGeoPositionInfo::Direction) : -1.0;
        // Milliseconds to seconds since the epoch, keeping the fraction: 1500 becomes 1.5.
        fix.timestamp = double(info.timestamp().toMSecsSinceEpoch()) / 1000.0;
        deliver(fix);
    });
    connect(m_source, &QGeoPositionInfoSource::errorOccurred, this, [this](QGeoPositionInfoSource::Error error) {
        // A timeout only says that no fix came in time. The source goes on trying, so m_updating
        // must stay set.
        if (error == QGeoPositionInfoSource::NoError || error == QGeoPositionInfoSource::UpdateTimeoutError)
            return;
        m_updating = false; // a failed source has stopped; it may be started again
        const bool denied = error == QGeoPositionInfoSource::AccessError;
        Log::line("NavigationViewController",
                  denied ? QStringLiteral("Accesso alla posizione del sistema negato")
                         : QStringLiteral("Servizio di posizione del sistema non disponibile (%1)").arg(int(error)));
        if (m_callbacks.authorizationChanged)
            m_callbacks.authorizationChanged(2);
        if (m_callbacks.failed)
            m_callbacks.failed(denied);
    });
    // Reported last, when the source is set and connected, so the receiver may start updates from
    // within this callback.
    if (m_callbacks.authorizationChanged)
        m_callbacks.authorizationChanged(4);
    return true;
}

void SystemLocationManager::startUpdatingLocation()
{
    // Asked again when the authorization arrives; the source complains about a second start.
    if (!m_source || m_updating)
        return;
    m_updating = true;
    m_source->startUpdates();
}

void SystemLocationManager::stopUpdatingLocation()
{
    if (!m_source)
        return;
    m_updating = false;
    m_source->stopUpdates();
}

// ---------------------------------------------------------------- the setting's choice

namespace {
const char *kClass = "InternalLocationSource";

QString choiceDescription(GPSSourceChoice choice, const GPSDEndpoint &endpoint)
{
    switch (choice) {
    case GPSSourceChoice::Automatic:
        return QStringLiteral("automatica (gpsd su %1, altrimenti il servizio di sistema)").arg(endpoint.text());
    case GPSSourceChoice::GPSD: return QStringLiteral("gpsd su %1").arg(endpoint.text());
    case GPSSourceChoice::System: return QStringLiteral("servizio di posizione del sistema");
    case GPSSourceChoice::PhoneOnly: return QStringLiteral("solo telefono");
    }
    return QString();
}
} // namespace

InternalLocationSource::InternalLocationSource(ServiceEnv env, Callbacks callbacks, SystemFactory systemFactory, QObject *parent)
    : LocationSource(std::move(callbacks), parent), m_env(env), m_systemFactory(std::move(systemFactory))
{
    if (!m_systemFactory)
        m_systemFactory = [](Callbacks c) { return std::make_unique<SystemLocationManager>(std::move(c)); };
    m_choice = GPSSourceSetting::choice(*m_env.defaults);
    m_endpoint = GPSSourceSetting::endpoint(*m_env.defaults);
    m_env.notifications->addObserver(this, QString::fromLatin1(kGPSSourceChangedNotification), [this](const Notification &) {
        // Posted by the settings screen on the main thread.
        const GPSSourceChoice choice = GPSSourceSetting::choice(*m_env.defaults);
        const GPSDEndpoint endpoint = GPSSourceSetting::endpoint(*m_env.defaults);
        // A notification without a real change must not rebuild, which would drop a working
        // source.
        if (choice == m_choice && endpoint == m_endpoint)
            return;
        m_choice = choice;
        m_endpoint = endpoint;
        rebuild();
    });
    // Nothing is requested or started yet, so this first run only creates the sources the choice
    // needs.
    rebuild();
}

// The observer captures this, so it must not outlive the object.
InternalLocationSource::~InternalLocationSource()
{
    m_env.notifications->removeObserver(this);
}

// The check runs at each callback, not when the set is made, so a switch in automatic mode takes
// effect at once for both sources. While the system source is active, whatever gpsd sends is
// dropped, and the other way round.
LocationSource::Callbacks InternalLocationSource::forwarding(GPSSourceChoice from)
{
    // Only the source that delivers now reaches the screen.
    auto current = [this, from] { return activeSource() == from; };
    Callbacks c;
    c.authorizationChanged = [this, current](int status) {
        if (current() && m_callbacks.authorizationChanged)
            m_callbacks.authorizationChanged(status);
    };
    c.locationsUpdated = [this, current](const std::vector<LocationFix> &fixes) {
        if (current() && m_callbacks.locationsUpdated)
            m_callbacks.locationsUpdated(fixes);
    };
    c.failed = [this, current](bool denied) {
        if (current() && m_callbacks.failed)
            m_callbacks.failed(denied);
    };
    c.headingUpdated = [this, current](double trueHeading, double magneticHeading) {
        if (current() && m_callbacks.headingUpdated)
            m_callbacks.headingUpdated(trueHeading, magneticHeading);
    };
    return c;
}

// Keeps m_started and m_requested, so the new sources carry on where the old ones were.
void InternalLocationSource::rebuild()
{
    m_gpsd.reset();
    m_system.reset();
    m_systemActive = false;
    Log::line(kClass, QStringLiteral("Sorgente GPS: %1").arg(choiceDescription(m_choice, m_endpoint)));
    switch (m_choice) {
    case GPSSourceChoice::PhoneOnly:
        break;
    case GPSSourceChoice::System:
        useSystem(true);
        break;
    // Automatic begins with gpsd alone; updateAutomatic adds the system source once gpsd turns out
    // to serve nothing.
    case GPSSourceChoice::GPSD:
    case GPSSourceChoice::Automatic:
        m_gpsd = std::make_unique<GPSDLocationSource>(*m_env.clock, m_endpoint, forwarding(GPSSourceChoice::GPSD));
        connect(m_gpsd.get(), &LocationSource::statusChanged, this, [this] {
            // The switch comes before the signal, so listeners already read the new active source.
            if (m_choice == GPSSourceChoice::Automatic)
                updateAutomatic();
            emit statusChanged();
        });
        if (m_started)
            m_gpsd->startUpdatingLocation();
        break;
    }
    emit statusChanged();
}

// A status for which neither test holds keeps the current source. While stopped nothing is
// switched.
void InternalLocationSource::updateAutomatic()
{
    if (!m_gpsd || !m_started)
        return;
    if (!m_systemActive && m_gpsd->servesNothing()) {
        Log::line(kClass, QStringLiteral("gpsd non serve alcun ricevitore: uso il servizio di posizione del sistema"));
        useSystem(true);
    } else if (m_systemActive && m_gpsd->servesReceiver()) {
        Log::line(kClass, QStringLiteral("gpsd serve un ricevitore: uso gpsd"));
        useSystem(false);
    }
}

// Switching off keeps the object, so a later switch back neither creates it nor asks for
// authorization again. The flag falls before the stop, so anything sent while stopping is already
// filtered out.
void InternalLocationSource::useSystem(bool on)
{
    if (!on) {
        m_systemActive = false;
        if (m_system)
            m_system->stopUpdatingLocation();
        return;
    }
    // Set before the source is created and asked, since its answer may come during the request and
    // would otherwise be dropped. With System chosen the flag stays false and activeSource goes by
    // the choice alone.
    m_systemActive = m_choice == GPSSourceChoice::Automatic;
    bool ready = true;
    if (!m_system) {
        m_system = m_systemFactory(forwarding(GPSSourceChoice::System));
        // Asked once per source object: it keeps what it was given.
        ready = !m_requested || m_system->requestWhenInUseAuthorization();
    }
    // A source whose request has just failed is not started.
    if (ready && m_started)
        m_system->startUpdatingLocation();
}

// The first call is remembered so that useSystem can ask the system sources created later. With
// gpsd or automatic nothing is asked now and the answer is true.
bool InternalLocationSource::requestWhenInUseAuthorization()
{
    if (m_requested)
        return m_choice != GPSSourceChoice::PhoneOnly;
    m_requested = true;
    switch (m_choice) {
    case GPSSourceChoice::PhoneOnly: return false;
    case GPSSourceChoice::System: return m_system && m_system->requestWhenInUseAuthorization();
    case GPSSourceChoice::GPSD:
    case GPSSourceChoice::Automatic: return true;
    }
    return false;
}

void InternalLocationSource::startUpdatingLocation()
{
    if (m_started)
        return;
    m_started = true;
    if (m_gpsd)
        m_gpsd->startUpdatingLocation();
    // In automatic mode a system source kept from an earlier switch stays idle unless it is the
    // active one.
    if (m_system && (m_choice == GPSSourceChoice::System || m_systemActive))
        m_system->startUpdatingLocation();
}

// Stops both but leaves m_systemActive as it is, so the next start resumes with the same source.
void InternalLocationSource::stopUpdatingLocation()
{
    if (!m_started)
        return;
    m_started = false;
    if (m_gpsd)
        m_gpsd->stopUpdatingLocation();
    if (m_system)
        m_system->stopUpdatingLocation();
}

// Resolves Automatic to the source in use and never returns Automatic itself, which is what the
// comparison in forwarding relies on.
GPSSourceChoice InternalLocationSource::activeSource() const
{
    if (m_choice == GPSSourceChoice::Automatic)
        return m_systemActive ? GPSSourceChoice::System : GPSSourceChoice::GPSD;
    return m_choice;
}

QString InternalLocationSource::gpsLabelText() const
{
    if (activeSource() == GPSSourceChoice::GPSD && m_gpsd)
        return m_gpsd->gpsLabelText();
    return QStringLiteral("GPS: Interno/Hotspot");
}

// In automatic mode this reports gpsd even while the system source delivers; it is empty when the
// choice uses no gpsd.
std::optional<GPSDStatus> InternalLocationSource::gpsdStatus() const
{
    return m_gpsd ? std::optional<GPSDStatus>(m_gpsd->status()) : std::nullopt;
}

