#pragma once

#include "platform/coordinate.h"
#include "platform/serviceenv.h"
#include "positioning/networkgpsreceiver.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Clock;
class ClockAnimation;
class ClockTimer;
class QLabel;
class LocationSource;
class TripJournal;

// What the main screen needs to know of the network receiver to arbitrate between sources.
struct NetworkSourceState {
    bool isRunning = false;
    std::optional<double> lastPacketTimestamp; // wall-clock seconds
    QString lastStreamType;
    QString lastSenderIP;
};

// The position's two sources, the device's own service and the phone's network receiver, and
// which one wins: the phone while its last packet is under 5 s old, the internal source when
// its fix is not worse than 65 m. Accepted fixes go to `fixAccepted`; the GPS label names the
// source. The label stays while it says something the driver must act on (no position yet, no
// position service, the signal lost); the name of a working source fades after 5 s. Main
// thread only.
class LocationPipeline : public NetworkGPSReceiverDelegate {
public:
    struct Options {
        Clock *clock = nullptr;
        ServiceEnv env; // its settings pick the internal source
        NetworkGPSReceiver *receiver = nullptr;
        bool useSystemPositioning = true;
        bool startNetworkReceiver = true;
    };
    using Text = std::function<QString(const char *key, const char *italian)>;
    using FixSink = std::function<void(const LocationFix &fix, double heading)>;

    static constexpr double kLabelHoldSeconds = 5.0;
    static constexpr double kLabelFadeSeconds = 0.3;

    LocationPipeline(Options options, Text text);
    // The GPS label that names the source (none until the screen is built); what it shows then
    // (waiting for a position) stays.
    void setLabel(QLabel *label) { m_label = label; }
    ~LocationPipeline() override;
    // The position has been lost (no fix for a while during a trip), or is back.
    void setPositionLost(bool lost);
    // The label is up: not faded out, nor fading.
    bool isLabelShown() const;

    void setFixAccepted(FixSink sink) { m_fixAccepted = std::move(sink); }
    void setHeadingChanged(std::function<void(double heading)> changed) { m_headingChanged = std::move(changed); }
    // The heading passed with internal fixes: the compass's, or the last one known.
    void setHeadingProvider(std::function<double()> heading) { m_heading = std::move(heading); }
    void setNetworkSourceStateProvider(std::function<NetworkSourceState()> provider) { m_networkState = std::move(provider); }
    void setJournal(TripJournal *journal) { m_journal = journal; }
    // Starts the internal source and the network receiver.
    void start();
    bool isInternalSourceUnavailable() const { return m_internalSourceUnavailable; }
    bool hasFix() const { return m_hasFix; }
    // The internal source in use (none without one), for the settings' diagnostics.
    LocationSource *internalSource() const { return m_locationManager.get(); }

    void locationManagerDidChangeAuthorizationStatus(int status);
    void locationManagerDidUpdateLocations(const std::vector<LocationFix> &locations);
    void locationManagerDidUpdateHeading(double trueHeading, double magneticHeading);
    void locationManagerDidFail(bool accessDenied);
    void networkGPSDidUpdateLocation(const LocationFix &location, double heading) override;

private:
    void journalFix(const char *source, const LocationFix &fix, double heading);
    void showSource(const QString &text) { showLabel(text, false); }
    void showLabel(const QString &text, bool mustAct);
    void fadeLabel();

    Options m_options;
    QLabel *m_label = nullptr;
    Text m_text;
    FixSink m_fixAccepted;
    std::function<void(double)> m_headingChanged;
    std::function<double()> m_heading;
    std::function<NetworkSourceState()> m_networkState;
    TripJournal *m_journal = nullptr;
    std::unique_ptr<LocationSource> m_locationManager;
    bool m_internalSourceUnavailable = false;
    bool m_hasFix = false;
    enum class LabelState { Kept, Holding, Faded };
    LabelState m_labelState = LabelState::Kept;
    std::unique_ptr<ClockTimer> m_labelTimer;
    std::unique_ptr<ClockAnimation> m_labelFade;
};
