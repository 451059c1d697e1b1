#pragma once

#include "mapkit/tileoverlay.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <atomic>
#include <vector>

// Tiles that draw their own z/x/y: a flat colour chosen by the tile's numbers, a dark border and
// the numbers in the top-left corner, so that a tile in the wrong place shows.
inline QColor syntheticTileColor(int z, int x, int y)
{
    const quint32 h = quint32(z) * 2654435761u ^ quint32(x) * 40503u ^ quint32(y) * 2246822519u;
    return QColor::fromHsv(int(h % 360), 70 + int((h >> 9) % 60), 215 + int((h >> 17) % 40));
}

inline QImage syntheticTileImage(int z, int x, int y)
{
    QImage img(256, 256, QImage::Format_RGB32);
    img.fill(syntheticTileColor(z, x, y));
    QPainter p(&img);
    p.setPen(QColor(60, 60, 60));
    p.drawRect(0, 0, 255, 255);
    QFont f;
    f.setPixelSize(14);
    p.setFont(f);
    p.drawText(QRect(6, 4, 200, 20), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y));
    return img;
}

inline QByteArray pngBytes(const QImage &img)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes;
}

// Answers at once from memory, or holds the answers of zooms above `answeredUpTo` for the test
// to give (or never give) later.
class SyntheticTileOverlay : public TileOverlay {
public:
    explicit SyntheticTileOverlay(bool replaces = true, int answeredUpTo = 30)
        : m_answeredUpTo(answeredUpTo)
    {
        setCanReplaceMapContent(replaces);
    }
    void loadTileAtPath(const TilePath &path, TileResult result) override
    {
        ++requests;
        if (path.z > m_answeredUpTo) {
            QMutexLocker lock(&m_mutex);
            m_held.push_back({path, std::move(result)});
            return;
        }
        result(pngBytes(syntheticTileImage(path.z, path.x, path.y)), std::nullopt);
    }
    int heldCount()
    {
        QMutexLocker lock(&m_mutex);
        return int(m_held.size());
    }
    std::atomic<int> requests{0};

private:
    int m_answeredUpTo;
    QMutex m_mutex;
    std::vector<std::pair<TilePath, TileResult>> m_held;
};

// One colour everywhere (opaque or not).
class SolidTileOverlay : public TileOverlay {
public:
    explicit SolidTileOverlay(QColor color, bool replaces = true)
    {
        QImage img(256, 256, QImage::Format_ARGB32);
        img.fill(color);
        m_png = pngBytes(img);
        setCanReplaceMapContent(replaces);
    }
    void loadTileAtPath(const TilePath &, TileResult result) override { result(m_png, std::nullopt); }

private:
    QByteArray m_png;
};
