#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "platform/mainqueue.h"
#include "platform/serviceenv.h"
#include "roaddata/answercoverage.h"
#include "roaddata/speedcamera.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Settings switch of the alerts; absent means on.
inline constexpr const char kPrefSpeedCameraAlertsEnabled[] = "SpeedCameraAlertsEnabled";

class HttpSession;
struct RouteInfo;
class SpeedCameraAnnotation;
namespace SpeedCameraOverpass {
struct ParseResult;
}
using SpeedCameraOverpassResult = SpeedCameraOverpass::ParseResult;

// The known speed cameras: fetched from Overpass, kept in a cache file, asked on every alert check.
// Main thread only, except the early completions, which run on the caller's thread. A query
// still running when the service is destroyed calls no completion.
class SpeedCameraService {
public:
    // The whole known set (possibly empty) and the error of the request, if any.
    using FetchCompletion = std::function<void(const SpeedCameraList &cameras, const std::optional<Error> &error)>;
    // The parsed cameras (none when the answer was unusable) and the error, if any.
    using QueryCompletion =
        std::function<void(const std::optional<SpeedCameraList> &cameras, const std::optional<Error> &error)>;

    static constexpr const char *kCacheFileName = "speed_cameras_cache.plist";

    explicit SpeedCameraService(ServiceEnv env);
    ~SpeedCameraService();
    SpeedCameraService(const SpeedCameraService &) = delete;
    SpeedCameraService &operator=(const SpeedCameraService &) = delete;

    static SpeedCameraService &sharedService();

    // The interface language for the camera texts; Italian until set.
    void setIsItalianFunction(std::function<bool()> isItalian);
    bool isItalian() const;

    std::shared_ptr<const SpeedCameraList> cachedCameras() const { return m_cachedCameras; }
    QDateTime lastFetchDate() const { return m_lastFetchDate; } // invalid when none
    QString cacheFilePath() const { return m_cacheFilePath; }
    HttpSession &session() { return *m_session; }

    void fetchCamerasAroundCoordinate(const Coordinate &coordinate, double radiusMeters, FetchCompletion completion);
    void fetchCamerasAlongRoute(const std::shared_ptr<const RouteInfo> &route, FetchCompletion completion);
    void executeOverpassQuery(const QString &query, QueryCompletion completion);
    // The cameras of a fresh answer join the set; one the answer's coverage holds but the
    // answer lacks, unseen for 30 days, leaves it.
    void mergeNewCameras(const SpeedCameraList &cameras, const AnswerCoverage &coverage = {});

    // The nearest camera ahead within the approach window; no disk, no network.
    std::shared_ptr<SpeedCamera> checkApproachingCameraFromLocation(const LocationFix *location, double heading,
                                                                    double *outDistance) const;
    static double calculateHeadingFrom(const Coordinate &from, const Coordinate &to);

    std::vector<std::shared_ptr<SpeedCameraAnnotation>> annotationsForCachedCameras() const;

    void loadCachedCamerasFromDisk();
    void saveCachedCamerasToDisk();

private:
    // The set's positions sorted by latitude, so the approach check looks only at a thin band.
    struct ApproachIndex {
        std::vector<double> latitudes; // ascending
        std::vector<double> longitudes;
        std::vector<uint32_t> positions; // index into the set, for the set-order tie rule
    };
    void setCachedCameras(std::shared_ptr<const SpeedCameraList> cameras);
    void finishFetch(const SpeedCameraOverpassResult &result, const AnswerCoverage &coverage,
                     const FetchCompletion &completion);
    void runOverpassQuery(const QString &query, std::function<void(SpeedCameraOverpassResult)> done);
    SpeedCameraList currentSetCopy() const;

    ServiceEnv m_env;
    std::function<bool()> m_isItalian;
    std::shared_ptr<const SpeedCameraList> m_cachedCameras;
    std::shared_ptr<const ApproachIndex> m_approachIndex; // replaced together with the set
    QDateTime m_lastFetchDate;
    QString m_cacheFilePath;
    Lifetime m_lifetime;
    std::unique_ptr<HttpSession> m_session;
};
