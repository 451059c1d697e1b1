#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

class FakeClock;
class RouteTrackingEngine;

// `trevalo-cli track --voice`: the voice guidance service on the track's virtual clock, with a
// simulated voice (0.07 s per character), printing one JSON line per sentence that starts.
class TrackVoice {
public:
    struct Alert {
        double at = 0.0; // track seconds
        QString text;
    };
    struct Options {
        std::vector<Alert> alerts; // by time
    };
    // Takes --voice and every --alert AT_S:TEXT out of args: none without --voice; *usage is
    // set when the options are malformed.
    static std::optional<Options> takeOptions(QStringList &args, QString *usage);

    // The virtual clock reads clockBase at track time 0.
    TrackVoice(Options options, FakeClock &clock, double clockBase);
    ~TrackVoice();

    // One display frame: what the navigator's frame gives the voice, then the alerts now due.
    void frame(const RouteTrackingEngine &engine);

private:
    struct Rig;
    std::unique_ptr<Rig> m_rig;
};
