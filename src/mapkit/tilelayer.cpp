/*
 * Turns the tiles covering the current view into image pieces and paints them, one overlay per
 * draw call. beginFrame must come first: it fixes the projection, pixel ratio and covering tiles
 * that the draws of that frame share, and before it draw and drawSky do nothing. draw collects the
 * pieces through itemsFor, which also requests what the store lacks, then hands them to the ground
 * sampler; if the sampler declines them, QPainter paints them band by band.
 */
#include "mapkit/tilelayer.h"

#include "mapkit/maptilestore.h"
#include "mapkit/tileoverlay.h"
#include "platform/geo.h"

#include <QLinearGradient>
#include <QPainter>
#include <QSet>
#include <algorithm>
#include <cmath>

void TileLayer::beginFrame(const MapProjection &proj, double dpr)
{
    m_proj = proj;
    m_dpr = dpr;
    m_cover = proj.coveringTiles(22);
    // Bands belong to one projection, so the old ones are dropped and draw makes new ones when it
    // first needs them.
    m_bands.reset();
}

std::vector<groundsampler::Tile> TileLayer::itemsFor(MapTileStore &store, const std::shared_ptr<TileOverlay> &overlay) const
{
    const TileOverlay *o = overlay.get();
    const int minZ = std::max(0, overlay->minimumZ());
    // The cap of 28 keeps 1 << z within an int; a maximum below the minimum is raised to the
    // minimum.
    const int maxZ = std::clamp(overlay->maximumZ(), minZ, 28);
    std::vector<groundsampler::Tile> items;
    QSet<quint64> seen;
    auto add = [&](int z, int x, int y, const QImage *img, const QRectF &src) {
        const double size = geo::kMapPointWorldSize / std::ldexp(1.0, z);
        items.push_back({*img, src, MapRect{{x * size, y * size}, size, size}});
    };
    for (const auto &tile : m_cover) {
        if (tile.z < minZ)
            continue;
        const int z = std::min(tile.z, maxZ);
        const int shift = tile.z - z;
        const int tx = tile.x >> shift; // arithmetic: floors the world copies west of 0
        const int ty = tile.y >> shift;
        // Past the overlay's deepest zoom several covering tiles share one source tile: at zoom 20
        // with a maximum of 18, shift is 2 and x 100 to 103 all become 25. The set lets it be
        // drawn once.
        if (shift > 0) {
            const quint64 k = (quint64(quint32(tx)) << 32) | quint32(ty);
            if (seen.contains(k))
                continue;
            seen.insert(k);
        }
        const int n = 1 << z;
        // The column is wrapped for the store, while drawing keeps tx: at zoom 2, n is 4, so tx -1
        // loads column 3 but is placed one tile west of the world.
        const int wx = ((tx % n) + n) % n;
        const QImage *own = store.image(o, z, wx, ty);
        if (own && !own->isNull()) {
            add(z, tx, ty, own, QRectF(own->rect()));
            continue;
        }
        if (!own)
            store.request(overlay, z, wx, ty);
        // Meanwhile the nearest lower zoom we have, scaled up. A tile that came back empty or
        // failed (beyond the server's zoom range, say) will not arrive: its ancestors are then
        // asked for, one level at a time, until one has an image to stand in.
        const bool absent = own || store.status(o, z, wx, ty) == MapTileStore::Status::Failed;
        for (int d = 1; d <= 8 && z - d >= minZ; ++d) {
            const int az = z - d;
            const int ax = tx >> d, ay = ty >> d;
            const int an = 1 << az;
            const int awx = ((ax % an) + an) % an;
            if (const QImage *img = store.image(o, az, awx, ay)) {
                if (img->isNull())
                    continue;
                // The part of the ancestor under this tile: with d = 2 and a 256 px image, sub is
                // 64, so tx 5 (ax 1) starts at (5 - 4) * 64 = 64.
                const double sub = img->width() / std::ldexp(1.0, d);
                add(z, tx, ty, img, QRectF((tx - (ax << d)) * sub, (ty - (ay << d)) * sub, sub, sub));
                break;
            }
            if (!absent)
                continue;
            const MapTileStore::Status st = store.status(o, az, awx, ay);
            if (st == MapTileStore::Status::Missing)
                store.request(overlay, az, awx, ay);
            if (st != MapTileStore::Status::Failed)
                break;
        }
    }
    return items;
}

