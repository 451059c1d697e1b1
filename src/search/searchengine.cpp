/*
 * Turns a typed destination into a list of places by asking Photon and, where allowed, Nominatim,
 * one request at a time. performSearch clears the old state and starts the Photon fetch; a fetch's
 * first callback parses the body into items, and its second updates the members and emits the
 * signals. When Photon fails or finds nothing, the search either ends or goes on to Nominatim,
 * with Photon's error held until the second outcome is known. Both parsers reduce an entry to
 * PlaceFields and share streetItem for rows with a street. A search that isn't cancelled ends in
 * finish, after the spinner and results are up to date.
 */
#include "search/searchengine.h"

#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {
// A missing key and a value of another type both give an empty string, so callers need only one
// test; a number isn't converted to text.
QString stringMember(const QJsonObject &object, const char *key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// The order of the keys is their priority, and an empty value counts as missing: {"city": "",
// "town": "Alba"} gives "Alba" when asked for city, then town.
QString firstPresent(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString value = stringMember(object, key);
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

QString cityMember(const QJsonObject &object)
{
    return firstPresent(object, {"city", "town", "village", "municipality", "county"});
}

// "city (state)"; a missing half leaves no stray brackets.
QString cityWithState(const QString &city, const QString &state)
{
    if (state.isEmpty())
        return city;
    if (city.isEmpty())
        return state;
    return QStringLiteral("%1 (%2)").arg(city, state);
}

// "text, city", or the text alone when the city is unknown (no dangling comma).
QString withCity(const QString &text, const QString &city)
{
    return city.isEmpty() ? text : QStringLiteral("%1, %2").arg(text, city);
}

// One geocoder entry in a form that no longer depends on the server. Text the entry lacks stays
// empty, and streetItem chooses its layout by those empty fields.
struct PlaceFields {
    QString street;
    QString houseNumber;
    QString name;
    QString city;
    QString state;
    Coordinate coordinate;
};

// The rows both geocoders share: everything that has a street.
SearchItemPtr streetItem(const PlaceFields &f, const std::optional<QString> &requestedHouseNumber)
{
    auto item = std::make_shared<SearchItem>();
    item->coordinate = f.coordinate;
    // The entry's own number wins over the requested one. "Via Roma", "10", "Torino", "Piemonte"
    // gives the title "Via Roma 10" over "Torino (Piemonte)"; with the name "Bar Sport" the title
    // is that name, over "Via Roma 10, Torino".
    if (!f.houseNumber.isEmpty()) {
        const QString address = QStringLiteral("%1 %2").arg(f.street, f.houseNumber);
        item->isExactHouseNumber = true;
        item->displayName = withCity(address, f.city);
        // A name that only repeats the street would make a title without the number, so the
        // address is used instead.
        if (f.name.isEmpty() || f.name == f.street) {
            item->title = address;
            item->subtitle = cityWithState(f.city, f.state);
        } else {
            item->title = f.name;
            item->subtitle = item->displayName;
        }
    } else if (requestedHouseNumber && !requestedHouseNumber->isEmpty()) {
        // The entry has the street but no number, so its coordinate can't be taken for the door's:
        // the subtitle says so, and isExactHouseNumber isn't set.
        const QString address = QStringLiteral("%1 %2").arg(f.street, *requestedHouseNumber);
        item->title = address;
        item->subtitle = f.city.isEmpty() ? QStringLiteral("Civico approssimato su via")
                                          : QStringLiteral("%1 • Civico approssimato su via").arg(f.city);
        item->displayName = withCity(address, f.city);
    } else {
        item->title = f.street;
        item->subtitle = cityWithState(f.city, f.state);
        item->displayName = withCity(f.street, f.city);
    }
    return item;
}

// Matches digits with at most one letter after them, standing as a word: "10" and "10b" match,
// "A1" and "10bis" don't. The Unicode option makes accented letters count as part of a word too.
// Compiled once, on first use.
const QRegularExpression &houseNumberPattern()
{
    static const QRegularExpression re(QStringLiteral("\\b(\\d+[a-zA-Z]?)\\b"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// The query as one URL query value: everything outside the unreserved set is percent-encoded.
QByteArray encodedQuery(const QString &query)
{
    return QUrl::toPercentEncoding(query);
}

std::optional<Coordinate> photonCoordinate(const QJsonObject &feature)
{
    // A missing or mistyped step gives an empty object or array, so a malformed feature ends at
    // the size check below.
    const QJsonArray coordinates = feature.value(QLatin1String("geometry")).toObject().value(QLatin1String("coordinates")).toArray();
    if (coordinates.size() < 2 || !coordinates.at(0).isDouble() || !coordinates.at(1).isDouble())
        return std::nullopt;
    // GeoJSON puts longitude first while Coordinate takes latitude first: [7.68, 45.07] becomes
    // Coordinate(45.07, 7.68).
    const Coordinate c(coordinates.at(1).toDouble(), coordinates.at(0).toDouble());
    if (!c.isValid())
        return std::nullopt;
    return c;
}

// Nominatim sends latitude and longitude as strings, so text is read as well as numbers. Anything
// unreadable gives 0.
double nominatimNumber(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toDouble();
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    return ok ? d : 0.0;
}
} // namespace

SearchEngine::SearchEngine(ServiceEnv env, int requestTimeoutMs, QObject *parent) : QObject(parent), m_env(env)
{
    HttpSessionConfig config;
    config.name = QStringLiteral("SearchEngine");
    config.timeoutMs = requestTimeoutMs;
    // The limiter comes from the environment rather than from this object, so the pacing of
    // Nominatim isn't tied to one engine's session.
    config.limiter = m_env.hostLimiter;
    config.headers = {{QByteArrayLiteral("User-Agent"), HttpSession::userAgent("SearchEngine")}};
    m_session = std::make_unique<HttpSession>(config);
}

// Defined here because the header only forward-declares HttpSession, and unique_ptr needs the
// complete type to delete it.
SearchEngine::~SearchEngine() = default;

// Emits nothing, so the caller redraws. A running request isn't stopped and can still replace
// these results; call cancelSearch first to keep them.
void SearchEngine::setResults(const QList<SearchItemPtr> &results)
{
    m_results = results;
    m_finishedQuery.clear();
    m_searchFailure.reset();
}

bool SearchEngine::hasPosition() const
{
    return m_userLocation.isKnown();
}

// Signals real changes only, so a search that passes from Photon to Nominatim announces itself
// once.
void SearchEngine::setSearching(bool searching)
{
    if (m_searching == searching)
        return;
    m_searching = searching;
    emit searchingChanged(searching);
}

// Both members are set before the signal, since its listeners read them to redraw. The button
// needs at least two places.
void SearchEngine::applyResults(const QList<SearchItemPtr> &items)
{
    m_results = items;
    m_showMapAllButton = items.size() > 1;
    emit resultsChanged();
}

HttpRequest SearchEngine::nominatimRequest(const QUrl &url)
{
    HttpRequest request;
    request.url = url;
    request.minimumInterval = kNominatimInterval;
    request.keepForSession = true;
    request.busyRetries = 1;
    return request;
}

// Does nothing when no request is running. The handle is released as well as cancelled because
// hasRunningRequest tests it.
void SearchEngine::dropCurrentTask()
{
    if (m_currentSearchTask) {
        m_currentSearchTask->cancel();
        m_currentSearchTask.reset();
    }
}

void SearchEngine::cancelSearch()
{
    dropCurrentTask();
    // This error belongs to the dropped search. Left behind, it could be counted against a later
    // direct call of performNominatimFallbackSearch.
    m_photonFailure.reset();
    setSearching(false);
}

QUrl SearchEngine::photonRequestUrl(const QString &query) const
{
    QByteArray url = m_env.deployment->photonURL.toUtf8() + "/api/?q=" + encodedQuery(query);
    if (hasPosition())
        url += QString::asprintf("&lat=%.4f&lon=%.4f", m_userLocation.latitude, m_userLocation.longitude).toLatin1();
    url += "&limit=15";
    // The query is already percent-encoded, so the text must be read as encoded: a typed "&" stays
    // "%26" inside the value and doesn't start a new parameter.
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

QUrl SearchEngine::nominatimRequestUrl(const QString &query) const
{
    QByteArray url = m_env.deployment->nominatimURL.toUtf8() + "/search?format=json&q=" + encodedQuery(query);
    if (hasPosition()) {
        // The box reaches 0.12 degrees each way from the vehicle, given as left, top, right,
        // bottom: 45.07, 7.68 gives 7.5600,45.1900,7.8000,44.9500. With bounded=0 it only favours
        // nearby places and doesn't exclude the others.
        const double lat = m_userLocation.latitude;
        const double lon = m_userLocation.longitude;
        url += QString::asprintf("&viewbox=%.4f,%.4f,%.4f,%.4f&bounded=0", lon - 0.12, lat + 0.12, lon + 0.12, lat - 0.12)
                   .toLatin1();
    } else {
        // With no position to favour, the search is limited to Italy instead.
        url += "&countrycodes=it";
    }
    url += "&limit=15&addressdetails=1";
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

namespace {
// What one server said: its items, or why it did not answer.
struct ServerAnswer {
    std::optional<QList<SearchItemPtr>> items; // none: not a list of places
    // When set, the body isn't parsed and items stays unset. Both are unset for a success with an
    // empty body, or a Nominatim body that isn't a JSON array.
    std::optional<Error> failure;
};

// A server answered when an HTTP success came back; anything else is its failure.
std::optional<Error> failureOf(const HttpResponse &response, const std::optional<Error> &error)
{
    // A transport error comes first, as the status code only means something once an answer
    // arrived.
    if (error)
        return error;
    if (response.statusCode < 200 || response.statusCode > 299)
        return Error(QStringLiteral("SearchEngine"), response.statusCode, QStringLiteral("HTTP %1").arg(response.statusCode));
    return std::nullopt;
}
} // namespace

// The old request is dropped before anything else, so its answer can't land in the new search. The
// results, flags and last outcome are cleared before resultsChanged, so the page redraws an empty
// list.
void SearchEngine::performSearch(const QString &query, bool sentByUser)
{
    dropCurrentTask();
    setSearching(true);
    m_results.clear();
    m_showMapAllButton = false;
    m_showingRecents = false;
    m_finishedQuery.clear();
    m_searchFailure.reset();
    emit resultsChanged();

    // A new search cancels the running one: a cancelled task delivers nothing.
    const std::optional<QString> houseNumber = extractHouseNumberFromQuery(query);
    // The first callback runs on the worker thread, so it captures copies and not `this`, and
    // calls a static parser. The second runs on the main thread and may touch members.
    m_currentSearchTask = m_session->fetch(
        photonRequestUrl(query), this,
        [query, houseNumber](const HttpResponse &response, const std::optional<Error> &error) {
            ServerAnswer answer{std::nullopt, failureOf(response, error)};
            if (!answer.failure && !response.body.isEmpty())
                answer.items = parsePhotonResults(response.body, houseNumber, query);
            return answer;
        },
        [this, query, houseNumber, sentByUser](ServerAnswer answer) {
            // An unreadable or empty body arrives as an empty list without a failure, just like a
            // search with no match.
            handlePhotonAnswer(query, houseNumber, answer.items.value_or(QList<SearchItemPtr>()), answer.failure, sentByUser);
        });
}

void SearchEngine::handlePhotonAnswer(const QString &query, const std::optional<QString> &houseNumber,
                                      const QList<SearchItemPtr> &items, const std::optional<Error> &failure, bool sentByUser)
{
    // Released before any signal goes out: a reset after them could drop the handle of a search
    // that a listener has just started.
    m_currentSearchTask.reset();
    if (!items.isEmpty()) {
        setSearching(false);
        applyResults(items);
        finish(query, std::nullopt);
        return;
    }
    if (!sentByUser) {
        // Nominatim forbids autocomplete: it waits for Enter.
        Log::line("SearchViewController", QStringLiteral("Photon ha restituito 0 risultati o errore; Nominatim solo su invio"));
        setSearching(false);
        // Photon was the only server asked, so its failure is the search's. It is none when Photon
        // answered with no places, which lets the page tell "nothing found" from "no answer".
        finish(query, failure);
        return;
    }
    Log::line("SearchViewController", QStringLiteral("Photon ha restituito 0 risultati o errore, fallback su Nominatim..."));
    // Must be stored before the fallback starts, whose callback reads it. A none here also
    // overwrites an earlier search's error.
    m_photonFailure = failure;
    performNominatimFallbackSearch(query, houseNumber);
}

void SearchEngine::performNominatimFallbackSearch(const QString &query, const std::optional<QString> &requestedHouseNumber)
{
    dropCurrentTask();
    // Already true when Photon came first; needed when this method is called directly.
    setSearching(true);
    HttpRequest request = nominatimRequest(nominatimRequestUrl(nominatimQuery(query, requestedHouseNumber)));
    // A superseded search's task is cancelled: its notices are dropped with it.
    request.heldNotice = [this](double seconds) { emit serviceBusy(seconds); };
    m_currentSearchTask = m_session->fetch(
        request, this,
        [requestedHouseNumber](const HttpResponse &response, const std::optional<Error> &error) {
            ServerAnswer answer{std::nullopt, failureOf(response, error)};
            if (!answer.failure && !response.body.isEmpty())
                answer.items = parseNominatimResults(response.body, requestedHouseNumber);
            return answer;
        },
        [this, query](ServerAnswer answer) {
            m_currentSearchTask.reset();
            setSearching(false);
            // Without a list the results stay as they were and resultsChanged isn't emitted; an
            // empty list is still applied.
            if (answer.items)
                applyResults(*answer.items);
            // Nobody answered only when Photon failed too; Photon's "nothing" is an answer.
            const std::optional<Error> failure = answer.failure && m_photonFailure ? answer.failure : std::nullopt;
            // Cleared once read, and before finish lets listeners start another search. With
            // Photon at HTTP 500 and Nominatim at 503, the failure passed on is the 503; had
            // Photon merely found nothing, it would be none.
            m_photonFailure.reset();
            finish(query, failure);
        });
}

// Query and failure are stored before the signal because listeners read them through the getters.
// A none clears the previous failure.
void SearchEngine::finish(const QString &query, const std::optional<Error> &failure)
{
    m_finishedQuery = query;
    m_searchFailure = failure;
    if (failure)
        Log::line("SearchViewController", QStringLiteral("Nessun server di ricerca ha risposto: %1").arg(failure->localizedDescription));
    emit searchFinished();
}

std::optional<QString> SearchEngine::extractHouseNumberFromQuery(const QString &query)
{
    if (query.isEmpty())
        return std::nullopt;
    const QRegularExpressionMatch m = houseNumberPattern().match(query);
    if (!m.hasMatch())
        return std::nullopt;
    // The leftmost match wins, with its letter: "A1 Via Roma 10b" gives "10b", as "A1" isn't a
    // match.
    return m.captured(1);
}

QString SearchEngine::nominatimQuery(const QString &query, const std::optional<QString> &requestedHouseNumber)
{
    // A comma means the query is already divided, so it is left alone.
    if (!requestedHouseNumber || requestedHouseNumber->isEmpty() || query.contains(QLatin1Char(',')))
        return query;
    // Where the number stands as a word, not where its digits first appear (A1 Via Roma 1).
    const QRegularExpressionMatch m = houseNumberPattern().match(query);
    // The plain text search serves a requested number that isn't the query's first match; it gives
    // -1 when the number is absent.
    const qsizetype position = (m.hasMatch() && m.captured(1) == *requestedHouseNumber) ? m.capturedStart(1)
                                                                                        : query.indexOf(*requestedHouseNumber);
    // Covers both -1, not found, and 0, where no street stands before the number: "10 Via Roma" is
    // unchanged.
    if (position <= 0)
        return query;
    const QString before = query.left(position).trimmed();
    // Only spaces came before the number; going on would give a query that starts with a comma.
    if (before.isEmpty())
        return query;
    // In "Via Roma 10 Torino" the number starts at 9: "Via Roma" is the trimmed left part and "10
    // Torino" the rest.
    return QStringLiteral("%1, %2").arg(before, query.mid(position));
}

QList<SearchItemPtr> SearchEngine::parsePhotonResults(const QByteArray &data, const std::optional<QString> &requestedHouseNumber,
                                                      const QString &query)
{
    QList<SearchItemPtr> items;
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    // Invalid JSON gives an empty object, so it ends at the array check below like any answer
    // without features.
    const QJsonValue features = doc.object().value(QLatin1String("features"));
    if (!features.isArray())
        return items;
    for (const QJsonValue &value : features.toArray()) {
        const QJsonObject feature = value.toObject();
        const QJsonValue propertiesValue = feature.value(QLatin1String("properties"));
        const std::optional<Coordinate> coordinate = photonCoordinate(feature);
        // A feature with no valid coordinate can't be a destination, so it is skipped and the rest
        // are kept.
        if (!propertiesValue.isObject() || !coordinate)
            continue;
        const QJsonObject p = propertiesValue.toObject();
        PlaceFields f;
        f.street = stringMember(p, "street");
        f.houseNumber = stringMember(p, "housenumber");
        f.name = stringMember(p, "name");
        f.city = cityMember(p);
        f.state = stringMember(p, "state");
        f.coordinate = *coordinate;
        if (!f.street.isEmpty()) {
            items << streetItem(f, requestedHouseNumber);
            continue;
        }
        auto item = std::make_shared<SearchItem>();
        item->coordinate = f.coordinate;
        if (!f.name.isEmpty()) {
            item->title = f.name;
            item->subtitle = cityWithState(f.city, f.state);
            item->displayName = withCity(f.name, f.city);
        } else {
            // With neither street nor name, the user's own words label the row, so it isn't blank.
            item->title = query;
            item->subtitle = f.city;
            item->displayName = query;
        }
        items << item;
    }
    return items;
}

std::optional<QList<SearchItemPtr>> SearchEngine::parseNominatimResults(const QByteArray &data,
                                                                        const std::optional<QString> &requestedHouseNumber)
{
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    // Kept apart from an empty array, which is a real "nothing found" and goes through
    // applyResults.
    if (!doc.isArray())
        return std::nullopt;
    QList<SearchItemPtr> items;
    for (const QJsonValue &value : doc.array()) {
        const QJsonObject element = value.toObject();
        const QJsonObject address = element.value(QLatin1String("address")).toObject();
        PlaceFields f;
        f.street = firstPresent(address, {"road", "pedestrian", "footway"});
        f.houseNumber = stringMember(address, "house_number");
        f.name = stringMember(element, "name");
        f.city = cityMember(address);
        f.state = stringMember(address, "state");
        f.coordinate = Coordinate(nominatimNumber(element.value(QLatin1String("lat"))),
                                  nominatimNumber(element.value(QLatin1String("lon"))));
        if (!f.street.isEmpty()) {
            items << streetItem(f, requestedHouseNumber);
            continue;
        }
        auto item = std::make_shared<SearchItem>();
        item->coordinate = f.coordinate;
        item->displayName = stringMember(element, "display_name");
        const QStringList parts = item->displayName.split(QStringLiteral(", "));
        // "Torino, Piemonte, Italia" gives the title "Torino" and the subtitle "Piemonte". value()
        // returns an empty string past the end, so a name without a comma just has no subtitle.
        item->title = parts.value(0);
        item->subtitle = parts.value(1);
        items << item;
    }
    return items;
}
