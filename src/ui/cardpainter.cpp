/*
 * Renders the shadow and the body of a card into pixmaps and copies them on later paints.
 * paintShadow and paintBody each build a PictureKey, ask the shared PictureCache and, on a miss,
 * render and store the picture before drawing it. A shadow starts as a rounded shape in an 8-bit
 * alpha image, which boxBlur softens and a last loop turns into translucent black. Large bodies,
 * and those under a scaling or rotating transform, bypass the cache.
 */
#include "ui/cardpainter.h"

#include "ui/uiwidgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QHash>
#include <QWidget>
#include <cmath>
#include <vector>

namespace {
int g_shadowsRendered = 0;

// Pictures of shadows and bodies by everything that shapes them; GUI thread only. Kept apart
// from the shared pixmap cache so that finding one costs no text key per paint.
struct PictureKey {
    int kind;
    QRgb fill, border;
    qreal width, height, radius, borderWidth, blur, opacity, dpr;
    bool operator==(const PictureKey &) const = default;
};
size_t qHash(const PictureKey &k, size_t seed = 0)
{
    return qHashMulti(seed, k.kind, k.fill, k.border, k.width, k.height, k.radius, k.borderWidth, k.blur, k.opacity, k.dpr);
}

class PictureCache {
public:
    // The pointer leads into the hash, so it holds only until the next insert, which may rehash or
    // clear it.
    const QPixmap *find(const PictureKey &key) const
    {
        auto it = m_pixmaps.constFind(key);
        return it == m_pixmaps.constEnd() ? nullptr : &*it;
    }
    // Meant for a key that find did not return, since replacing an entry would count its bytes
    // twice. A 400 × 300 picture counts 480000 bytes, so 52 of them fit and the 53rd empties the
    // cache first.
    const QPixmap &insert(const PictureKey &key, QPixmap pixmap)
    {
        const qint64 bytes = qint64(pixmap.width()) * pixmap.height() * 4;
        if (m_bytes + bytes > kLimit) { // a new set of sizes: start afresh
            m_pixmaps.clear();
            m_bytes = 0;
        }
        m_bytes += bytes;
        return *m_pixmaps.insert(key, std::move(pixmap));
    }

private:
    static constexpr qint64 kLimit = 24 * 1024 * 1024;
    QHash<PictureKey, QPixmap> m_pixmaps;
    qint64 m_bytes = 0;
};

PictureCache &pictures()
{
    static PictureCache cache;
    return cache;
}

// One box blur pass over an 8-bit alpha plane, horizontally then vertically.
void boxBlur(QImage &image, int radius)
{
    if (radius < 1)
        return;
    const int w = image.width(), h = image.height();
    // Results wait here because the value dropped later must be the unblurred one, which writing
    // straight into the row would have overwritten.
    std::vector<int> line(std::max(w, h));
    const int span = 2 * radius + 1;
    for (int y = 0; y < h; ++y) {
        uchar *row = image.scanLine(y);
        int sum = 0;
        // Sums the window as it stands one step before the first pixel, taking pixels outside the
        // image as 0, so that the next loop can slide it. With radius 1, the row 0 0 90 0 0
        // becomes 0 30 30 30 0.
        for (int x = -radius - 1; x < radius; ++x)
            sum += (x >= 0 && x < w) ? row[x] : 0;
        for (int x = 0; x < w; ++x) {
            const int add = x + radius, drop = x - radius - 1;
            sum += (add < w ? row[add] : 0) - (drop >= 0 ? row[drop] : 0);
            line[x] = sum / span;
        }
        for (int x = 0; x < w; ++x)
            row[x] = uchar(line[x]);
    }
    const qsizetype stride = image.bytesPerLine();
    uchar *bits = image.bits();
    for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int y = -radius - 1; y < radius; ++y)
            sum += (y >= 0 && y < h) ? bits[y * stride + x] : 0;
        for (int y = 0; y < h; ++y) {
            const int add = y + radius, drop = y - radius - 1;
            sum += (add < h ? bits[add * stride + x] : 0) - (drop >= 0 ? bits[drop * stride + x] : 0);
            line[y] = sum / span;
        }
        for (int y = 0; y < h; ++y)
            bits[y * stride + x] = uchar(line[y]);
    }
}

QPainterPath roundedPath(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    // A radius beyond half the shorter side is cut down: 30 on a 100 × 40 rectangle becomes 20. A
    // negative radius gives square corners.
    const qreal r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

qreal devicePixelRatio(const QPainter &painter)
{
    return painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
}
} // namespace