void TileLayer::draw(QPainter &p, MapTileStore &store, const std::shared_ptr<TileOverlay> &overlay, double alpha, bool smooth)
{
    if (!overlay || alpha <= 0 || !m_proj)
        return;
    const MapProjection &proj = *m_proj;
    const std::vector<groundsampler::Tile> items = itemsFor(store, overlay);
    if (items.empty())
        return;
    bool opaque = false;
    if (groundsampler::sampleRows(proj, m_dpr, items, smooth, m_ground, &opaque)) {
        // Rows above the first ground row are left out of both rectangles below; the source counts
        // device pixels, the target view points.
        const int first = groundsampler::firstGroundRow(proj, m_dpr);
        const int rows = m_ground.height() - first;
        if (rows <= 0)
            return;
        // Opaque throughout: the same pixels seen as RGB32 are copied rather than blended.
        const QImage &layer = m_ground;
        // The RGB32 image borrows m_ground's pixels without copying, so m_ground must stay
        // untouched until drawImage returns.
        const QImage image = opaque ? QImage(layer.constBits(), layer.width(), layer.height(), layer.bytesPerLine(),
                                             QImage::Format_RGB32)
                                    : layer;
        p.resetTransform();
        p.setOpacity(alpha);
        p.drawImage(QRectF(0, first / m_dpr, layer.width() / m_dpr, rows / m_dpr), image,
                    QRectF(0, first, layer.width(), rows));
        p.setOpacity(1.0);
        return;
    }
    if (!m_bands)
        m_bands = proj.affineBands();

    p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    p.setOpacity(alpha);
    const bool oneBand = m_bands->size() == 1;
    for (const auto &band : *m_bands) {
        if (!oneBand) {
            p.resetTransform(); // the clip is given in view points
            p.setClipRect(QRect(band.x0, band.y0, band.x1 - band.x0, band.y1 - band.y0));
        }
        for (const groundsampler::Tile &it : items) {
            if (!oneBand && !band.touches(it.rect))
                continue;
            // The item is drawn in its source's pixels: scaled to map units, moved relative to the
            // band's origin, then put through the band's own transform. Qt applies the leftmost
            // factor first.
            const double scale = it.rect.width / it.source.width();
            p.setTransform(QTransform::fromScale(scale, scale)
                           * QTransform::fromTranslate(it.rect.minX() - band.origin.x, it.rect.minY() - band.origin.y)
                           * band.transform);
            p.drawImage(QRectF(0, 0, it.source.width(), it.source.height()), it.image, it.source);
        }
    }
    p.setClipping(false);
    p.resetTransform();
    p.setOpacity(1.0);
}

void TileLayer::drawSky(QPainter &p, const QColor &skyColor) const
{
    if (!m_proj)
        return;
    const double fog = m_proj->fogLineY();
    if (fog <= 0)
        return;
    const double sky = m_proj->skyLineY();
    const double w = m_proj->viewSize().width();
    if (sky > 0)
        p.fillRect(QRectF(0, 0, w, sky), skyColor);
    // The fade starts at the sky line even where that lies above the view, so the visible strip
    // may begin partly clear.
    QLinearGradient g(0, sky, 0, fog);
    QColor clear = skyColor;
    clear.setAlpha(0);
    g.setColorAt(0, skyColor);
    g.setColorAt(1, clear);
    p.fillRect(QRectF(0, std::max(0.0, sky), w, fog - std::max(0.0, sky)), g);
}
