#include "mapkit/groundsampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace groundsampler {
namespace {

// The far ground skips texel rows, so nearly every pixel misses the cache: ask a little ahead
// (pixel i + kAhead is still inside the span, hence inside the tile).
constexpr int kAhead = 24;

// Out of line, so that the loop keeps its few values in registers.
[[gnu::noinline]] void sampleSpanNearest(quint32 *dst, int n, const quint32 *src, qsizetype stride, qint64 u, qint64 v,
                                         qint64 du, qint64 dv, quint32 opaque)
{
    const qint64 au = du * kAhead, av = dv * kAhead;
    int i = 0;
    for (; i + kAhead < n; ++i) {
        __builtin_prefetch(src + ((v + av) >> 32) * stride + ((u + au) >> 32));
        dst[i] = src[(v >> 32) * stride + (u >> 32)] | opaque;
        u += du;
        v += dv;
    }
    for (; i < n; ++i) {
        dst[i] = src[(v >> 32) * stride + (u >> 32)] | opaque;
        u += du;
        v += dv;
    }
}

// Bilinear texel stepping (32.32 fixed point): u, v name the top-left texel of the four at the
// first pixel; each pixel clamps to [lo, hi] on its own, so that half a texel beside a tile's edge
// does not squeeze the whole span (the squeeze moves with the camera and the borders shimmer).
struct Step {
    qint64 u, v, du, dv;
    qint64 ulo, uhi, vlo, vhi;
};

#if defined(__SSE2__)
// Weights have 6 bits: 64 steps between two texels.
[[gnu::target("ssse3"), gnu::noinline]] void sampleSpanBilinearSsse3(quint32 *dst, int n, const quint32 *src, qsizetype stride,
                                                                     Step s, quint32 opaque)
{
    qint64 u = s.u, v = s.v;
    const qint64 au = s.du * kAhead, av = s.dv * kAhead;
    const __m128i half = _mm_set1_epi32(1 << 11);
    for (int i = 0; i < n; ++i) {
        if ((i & 3) == 0 && i + kAhead < n) // a cache line holds four texels of a row
            __builtin_prefetch(src + ((v + av) >> 32) * stride + ((u + au) >> 32));
        const qint64 cu = std::clamp(u, s.ulo, s.uhi), cv = std::clamp(v, s.vlo, s.vhi);
        const quint32 *t = src + (cv >> 32) * stride + (cu >> 32);
        const int wy = int(cv >> 26) & 0x3f, wx = int(cu >> 26) & 0x3f;
        // Top and bottom bytes side by side, weighed in one step: the left texel's four channels,
        // then the right one's, 16 bits each.
        const __m128i pairs = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(t)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(t + stride)));
        const __m128i col = _mm_maddubs_epi16(pairs, _mm_set1_epi16(short((64 - wy) | (wy << 8))));
        const __m128i lr = _mm_unpacklo_epi16(col, _mm_srli_si128(col, 8));
        __m128i px = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(lr, _mm_set1_epi32((64 - wx) | (wx << 16))), half), 12);
        px = _mm_packs_epi32(px, px);
        dst[i] = quint32(_mm_cvtsi128_si32(_mm_packus_epi16(px, px))) | opaque;
        u += s.du;
        v += s.dv;
    }
}

// Weights have 7 bits: 128 steps between two texels.
[[gnu::noinline]] void sampleSpanBilinearSse2(quint32 *dst, int n, const quint32 *src, qsizetype stride, Step s,
                                              quint32 opaque)
{
    qint64 u = s.u, v = s.v;
    const qint64 au = s.du * kAhead, av = s.dv * kAhead;
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(128);
    const __m128i alpha = _mm_cvtsi32_si128(int(opaque));
    for (int i = 0; i < n; ++i) {
        if ((i & 3) == 0 && i + kAhead < n)
            __builtin_prefetch(src + ((v + av) >> 32) * stride + ((u + au) >> 32));
        const qint64 cu = std::clamp(u, s.ulo, s.uhi), cv = std::clamp(v, s.vlo, s.vhi);
        const quint32 *t = src + (cv >> 32) * stride + (cu >> 32);
        const __m128i wy = _mm_set1_epi16(short((cv >> 25) & 0x7f));
        const __m128i wx = _mm_set1_epi16(short((cu >> 25) & 0x7f));
        // Top and bottom pairs, 16 bits a channel: left texel in the low half, right in the high.
        const __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(t)), zero);
        const __m128i bottom = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(t + stride)), zero);
        const __m128i col = _mm_srli_epi16(
            _mm_add_epi16(_mm_mullo_epi16(top, _mm_sub_epi16(full, wy)), _mm_mullo_epi16(bottom, wy)), 7);
        const __m128i right = _mm_unpackhi_epi64(col, col);
        const __m128i px = _mm_srli_epi16(
            _mm_add_epi16(_mm_mullo_epi16(col, _mm_sub_epi16(full, wx)), _mm_mullo_epi16(right, wx)), 7);
        dst[i] = quint32(_mm_cvtsi128_si32(_mm_or_si128(_mm_packus_epi16(px, zero), alpha)));
        u += s.du;
        v += s.dv;
    }
}

