#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// Addresses of the outside services and other per-installation values.
// Read from --deployment FILE, else $TREVALO_DEPLOYMENT, else the file installed with the program.
// Every member is optional; the defaults are the public OpenStreetMap-based services.
struct DeploymentConfig {
    QString osrmPrimaryURL = QStringLiteral("https://router.project-osrm.org");
    QString osrmSecondaryURL = QStringLiteral("https://routing.openstreetmap.de");
    QString valhallaURL = QStringLiteral("https://valhalla1.openstreetmap.de");
    QString photonURL = QStringLiteral("https://photon.komoot.io");
    QString nominatimURL = QStringLiteral("https://nominatim.openstreetmap.org");
    QString overpassURL = QStringLiteral("https://overpass-api.de");
    QString mimitURL = QStringLiteral("https://carburanti.mise.gov.it");
    QString mimitDomain = QStringLiteral("mise.gov.it");
    QString tollGuruURL = QStringLiteral("https://apis.tollguru.com");
    // "{s}" in the address is replaced by a mirror letter a, b or c.
    QString osmTileURL = QStringLiteral("https://tile.openstreetmap.org");
    QString esriTileURL = QStringLiteral("https://services.arcgisonline.com");
    QString esriImageryURL = QStringLiteral("https://server.arcgisonline.com");
    QString tomTomTrafficURL = QStringLiteral("https://api.tomtom.com");
    QString speechDefaultURL = QStringLiteral("https://api.openai.com");
    QString speechOwnDomain;  // empty: the domain of speechDefaultURL's host is not taken as own
    QString speechDefaultKey; // no key is built in
    QString updateRepositoryURL = QStringLiteral("https://repo.trevalo.app");
    QString wifiInterface = QStringLiteral("wlan0");
    // Disk budgets of the tile caches, in megabytes (10^6 bytes); JSON numbers, greater than 0
    // and at most kMaxCacheMegabytes.
    double tileCacheMegabytes = 500.0;
    double trafficCacheMegabytes = 50.0;
    // The highest zoom fetched ahead for later use (along the route, ahead of the car): the
    // public tile servers forbid it from 17 up; one's own server may allow more. An integer
    // 0…19 in the file.
    int tilePrefetchMaxZoom = 16;

    // The most megabytes whose bytes a 64-bit count holds.
    static constexpr double kMaxCacheMegabytes = 9223372036854.0;
    // The budgets in bytes: the one conversion from the megabytes above, kept in range.
    static qint64 bytesForMegabytes(double megabytes);
    qint64 tileCacheBytes() const { return bytesForMegabytes(tileCacheMegabytes); }
    qint64 trafficCacheBytes() const { return bytesForMegabytes(trafficCacheMegabytes); }

    // The member names, in file order.
    static QStringList memberNames();

    // Parses a deployment object; a member of the wrong type is an error naming it.
    static std::optional<DeploymentConfig> fromJson(const QJsonObject &object, QString *error);
    static std::optional<DeploymentConfig> loadFile(const QString &path, QString *error);
    // The file chosen by the rules above (argument, environment, installed file); an empty
    // path and no installed file give the built-in defaults.
    static std::optional<DeploymentConfig> loadEffective(const QString &argumentPath, QString *error, QString *usedPath = nullptr);

    QJsonObject toJson(bool maskSecrets) const;

    // The process's settings; set once at start-up by the app or the CLI.
    static const DeploymentConfig &current();
    static void setCurrent(const DeploymentConfig &config);
};