namespace CardPainter {
qreal shadowReach(const CardStyle &style)
{
    return style.hasShadow() ? std::ceil(style.shadowRadius * 1.5) + 1 : 0;
}

void paintShadow(QPainter &painter, const QRectF &rect, const CardStyle &style)
{
    if (!style.hasShadow() || rect.isEmpty())
        return;
    // An enlarging painter gets a picture at its final resolution: ratio 2 under a scale of 1.5
    // renders at 3.
    const qreal dpr = std::max<qreal>(1, devicePixelRatio(painter) * std::max(painter.transform().m11(), 1.0));
    const qreal reach = shadowReach(style);
    const qreal opacity = std::clamp(style.shadowOpacity, 0.0, 1.0);
    const PictureKey key{0, 0, 0, rect.width(), rect.height(), style.cornerRadius, 0, style.shadowRadius, opacity, dpr};
    const QPixmap *cached = pictures().find(key);
    if (!cached) {
        const QSizeF logical(rect.width() + 2 * reach, rect.height() + 2 * reach);
        const QRectF card(reach, reach, rect.width(), rect.height());
        QImage alpha((logical * dpr).toSize(), QImage::Format_Alpha8);
        alpha.fill(0);
        {
            QPainter p(&alpha);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(dpr, dpr);
            p.fillPath(roundedPath(card, style.cornerRadius), Qt::black);
        }
        // Three box passes come close to the Gaussian whose sigma is half the blur radius.
        const qreal sigma = style.shadowRadius / 2 * dpr;
        // Solves for the box radius whose three passes together have the variance sigma²: blur
        // radius 8 at ratio 1 gives sigma 4, then 3.53, rounded to 4. Three passes spread that by
        // 12 pixels, within the reach of 13.
        const int box = int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
        for (int i = 0; i < 3; ++i)
            boxBlur(alpha, box);
        // The card covers the middle of its shadow: leave it empty, which makes the blit cheap.
        {
            // Clearing has to follow the blur, which would otherwise smear the shadow back into
            // the hole.
            QPainter p(&alpha);
            p.setRenderHint(QPainter::Antialiasing);
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.scale(dpr, dpr);
            const qreal inset = 2 + std::max(std::abs(style.shadowOffset.x()), std::abs(style.shadowOffset.y()));
            p.fillPath(roundedPath(card.adjusted(inset, inset, -inset, -inset), style.cornerRadius - inset), Qt::black);
        }
        QImage shadow(alpha.size(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < alpha.height(); ++y) {
            const uchar *src = alpha.constScanLine(y);
            auto *dst = reinterpret_cast<QRgb *>(shadow.scanLine(y));
            for (int x = 0; x < alpha.width(); ++x)
                dst[x] = qRgba(0, 0, 0, int(src[x] * opacity + 0.5));
        }
        QPixmap pixmap = QPixmap::fromImage(shadow);
        pixmap.setDevicePixelRatio(dpr);
        cached = &pictures().insert(key, std::move(pixmap));
        ++g_shadowsRendered;
    }
    // The picture includes the margin for the blur: a card at (20, 20) with reach 13 and offset
    // (0, 4) puts its corner at (7, 11).
    painter.drawPixmap(rect.topLeft() + style.shadowOffset - QPointF(reach, reach), *cached);
}

namespace {
void drawBody(QPainter &painter, const QRectF &rect, const CardStyle &style)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (style.fill.alpha() > 0)
        painter.fillPath(roundedPath(rect, style.cornerRadius), style.fill);
    if (style.borderWidth > 0 && style.border.alpha() > 0) {
        // The pen straddles its path, so the path moves in by half the width. A border 2 wide on a
        // corner radius of 10 runs 1 inside the edge with radius 9, and its outer side meets the
        // card's outline.
        const qreal half = style.borderWidth / 2;
        QPen pen(style.border, style.borderWidth);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedPath(rect.adjusted(half, half, -half, -half), style.cornerRadius - half));
    }
    painter.restore();
}
} // namespace

void paintBody(QPainter &painter, const QRectF &rect, const CardStyle &style)
{
    if (rect.isEmpty() || (style.fill.alpha() == 0 && (style.borderWidth <= 0 || style.border.alpha() == 0)))
        return;
    // Transforms beyond a translation would resample a cached picture, so they draw directly. So
    // does a 400 × 200 body at ratio 2, which covers 320000 device pixels.
    const QTransform &t = painter.transform();
    const qreal dpr = devicePixelRatio(painter);
    // Large panels are repainted seldom and would crowd the cache.
    if (t.type() > QTransform::TxTranslate || rect.width() * rect.height() * dpr * dpr > 300000) {
        drawBody(painter, rect, style);
        return;
    }
    // Rounded, antialiased shapes are slow to fill; a body is drawn once per look and size.
    const PictureKey key{1, style.fill.rgba(), style.border.rgba(), rect.width(), rect.height(), style.cornerRadius,
                         style.borderWidth, 0, 0, dpr};
    const QPixmap *cached = pictures().find(key);
    if (!cached) {
        QPixmap pixmap((rect.size() * dpr).toSize());
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        drawBody(p, QRectF(QPointF(0, 0), rect.size()), style);
        // The painter must let go of the pixmap before it is moved into the cache.
        p.end();
        cached = &pictures().insert(key, std::move(pixmap));
    }
    painter.drawPixmap(rect.topLeft(), *cached);
}

void paint(QPainter &painter, const QRectF &rect, const CardStyle &style)
{
    paintShadow(painter, rect, style);
    paintBody(painter, rect, style);
}

void paintChildShadows(QPainter &painter, const QWidget *parent)
{
    for (QObject *child : parent->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        // isHidden() rather than !isVisible(): a child that is off screen only because its parent
        // is not shown still counts.
        if (!widget || widget->isHidden())
            continue;
        if (auto *surface = dynamic_cast<const CardSurface *>(widget))
            paintShadow(painter, QRectF(widget->geometry().marginsRemoved(surface->cardInsets())), surface->cardStyle());
    }
}

int shadowsRendered()
{
    return g_shadowsRendered;
}
} // namespace CardPainter