void sampleSpanBilinear(quint32 *dst, int n, const quint32 *src, qsizetype stride, const Step &s, quint32 opaque)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3)
        sampleSpanBilinearSsse3(dst, n, src, stride, s, opaque);
    else
        sampleSpanBilinearSse2(dst, n, src, stride, s, opaque);
}
#else
// The four channels of a pixel in the four 16-bit lanes of a word (blue, red, green, alpha), so
// that one multiply weighs them all.
inline quint64 spread(quint32 p)
{
    const quint64 x = p;
    return (x | (x << 24)) & 0x00ff00ff00ff00ffull;
}

inline quint32 pack(quint64 x)
{
    return quint32(x | (x >> 24));
}

// a + (b - a) * t / 256 per lane, t in [0, 255].
inline quint64 lerp(quint64 a, quint64 b, quint32 t)
{
    return ((a * (256 - t) + b * t) >> 8) & 0x00ff00ff00ff00ffull;
}

[[gnu::noinline]] void sampleSpanBilinear(quint32 *dst, int n, const quint32 *src, qsizetype stride, const Step &s,
                                          quint32 opaque)
{
    qint64 u = s.u, v = s.v;
    for (int i = 0; i < n; ++i) {
        const qint64 cu = std::clamp(u, s.ulo, s.uhi), cv = std::clamp(v, s.vlo, s.vhi);
        const quint32 *t = src + (cv >> 32) * stride + (cu >> 32);
        const quint32 fx = quint32(cu >> 24) & 0xff, fy = quint32(cv >> 24) & 0xff;
        const quint64 top = lerp(spread(t[0]), spread(t[1]), fx);
        const quint64 bottom = lerp(spread(t[stride]), spread(t[stride + 1]), fx);
        dst[i] = pack(lerp(top, bottom, fy)) | opaque;
        u += s.du;
        v += s.dv;
    }
}
#endif

struct Span {
    int i0, i1;
};

