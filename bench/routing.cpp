// Answer bytes → classified route list for a large OSRM answer (four 1,000-km routes of 50,000
// points with full annotations, in the shape of a real osrm-routed answer), off the main thread.
// Prints MB/s; the platform's JSON reader is timed on the same bytes for comparison. Then the
// matching of a toll answer's four routes (the same lines, other order) to these, which the toll
// service runs off the main thread, and an oversized answer of 20,000 short routes, of which only
// the first 16 are taken.

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/log.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/serviceenv.h"
#include "platform/userdefaults.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routingservice.h"
#include "speech/localizationmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes synthetic routing answers as JSON text, parses them repeatedly with the routing service
// and prints timing figures. Data flows one way: generateAnswer builds the text, a worker thread
// parses it, and the routes kept from the last round are reversed and thinned into the toll answer
// for the matching test. The big parse therefore has to run, and its thread has to be joined,
// before the matching starts. The source strings must outlive the byte arrays, which only point
// into them. Figures are printed, not compared with limits; a failed parse ends the program with
// status 1.
constexpr int kRoutes = 4;
constexpr int kPoints = 50000;
// Integer division gives 49,999 / 125 = 399 ordinary steps; the arrival step, which starts at
// point 49,875, makes 400.
constexpr int kPointsPerStep = 125; // 400 steps a route
constexpr double kRouteMeters = 1000000.0;

// Appends JSON fragments to one string without checking the structure. Callers place commas and
// brackets themselves, so moving a call can make the answer unparsable.
struct Writer {
    std::string s;
    void raw(const char *t) { s += t; }
    void num(double v, int decimals)
    {
        // Forty bytes are ample for the values written here: the longest, a segment length with
        // nine decimals such as 20.123456789, takes 12 characters.
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
        // Trim trailing zeros as a JSON writer of shortest doubles would.
        char *end = r.ptr;
        // The guard keeps whole numbers intact: with no decimals, 100 would otherwise be cut to 1.
        // With decimals the loop stops at the point at the latest, so 12.500 becomes 12.5, and
        // 20.0 becomes "20." and then 20 once the point goes too.
        if (decimals > 0) {
            while (end > buf && end[-1] == '0')
                --end;
            if (end > buf && end[-1] == '.')
                --end;
        }
        s.append(buf, size_t(end - buf));
    }
    void integer(long long v) { s += std::to_string(v); }
    // Nothing is escaped, so the text must not contain quotes, backslashes or control characters.
    void str(const char *t)
    {
        s += '"';
        s += t;
        s += '"';
    }
    // Longitude comes first, as in GeoJSON, and six decimals keep about 0.1 m.
    void coord(double lon, double lat)
    {
        s += '[';
        num(lon, 6);
        s += ',';
        num(lat, 6);
        s += ']';
    }
};

const char *const kNames[] = {"Autostrada del Sole", "", "Via Emilia", "Strada Statale 16 Adriatica", "Tangenziale Est",
                              "Corso Italia", "Via Aurelia", "", "Raccordo autostradale 13", "Viale della Repubblica"};
// Runs parallel to kNames: entry i is the road number of name i, and empty means none. Both tables
// are indexed modulo a literal 10, so they must keep ten entries unless that number changes with
// them.
const char *const kRefs[] = {"A1", "", "SS 9", "SS 16", "", "", "SS 1", "", "RA13", ""};
const char *const kTypes[] = {"turn", "new name", "continue", "roundabout", "exit roundabout", "fork", "on ramp", "off ramp",
                              "merge", "end of road"};
const char *const kModifiers[] = {"left", "right", "slight left", "slight right", "straight", "sharp right"};

