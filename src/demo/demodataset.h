#pragma once

#include "platform/coordinate.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <vector>

// The demo's recorded answers and tiles (data/demo in the tree, share/trevalo/demo installed),
// read once at start-up.
class DemoDataSet {
public:
    struct Place {
        QString title;
        QString subtitle;
        Coordinate coordinate;
    };
    // One recorded OSRM answer: the points its request went through, as the server snapped them.
    struct OsrmAnswer {
        QString file;
        std::vector<Coordinate> waypoints;
        std::vector<std::vector<Coordinate>> routes; // each route's geometry
        bool isNearest = false;                      // a /nearest answer
        QJsonObject document;
    };
    struct ValhallaAnswer {
        QString file;
        std::vector<Coordinate> locations;
        bool avoidHighways = false; // use_highways 0
        bool avoidTolls = false;    // use_tolls 0
        QString language;           // "it-IT", "en-US"
        bool isError = false;
    };
    struct Trip {
        Place start;
        QString query;
        QString destination;
        QString detourFile;
        int detourRoute = 0;
    };

    // The demo folder installed beside the program or in the source tree; empty when absent.
    static QString locate();

    bool load(const QString &dir, QString *error);

    QString dir() const { return m_dir; }
    QString region() const { return m_region; }
    QString attribution() const { return m_attribution; }
    const Place &start() const { return m_start; }
    const std::vector<Place> &destinations() const { return m_destinations; }
    const Trip &trip() const { return m_trip; }
    const std::vector<OsrmAnswer> &osrmAnswers() const { return m_osrm; }
    const std::vector<ValhallaAnswer> &valhallaAnswers() const { return m_valhalla; }
    // Geocoder answers by their query (lower case, no accents).
    const QHash<QString, QString> &photonAnswers() const { return m_photon; }
    const QHash<QString, QString> &nominatimAnswers() const { return m_nominatim; }
    // Nominatim's places of each amenity category ("parking"), the whole region in each.
    const QHash<QString, QString> &amenityAnswers() const { return m_amenities; }
    QString camerasFile() const { return m_cameras; }
    QString fuelStationsFile() const { return m_fuelStations; }
    QString fuelPricesFile() const { return m_fuelPrices; }

    // The bytes of a file of the data set (a path relative to it); empty when missing.
    QByteArray read(const QString &relativePath) const;
    const OsrmAnswer *osrmAnswer(const QString &file) const;

    // Lower case, accents and punctuation other than the apostrophe dropped, spaces collapsed.
    static QString normalizedQuery(const QString &text);

private:
    QString m_dir;
    QString m_region;
    QString m_attribution;
    Place m_start;
    std::vector<Place> m_destinations;
    Trip m_trip;
    std::vector<OsrmAnswer> m_osrm;
    std::vector<ValhallaAnswer> m_valhalla;
    QHash<QString, QString> m_photon;
    QHash<QString, QString> m_nominatim;
    QHash<QString, QString> m_amenities;
    QString m_cameras;
    QString m_fuelStations;
    QString m_fuelPrices;
};
