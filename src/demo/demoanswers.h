#pragma once

#include "demo/demodataset.h"

#include <QByteArray>
#include <QJsonObject>
#include <QUrl>
#include <optional>

// What the demo's server answers to each request of the program's clients, from the recorded
// answers of the data set. Pure: no network, no state.
class DemoAnswers {
public:
    struct Reply {
        int status = 404;
        QByteArray contentType = "text/plain";
        QByteArray body;
    };

    explicit DemoAnswers(const DemoDataSet &data) : m_data(data) {}

    Reply answer(QByteArrayView method, const QUrl &url, const QByteArray &body) const;

    // The OSRM answer for a request through `points`: the recording whose waypoints lie nearest
    // to them; a request that starts on a recorded route, away from the recording's start (a
    // reroute after a detour), gets that route from the point nearest to its start.
    Reply osrmRoute(const std::vector<Coordinate> &points) const;
    Reply osrmNearest(const Coordinate &point) const;
    // A recorded OSRM route starts near `from` and ends near `to` (the match distances below).
    bool hasRecordedRoute(const Coordinate &from, const Coordinate &to) const;
    Reply valhallaRoute(const QByteArray &requestBody) const;
    Reply photon(const QString &query) const;
    Reply nominatim(const QString &query) const;
    // The recorded places of an amenity category; with `bounded`, only those inside `viewbox`
    // ("lon1,lat1,lon2,lat2", any two opposite corners), as Nominatim does. A viewbox that
    // cannot be read bounds nothing.
    Reply amenity(const QString &category, const QString &viewbox, bool bounded) const;
    Reply overpass(const QString &query) const;
    Reply tile(const QString &theme, int z, int x, int y) const;

    // One route of a recorded answer from the point of its line nearest to `from` on, as the
    // server would answer a request from there: one leg (the legs of a route through a via
    // point joined), the first step cut and turned into the departure.
    static QJsonObject routeFrom(const QJsonObject &answer, int routeIndex, const Coordinate &from);

    // Within this distance of a recorded start, a request is taken as asking for that recording.
    static constexpr double kStartMatchMeters = 200.0;
    // Within this distance of a recorded route's line, a request from elsewhere is a reroute on it.
    static constexpr double kRerouteMatchMeters = 120.0;
    // A reroute goes to the destination of a recorded route ending within this distance.
    static constexpr double kDestinationMatchMeters = 300.0;

private:
    Reply file(const QString &relativePath, const QByteArray &contentType = "application/json") const;
    const DemoDataSet &m_data;
};
