// The station side of FuelPriceService: MIMIT zone queries, the Overpass fallback, the cached set.
#include "roaddata/fuelpriceservice.h"

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/jsonrecordfile.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"
#include "roaddata/answercoverage.h"
#include "roaddata/fuelstation.h"
#include "roaddata/fuelstationannotation.h"
#include "roaddata/fuelstationparser.h"
#include "routing/routeinfo.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <array>
#include <cmath>
#include <unordered_map>

namespace {
constexpr const char *kClass = "FuelPriceService";
} // namespace

// The station queries' state. Answers are delivered to its lifetime on the main thread.
struct FuelPriceService::StationSide {
    // Plain pointer to the service that made this object, passed along with each update
    // notification.
    FuelPriceService *owner = nullptr;
    ServiceEnv env;
    QString cacheFilePath;
    // Null until a load or merge has succeeded. The list is const and replaced as a whole, so
    // whoever holds the earlier pointer keeps an unchanged list while a new one takes its place.
    std::shared_ptr<const StationList> cached; // main thread only
    Lifetime lifetime;
    // Declared last and therefore destroyed first, while the lifetime and the environment still
    // exist.
    std::unique_ptr<HttpSession> session;

    // Copies the list of pointers, not the stations, which stay shared with the set. Gives an
    // empty list when nothing is cached.
    StationList cachedCopy() const { return cached ? *cached : StationList(); }

    void load();
    void save();
    void merge(const StationList &stations, const AnswerCoverage &coverage);
    void postUpdated() { env.notifications->post(QString::fromLatin1(kFuelPricesUpdatedNotification), owner); }
};

// Replaces the set in memory with the one on disk. A missing file is passed over silently and a
// failed read is logged; in both cases the set in memory stays as it was.
void FuelPriceService::StationSide::load()
{
    if (!QFileInfo::exists(cacheFilePath))
        return;
    QString why;
    auto set = JsonRecordFile::readRecords<FuelStation>(
        cacheFilePath, QStringLiteral("il file non contiene un elenco di distributori"),
        [](const QJsonObject &o, QString *reason) { return FuelStation::fromJson(o, reason); }, &why);
    if (!set) {
        Log::line(kClass, QStringLiteral("Errore lettura cache distributori: %1").arg(why));
        return;
    }
    // Files of older versions carry no time: their stations count as seen now.
    const QDateTime now = env.clock->currentDateTime();
    for (auto &station : *set)
        if (station && !station->lastSeen.isValid())
            station->lastSeen = now;
    cached = std::make_shared<StationList>(std::move(*set));
    Log::line(kClass, QStringLiteral("Caricati %1 distributori dalla cache su disco").arg(cached->size()));
}

// A null or empty set is not written, so an existing file keeps its content. A failed write is
// only logged, and the set in memory remains in use.
void FuelPriceService::StationSide::save()
{
    if (!cached || cached->empty())
        return;
    QJsonArray array;
    for (const auto &station : *cached)
        if (station)
            array.append(station->toJson());
    QString why;
    if (!JsonRecordFile::writeArray(cacheFilePath, array, &why))
        Log::line(kClass, QStringLiteral("Errore salvataggio cache distributori: %1").arg(why));
}

// Usable answers of both sources enter the cached set here. The merged list is built from the old
// one before replacing it, and is saved at once so that the next start finds it.
void FuelPriceService::StationSide::merge(const StationList &stations, const AnswerCoverage &coverage)
{
    // A station the answer's circle holds but the answer lacks, unseen for 30 days, goes.
    cached = std::make_shared<StationList>(RecordAging::merge(cached.get(), stations, coverage, env.clock->currentDateTime(),
                                                              [](const FuelStation &s) { return s.stationId; }));
    save();
}

std::shared_ptr<FuelPriceService::StationSide> FuelPriceService::makeStationSide()
{
    auto side = std::make_shared<StationSide>();
    side->owner = this;
    side->env = m_env;
    side->cacheFilePath = m_env.paths->cacheFile(QString::fromLatin1(kStationsCacheFileName));
    HttpSessionConfig config;
    config.name = QStringLiteral("FuelPriceService");
    // The zone query sets no timeout of its own and relies on this one, while the Overpass request
    // brings a shorter one.
    config.timeoutMs = 14000;
    config.headers = {{"User-Agent", HttpSession::userAgent("ZevidiruviVedizo")}, {"Content-Type", "application/json"}};
    config.limiter = m_env.hostLimiter; // a busy Overpass or MIMIT holds their next request
    // Standard TLS verification (chain and host name) for every host, the MIMIT domain included.
    side->session = std::make_unique<HttpSession>(config);
    // Comes last because load needs the file path and the clock set above. The stored stations are
    // thus in place before the first query.
    side->load();
    return side;
}

