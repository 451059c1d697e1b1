/*
 * Keeps the set of known speed cameras, fills it from Overpass answers and the cache file, and
 * finds the one a driver is approaching. A fetch records which area its query covers, runs the
 * query, and merges the answer into the set, which is then saved. Each change of the set goes
 * through setCachedCameras(), which also rebuilds the latitude index, so the two always match. The
 * approach check reads only that pair in memory. A failed fetch or an unreadable cache file leaves
 * the current set as it was.
 */
#include "roaddata/speedcameraservice.h"

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/httpsession.h"
#include "platform/jsonrecordfile.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "roaddata/speedcameraannotation.h"
#include "roaddata/speedcameraoverpass.h"
#include "routing/routeinfo.h"
#include "speech/localizationmanager.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <unordered_map>

namespace {
constexpr const char *kClass = "SpeedCameraService";

HttpSessionConfig sessionConfig(const ServiceEnv &env)
{
    HttpSessionConfig config;
    config.name = QStringLiteral("SpeedCameraService");
    config.timeoutMs = 14000;
    config.headers = {{"User-Agent", HttpSession::userAgent("SpeedCameraModule")}};
    config.limiter = env.hostLimiter;
    return config;
}
} // namespace

// The cache is read at construction, so the set can answer before the first fetch; the path and
// the clock it needs come from the members initialised above.
SpeedCameraService::SpeedCameraService(ServiceEnv env)
    : m_env(env)
    , m_cacheFilePath(env.paths->cacheFile(QString::fromLatin1(kCacheFileName)))
    , m_session(std::make_unique<HttpSession>(sessionConfig(env)))
{
    loadCachedCamerasFromDisk();
}

// Defined here because HttpSession is only forward-declared in the header, and unique_ptr needs
// the complete type to delete it.
SpeedCameraService::~SpeedCameraService() = default;

SpeedCameraService &SpeedCameraService::sharedService()
{
    // Created on first use and not deleted, so no destructor runs at exit while other static
    // objects are going away.
    static SpeedCameraService *service = [] {
        auto *s = new SpeedCameraService(ServiceEnv::production());
        s->setIsItalianFunction([] { return LocalizationManager::sharedManager().isItalian(); });
        return s;
    }();
    return *service;
}

void SpeedCameraService::setIsItalianFunction(std::function<bool()> isItalian)
{
    m_isItalian = std::move(isItalian);
}

bool SpeedCameraService::isItalian() const
{
    return m_isItalian ? m_isItalian() : true;
}

// Copies the list but shares the cameras, so a caller may reorder its copy without touching the
// set, while a change to a camera shows in both.
SpeedCameraList SpeedCameraService::currentSetCopy() const
{
    return m_cachedCameras ? *m_cachedCameras : SpeedCameraList();
}

void SpeedCameraService::fetchCamerasAroundCoordinate(const Coordinate &coordinate, double radiusMeters,
                                                      FetchCompletion completion)
{
    // A position within 0.1° of 0,0 on both axes counts as no position; latitude 0.05 with
    // longitude 9 still passes. The completion then runs at once, before this method returns, with
    // the known set and no error.
    if (!coordinate.isValid() || (std::abs(coordinate.latitude) < 0.1 && std::abs(coordinate.longitude) < 0.1)) {
        if (completion)
            completion(currentSetCopy(), std::nullopt);
        return;
    }
    // The circle must be no wider than what the query asks for, or cameras outside the query would
    // count as missing from the answer. That is why it takes the effective radius: 800 m becomes
    // 15 km.
    AnswerCoverage coverage;
    coverage.circles.push_back({coordinate, SpeedCameraOverpass::effectiveRadius(radiusMeters)});
    runOverpassQuery(SpeedCameraOverpass::aroundQuery(coordinate, radiusMeters),
                     [this, coverage, completion = std::move(completion)](const SpeedCameraOverpassResult &result) {
                         finishFetch(result, coverage, completion);
                     });
}

