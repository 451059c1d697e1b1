/*
 * Rasterises wide lines by the distance from each pixel centre to the nearest segment. addLine
 * first gathers the coverage of all segments of one line in a byte buffer, then colours that
 * buffer once onto a premultiplied layer, and flush blends the touched part of the layer onto the
 * painter. Coverage and row ranges must be back to empty before the next line, so the colouring
 * pass resets them as it reads. Lines may pile up in the layer between two flushes.
 */
#include "mapkit/strokelayer.h"

#include <QPainter>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

// A new size starts all buffers afresh and drops what the layer held. INT_MAX and -1 mark a row as
// untouched, so the first min and max in coverSegment set its range.
void StrokeLayer::ensureSize(const QSize &size)
{
    if (size == m_size)
        return;
    m_size = size;
    m_layer = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_layer.fill(Qt::transparent);
    m_coverage.assign(std::size_t(std::max(0, size.width() * size.height())), 0);
    m_rowMin.assign(std::size_t(std::max(0, size.height())), INT_MAX);
    m_rowMax.assign(std::size_t(std::max(0, size.height())), -1);
    m_dirty = QRect();
}

void StrokeLayer::coverSegment(const QPointF &a, const QPointF &b, double radius)
{
    const int w = m_size.width(), h = m_size.height();
    const double reach = radius + 0.5; // where coverage is still above zero
    const double ax = a.x(), ay = a.y();
    double ux = b.x() - ax, uy = b.y() - ay;
    double len = std::hypot(ux, uy);
    // With no direction to normalise, any unit vector serves: a length of 0 pins the nearest point
    // to a, which gives a round dot.
    if (len < 1e-9) {
        ux = 1;
        uy = 0;
        len = 0;
    } else {
        ux /= len;
        uy /= len;
    }
    // Clamped while still doubles: a segment far off screen lies beyond what an int holds.
    const int y0 = int(std::clamp(std::floor(std::min(ay, b.y()) - reach), 0.0, double(h)));
    // The bounds differ from those of y0 so that a segment outside the view gives an empty loop:
    // above it y0 = 0 and y1 = -1, below it y0 = h and y1 = h - 1.
    const int y1 = int(std::clamp(std::ceil(std::max(ay, b.y()) + reach), -1.0, double(h - 1)));
    for (int y = y0; y <= y1; ++y) {
        const double yc = y + 0.5;
        const double dy = yc - ay;
        // Columns inside the band around the line, then inside its length plus the caps.
        double lo = -1e18, hi = 1e18;
        // The distance across the line is dx * uy - dy * ux; solving it for plus and minus reach
        // gives the two column limits. On a horizontal line it does not depend on x, so the whole
        // row is in or out.
        if (std::abs(uy) > 1e-12) {
            const double p = ax + (dy * ux - reach) / uy, q = ax + (dy * ux + reach) / uy;
            lo = std::min(p, q);
            hi = std::max(p, q);
        } else if (std::abs(dy * ux) > reach) {
            continue;
        }
        if (std::abs(ux) > 1e-12) {
            const double p = ax + (-reach - dy * uy) / ux, q = ax + (len + reach - dy * uy) / ux;
            lo = std::max(lo, std::min(p, q));
            hi = std::min(hi, std::max(p, q));
        } else {
            const double t = dy * uy;
            if (t < -reach || t > len + reach)
                continue;
        }
        // Pixel centres lie at x + 0.5: limits of 3.2 and 7.4 give columns 3 to 6, whose centres
        // run from 3.5 to 6.5.
        const int x0 = int(std::clamp(std::ceil(lo - 0.5), 0.0, double(w)));
        const int x1 = int(std::clamp(std::floor(hi - 0.5), -1.0, double(w - 1)));
        if (x1 < x0)
            continue;
        quint8 *row = m_coverage.data() + std::size_t(y) * std::size_t(w);
        int touched0 = INT_MAX, touched1 = -1;
        for (int x = x0; x <= x1; ++x) {
            const double dx = x + 0.5 - ax;
            // Clamping to the segment makes the distance radial past its ends, which forms the
            // round caps and joins.
            const double t = std::clamp(dx * ux + dy * uy, 0.0, len);
            const double ex = dx - ux * t, ey = dy - uy * t;
            // With a radius of 2.5, coverage is full up to a distance of 2, 128 at 2.5 and zero
            // from 3 on.
            const double cover = reach - std::sqrt(ex * ex + ey * ey);
            if (cover <= 0)
                continue;
            const int c = cover >= 1 ? 255 : int(cover * 255 + 0.5);
            // The maximum, not the sum, so joins and crossings of a translucent line come out no
            // darker than the rest.
            if (c > row[x])
                row[x] = quint8(c);
            touched0 = std::min(touched0, x);
            touched1 = x;
        }
        if (touched1 < 0)
            continue;
        m_rowMin[std::size_t(y)] = std::min(m_rowMin[std::size_t(y)], touched0);
        m_rowMax[std::size_t(y)] = std::max(m_rowMax[std::size_t(y)], touched1);
        m_lineBounds |= QRect(touched0, y, touched1 - touched0 + 1, 1);
    }
}