// Null when nothing has been loaded or merged yet, so callers must check. The result shares the
// current list and does not follow later merges.
std::shared_ptr<const FuelPriceService::StationList> FuelPriceService::cachedStations() const
{
    return m_stations->cached;
}

QString FuelPriceService::cacheFilePath() const
{
    return m_stations->cacheFilePath;
}

void FuelPriceService::loadCachedStationsFromDisk()
{
    m_stations->load();
}

void FuelPriceService::saveCachedStationsToDisk()
{
    m_stations->save();
}

// Drops the third argument of the result, so this caller cannot tell fresh stations from the
// cached set when no error comes with them. An empty completion is allowed.
void FuelPriceService::fetchStationsAroundCoordinate(const Coordinate &coordinate, int radiusKm,
                                                     StationsCompletion completion)
{
    queryStations(coordinate, radiusKm, [completion = std::move(completion)](const auto &stations, const auto &error, bool) {
        if (completion)
            completion(stations, error);
    });
}

// Goes straight to Overpass without trying MIMIT. The coordinate is passed on as given, without
// the replacement that queryPoint makes for invalid points.
void FuelPriceService::fetchOverpassStationsAroundCoordinate(const Coordinate &coordinate, int radiusKm,
                                                             StationsCompletion completion)
{
    queryOverpassStations(coordinate, radiusKm,
                          [completion = std::move(completion)](const auto &stations, const auto &error, bool) {
                              if (completion)
                                  completion(stations, error);
                          });
}

// The result receives stations, an error and a flag that is true only for a usable answer. On a
// failed request or an unusable body it gets the cached set and false. The error can be empty even
// then, as for valid JSON without elements, so the flag is the only sure sign of fresh data.
void FuelPriceService::queryOverpassStations(const Coordinate &point, int radiusKm, StationsResult result)
{
    // The handlers below keep this raw pointer; passing side->lifetime to fetch is what ties their
    // delivery to the life of the object.
    StationSide *side = m_stations.get();
    HttpRequest request;
    // The path and query arrive percent-encoded, so the address is read as encoded text. Strict
    // mode rejects a malformed address instead of mending it.
    request.url = QUrl::fromEncoded(side->env.deployment->overpassURL.toUtf8()
                                        + FuelStationOverpass::requestPathAndQuery(point, radiusKm),
                                    QUrl::StrictMode);
    request.timeoutMs = 10000;
    // The user's effective prices stand in for the prices OpenStreetMap does not carry.
    const std::array<double, 3> prices = {effectivePriceForFuelType(FuelTypePetrol), effectivePriceForFuelType(FuelTypeDiesel),
                                          effectivePriceForFuelType(FuelTypeLPG)};
    struct Answer {
        std::optional<Error> error;
        FuelStationOverpass::Answer parsed;
    };
    // The work is split in two. The first function turns the response into an Answer using only
    // captured copies and the clock, so it needs none of the service's state. The second runs on
    // the main thread and alone touches the cached set.
    side->session->fetch(
        request, side->lifetime,
        [point, prices, clock = side->env.clock](const HttpResponse &response, const std::optional<Error> &error) {
            Answer answer;
            if (error) {
                Log::line(kClass, QStringLiteral("Overpass fallback fallito: %1").arg(error->localizedDescription));
                answer.error = error;
                return answer;
            }
            answer.parsed = FuelStationOverpass::parseAnswer(response.body, point, prices.data(), clock->currentDateTime());
            return answer;
        },
        [side, point, radiusKm, result = std::move(result)](Answer answer) {
            if (answer.error) {
                result(side->cachedCopy(), answer.error, false);
                return;
            }
            if (!answer.parsed.usable) {
                result(side->cachedCopy(), answer.parsed.parseError, false);
                return;
            }
            // Coverage stays empty for a cut-off answer: at the cap of 30, a station that is not
            // listed may still exist and must not be dropped for its absence. The radius is the
            // clamped one, so 2 km counts as 3000 m and 50 km as 30000 m.
            AnswerCoverage coverage;
            if (answer.parsed.complete)
                coverage.circles.push_back({point, double(FuelStationOverpass::radiusMeters(radiusKm))});
            // The merge precedes the notification, so a receiver that asks for the cached stations
            // gets the new set. The result is given only the stations of this answer, not the
            // merged set.
            side->merge(answer.parsed.stations, coverage);
            side->postUpdated();
            result(answer.parsed.stations, std::nullopt, true);
        });
}

