#pragma once

#include "platform/coordinate.h"

#include <QString>
#include <memory>
#include <vector>

class MapView;

// Something placed on the map at a coordinate. Shared by pointer and compared by
// identity; the map asks its delegate for the view that draws it.
class Annotation {
public:
    Annotation() = default;
    Annotation(const Annotation &) = delete;
    Annotation &operator=(const Annotation &) = delete;
    virtual ~Annotation() = default;

    virtual Coordinate coordinate() const = 0;
    virtual QString title() const { return {}; }
    virtual QString subtitle() const { return {}; }

protected:
    // The "coordinate" change: every map showing the annotation moves its view.
    void announceCoordinateChange();

private:
    friend class MapView;
    std::vector<MapView *> m_maps; // main thread only; maps remove themselves
};

// A plain annotation: a coordinate, a title and a subtitle, set by its owner.
class PointAnnotation : public Annotation {
public:
    PointAnnotation() = default;
    explicit PointAnnotation(const Coordinate &c, QString title = {}, QString subtitle = {})
        : m_coordinate(c), m_title(std::move(title)), m_subtitle(std::move(subtitle)) {}

    Coordinate coordinate() const override { return m_coordinate; }
    void setCoordinate(const Coordinate &c)
    {
        m_coordinate = c;
        announceCoordinateChange();
    }
    QString title() const override { return m_title; }
    void setTitle(const QString &t) { m_title = t; }
    QString subtitle() const override { return m_subtitle; }
    void setSubtitle(const QString &s) { m_subtitle = s; }

private:
    Coordinate m_coordinate;
    QString m_title;
    QString m_subtitle;
};

// The map's own annotation for the device position, shown while
// showsUserLocation is on and a fix is known.
class UserLocationAnnotation : public Annotation {
public:
    Coordinate coordinate() const override { return m_location.coordinate; }
    QString title() const override { return QStringLiteral("Posizione attuale"); }
    // The last fix; its coordinate is invalid (latitude -180) until one arrived.
    const LocationFix &location() const { return m_location; }
    bool hasLocation() const { return m_hasLocation; }
    // Degrees clockwise from north, negative when unknown.
    double heading() const { return m_heading; }

private:
    friend class MapView;
    void update(const LocationFix &fix, double heading)
    {
        m_location = fix;
        m_hasLocation = fix.coordinate.isValid();
        m_heading = heading;
        announceCoordinateChange();
    }
    LocationFix m_location{Coordinate(-180.0, -180.0)};
    bool m_hasLocation = false;
    double m_heading = -1.0;
};