void SpeedCameraService::fetchCamerasAlongRoute(const std::shared_ptr<const RouteInfo> &route,
                                                FetchCompletion completion)
{
    if (!route || !route->steps || route->steps->empty()) {
        if (completion)
            completion(currentSetCopy(), std::nullopt);
        return;
    }
    std::vector<Coordinate> stepCoordinates;
    stepCoordinates.reserve(route->steps->size());
    // A null step still takes a slot, so the sampled indexes below keep pointing at the right
    // steps.
    for (const auto &step : *route->steps)
        stepCoordinates.push_back(step ? step->coordinate : Coordinate(NAN, NAN));
    const QString query = SpeedCameraOverpass::routeQuery(stepCoordinates, route->destinationCoordinate);
    AnswerCoverage coverage; // the query's 10 km pieces
    // Mirrors the choice routeQuery() makes: same sampled indexes, same validity test, same 10 km.
    // A change to one must be made in the other, or the coverage no longer describes the query.
    for (int i : SpeedCameraOverpass::sampledStepIndexes(int(stepCoordinates.size())))
        if (stepCoordinates[size_t(i)].isValid())
            coverage.circles.push_back({stepCoordinates[size_t(i)], 10000.0});
    coverage.circles.push_back({route->destinationCoordinate, 10000.0});
    runOverpassQuery(query, [this, coverage, completion = std::move(completion)](const SpeedCameraOverpassResult &result) {
        finishFetch(result, coverage, completion);
    });
}

void SpeedCameraService::finishFetch(const SpeedCameraOverpassResult &result, const AnswerCoverage &coverage,
                                     const FetchCompletion &completion)
{
    // Without usable cameras nothing is merged or saved. The error can be empty even so, when the
    // body was JSON but not an object; the caller then sees just the old set.
    if (!result.cameras || result.error) {
        if (completion)
            completion(currentSetCopy(), result.error);
        return;
    }
    // An answer the server cut short, or without "elements", says nothing about what it lacks.
    mergeNewCameras(*result.cameras, result.complete ? coverage : AnswerCoverage{});
    if (completion)
        completion(currentSetCopy(), std::nullopt);
}

// Hands the parsed answer straight to the caller: neither the set nor the cache file changes.
void SpeedCameraService::executeOverpassQuery(const QString &query, QueryCompletion completion)
{
    runOverpassQuery(query, [completion = std::move(completion)](const SpeedCameraOverpassResult &result) {
        if (completion)
            completion(result.cameras, result.error);
    });
}

void SpeedCameraService::runOverpassQuery(const QString &query, std::function<void(SpeedCameraOverpassResult)> done)
{
    HttpRequest request;
    request.url = QUrl(m_env.deployment->overpassURL + QStringLiteral("/api/interpreter"));
    request.method = "POST";
    request.body = SpeedCameraOverpass::requestBody(query);
    // What the platform would add for a form body anyway; set here so Qt does not warn.
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Overpass answers 429 or 503 under load: after the wait it asks for, once more. No screen
    // waits for the cameras.
    request.busyRetries = 1;
    // The first callback turns the response into a ParseResult without touching the service's
    // members; the second passes it on. m_lifetime ties the request to this object, which the
    // callers' lambdas capture as a bare pointer.
    m_session->fetch(
        request, m_lifetime,
        [](const HttpResponse &response, const std::optional<Error> &error) {
            if (error) {
                Log::line(kClass, QStringLiteral("Errore richiesta Overpass: %1").arg(error->localizedDescription));
                return SpeedCameraOverpass::ParseResult{std::nullopt, error, false};
            }
            SpeedCameraOverpass::ParseResult result = SpeedCameraOverpass::parseAnswer(response.body);
            // hadElements implies that the body was an object and cameras is filled, which the
            // dereference in the log line relies on.
            if (result.hadElements)
                Log::line(kClass, QStringLiteral("Scaricati %1 autovelox da Overpass API").arg(result.cameras->size()));
            return result;
        },
        [done = std::move(done)](SpeedCameraOverpass::ParseResult result) { done(std::move(result)); });
}

void SpeedCameraService::mergeNewCameras(const SpeedCameraList &cameras, const AnswerCoverage &coverage)
{
    // One reading of the clock serves both the merge and the fetch date, so the two agree.
    const QDateTime now = m_env.clock->currentDateTime();
    setCachedCameras(std::make_shared<SpeedCameraList>(RecordAging::merge(
        m_cachedCameras.get(), cameras, coverage, now, [](const SpeedCamera &c) { return c.osmId; })));
    m_lastFetchDate = now;
    // Comes after the set is replaced, because the save writes m_cachedCameras.
    saveCachedCamerasToDisk();
}

