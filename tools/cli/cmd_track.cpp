// trevalo-cli track: the tracking engine on a recorded or simulated GPS track, on a virtual
// clock (the fixes at their times, 30 Hz frame ticks between them), reported as JSON lines.
#include "clicommand.h"
#include "trackvoice.h"

#include "guidance/routetrackingengine.h"
#include "platform/clock.h"
#include "routing/routefile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace {

// A fixed base instead of the real time, so the timestamps of a track are the same in each run. A
// fix at track time 12.5 is stamped 1800000012.5, and Reporter::trackTime takes the base off
// again.
constexpr double kClockBase = 1.8e9; // the virtual wall clock at track time 0
constexpr int kFrameRate = 30;
// A track whose last fix is at 60 s is ticked up to 65 s, unless the arrival comes first.
constexpr double kTailSeconds = 5.0; // frames after the last fix
// Frames run through every second of a track: a time beyond these would never end.
constexpr double kMaxTrackSeconds = 1e9; // either side of 0, about 31 years
// Ticks also run through the gaps: one gap of this size already takes 86400 × 30 = 2592000 frames.
constexpr double kMaxGapSeconds = 86400; // between two fixes

struct TrackFix {
    double time = 0.0;
    LocationFix fix;
};

// Reads comma-separated rows by column name, so the columns may stand in any order and extra ones
// are ignored. It stops at the first bad row; the rows before it are already in *out by then, so
// *out is only meaningful when this returns true. Equal times are accepted and falling ones are
// not: the playback loop in runTrack relies on that order.
bool readTrack(const QString &path, std::vector<TrackFix> *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Trimming also drops a carriage return at the end of the line. An empty file gives one empty
    // header cell and fails below on the missing "time" column.
    const QStringList header = lines.value(0).trimmed().split(QLatin1Char(','));
    const QStringList wanted{QStringLiteral("time"), QStringLiteral("lat"), QStringLiteral("lon"),
                             QStringLiteral("speed"), QStringLiteral("course"), QStringLiteral("accuracy")};
    // column[c] is where wanted[c] stands in the file, which gives v[] below a fixed order. With
    // the header "lat,lon,time,speed,course,accuracy", column[0] is 2 and v[0] is still the time.
    QList<qsizetype> column;
    for (const QString &name : wanted) {
        const qsizetype i = header.indexOf(name);
        if (i < 0) {
            *error = Cli::text("%1: l'intestazione non ha la colonna \"%2\" (attesa time,lat,lon,speed,course,accuracy)", "%1: the header lacks the column \"%2\" (expected time,lat,lon,speed,course,accuracy)")
                         .arg(path, name);
            return false;
        }
        column << i;
    }
    // Minus infinity lets the first row have whatever time the range allows: it cannot count as
    // going backwards, and the gap test skips it because the value is not finite.
    double lastTime = -INFINITY;
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const QString line = lines[n].trimmed();
        if (line.isEmpty())
            continue;
        const QStringList cells = line.split(QLatin1Char(','));
        double v[6];
        for (int c = 0; c < 6; ++c) {
            bool ok = false;
            // value() gives an empty string for a row that is too short, which fails as a number
            // instead of reading past the end.
            v[c] = cells.value(column[c]).toDouble(&ok);
            if (!ok || !std::isfinite(v[c])) {
                *error = Cli::text("%1, riga %2: \"%3\" non è un numero", "%1, line %2: \"%3\" is not a number").arg(path).arg(n + 1).arg(wanted[c]);
                return false;
            }
        }
        if (std::abs(v[0]) > kMaxTrackSeconds) {
            *error = Cli::text("%1, riga %2: il tempo %3 è fuori dall'intervallo (al massimo %4 s prima o dopo 0)",
                               "%1, line %2: the time %3 is out of range (at most %4 s before or after 0)")
                         .arg(path)
                         .arg(n + 1)
                         .arg(v[0], 0, 'g', 12)
                         .arg(kMaxTrackSeconds, 0, 'g', 12);
            return false;
        }
        if (v[0] < lastTime) {
            *error = Cli::text("%1, riga %2: il tempo torna indietro", "%1, line %2: the time goes backwards").arg(path).arg(n + 1);
            return false;
        }
        if (std::isfinite(lastTime) && v[0] - lastTime > kMaxGapSeconds) {
            *error = Cli::text("%1, riga %2: %3 s dopo la posizione precedente (al massimo %4 s)",
                               "%1, line %2: %3 s after the previous position (at most %4 s)")
                         .arg(path)
                         .arg(n + 1)
                         .arg(v[0] - lastTime, 0, 'g', 12)
                         .arg(kMaxGapSeconds, 0, 'g', 12);
            return false;
        }
        if (std::abs(v[1]) > 90.0 || std::abs(v[2]) > 180.0) {
            *error = Cli::text("%1, riga %2: %3 fuori dall'intervallo", "%1, line %2: %3 out of range")
                         .arg(path)
                         .arg(n + 1)
                         .arg(std::abs(v[1]) > 90.0 ? Cli::text("latitudine %1", "latitude %1").arg(v[1], 0, 'g', 12)
                                                    : Cli::text("longitudine %1", "longitude %1").arg(v[2], 0, 'g', 12));
            return false;
        }
        lastTime = v[0];
        TrackFix f;
        f.time = v[0];
        f.fix.coordinate = Coordinate(v[1], v[2]);
        f.fix.speed = v[3];
        f.fix.course = v[4];
        f.fix.horizontalAccuracy = v[5];
        f.fix.timestamp = kClockBase + v[0];
        out->push_back(f);
    }
    if (out->empty()) {
        *error = Cli::text("%1: nessuna posizione nella traccia", "%1: no position in the track").arg(path);
        return false;
    }
    return true;
}

