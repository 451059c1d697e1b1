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
#include <atomic>
#include <cmath>
#include <unordered_map>

namespace {
constexpr const char *kClass = "FuelPriceService";
} // namespace

// Everything the station queries share with their late answers. Answers on the session's
// thread use the raw pointer (valid until the session is gone: it is destroyed first and
// drains its completions); main-thread hand-overs check the weak pointer.
struct FuelPriceService::StationSide {
    FuelPriceService *owner = nullptr;
    ServiceEnv env;
    QString cacheFilePath;
    std::shared_ptr<const StationList> cached; // main thread only
    std::atomic<bool> closing{false};
    std::unique_ptr<HttpSession> session; // last member: destroyed first

    ~StationSide()
    {
        closing = true;
        session.reset();
    }

    StationList cachedCopy() const { return cached ? *cached : StationList(); }

    void load();
    void save();
    void merge(const StationList &stations);
    void postUpdated() { env.notifications->post(QString::fromLatin1(kFuelPricesUpdatedNotification), owner); }
};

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
    cached = std::make_shared<StationList>(std::move(*set));
    Log::line(kClass, QStringLiteral("Caricati %1 distributori dalla cache su disco").arg(cached->size()));
}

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

void FuelPriceService::StationSide::merge(const StationList &stations)
{
    std::unordered_map<int64_t, std::shared_ptr<FuelStation>> byId;
    if (cached)
        for (const auto &s : *cached)
            if (s)
                byId[s->stationId] = s;
    for (const auto &s : stations)
        if (s)
            byId[s->stationId] = s;
    auto merged = std::make_shared<StationList>();
    merged->reserve(byId.size());
    for (auto &entry : byId)
        merged->push_back(entry.second);
    cached = std::move(merged);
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
    config.timeoutMs = 14000;
    config.headers = {{"User-Agent", HttpSession::userAgent("ZevidiruviVedizo")}, {"Content-Type", "application/json"}};
    // Standard TLS verification (chain and host name) for every host, the MIMIT domain included.
    side->session = std::make_unique<HttpSession>(config);
    side->load();
    return side;
}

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

void FuelPriceService::fetchStationsAroundCoordinate(const Coordinate &coordinate, int radiusKm,
                                                     StationsCompletion completion)
{
    queryStations(coordinate, radiusKm, [completion = std::move(completion)](const auto &stations, const auto &error, bool) {
        if (completion)
            completion(stations, error);
    });
}

void FuelPriceService::fetchOverpassStationsAroundCoordinate(const Coordinate &coordinate, int radiusKm,
                                                             StationsCompletion completion)
{
    queryOverpassStations(coordinate, radiusKm,
                          [completion = std::move(completion)](const auto &stations, const auto &error, bool) {
                              if (completion)
                                  completion(stations, error);
                          });
}

void FuelPriceService::queryOverpassStations(const Coordinate &point, int radiusKm, StationsResult result)
{
    StationSide *side = m_stations.get();
    if (side->closing)
        return;
    std::weak_ptr<StationSide> weak = m_stations;
    HttpRequest request;
    request.url = QUrl::fromEncoded(side->env.deployment->overpassURL.toUtf8()
                                        + FuelStationOverpass::requestPathAndQuery(point, radiusKm),
                                    QUrl::StrictMode);
    request.timeoutMs = 10000;
    side->session->dataTask(request, [side, weak, point, result = std::move(result)](const HttpResponse &response,
                                                                                   const std::optional<Error> &error) {
        if (side->closing)
            return;
        if (error) {
            Log::line(kClass, QStringLiteral("Overpass fallback fallito: %1").arg(error->localizedDescription));
            MainQueue::async([weak, result, error] {
                if (auto s = weak.lock())
                    result(s->cachedCopy(), error, false);
            });
            return;
        }
        // The user's effective prices stand in for the prices OpenStreetMap does not carry.
        const double prices[3] = {side->owner->effectivePriceForFuelType(FuelTypePetrol),
                                  side->owner->effectivePriceForFuelType(FuelTypeDiesel),
                                  side->owner->effectivePriceForFuelType(FuelTypeLPG)};
        auto answer = std::make_shared<FuelStationOverpass::Answer>(
            FuelStationOverpass::parseAnswer(response.body, point, prices, side->env.clock->currentDateTime()));
        MainQueue::async([weak, result, answer] {
            auto s = weak.lock();
            if (!s)
                return;
            if (!answer->usable) {
                result(s->cachedCopy(), answer->parseError, false);
                return;
            }
            s->merge(answer->stations);
            s->postUpdated();
            result(answer->stations, std::nullopt, true);
        });
    });
}