// One device row; false when any of it stayed clear or came from a tile with alpha.
bool sampleRow(const MapProjection &proj, double dpr, const std::vector<Tile> &tiles, bool smooth, QImage &layer, int j,
               std::vector<Span> &spans)
{
    const int w = layer.width();
    auto *dst = reinterpret_cast<quint32 *>(layer.scanLine(j));
    const double vy = (j + 0.5) / dpr;
    const auto g0 = proj.mapPointForPoint(QPointF(0.5 / dpr, vy));
    const auto g1 = proj.mapPointForPoint(QPointF((w - 0.5) / dpr, vy));
    if (!g0 || !g1) {
        std::memset(dst, 0, std::size_t(w) * 4);
        return false;
    }
    constexpr double kOne = 4294967296.0; // texel coordinates in 32.32 fixed point
    constexpr double kEps = 1e-6;         // pixels: neighbouring tiles meet without a gap
    bool opaque = true;
    spans.clear();
    const double dx = w > 1 ? (g1->x - g0->x) / (w - 1) : 0.0;
    const double dy = w > 1 ? (g1->y - g0->y) / (w - 1) : 0.0;
    const double rx0 = std::min(g0->x, g1->x), rx1 = std::max(g0->x, g1->x);
    const double ry0 = std::min(g0->y, g1->y), ry1 = std::max(g0->y, g1->y);
    for (const Tile &it : tiles) {
        if (it.rect.minX() > rx1 || it.rect.maxX() < rx0 || it.rect.minY() > ry1 || it.rect.maxY() < ry0)
            continue; // cheap test first: most tiles miss a given row
        // Pixels i with the ground point g0 + i * d inside the tile's rect.
        double a = 0, b = w - 1;
        auto clip = [&](double g, double d, double lo, double hi) {
            if (std::abs(d) < 1e-300)
                return g >= lo && g < hi;
            double t0 = (lo - g) / d, t1 = (hi - g) / d;
            if (t0 > t1)
                std::swap(t0, t1);
            a = std::max(a, t0);
            b = std::min(b, t1);
            return a <= b + 2 * kEps;
        };
        if (!clip(g0->x, dx, it.rect.minX(), it.rect.maxX()) || !clip(g0->y, dy, it.rect.minY(), it.rect.maxY()))
            continue;
        const int i0 = std::max(0, int(std::ceil(a - kEps)));
        const int i1 = std::min(w - 1, int(std::floor(b + kEps)));
        if (i1 < i0)
            continue;
        const QImage &img = it.image;
        const double kx = it.source.width() / it.rect.width, ky = it.source.height() / it.rect.height;
        // Texel coordinates of pixel i's centre; bilinear reads from half a texel up and left.
        const double half = smooth ? 0.5 : 0.0;
        auto texel = [&](int i, double g, double d, double origin, double k, double src) {
            return (src + (g + i * d - origin) * k - half) * kOne;
        };
        // Clamped ends, stepped linearly between: every pixel stays inside the source (bilinear:
        // its right and lower neighbours too).
        const double left = std::max(0.0, std::floor(it.source.left()));
        const double right = std::min(double(img.width()), std::ceil(it.source.right()));
        const double top = std::max(0.0, std::floor(it.source.top()));
        const double bottom = std::min(double(img.height()), std::ceil(it.source.bottom()));
        const bool bilinear = smooth && right - left >= 2 && bottom - top >= 2;
        const double reach = bilinear ? 1.0 : 0.0;
        const double ulo = left * kOne, uhi = (right - reach) * kOne - 1;
        const double vlo = top * kOne, vhi = (bottom - reach) * kOne - 1;
        if (uhi < ulo || vhi < vlo)
            continue;
        const qint64 n = i1 - i0;
        const bool rgb = img.format() == QImage::Format_RGB32;
        const auto *src = reinterpret_cast<const quint32 *>(img.constBits());
        const qsizetype stride = img.bytesPerLine() / 4;
        if (bilinear) {
            // Unclamped ends: the step is the true one, and each pixel clamps.
            const double su0 = texel(i0, g0->x, dx, it.rect.minX(), kx, it.source.left());
            const double su1 = texel(i1, g0->x, dx, it.rect.minX(), kx, it.source.left());
            const double sv0 = texel(i0, g0->y, dy, it.rect.minY(), ky, it.source.top());
            const double sv1 = texel(i1, g0->y, dy, it.rect.minY(), ky, it.source.top());
            const Step step{qint64(su0), qint64(sv0), n > 0 ? qint64((su1 - su0) / double(n)) : 0,
                            n > 0 ? qint64((sv1 - sv0) / double(n)) : 0, qint64(ulo), qint64(uhi), qint64(vlo), qint64(vhi)};
            sampleSpanBilinear(dst + i0, i1 - i0 + 1, src, stride, step, rgb ? 0xff000000u : 0u);
        } else {
            const qint64 u0 = qint64(std::clamp(texel(i0, g0->x, dx, it.rect.minX(), kx, it.source.left()), ulo, uhi));
            const qint64 u1 = qint64(std::clamp(texel(i1, g0->x, dx, it.rect.minX(), kx, it.source.left()), ulo, uhi));
            const qint64 v0 = qint64(std::clamp(texel(i0, g0->y, dy, it.rect.minY(), ky, it.source.top()), vlo, vhi));
            const qint64 v1 = qint64(std::clamp(texel(i1, g0->y, dy, it.rect.minY(), ky, it.source.top()), vlo, vhi));
            const qint64 du = n > 0 ? (u1 - u0) / n : 0, dv = n > 0 ? (v1 - v0) / n : 0;
            sampleSpanNearest(dst + i0, i1 - i0 + 1, src, stride, u0, v0, du, dv, rgb ? 0xff000000u : 0u);
        }
        spans.push_back({i0, i1});
        opaque = opaque && rgb;
    }
    // What no tile covered stays clear.
    std::sort(spans.begin(), spans.end(), [](const Span &x, const Span &y) { return x.i0 < y.i0; });
    int next = 0;
    bool gap = false;
    for (const Span &s : spans) {
        if (s.i0 > next) {
            std::memset(dst + next, 0, std::size_t(s.i0 - next) * 4);
            gap = true;
        }
        next = std::max(next, s.i1 + 1);
    }
    if (next < w) {
        std::memset(dst + next, 0, std::size_t(w - next) * 4);
        gap = true;
    }
    return opaque && !gap;
}

} // namespace

int firstGroundRow(const MapProjection &proj, double dpr)
{
    return std::max(0, int(std::ceil((proj.skyLineY() + 1e-3) * dpr)));
}

bool sampleRows(const MapProjection &proj, double dpr, const std::vector<Tile> &tiles, bool smooth, QImage &layer,
                bool *opaque)
{
    *opaque = true;
    for (const Tile &it : tiles)
        if (it.image.format() != QImage::Format_RGB32 && it.image.format() != QImage::Format_ARGB32_Premultiplied)
            return false;
    const QSizeF view = proj.viewSize();
    const QSize size(int(std::ceil(view.width() * dpr)), int(std::ceil(view.height() * dpr)));
    if (size.isEmpty())
        return false;
    if (layer.size() != size || layer.format() != QImage::Format_ARGB32_Premultiplied)
        layer = QImage(size, QImage::Format_ARGB32_Premultiplied);
    const int first = firstGroundRow(proj, dpr);
    const int rows = size.height() - first;
    if (rows <= 0)
        return true;
    std::vector<Span> spans;
    spans.reserve(tiles.size());
    for (int j = first; j < size.height(); ++j)
        *opaque = sampleRow(proj, dpr, tiles, smooth, layer, j, spans) && *opaque;
    return true;
}

} // namespace groundsampler