// Needs a non-null list. Null entries stay in the set but are left out of the index, so positions
// maps each index row back to its place in the set. Latitudes 45.2, 44.9, null, 45.0 give
// positions 1, 3, 0.
void SpeedCameraService::setCachedCameras(std::shared_ptr<const SpeedCameraList> cameras)
{
    auto index = std::make_shared<ApproachIndex>();
    std::vector<uint32_t> order;
    order.reserve(cameras->size());
    for (size_t i = 0; i < cameras->size(); ++i)
        if ((*cameras)[i])
            order.push_back(uint32_t(i));
    std::stable_sort(order.begin(), order.end(), [&cameras](uint32_t a, uint32_t b) {
        return (*cameras)[a]->coordinate.latitude < (*cameras)[b]->coordinate.latitude;
    });
    index->latitudes.reserve(order.size());
    index->longitudes.reserve(order.size());
    for (uint32_t i : order) {
        index->latitudes.push_back((*cameras)[i]->coordinate.latitude);
        index->longitudes.push_back((*cameras)[i]->coordinate.longitude);
    }
    // Moved only now: the loop above reads order, and the sort's lambda reads cameras.
    index->positions = std::move(order);
    m_cachedCameras = std::move(cameras);
    m_approachIndex = std::move(index);
}

// Narrows in steps from cheap to costly: latitude band by binary search, longitude difference,
// true distance, then the angles. The nearest survivor wins; null means none qualifies or there is
// no usable position.
std::shared_ptr<SpeedCamera> SpeedCameraService::checkApproachingCameraFromLocation(const LocationFix *location,
                                                                                    double heading,
                                                                                    double *outDistance) const
{
    // Holding both pointers keeps the list and its index alive for the whole scan, even if the
    // members are replaced.
    const std::shared_ptr<const SpeedCameraList> set = m_cachedCameras;
    const std::shared_ptr<const ApproachIndex> index = m_approachIndex;
    if (!location || !set || set->empty() || !index)
        return nullptr;
    // A higher speed looks further ahead; exactly 20 still gets the shorter window.
    const double window = location->speed > 20.0 ? 750.0 : 450.0;
    const Coordinate here = location->coordinate;
    if (!std::isfinite(here.latitude) || !std::isfinite(here.longitude))
        return nullptr;
    // Pre-filters that only skip cameras surely outside the window (a metre of slack for
    // rounding): the great-circle distance is at least the meridian distance R·|Δφ|, and at
    // least 2R·cos φmax·|sin(Δλ/2)| (haversine with the latitude term left out).
    const double reach = window + 1.0;
    // With the 750 m window this is about 0.0068° to either side.
    const double maxLatDelta = reach / geo::kEarthRadius * geo::kRadToDeg;
    const double maxAbsLat = (std::abs(here.latitude) + maxLatDelta) * geo::kDegToRad;
    // When the band touches a pole, cosMin becomes 0, sinHalf 2 and the longitude limit 360°,
    // which turns that filter off. At latitude 45° the limit is about 0.0096°, wider than in
    // latitude because meridians converge.
    const double cosMin = maxAbsLat < std::numbers::pi / 2 ? std::cos(maxAbsLat) : 0.0;
    const double sinHalf = cosMin > 0.0 ? reach / (2.0 * geo::kEarthRadius * cosMin) : 2.0;
    const double maxLonDelta = sinHalf < 1.0 ? 2.0 * std::asin(sinHalf) * geo::kRadToDeg : 360.0;
    const bool angular = heading >= 0.0; // false for NaN too

    const auto &lats = index->latitudes;
    // First camera not south of the band; since latitudes ascend, the loop can stop at the first
    // one north of it.
    const size_t first = size_t(std::lower_bound(lats.begin(), lats.end(), here.latitude - maxLatDelta) - lats.begin());
    const double lastLat = here.latitude + maxLatDelta;
    // The scan runs in latitude order, so the position in the set is kept as well to settle ties.
    double bestDistance = DBL_MAX;
    uint32_t bestPosition = 0;
    std::shared_ptr<SpeedCamera> best;
    for (size_t k = first; k < lats.size() && lats[k] <= lastLat; ++k) {
        double lonDelta = std::abs(index->longitudes[k] - here.longitude);
        // Takes the short way across the 180° meridian: 179.999 and -179.999 differ by 359.998,
        // which becomes 0.002.
        if (lonDelta > 180.0)
            lonDelta = 360.0 - lonDelta;
        if (lonDelta > maxLonDelta)
            continue;
        const uint32_t position = index->positions[k];
        const std::shared_ptr<SpeedCamera> &camera = (*set)[position];
        const double d = geo::distance(here, camera->coordinate);
        // Written as a negation so that a NaN distance is dropped too.
        if (!(d <= window))
            continue;
        if (angular) {
            // The camera must lie within 60° of the heading on either side. The difference is
            // folded at 180°: heading 350 and bearing 10 give 340, then 20, so the camera stays.
            double delta = std::abs(calculateHeadingFrom(here, camera->coordinate) - heading);
            if (delta > 180.0)
                delta = 360.0 - delta;
            if (delta > 60.0)
                continue;
            // A known direction must also be within 80° of the heading: driving at 90, a camera
            // set to 270 is 180 off and skipped. A negative direction skips this test.
            if (camera->direction >= 0.0) {
                double deltaDir = std::abs(camera->direction - heading);
                if (deltaDir > 180.0)
                    deltaDir = 360.0 - deltaDir;
                if (deltaDir > 80.0)
                    continue;
            }
        }
        // On equal distances the camera that comes first in the set stays.
        if (d < bestDistance || (d == bestDistance && position < bestPosition)) {
            bestDistance = d;
            bestPosition = position;
            best = camera;
        }
    }
    // With no camera found, *outDistance keeps the caller's value.
    if (best && outDistance)
        *outDistance = bestDistance;
    return best;
}