void FuelPriceService::queryStations(const Coordinate &coordinate, int radiusKm, StationsResult result)
{
    StationSide *side = m_stations.get();
    std::weak_ptr<StationSide> weak = m_stations;
    const Coordinate point = FuelStationMimit::queryPoint(coordinate);
    const int radius = FuelStationMimit::clampedRadiusKm(radiusKm);

    HttpRequest request;
    request.url = QUrl(side->env.deployment->mimitURL + QStringLiteral("/ospzApi/search/zone"));
    request.method = "POST";
    request.body = FuelStationMimit::zoneRequestBody(point, radius);
    side->session->dataTask(request, [side, weak, point, radius, result = std::move(result)](
                                         const HttpResponse &response, const std::optional<Error> &error) {
        // Session thread: the owner is reached through side->owner, and not at all once closing.
        if (side->closing)
            return;
        auto fallback = [&] {
            if (!side->closing)
                side->owner->queryOverpassStations(point, radius, result);
        };
        if (error) {
            Log::line(kClass, QStringLiteral("Errore connessione API MIMIT (%1) -> Fallback su Overpass OSM")
                                  .arg(error->localizedDescription));
            fallback();
            return;
        }
        const QDateTime now = side->env.clock->currentDateTime();
        auto answer = std::make_shared<FuelStationMimit::ZoneAnswer>(FuelStationMimit::parseZoneAnswer(response.body, now));
        if (answer->outcome == FuelStationMimit::ZoneAnswer::BadJson) {
            const QString why = answer->parseError.isEmpty() ? QStringLiteral("la risposta non è un oggetto JSON")
                                                             : answer->parseError;
            Log::line(kClass, QStringLiteral("Errore JSON API MIMIT (%1) -> Fallback su Overpass OSM").arg(why));
            fallback();
            return;
        }
        if (answer->outcome == FuelStationMimit::ZoneAnswer::NoResults) {
            Log::line(kClass, QStringLiteral("Nessun distributore MIMIT restituito -> Fallback su Overpass OSM"));
            fallback();
            return;
        }
        // The online price store: a smaller average never clears an earlier value.
        FuelPriceService *owner = side->owner;
        if (answer->averages.petrol > 0.5)
            owner->setOnlinePrice(answer->averages.petrol, FuelTypePetrol);
        if (answer->averages.diesel > 0.5)
            owner->setOnlinePrice(answer->averages.diesel, FuelTypeDiesel);
        if (answer->averages.lpg > 0.3)
            owner->setOnlinePrice(answer->averages.lpg, FuelTypeLPG);
        owner->setLastOnlinePriceFetchDate(now);
        side->env.defaults->synchronize();

        MainQueue::async([weak, result, answer] {
            auto s = weak.lock();
            if (!s)
                return;
            s->merge(answer->stations);
            Log::line(kClass, QString::asprintf("MIMIT aggiornato: %zu distributori caricati. Medie: Benzina=%.3f, "
                                                "Diesel=%.3f, GPL=%.3f",
                                                answer->stations.size(), answer->averages.petrol,
                                                answer->averages.diesel, answer->averages.lpg));
            s->postUpdated();
            result(answer->stations, std::nullopt, true);
        });
    });
}

void FuelPriceService::fetchStationsAlongRoute(const std::shared_ptr<const RouteInfo> &route,
                                               StationsCompletion completion)
{
    if (!route || !route->polyline || route->polyline->pointCount() == 0) {
        if (completion)
            completion({}, std::nullopt);
        return;
    }
    const std::vector<Coordinate> samples = FuelStationRoute::samplePoints(route->polyline->coordinates());

    struct Union {
        QMutex mutex;
        StationList stations;
        std::optional<Error> lastError;
    };
    auto shared = std::make_shared<Union>();
    auto group = std::make_shared<DispatchGroup>();
    for (size_t i = 0; i < samples.size(); ++i)
        group->enter();
    for (const Coordinate &sample : samples) {
        queryStations(sample, 12, [shared, group](const StationList &stations, const std::optional<Error> &error, bool) {
            {
                QMutexLocker lock(&shared->mutex);
                if (!stations.empty())
                    shared->stations.insert(shared->stations.end(), stations.begin(), stations.end());
                else if (error)
                    shared->lastError = error;
            }
            group->leave();
        });
    }
    group->notify([shared, group, completion = std::move(completion)] {
        StationList unique;
        std::optional<Error> lastError;
        {
            QMutexLocker lock(&shared->mutex);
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
        if (completion)
            completion(unique, lastError);
    });
}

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
        completion(true, QString::asprintf("Prezzi MIMIT aggiornati (Benzina %.3f€, Diesel %.3f€, GPL %.3f€ su %zu "
                                           "distributori)",
                                           onlinePriceForFuelType(FuelTypePetrol), onlinePriceForFuelType(FuelTypeDiesel),
                                           onlinePriceForFuelType(FuelTypeLPG), stations.size()));
    });
}

FuelPriceService::StationAnnotations FuelPriceService::annotationsForCachedStations() const
{
    StationAnnotations annotations;
    const auto set = m_stations->cached;
    if (!set)
        return annotations;
    const int type = selectedFuelType();
    const bool italian = isItalian();
    for (const auto &station : *set) {
        if (annotations.size() >= size_t(kMaxStationAnnotations))
            break;
        if (!station)
            continue;
        const Coordinate c = station->coordinate;
        if (!c.isValid() || (std::abs(c.latitude) < 0.1 && std::abs(c.longitude) < 0.1))
            continue;
        annotations.push_back(std::make_shared<FuelStationAnnotation>(station, type, italian));
    }
    return annotations;
}
