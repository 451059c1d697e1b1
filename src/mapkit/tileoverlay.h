#pragma once

#include "platform/error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

// The meeting point of tile sources (tiles/) and the map view (mapkit/).
struct TilePath {
    int x = 0;
    int y = 0;
    int z = 0;
    double contentScaleFactor = 1.0;
};

using TileResult = std::function<void(const QByteArray &data, const std::optional<Error> &error)>;

class TileOverlay {
public:
    explicit TileOverlay(QString urlTemplate = QString()) : m_urlTemplate(std::move(urlTemplate)) {}
    virtual ~TileOverlay() = default;

    // "{x}", "{y}", "{z}" are replaced per tile.
    QString urlTemplate() const { return m_urlTemplate; }
    void setUrlTemplate(const QString &t) { m_urlTemplate = t; }
    int minimumZ() const { return m_minimumZ; }
    void setMinimumZ(int z) { m_minimumZ = z; }
    int maximumZ() const { return m_maximumZ; }
    void setMaximumZ(int z) { m_maximumZ = z; }
    int tileSize() const { return m_tileSize; }
    void setTileSize(int size) { m_tileSize = size; }
    // True when the overlay hides the map's own base content.
    bool canReplaceMapContent() const { return m_canReplaceMapContent; }
    void setCanReplaceMapContent(bool v) { m_canReplaceMapContent = v; }

    virtual QUrl urlForTilePath(const TilePath &path) const
    {
        QString s = m_urlTemplate;
        s.replace(QLatin1String("{x}"), QString::number(path.x));
        s.replace(QLatin1String("{y}"), QString::number(path.y));
        s.replace(QLatin1String("{z}"), QString::number(path.z));
        return QUrl(s);
    }

    // Called by the map view OFF the GUI thread; `result` is called exactly once, on any thread,
    // with the tile image bytes (PNG/JPEG) or an error. Subclasses implement caching and fetching.
    virtual void loadTileAtPath(const TilePath &path, TileResult result) = 0;

private:
    QString m_urlTemplate;
    int m_minimumZ = 0;
    int m_maximumZ = 21;
    int m_tileSize = 256;
    bool m_canReplaceMapContent = false;
};