std::string generateAnswer()
{
    // The fixed seed makes each run of a build parse the same bytes. The four routes draw from
    // this one generator in turn, so an added or moved draw changes everything generated after it.
    std::mt19937 rng(20261218);
    std::uniform_real_distribution<double> wiggle(-0.35, 0.35);
    std::uniform_real_distribution<double> speedJitter(0.6, 1.3);
    Writer w;
    // Reserving 18 MiB up front spares the string repeated regrowth and copying while it fills.
    w.s.reserve(18u << 20);
    w.raw("{\"code\":\"Ok\",\"routes\":[");
    for (int r = 0; r < kRoutes; ++r) {
        // A route of 50,000 points, about 20 m apart, wandering north-east.
        std::vector<std::pair<double, double>> pts(kPoints);
        // Start and heading differ per route, so the four lines stay distinguishable for the
        // matching test. The bearing is in radians clockwise from north.
        double lat = 38.1 + 0.01 * r, lon = 13.3 + 0.02 * r, bearing = 0.35 + 0.05 * r;
        const double step = kRouteMeters / (kPoints - 1);
        for (int i = 0; i < kPoints; ++i) {
            pts[size_t(i)] = {lon, lat};
            bearing += wiggle(rng) * 0.1;
            // Cosine drives latitude and sine longitude because the bearing counts from north. A
            // degree of latitude is about 111,195 m; a degree of longitude shrinks with the cosine
            // of the latitude, hence the extra divisor. Latitude is advanced first, so the
            // longitude step already uses the new value.
            lat += step * std::cos(bearing) / 111195.0;
            lon += step * std::sin(bearing) / (111195.0 * std::cos(lat * M_PI / 180.0));
        }
        // 50,000 points have 49,999 segments between them, so these arrays are one shorter than
        // pts.
        std::vector<double> segDist(kPoints - 1), segDur(kPoints - 1), segSpeed(kPoints - 1);
        double totalDuration = 0;
        for (int i = 0; i < kPoints - 1; ++i) {
            // wiggle + 0.35 lies between 0 and 0.7, so a segment is 0.90 to 1.04 times the 20 m
            // step.
            segDist[size_t(i)] = step * (0.9 + 0.2 * (wiggle(rng) + 0.35));
            // Speeds start at 26 * 0.6 = 15.6 m/s, so the division on the next line never meets
            // zero. Higher route numbers are 3 % faster each.
            segSpeed[size_t(i)] = std::round(26.0 * speedJitter(rng) * (1.0 + 0.03 * r) * 10) / 10;
            // Rounded to tenths before it is summed, so the total agrees with the written values:
            // 20 m at 26 m/s is 0.77 s and counts as 0.8.
            segDur[size_t(i)] = std::round(segDist[size_t(i)] / segSpeed[size_t(i)] * 10) / 10;
            totalDuration += segDur[size_t(i)];
        }
        if (r)
            w.raw(",");
        w.raw("{\"legs\":[{\"annotation\":{\"metadata\":{\"datasource_names\":[\"lua profile\"]},\"datasources\":[");
        for (int i = 0; i < kPoints - 1; ++i)
            w.raw(i ? ",0" : "0");
        w.raw("],\"weight\":[");
        for (int i = 0; i < kPoints - 1; ++i) {
            if (i)
                w.raw(",");
            w.num(segDur[size_t(i)], 1);
        }
        w.raw("],\"nodes\":[");
        for (int i = 0; i < kPoints; ++i) {
            if (i)
                w.raw(",");
            // Nodes belong to points, not segments, so this list has one entry more than its
            // neighbours. Ids rise by 7919 and r is at most 3, so no id occurs twice, within a
            // route or between routes.
            w.integer(1000000000LL + 7919LL * i + r);
        }
        w.raw("],\"distance\":[");
        for (int i = 0; i < kPoints - 1; ++i) {
            if (i)
                w.raw(",");
            w.num(segDist[size_t(i)], 9);
        }
        w.raw("],\"duration\":[");
        for (int i = 0; i < kPoints - 1; ++i) {
            if (i)
                w.raw(",");
            w.num(segDur[size_t(i)], 1);
        }
        w.raw("],\"speed\":[");
        for (int i = 0; i < kPoints - 1; ++i) {
            if (i)
                w.raw(",");
            w.num(segSpeed[size_t(i)], 1);
        }
        w.raw("]},\"duration\":");
        w.num(totalDuration, 1);
        w.raw(",\"summary\":\"Autostrada del Sole, Via Emilia\",\"weight\":");
        w.num(totalDuration, 1);
        w.raw(",\"distance\":");
        w.num(kRouteMeters + 900.0 * r, 1);
        w.raw(",\"steps\":[");
        const int stepCount = (kPoints - 1) / kPointsPerStep;
        for (int sidx = 0; sidx <= stepCount; ++sidx) {
            const bool last = sidx == stepCount;
            const int first = sidx * kPointsPerStep;
            // Exclusive for the segment sums below but inclusive for the geometry, since segment i
            // joins points i and i + 1. Step 0 sums segments 0 to 124 and draws points 0 to 125.
            const int end = last ? kPoints - 1 : std::min(first + kPointsPerStep, kPoints - 1);
            double d = 0, t = 0;
            for (int i = first; i < end; ++i) {
                d += segDist[size_t(i)];
                t += segDur[size_t(i)];
            }
            if (sidx)
                w.raw(",");
            w.raw("{\"intersections\":[");
            // With 125 points a step all three offsets, 0, 40 and 80, fit. The second condition
            // keeps the index within the step if kPointsPerStep is ever made smaller.
            for (int k = 0; k < 3 && first + k * 40 <= end; ++k) {
                if (k)
                    w.raw(",");
                w.raw("{\"out\":1,\"in\":0,\"entry\":[false,true,true],\"bearings\":[90,225,315],\"location\":");
                w.coord(pts[size_t(first + k * 40)].first, pts[size_t(first + k * 40)].second);
                w.raw("}");
            }
            w.raw("],\"driving_side\":\"right\",\"geometry\":{\"coordinates\":[");
            // The arrival step has no length, so its first point is written twice to give the line
            // two coordinates. Other steps end on the point where the next one starts.
            const int gEnd = last ? first + 1 : end;
            for (int i = first; i <= gEnd; ++i) {
                if (i > first)
                    w.raw(",");
                const auto &p = pts[size_t(last ? first : i)];
                w.coord(p.first, p.second);
            }
            w.raw("],\"type\":\"LineString\"},\"maneuver\":{\"bearing_after\":219,\"bearing_before\":264,\"location\":");
            w.coord(pts[size_t(first)].first, pts[size_t(first)].second);
            // The first and last steps override the table. In between, types repeat every 10 steps
            // and modifiers every 6, so a pairing recurs only after 30.
            const char *type = sidx == 0 ? "depart" : last ? "arrive" : kTypes[sidx % 10];
            w.raw(",\"modifier\":");
            w.str(kModifiers[sidx % 6]);
            w.raw(",\"type\":");
            w.str(type);
            w.raw("},\"name\":");
            // Adding r shifts the names by one per route, so the same step number carries a
            // different road in each. Empty names are written as empty strings.
            w.str(kNames[(sidx + r) % 10]);
            // An empty road number leaves the key out altogether, so the parser meets steps with
            // and without a ref.
            if (*kRefs[(sidx + r) % 10]) {
                w.raw(",\"ref\":");
                w.str(kRefs[(sidx + r) % 10]);
            }
            w.raw(",\"mode\":\"driving\",\"weight\":");
            w.num(last ? 0 : t, 1);
            w.raw(",\"duration\":");
            w.num(last ? 0 : t, 1);
            w.raw(",\"distance\":");
            w.num(last ? 0 : d, 1);
            w.raw("}");
        }
        w.raw("]}],\"weight_name\":\"routability\",\"geometry\":{\"coordinates\":[");
        for (int i = 0; i < kPoints; ++i) {
            if (i)
                w.raw(",");
            w.coord(pts[size_t(i)].first, pts[size_t(i)].second);
        }
        w.raw("],\"type\":\"LineString\"},\"weight\":");
        // The route has a single leg, so its weight, duration and distance repeat the leg's
        // values.
        w.num(totalDuration, 1);
        w.raw(",\"duration\":");
        w.num(totalDuration, 1);
        w.raw(",\"distance\":");
        w.num(kRouteMeters + 900.0 * r, 1);
        w.raw("}");
    }
    w.raw("],\"waypoints\":[{\"hint\":\"ggAAgP___38FAAAABgAAAAAAAAAF\",\"distance\":2.3,\"name\":\"\",\"location\":[13.3,38.1]},"
          "{\"hint\":\"ggAAgP___38FAAAABgAAAAAAAAAF\",\"distance\":1.1,\"name\":\"\",\"location\":[20.1,45.2]}]}");
    return w.s;
}