// Asks MIMIT first and passes the same result on to Overpass when the request fails, the body is
// not a JSON object or no stations come back. Each path through the handler ends in a single use
// of result, either here or in the fallback.
void FuelPriceService::queryStations(const Coordinate &coordinate, int radiusKm, StationsResult result)
{
    StationSide *side = m_stations.get();
    // From here on only point and radius are used, so the request, the fallback and the coverage
    // circle all mean the same area. An invalid coordinate becomes 45.4642, 9.19.
    const Coordinate point = FuelStationMimit::queryPoint(coordinate);
    const int radius = FuelStationMimit::clampedRadiusKm(radiusKm);

    HttpRequest request;
    request.url = QUrl(side->env.deployment->mimitURL + QStringLiteral("/ospzApi/search/zone"));
    request.method = "POST";
    request.body = FuelStationMimit::zoneRequestBody(point, radius);
    struct Answer {
        std::optional<Error> error;
        FuelStationMimit::ZoneAnswer parsed;
        QDateTime now;
    };
    side->session->fetch(
        request, side->lifetime,
        [clock = side->env.clock](const HttpResponse &response, const std::optional<Error> &error) {
            Answer answer;
            answer.error = error;
            // Taken once, so the parsed stations and the price fetch date below carry the same
            // time.
            answer.now = clock->currentDateTime();
            if (!error)
                answer.parsed = FuelStationMimit::parseZoneAnswer(response.body, answer.now);
            return answer;
        },
        [this, side, point, radius, result = std::move(result)](Answer answer) {
            if (answer.error) {
                Log::line(kClass, QStringLiteral("Errore connessione API MIMIT (%1) -> Fallback su Overpass OSM")
                                      .arg(answer.error->localizedDescription));
                queryOverpassStations(point, radius, result);
                return;
            }
            const FuelStationMimit::ZoneAnswer &zone = answer.parsed;
            if (zone.outcome == FuelStationMimit::ZoneAnswer::BadJson) {
                const QString why = zone.parseError.isEmpty() ? QStringLiteral("la risposta non è un oggetto JSON")
                                                              : zone.parseError;
                Log::line(kClass, QStringLiteral("Errore JSON API MIMIT (%1) -> Fallback su Overpass OSM").arg(why));
                queryOverpassStations(point, radius, result);
                return;
            }
            if (zone.outcome == FuelStationMimit::ZoneAnswer::NoResults) {
                Log::line(kClass, QStringLiteral("Nessun distributore MIMIT restituito -> Fallback su Overpass OSM"));
                queryOverpassStations(point, radius, result);
                return;
            }
            // The online price store: a smaller average never clears an earlier value.
            if (zone.averages.petrol > 0.5)
                setOnlinePrice(zone.averages.petrol, FuelTypePetrol);
            if (zone.averages.diesel > 0.5)
                setOnlinePrice(zone.averages.diesel, FuelTypeDiesel);
            // The bar is lower for LPG: an average of 0.42 is stored here, but would be ignored
            // for petrol or diesel.
            if (zone.averages.lpg > 0.3)
                setOnlinePrice(zone.averages.lpg, FuelTypeLPG);
            // The date moves with each answer that gets this far, whether or not an average passed
            // its threshold.
            setLastOnlinePriceFetchDate(answer.now);
            side->env.defaults->synchronize();

            AnswerCoverage coverage;
            // Unlike the Overpass answer, this one is taken to list the whole circle, so a known
            // station missing from it can age out. Kilometres become metres: 5 gives 5000.0.
            coverage.circles.push_back({point, radius * 1000.0});
            side->merge(zone.stations, coverage);
            Log::line(kClass, QString::asprintf("MIMIT aggiornato: %zu distributori caricati. Medie: Benzina=%.3f, "
                                                "Diesel=%.3f, GPL=%.3f",
                                                zone.stations.size(), zone.averages.petrol, zone.averages.diesel,
                                                zone.averages.lpg));
            // Sent after prices, date and stations are all in place, so a receiver finds them
            // consistent with each other.
            side->postUpdated();
            result(zone.stations, std::nullopt, true);
        });
}

