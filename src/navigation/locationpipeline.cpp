#include "navigation/locationpipeline.h"

#include "guidance/tripjournal.h"
#include "navigation/systemlocationmanager.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QLabel>

namespace {
constexpr double kNetworkFreshSeconds = 5.0;
constexpr double kMaxInternalAccuracy = 65.0;
} // namespace

LocationPipeline::LocationPipeline(Options options, Text text) : m_options(options), m_text(std::move(text))
{
    m_networkState = [receiver = m_options.receiver] {
        NetworkSourceState s;
        if (receiver) {
            s.isRunning = receiver->isRunning();
            s.lastPacketTimestamp = receiver->lastPacketTimestamp();
            s.lastStreamType = receiver->lastStreamType();
            s.lastSenderIP = receiver->lastSenderIP();
        }
        return s;
    };
}

LocationPipeline::~LocationPipeline()
{
    if (m_options.receiver && m_options.receiver->delegate() == this)
        m_options.receiver->setDelegate(nullptr);
}

void LocationPipeline::start()
{
    if (m_options.useSystemPositioning) {
        m_locationManager = std::make_unique<InternalLocationSource>(m_options.env, LocationSource::Callbacks{
            [this](int status) { locationManagerDidChangeAuthorizationStatus(status); },
            [this](const std::vector<LocationFix> &fixes) { locationManagerDidUpdateLocations(fixes); },
            [this](bool denied) { locationManagerDidFail(denied); },
            [this](double trueHeading, double magneticHeading) { locationManagerDidUpdateHeading(trueHeading, magneticHeading); }});
        if (m_locationManager->requestWhenInUseAuthorization())
            m_locationManager->startUpdatingLocation();
    }
    if (m_options.receiver) {
        m_options.receiver->setDelegate(this);
        if (m_options.startNetworkReceiver)
            m_options.receiver->startWithSavedSettings();
    }
}

void LocationPipeline::journalFix(const char *source, const LocationFix &fix, double heading)
{
    if (!m_journal)
        return;
    m_journal->record(QStringLiteral("fix"), {{"source", QString::fromLatin1(source)}, {"lat", fix.coordinate.latitude},
                                              {"lon", fix.coordinate.longitude}, {"accuracy", fix.horizontalAccuracy},
                                              {"speed", fix.speed}, {"heading", heading}});
}

void LocationPipeline::showSource(const QString &text)
{
    if (m_label)
        m_label->setText(text);
}

void LocationPipeline::locationManagerDidChangeAuthorizationStatus(int status)
{
    if ((status == 3 || status == 4) && m_locationManager)
        m_locationManager->startUpdatingLocation();
}

void LocationPipeline::locationManagerDidFail(bool accessDenied)
{
    m_internalSourceUnavailable = true;
    if (!m_hasFix) {
        showSource(accessDenied ? m_text("GPS_INTERNAL_DENIED", "GPS: accesso alla posizione negato")
                                : m_text("GPS_INTERNAL_MISSING", "GPS: nessun servizio di posizione interno"));
    }
}

void LocationPipeline::locationManagerDidUpdateLocations(const std::vector<LocationFix> &locations)
{
    if (locations.empty())
        return;
    const LocationFix &fix = locations.back();
    const NetworkSourceState network = m_networkState();
    if (network.isRunning && network.lastPacketTimestamp
        && m_options.clock->now() - *network.lastPacketTimestamp < kNetworkFreshSeconds)
        return;
    if (fix.horizontalAccuracy > kMaxInternalAccuracy)
        return;
    showSource(m_locationManager ? m_locationManager->gpsLabelText() : QStringLiteral("GPS: Interno/Hotspot"));
    // The internal source never passes the fix's own course.
    const double heading = m_heading ? m_heading() : -1.0;
    journalFix("internal", fix, heading);
    m_hasFix = true;
    if (m_fixAccepted)
        m_fixAccepted(fix, heading);
}

void LocationPipeline::locationManagerDidUpdateHeading(double trueHeading, double magneticHeading)
{
    if (m_headingChanged)
        m_headingChanged(trueHeading > 0 ? trueHeading : magneticHeading);
}

void LocationPipeline::networkGPSDidUpdateLocation(const LocationFix &location, double heading)
{
    const NetworkSourceState network = m_networkState();
    showSource(QStringLiteral("GPS: Android (%1 %2)")
                   .arg(network.lastStreamType.isEmpty() ? QStringLiteral("NET") : network.lastStreamType, network.lastSenderIP));
    journalFix("network", location, heading);
    m_hasFix = true;
    if (m_fixAccepted)
        m_fixAccepted(location, heading);
}
