#pragma once

#include "mapkit/tileoverlay.h"
#include "platform/serviceenv.h"

#include <QMutex>
#include <QString>
#include <atomic>
#include <memory>

class HttpSession;
class TileDiskCache;
struct HttpSessionConfig;

inline constexpr auto kPrefTrafficApiKey = "TrafficApiKey";
inline constexpr auto kPrefTrafficEnabled = "TrafficEnabled";

// Live traffic drawn over the base map: TomTom flow tiles fetched with the user's own key and
// kept on disk ("TrafficTiles") for three minutes, the folder within the deployment's
// trafficCacheMegabytes. Every failure is a transparent tile.
// loadTileAtPath may be called from any thread; setIsEnabled and updateApiKey from the main thread.
class TrafficTileOverlay : public TileOverlay {
public:
    static constexpr int kRequestTimeoutMs = 6000;
    static constexpr double kFreshness = 180.0; // seconds after the file's last modification
    static constexpr int kMaxConnectionsPerHost = 2;

    explicit TrafficTileOverlay(ServiceEnv env);
    ~TrafficTileOverlay() override;
    TrafficTileOverlay(const TrafficTileOverlay &) = delete;
    TrafficTileOverlay &operator=(const TrafficTileOverlay &) = delete;

    // The production instance, created on first use and kept for the life of the process
    // (shared, as the map view holds its overlays).
    static const std::shared_ptr<TrafficTileOverlay> &sharedOverlay();

    QString apiKey() const;
    bool isEnabled() const { return m_enabled.load(); }
    // Stores the switch under "TrafficEnabled" at once.
    void setIsEnabled(bool enabled);
    // More than 5 characters.
    bool hasValidApiKey() const;
    // Stores the key under "TrafficApiKey" and rebuilds the URL template with it.
    void updateApiKey(const QString &key);

    QUrl urlForTilePath(const TilePath &path) const override;
    QString tileFilePathForPath(const TilePath &path) const;
    QString cacheDirectory() const { return m_cacheDirectory; }
    const HttpSessionConfig &sessionConfig() const;
    TileDiskCache &diskCache() const { return *m_disk; }

    void loadTileAtPath(const TilePath &path, TileResult result) override;

private:
    void rebuildTemplate(const QString &key);

    ServiceEnv m_env;
    QString m_cacheDirectory;
    QString m_base;
    std::atomic<bool> m_enabled{true};
    mutable QMutex m_mutex; // guards the key and the template, read from the map's tile threads
    QString m_apiKey;
    QString m_template;
    std::shared_ptr<TileDiskCache> m_disk;
    std::unique_ptr<HttpSession> m_session; // destroyed first: its answers write through m_disk
};
