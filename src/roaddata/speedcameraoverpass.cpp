/*
 * Writes Overpass queries for camera nodes, encodes them as a form body and turns the answers into
 * SpeedCamera objects. A query is built from coordinates by aroundQuery() or routeQuery(), then
 * passed through requestBody(); the reply goes to parseAnswer(), which calls cameraFromElement()
 * for each entry. The functions share no state. The radii and the step sampling used here also
 * define the area an answer covers, so a caller that records coverage must use the same ones.
 */
#include "roaddata/speedcameraoverpass.h"

#include "roaddata/roaddatajson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace SpeedCameraOverpass {

double effectiveRadius(double radiusMeters)
{
    // 1000 becomes 15000 while 1001 stays 1001. NaN fails the comparison and becomes 15000 too.
    return radiusMeters > 1000.0 ? radiusMeters : 15000.0;
}

QString aroundQuery(const Coordinate &c, double radiusMeters)
{
    const double r = effectiveRadius(radiusMeters);
    const QString filter = QStringLiteral("(around:%1,%2,%3)")
                               .arg(RoadDataJson::fixed(r, 0), RoadDataJson::fixed(c.latitude, 6),
                                    RoadDataJson::fixed(c.longitude, 6));
    // arg() replaces both %1 marks with the same filter. The two node clauses form a union, so a
    // node needs just one of the tags.
    return QStringLiteral("[out:json][timeout:15];(node%1[highway=speed_camera];node%1[enforcement=maxspeed];);out body;")
        .arg(filter);
}

// Keeps the query short on long routes: at most 15 indexes, whatever the length. 15 steps give
// stride 1 and all 15; 16 give stride 2 and 8; 100 give stride 12 and the 9 indexes 0, 12 ... 96.
std::vector<int> sampledStepIndexes(int stepCount)
{
    std::vector<int> indexes;
    if (stepCount <= 0)
        return indexes;
    const int quotient = stepCount / 8;
    const int stride = quotient >= 2 ? quotient : 1;
    for (int i = 0; i < stepCount; i += stride)
        indexes.push_back(i);
    return indexes;
}

namespace {
QString routePiece(const Coordinate &c)
{
    // The 10000 m here is repeated in the coverage that the camera service builds for a route.
    const QString filter = QStringLiteral("(around:10000,%1,%2)")
                               .arg(RoadDataJson::fixed(c.latitude, 6), RoadDataJson::fixed(c.longitude, 6));
    return QStringLiteral("node%1[highway=speed_camera];node%1[enforcement=maxspeed];").arg(filter);
}
} // namespace

QString routeQuery(const std::vector<Coordinate> &steps, const Coordinate &destination)
{
    QString pieces;
    for (int i : sampledStepIndexes(int(steps.size()))) {
        if (steps[size_t(i)].isValid())
            pieces += routePiece(steps[size_t(i)]);
    }
    pieces += routePiece(destination);
    return QStringLiteral("[out:json][timeout:20];(%1);out body;").arg(pieces);
}

QByteArray requestBody(const QString &query)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = query.toUtf8();
    QByteArray body("data=");
    // Worst case: the 5 characters of "data=" and three per encoded byte.
    body.reserve(5 + utf8.size() * 3);
    for (char ch : utf8) {
        // Needs the unsigned value: where char is signed, a byte from 0x80 up would be negative
        // and index outside hex. '[' is 0x5B and becomes "%5B".
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
            body += ch;
        } else {
            body += '%';
            body += hex[b >> 4];
            body += hex[b & 0xF];
        }
    }
    return body;
}

namespace {
std::optional<QString> tag(const QJsonObject &tags, const char *key)
{
    return RoadDataJson::text(tags.value(QLatin1String(key)));
}
bool nonEmpty(const std::optional<QString> &t)
{
    return t && !t->isEmpty();
}
} // namespace

std::shared_ptr<SpeedCamera> cameraFromElement(const QJsonObject &element)
{
    const double lat = RoadDataJson::number(element.value(QLatin1String("lat")));
    const double lon = RoadDataJson::number(element.value(QLatin1String("lon")));
    // Missing or unreadable coordinates also read as 0, so this drops them as well. A point with
    // just one zero coordinate is kept.
    if (lat == 0.0 && lon == 0.0)
        return nullptr;
    auto camera = std::make_shared<SpeedCamera>();
    camera->osmId = RoadDataJson::integer64(element.value(QLatin1String("id")));
    camera->coordinate = Coordinate(lat, lon);
    const QJsonObject tags = element.value(QLatin1String("tags")).toObject();

    const auto maxspeed = tag(tags, "maxspeed");
    camera->speedLimit = nonEmpty(maxspeed) ? RoadDataJson::leadingInt(*maxspeed) : 0;
    const auto direction = tag(tags, "direction");
    camera->direction = nonEmpty(direction) ? RoadDataJson::leadingDouble(*direction) : -1.0;

    const auto enforcement = tag(tags, "enforcement");
    // The red light test comes first, so a node with a traffic_signals tag stays a red light
    // camera even if its enforcement is average_speed. A missing enforcement compares unequal to
    // both texts.
    if (enforcement == QStringLiteral("traffic_signals") || nonEmpty(tag(tags, "traffic_signals")))
        camera->type = SpeedCameraTypeRedLight;
    else if (enforcement == QStringLiteral("average_speed"))
        camera->type = SpeedCameraTypeAverageSpeed;
    else
        camera->type = SpeedCameraTypeFixed;

    // Presence decides, not content: an empty description still wins over name and note.
    if (auto d = tag(tags, "description"))
        camera->roadDescription = d;
    else if (auto n = tag(tags, "name"))
        camera->roadDescription = n;
    else
        camera->roadDescription = tag(tags, "note");
    camera->operatorName = tag(tags, "operator");
    return camera;
}

// A parse error sets error and leaves cameras unset; valid JSON that is not an object leaves both
// unset; an object without an "elements" array gives an empty list with complete false.
ParseResult parseAnswer(const QByteArray &body)
{
    ParseResult result;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = Error(QString::fromLatin1(JsonError::kDomain), JsonError::InvalidFormat,
                             QStringLiteral("Il dato non è nel formato corretto (%1).").arg(parseError.errorString()));
        return result;
    }
    if (!doc.isObject())
        return result;
    result.cameras.emplace();
    const QJsonValue elements = doc.object().value(QLatin1String("elements"));
    if (!elements.isArray())
        return result;
    result.hadElements = true;
    // A remark clears complete, but the cameras that did arrive are still collected below.
    result.complete = !doc.object().contains(QLatin1String("remark"));
    for (const QJsonValue &element : elements.toArray()) {
        // An entry that is not an object becomes an empty one, reads as 0,0 and is dropped.
        if (auto camera = cameraFromElement(element.toObject()))
            result.cameras->push_back(std::move(camera));
    }
    return result;
}

} // namespace SpeedCameraOverpass