// Queries a 12 km circle around each sample point, at most three of them, and calls completion
// once with the combined stations when all have answered.
void FuelPriceService::fetchStationsAlongRoute(const std::shared_ptr<const RouteInfo> &route,
                                               StationsCompletion completion)
{
    // Without a usable route, completion runs before this function returns, with no stations and
    // no error.
    if (!route || !route->polyline || route->polyline->pointCount() == 0) {
        if (completion)
            completion({}, std::nullopt);
        return;
    }
    const std::vector<Coordinate> samples = FuelStationRoute::samplePoints(route->polyline->coordinates());

    // Shared by the query callbacks and the final block; the shared pointer keeps it alive until
    // the last of them is done.
    struct Union {
        QMutex mutex;
        StationList stations;
        std::optional<Error> lastError;
    };
    auto shared = std::make_shared<Union>();
    auto group = std::make_shared<DispatchGroup>();
    // The group is entered for all samples before the first query starts. Entering inside the
    // query loop could let an early answer bring the count to zero while other queries are still
    // to come.
    for (size_t i = 0; i < samples.size(); ++i)
        group->enter();
    for (const Coordinate &sample : samples) {
        queryStations(sample, 12, [shared, group](const StationList &stations, const std::optional<Error> &error, bool) {
            {
                QMutexLocker lock(&shared->mutex);
                // A failed query may still bring the cached set. Its stations then join the union
                // and its error is not recorded; the error counts only when the list is empty.
                if (!stations.empty())
                    shared->stations.insert(shared->stations.end(), stations.begin(), stations.end());
                else if (error)
                    shared->lastError = error;
            }
            // The lock has ended with the block above. Should leave run the final block directly,
            // that block can take the same non-recursive mutex without a deadlock.
            group->leave();
        });
    }
    group->notify([shared, group, completion = std::move(completion)] {
        StationList unique;
        std::optional<Error> lastError;
        {
            QMutexLocker lock(&shared->mutex);
            // Neighbouring circles can overlap, so stations are reduced to one per id, with
            // position giving each id's index in unique. For ids 7, 9, 7 the third entry
            // overwrites index 0, and the result is the later 7 followed by 9.
            QHash<qint64, size_t> position;
            for (const auto &station : shared->stations) {
                if (!station)
                    continue;
                auto it = position.find(station->stationId);
                if (it != position.end()) {
                    unique[*it] = station; // a later entry replaces an earlier one
                } else {
                    position.insert(station->stationId, unique.size());
                    unique.push_back(station);
                }
            }
            lastError = shared->lastError;
        }
        // Called after the mutex is released, so completion does not run under the lock. An error
        // can accompany stations when one sample failed and another succeeded.
        if (completion)
            completion(unique, lastError);
    });
}

// Runs a station query for its effect on the stored online prices and turns the outcome into a
// success flag and a message.
void FuelPriceService::fetchOnlinePricesAroundCoordinate(const Coordinate &coordinate,
                                                         OnlinePricesCompletion completion)
{
    queryStations(coordinate, 15, [this, completion = std::move(completion)](const StationList &stations,
                                                                            const std::optional<Error> &error, bool fresh) {
        if (!completion)
            return;
        if (error) {
            completion(false, error->localizedDescription);
            return;
        }
        // The cached set standing in for an unusable answer is no refresh.
        if (stations.empty() || !fresh) {
            completion(false, QStringLiteral("Nessun distributore trovato in zona"));
            return;
        }
        // The prices are read back from the store rather than from the answer, so a fuel whose
        // average was too low to be stored shows its earlier value.
        completion(true, QString::asprintf("Prezzi MIMIT aggiornati (Benzina %.3f€, Diesel %.3f€, GPL %.3f€ su %zu "
                                           "distributori)",
                                           onlinePriceForFuelType(FuelTypePetrol), onlinePriceForFuelType(FuelTypeDiesel),
                                           onlinePriceForFuelType(FuelTypeLPG), stations.size()));
    });
}

FuelPriceService::StationAnnotations FuelPriceService::annotationsForCachedStations() const
{
    StationAnnotations annotations;
    // Copying the pointer keeps this list alive for the whole loop, even if the cached set is
    // replaced.
    const auto set = m_stations->cached;
    if (!set)
        return annotations;
    const int type = selectedFuelType();
    const bool italian = isItalian();
    for (const auto &station : *set) {
        // The limit counts annotations made, not stations looked at, so skipped entries do not use
        // it up.
        if (annotations.size() >= size_t(kMaxStationAnnotations))
            break;
        if (!station)
            continue;
        const Coordinate c = station->coordinate;
        // Points near 0,0 are treated as having no position. Both values must be under 0.1: 0.05,
        // 0.05 is skipped, while 0.05, 9.0 is kept.
        if (!c.isValid() || (std::abs(c.latitude) < 0.1 && std::abs(c.longitude) < 0.1))
            continue;
        annotations.push_back(std::make_shared<FuelStationAnnotation>(station, type, italian));
    }
    return annotations;
}
