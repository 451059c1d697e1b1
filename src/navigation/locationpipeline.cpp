/*
 * Turns the callbacks of two position sources into one stream of accepted fixes and keeps the GPS
 * label in step. Internal fixes must first pass a check on the network receiver's freshness and
 * one on accuracy; network fixes pass straight through. An accepted fix then names its source, is
 * journalled, sets m_hasFix and reaches the sink, in that order. The sink, label and journal may
 * be absent, but have to be set before start() if the first fixes are to reach them.
 */
#include "navigation/locationpipeline.h"

#include "guidance/tripjournal.h"
#include "navigation/systemlocationmanager.h"
#include "platform/clock.h"
#include "platform/clocktimer.h"

#include <QGraphicsOpacityEffect>
#include <QJsonObject>
#include <QLabel>

namespace {
constexpr double kNetworkFreshSeconds = 5.0;
constexpr double kMaxInternalAccuracy = 65.0;
} // namespace

// options.clock must not be null: the label's timer and fade are both built on it here.
LocationPipeline::LocationPipeline(Options options, Text text)
    : m_options(options), m_text(std::move(text)), m_labelTimer(std::make_unique<ClockTimer>(*options.clock)),
      m_labelFade(std::make_unique<ClockAnimation>(*options.clock))
{
    // The default provider asks the receiver anew at each call, through a raw pointer that must
    // stay valid. Without a receiver the state says "not running", so internal fixes are not held
    // back.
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
    // Cleared only while it still points here, so that a delegate set later by someone else is
    // kept.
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
        // If permission is not there yet, updates start later, from the authorization callback.
        if (m_locationManager->requestWhenInUseAuthorization())
            m_locationManager->startUpdatingLocation();
    }
    if (m_options.receiver) {
        // The delegate is set before the start so that the first packet already finds it, and also
        // when the receiver is started elsewhere.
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

// A text to act on stops the timer and stays; a source name holds, then fades. Once faded, the
// same name does not come back with the next fix. A Kept text is always replaced, even by an equal
// one, so that the countdown starts.
void LocationPipeline::showLabel(const QString &text, bool mustAct)
{
    if (!m_label)
        return;
    // Every fix names its source again: only a change shows the label anew.
    if (!mustAct && m_labelState != LabelState::Kept && m_label->text() == text)
        return;
    // The fade is stopped before the effect is removed: its step holds a raw pointer to the
    // effect, which the label deletes.
    m_labelFade->stop();
    m_label->setGraphicsEffect(nullptr);
    m_label->setText(text);
    m_label->show();
    m_labelState = mustAct ? LabelState::Kept : LabelState::Holding;
    if (mustAct)
        m_labelTimer->stop();
    else
        m_labelTimer->start(kLabelHoldSeconds, [this] { fadeLabel(); });
}

void LocationPipeline::fadeLabel()
{
    m_labelState = LabelState::Faded;
    auto *effect = new QGraphicsOpacityEffect(m_label);
    m_label->setGraphicsEffect(effect);
    m_labelFade->start(kLabelFadeSeconds, [effect](double p) { effect->setOpacity(1.0 - p); }, [this] {
        // Hidden before the effect goes, or the label would be back at full opacity.
        m_label->hide();
        m_label->setGraphicsEffect(nullptr);
    });
}

bool LocationPipeline::isLabelShown() const
{
    return m_label && !m_label->isHidden() && m_labelState != LabelState::Faded;
}

void LocationPipeline::setPositionLost(bool lost)
{
    // Nothing to do when the position is back: the next accepted fix replaces the Kept text with
    // its source's name.
    if (lost)
        showLabel(m_text("GPS_SIGNAL_LOST", "Segnale GPS perso"), true);
}

void LocationPipeline::locationManagerDidChangeAuthorizationStatus(int status)
{
    if ((status == 3 || status == 4) && m_locationManager)
        m_locationManager->startUpdatingLocation();
}

void LocationPipeline::locationManagerDidFail(bool accessDenied)
{
    m_internalSourceUnavailable = true;
    // Once either source has given a fix, a failure here only sets the flag, and the label keeps
    // its text.
    if (!m_hasFix) {
        showLabel(accessDenied ? m_text("GPS_INTERNAL_DENIED", "GPS: accesso alla posizione negato")
                               : m_text("GPS_INTERNAL_MISSING", "GPS: nessun servizio di posizione interno"),
                  true);
    }
}

void LocationPipeline::locationManagerDidUpdateLocations(const std::vector<LocationFix> &locations)
{
    if (locations.empty())
        return;
    // Only the last fix of a batch is used. With the last packet at second 100, a fix at 104 is
    // dropped and one at 105 goes on to the accuracy check.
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
    // Set before the sink runs, so that code called from it already sees hasFix() as true.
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
    // The state is read only for the label; the fix itself is not tested for age or accuracy.
    const NetworkSourceState network = m_networkState();
    showSource(QStringLiteral("GPS: Android (%1 %2)")
                   .arg(network.lastStreamType.isEmpty() ? QStringLiteral("NET") : network.lastStreamType, network.lastSenderIP));
    journalFix("network", location, heading);
    m_hasFix = true;
    if (m_fixAccepted)
        m_fixAccepted(location, heading);
}