// An oversized answer: `count` short routes, no two alike, so no duplicate filter can skip one.
std::string generateManyRoutesAnswer(int count)
{
    Writer w;
    w.s.reserve(size_t(count) * 700);
    w.raw("{\"code\":\"Ok\",\"routes\":[");
    for (int r = 0; r < count; ++r) {
        if (r)
            w.raw(",");
        // Each route is shifted by 0.00001 degrees, about a metre, which the six decimals written
        // by coord still preserve.
        const double lat = 43.70 + 0.00001 * r, lon = 7.40 + 0.00001 * r;
        w.raw("{\"geometry\":{\"coordinates\":[");
        w.coord(lon, lat);
        w.raw(",");
        w.coord(lon + 0.01, lat + 0.01);
        w.raw(",");
        w.coord(lon + 0.02, lat + 0.01);
        w.raw("],\"type\":\"LineString\"},\"legs\":[{\"annotation\":{\"speed\":[12.5,13.9]},\"steps\":[");
        for (int k = 0; k < 2; ++k) {
            if (k)
                w.raw(",");
            w.raw("{\"distance\":");
            // Two equal steps add up to the route totals written below: for r = 1, twice 800 m is
            // 1,600 m and twice 90 s is 180 s.
            w.num(700.0 + 100.0 * r, 1);
            w.raw(",\"duration\":");
            w.num(60.0 + 30.0 * r, 1);
            w.raw(",\"name\":\"Boulevard du Larvotto\",\"maneuver\":{\"type\":");
            w.str(k ? "arrive" : "depart");
            w.raw(",\"location\":");
            w.coord(lon, lat);
            w.raw("}}");
        }
        w.raw("]}],\"distance\":");
        w.num(1400.0 + 200.0 * r, 1);
        w.raw(",\"duration\":");
        w.num(120.0 + 60.0 * r, 1);
        w.raw("}");
    }
    w.raw("]}");
    return w.s;
}