double rounded(double t)
{
    // Milliseconds are enough for the output and hide the noise of taking 1.8e9 off a double,
    // whose steps at that size are about 0.0000002. The tick at 1/30 s prints as 0.033.
    return std::round(t * 1000.0) / 1000.0;
}

// JSON text of one value.
QString json(const QJsonValue &value)
{
    // A QJsonDocument holds an array or an object, not a bare value, so the value travels in an
    // array and the two brackets are cut off: ["arrive"] becomes "arrive", with the escaping
    // already done.
    const QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(list.mid(1, list.size() - 2));
}

// An object whose members keep the documented order ("t" first).
QString object(std::initializer_list<std::pair<const char *, QString>> members)
{
    // Built by hand because QJsonObject sorts its keys. The values go in as they are, so they must
    // already be JSON text from json() or from another object() call; the names are not escaped.
    QString text = QStringLiteral("{");
    for (const auto &[name, value] : members) {
        // Anything longer than the opening brace means a member is already there and needs a comma
        // after it.
        if (text.size() > 1)
            text += QLatin1Char(',');
        text += QLatin1Char('"') + QLatin1String(name) + QStringLiteral("\":") + value;
    }
    return text + QLatin1Char('}');
}

// Turns the engine's callbacks into JSON lines, each stamped with the track time of the clock
// shared with the playback loop. The clock is held by reference and has to outlive the reporter;
// runTrack declares it first for that.
class Reporter : public RouteTrackingEngineDelegate {
public:
    explicit Reporter(const Clock &clock) : m_clock(clock) {}
    // Set by the first arrival and read by runTrack, which then stops the ticks, the voice and the
    // state lines.
    bool arrived = false;

    QString trackTime() const { return json(rounded(m_clock.now() - kClockBase)); }

    void routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *, uint32_t stepIndex,
                                                  double remainingDistanceToStep) override
    {
        Cli::out(object({{"t", trackTime()},
                         {"event", json(QStringLiteral("advance"))},
                         {"stepIndex", json(qint64(stepIndex))},
                         {"remainingDistanceToStep", json(remainingDistanceToStep)}}));
    }
    void routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *) override
    {
        // The loop that feeds the fixes due in one frame does not look at `arrived`, so the engine
        // may still get fixes after the arrival; a second arrival prints nothing.
        if (arrived)
            return;
        arrived = true;
        Cli::out(object({{"t", trackTime()}, {"event", json(QStringLiteral("arrive"))}}));
    }
    void routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *, const LocationFix &) override
    {
        Cli::out(object({{"t", trackTime()}, {"event", json(QStringLiteral("offRoute"))}}));
    }
    void printState(const RouteTrackingEngine &e) const
    {
        // Already JSON text when it enters the outer object below, so it nests as an object and
        // not as a quoted string.
        const QString state = object({
            {"currentRouteDistance", json(e.currentRouteDistance())},
            {"currentCoordinate", json(QJsonArray{e.currentCoordinate().latitude, e.currentCoordinate().longitude})},
            {"currentHeading", json(e.currentHeading())},
            {"smoothedSpeed", json(e.smoothedSpeed())},
            {"currentStepIndex", json(qint64(e.currentStepIndex()))},
            {"currentRoadStepIndex", json(qint64(e.currentRoadStepIndex()))},
            {"remainingDistanceToStep", json(e.remainingDistanceToStep())},
            {"remainingDistanceToDestination", json(e.remainingDistanceToDestination())},
            {"remainingDuration", json(e.remainingDuration())},
            {"isConfirmedOnRoute", json(e.isConfirmedOnRoute())},
            {"lastGPSPerpendicularDistance", json(e.lastGPSPerpendicularDistance())},
        });
        Cli::out(object({{"t", trackTime()}, {"state", state}}));
    }