double SpeedCameraService::calculateHeadingFrom(const Coordinate &from, const Coordinate &to)
{
    return geo::initialBearing(from, to);
}

std::vector<std::shared_ptr<SpeedCameraAnnotation>> SpeedCameraService::annotationsForCachedCameras() const
{
    std::vector<std::shared_ptr<SpeedCameraAnnotation>> annotations;
    if (!m_cachedCameras)
        return annotations;
    // Asked once, so one batch of annotations is in one language. A null camera still gets an
    // annotation, which keeps the result in step with the set.
    const bool italian = isItalian();
    annotations.reserve(m_cachedCameras->size());
    for (const auto &camera : *m_cachedCameras)
        annotations.push_back(std::make_shared<SpeedCameraAnnotation>(camera, italian));
    return annotations;
}

void SpeedCameraService::loadCachedCamerasFromDisk()
{
    // No file yet is the normal first run, so it is not logged as an error.
    if (!QFileInfo::exists(m_cacheFilePath))
        return;
    QString why;
    auto set = JsonRecordFile::readRecords<SpeedCamera>(
        m_cacheFilePath, QStringLiteral("il file non contiene un elenco di autovelox"),
        [](const QJsonObject &o, QString *reason) { return SpeedCamera::fromJson(o, reason); }, &why);
    if (!set) {
        Log::line(kClass, QStringLiteral("Errore lettura cache velox: %1").arg(why));
        return;
    }
    // Files of older versions carry no time: their cameras count as seen now.
    const QDateTime now = m_env.clock->currentDateTime();
    // Done before the set is published. The 30 days of absence then count from this load, instead
    // of from an invalid time.
    for (auto &camera : *set)
        if (camera && !camera->lastSeen.isValid())
            camera->lastSeen = now;
    setCachedCameras(std::make_shared<SpeedCameraList>(std::move(*set)));
    // The file is written after a merge, so its modification time stands for the last fetch.
    m_lastFetchDate = QFileInfo(m_cacheFilePath).lastModified().toUTC();
    Log::line(kClass, QStringLiteral("Caricati %1 autovelox dalla cache su disco").arg(m_cachedCameras->size()));
}

void SpeedCameraService::saveCachedCamerasToDisk()
{
    // An empty set writes nothing, so an existing file keeps its content.
    if (!m_cachedCameras || m_cachedCameras->empty())
        return;
    QJsonArray array;
    for (const auto &camera : *m_cachedCameras)
        if (camera)
            array.append(camera->toJson());
    QString why;
    // A failed write is only logged; the set in memory stays in use and the next merge tries
    // again.
    if (!JsonRecordFile::writeArray(m_cacheFilePath, array, &why))
        Log::line(kClass, QStringLiteral("Errore salvataggio cache velox: %1").arg(why));
}