double median(std::vector<double> v)
{
    // The vector is a copy, so sorting leaves the caller's order alone; main relies on the first
    // entry being the first round. It must not be empty, and for an even count the upper middle
    // value is returned: 1, 2, 3, 4 gives 3.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // atoi turns text that is no number into 0, which is raised to 1, so there is at least one
    // timing to take a median of.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    // Declared before everything that uses its paths, so the directory is removed only after those
    // objects are destroyed.
    QTemporaryDir dir;
    Paths paths(dir.path() + "/config", dir.path() + "/caches", dir.path() + "/tmp");
    UserDefaults defaults(dir.path() + "/defaults.json");
    SystemClock clock;
    DeploymentConfig deployment;
    // Nothing is sent; the addresses stay on this host all the same.
    for (QString *url : {&deployment.osrmPrimaryURL, &deployment.osrmSecondaryURL, &deployment.valhallaURL, &deployment.tollGuruURL})
        *url = QStringLiteral("http://127.0.0.1:9");
    NotificationCenter notifications;
    // Holds only addresses of the locals above, which must therefore outlive env and the services
    // built from it.
    ServiceEnv env{&defaults, &clock, &paths, &deployment, &notifications};
    LocalizationManager localization(env, [] { return QStringList{QStringLiteral("it-IT")}; });
    FuelPriceService fuel(env);
    TollGuruService tolls(env, localization, fuel);
    RoutingService routing(env, localization, fuel, tolls);

    const std::string text = generateAnswer();
    // fromRawData does not copy: text must stay alive and unchanged while body is in use.
    const QByteArray body = QByteArray::fromRawData(text.data(), qsizetype(text.size()));
    const double mb = double(body.size()) / 1e6;
    std::printf("answer: %.2f MB, %d routes of %d points, %d steps each\n", mb, kRoutes, kPoints,
                (kPoints - 1) / kPointsPerStep + 1);

    // End to end on a worker thread, as the session's queue does it.
    std::vector<double> seconds;
    // The worker writes these through references and main reads them only after join, so they need
    // no lock.
    size_t routes = 0, points = 0, steps = 0;
    RouteList parsed;
    std::thread worker([&] {
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer t;
            t.start();
            Error error;
            // The destination is the second waypoint of the generated answer; Coordinate takes
            // latitude first, the JSON longitude first.
            auto list = routing.parseRoutesData(body, Coordinate(45.2, 20.1), QStringLiteral("Bench"), &error);
            // The time is taken before the list is copied and counted, so only the parse is
            // measured.
            seconds.push_back(double(t.nsecsElapsed()) / 1e9);
            if (!list) {
                std::fprintf(stderr, "parse failed: %s\n", qPrintable(error.localizedDescription));
                // Ends the whole process; a return would end only this thread and let main go on
                // to print figures.
                std::exit(1);
            }
            routes = list->size();
            parsed = *list;
            // Reset each round so that the totals describe one answer, not the sum over the
            // rounds.
            points = steps = 0;
            for (const auto &r : *list) {
                points += r->pointCount();
                steps += r->stepCount();
            }
        }
    });
    worker.join();
    std::printf("routes: %zu, points: %zu, steps: %zu\n", routes, points, steps);
    // The first round also pays for the thread's parser growing to this answer's size.
    std::printf("bytes -> classified routes (worker thread), first answer: %.1f ms = %.0f MB/s\n", seconds[0] * 1e3,
                mb / seconds[0]);
    // With a single round there is no later answer, and median must not get an empty vector.
    if (seconds.size() > 1) {
        const std::vector<double> warm(seconds.begin() + 1, seconds.end());
        std::printf("bytes -> classified routes (worker thread), later answers: median %.1f ms = %.0f MB/s, best %.1f ms = "
                    "%.0f MB/s\n",
                    median(warm) * 1e3, mb / median(warm), *std::min_element(warm.begin(), warm.end()) * 1e3,
                    mb / *std::min_element(warm.begin(), warm.end()));
    }

    // 20,000 routes in one answer: only the first few count, in well under a second.
    {
        constexpr int kManyRoutes = 20000;
        const std::string manyText = generateManyRoutesAnswer(kManyRoutes);
        const QByteArray manyBody = QByteArray::fromRawData(manyText.data(), qsizetype(manyText.size()));
        std::vector<double> manySeconds;
        size_t kept = 0;
        Log::setSink([](const QString &) {}); // one "ignored" line per round
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer t;
            t.start();
            Error error;
            auto list = routing.parseRoutesData(manyBody, Coordinate(43.73, 7.42), QStringLiteral("Bench"), &error);
            manySeconds.push_back(double(t.nsecsElapsed()) / 1e9);
            if (!list) {
                std::fprintf(stderr, "parse failed: %s\n", qPrintable(error.localizedDescription));
                return 1;
            }
            kept = list->size();
        }
        Log::setSink(nullptr);
        std::printf("answer of %d routes (%.2f MB) -> %zu routes: median %.1f ms, worst %.1f ms\n", kManyRoutes,
                    double(manyBody.size()) / 1e6, kept, median(manySeconds) * 1e3,
                    *std::max_element(manySeconds.begin(), manySeconds.end()) * 1e3);
    }

    std::vector<double> qt;
    // Three rounds at most. The time is taken while doc still exists, so freeing the document is
    // not counted.
    for (int i = 0; i < std::min(rounds, 3); ++i) {
        QElapsedTimer t;
        t.start();
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        qt.push_back(double(t.nsecsElapsed()) / 1e9);
        // A failed parse yields a null document, which is not an object.
        if (!doc.isObject())
            return 1;
    }
    std::printf("for comparison, QJsonDocument::fromJson alone: median %.1f ms = %.0f MB/s\n", median(qt) * 1e3,
                mb / median(qt));

    // A toll answer's lines are coarser (precision 1e5, fewer points): every fourth point here.
    std::vector<TollGuruRoute> answer;
    // Walking backwards puts route 3 first, so the correct matching of four routes is 3, 2, 1, 0.
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
        TollGuruRoute route;
        route.cost = 1.0;
        route.distance = (*it)->totalDistance;
        const auto &line = (*it)->polyline->coordinates();
        // Takes indices 0, 4, 8 and so on: 12,500 of 50,000 points, ending at 49,996.
        for (size_t i = 0; i < line.size(); i += 4)
            route.line.push_back(line[i]);
        answer.push_back(std::move(route));
    }
    std::vector<double> matching;
    std::vector<int> match;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        match = TollGuruService::matchRoutes(parsed, answer);
        matching.push_back(double(t.nsecsElapsed()) / 1e9);
    }
    int matched = 0;
    // Reversal is its own inverse, so the expected partner of i is size - 1 - i whichever list i
    // counts. A mismatch lowers the printed count but not the exit status.
    for (size_t i = 0; i < match.size(); ++i)
        matched += match[i] == int(match.size() - 1 - i) ? 1 : 0;
    std::printf("toll answer -> routes (pool thread), %zu x %zu routes: median %.1f ms, %d of %zu matched right\n",
                parsed.size(), answer.size(), median(matching) * 1e3, matched, match.size());
    return 0;
}