private:
    const Clock &m_clock;
};

// Plays a recorded track against one route of a route file. Options are taken out of the arguments
// first, so that exactly two paths must remain. Both files are read completely before the first
// line is printed: a bad row near the end of the track gives an error and no partial output.
int runTrack(CliContext &ctx)
{
    QStringList args = ctx.args;
    int routeIndex = 0;
    // A trailing --route without a value is not taken out; it stays in args and fails the test for
    // two paths further down.
    if (auto v = Cli::takeOption(args, QStringLiteral("--route"))) {
        bool ok = false;
        routeIndex = v->toInt(&ok);
        if (!ok || routeIndex < 0)
            return Cli::usageError(Cli::text("--route vuole un indice intero da 0", "--route wants an integer index from 0"));
    }
    QString voiceUsage;
    const std::optional<TrackVoice::Options> voiceOptions = TrackVoice::takeOptions(args, &voiceUsage);
    if (!voiceUsage.isEmpty())
        return Cli::usageError(voiceUsage);
    if (args.size() != 2 || args[0].startsWith(QLatin1String("--")) || args[1].startsWith(QLatin1String("--")))
        return Cli::usageError(
            Cli::text("uso: track FILE_ITINERARI FILE_TRACCIA [--route N] [--voice [--alert SECONDI:TESTO]...]", "usage: track ROUTE_FILE TRACK_FILE [--route N] [--voice [--alert AT_S:TEXT]...]"));

    RouteList routes;
    QString error;
    if (!routefile::readFile(args[0], &routes, &error))
        return Cli::failure(error);
    // routeIndex is not negative here, so the cast cannot wrap. A file without routes is refused
    // even for the default index 0.
    if (std::size_t(routeIndex) >= routes.size())
        return Cli::failure(Cli::text("il file ha %1 itinerari: nessun itinerario %2", "the file has %1 routes: no route %2").arg(routes.size()).arg(routeIndex));
    std::vector<TrackFix> fixes;
    if (!readTrack(args[1], &fixes, &error))
        return Cli::failure(error);

    // Declared before the engine, the reporter and the voice, which are all built on it, so it is
    // destroyed after them.
    FakeClock clock(kClockBase);
    RouteTrackingEngine engine(clock);
    Reporter reporter(clock);
    engine.setDelegate(&reporter);
    std::unique_ptr<TrackVoice> voice;
    if (voiceOptions)
        voice = std::make_unique<TrackVoice>(*voiceOptions, clock, kClockBase);

    const double start = fixes.front().time;
    // The clock stands at the first fix before the route is set, so the first state line carries
    // the track's start time and not 0.
    clock.set(kClockBase + start);
    engine.setActiveRoute(routes[std::size_t(routeIndex)], &fixes.front().fix);
    if (!engine.hasActiveRoute())
        return Cli::failure(Cli::text("l'itinerario %1 non ha almeno due punti", "route %1 does not have two points").arg(routeIndex));
    reporter.printState(engine);

    const double end = fixes.back().time + kTailSeconds;
    std::size_t next = 0;
    // Each frame first feeds the fixes due by its tick, each at its own time, then moves the clock
    // to the tick and advances the engine by 1/30 s. With a start of 0, a fix at 0.49 s falls
    // between frame 14 (0.467 s) and frame 15 (0.5 s). The tick time is computed from the frame
    // number, so rounding errors do not add up.
    for (long frame = 1; !reporter.arrived; ++frame) {
        const double tickTime = start + double(frame) / kFrameRate;
        while (next < fixes.size() && fixes[next].time <= tickTime) {
            // A fix still waiting here is later than the previous tick, so the clock only moves
            // forward.
            clock.set(kClockBase + fixes[next].time);
            engine.processGPSLocation(fixes[next].fix, fixes[next].fix.course);
            ++next;
        }
        if (tickTime > end)
            break;
        clock.set(kClockBase + tickTime);
        engine.updateTickWithDeltaTime(1.0 / kFrameRate);
        // The tick above may have reported the arrival, so the flag is tested again here and
        // before the state line.
        if (voice && !reporter.arrived)
            voice->frame(engine);
        // One state line per second of track: frames 30, 60 and so on, counted from the first fix.
        if (!reporter.arrived && frame % kFrameRate == 0)
            reporter.printState(engine);
    }
    // A track that ends before the destination also gives 0; the "arrive" line tells the two
    // outcomes apart.
    return 0;
}

CliCommand trackCommand("track", "ROUTE_FILE TRACK_FILE [--route N] [--voice [--alert AT_S:TEXT]...]",
                        "segue una traccia GPS con il motore di tracciamento (righe JSON)",
                        "follows a GPS track with the tracking engine (JSON lines)", runTrack);

} // namespace