void StrokeLayer::addLine(const QSize &viewSize, const std::vector<std::vector<QPointF>> &runs, double width,
                          const QColor &color, double devicePixelRatio)
{
    if (viewSize.isEmpty() || width <= 0 || color.alpha() == 0)
        return;
    const double k = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    if (k != m_ratio && !m_dirty.isEmpty())
        return; // a ratio change between flushes: never mixed in one layer
    m_ratio = k;
    ensureSize(QSize(int(std::ceil(viewSize.width() * k)), int(std::ceil(viewSize.height() * k))));
    m_lineBounds = QRect();
    const double radius = width * k / 2;
    for (const auto &run : runs) {
        if (run.size() == 1)
            coverSegment(run[0] * k, run[0] * k, radius);
        for (std::size_t i = 0; i + 1 < run.size(); ++i)
            coverSegment(run[i] * k, run[i + 1] * k, radius);
    }
    if (m_lineBounds.isEmpty())
        return;
    // Premultiplied colour for each coverage, then source-over onto the layer.
    quint32 lut[256];
    const double alpha = color.alphaF();
    for (int c = 0; c < 256; ++c) {
        const double a = alpha * c / 255.0;
        // Example: alpha 128 and red 200 at full coverage give an alpha byte of 128 and a red byte
        // of 100.
        lut[c] = (quint32(a * 255 + 0.5) << 24) | (quint32(color.red() * a + 0.5) << 16) | (quint32(color.green() * a + 0.5) << 8)
            | quint32(color.blue() * a + 0.5);
    }
    const int w = m_size.width();
    for (int y = m_lineBounds.top(); y <= m_lineBounds.bottom(); ++y) {
        int &x0 = m_rowMin[std::size_t(y)];
        int &x1 = m_rowMax[std::size_t(y)];
        if (x1 < x0)
            continue;
        quint8 *cov = m_coverage.data() + std::size_t(y) * std::size_t(w);
        auto *dst = reinterpret_cast<quint32 *>(m_layer.scanLine(y));
        for (int x = x0; x <= x1; ++x) {
            const int c = cov[x];
            if (!c)
                continue;
            cov[x] = 0;
            const quint32 s = lut[c];
            const quint32 inv = 255 - (s >> 24);
            const quint32 d = dst[x];
            if (inv == 0 || d == 0) {
                dst[x] = s;
                continue;
            }
            // d * inv / 255 per channel, two channels at a time.
            quint32 rb = (d & 0x00ff00ffu) * inv;
            // Shifted down so that each product has 16 bits to itself. Dividing by 255 is done as
            // (v + (v >> 8) + 128) >> 8: 200 * 127 = 25400 becomes 25627 >> 8 = 100. This pair
            // skips the last shift, as its results already sit in the upper bytes.
            quint32 ag = ((d >> 8) & 0x00ff00ffu) * inv;
            rb = ((rb + ((rb >> 8) & 0x00ff00ffu) + 0x00800080u) >> 8) & 0x00ff00ffu;
            ag = (ag + ((ag >> 8) & 0x00ff00ffu) + 0x00800080u) & 0xff00ff00u;
            // No channel carries into its neighbour: colours do not exceed their alpha, and the
            // two alphas add up to 255 at most.
            dst[x] = s + (rb | ag);
        }
        // x0 and x1 are references, so this empties the row's stored range for the next line.
        x0 = INT_MAX;
        x1 = -1;
    }
    m_dirty |= m_lineBounds;
}

void StrokeLayer::flush(QPainter &painter)
{
    if (m_dirty.isEmpty())
        return;
    const QRectF target(m_dirty.x() / m_ratio, m_dirty.y() / m_ratio, m_dirty.width() / m_ratio, m_dirty.height() / m_ratio);
    painter.drawImage(target, m_layer, QRectF(m_dirty));
    // Pixels outside the dirty rectangle are transparent already, so clearing it empties the whole
    // layer.
    for (int y = m_dirty.top(); y <= m_dirty.bottom(); ++y)
        std::memset(m_layer.scanLine(y) + m_dirty.left() * 4, 0, std::size_t(m_dirty.width()) * 4);
    m_dirty = QRect();
}
