/*
 * Turns SVG resources into pixmaps of a requested size, pixel ratio and tint. Button icons,
 * through SvgIconEngine, and the direct paint function both end in UiIcons::pixmap, which looks in
 * QPixmapCache and on a miss draws with the parsed SVG that renderer keeps for the name. An
 * unknown name gives a transparent picture, not an error.
 */
#include "ui/uiicons.h"

#include <QAbstractButton>
#include <QDir>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <cmath>
#include <memory>

namespace {
QString pathOf(const QString &name)
{
    return QStringLiteral(":/icons/%1.svg").arg(name);
}

// Parsed once per icon; icons are only drawn on the GUI thread.
QSvgRenderer *renderer(const QString &name)
{
    static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
    auto it = renderers.find(name);
    if (it == renderers.end())
        it = renderers.insert(name, std::make_shared<QSvgRenderer>(pathOf(name)));
    // A file that fails to load stays in the table as invalid, so it is not read again, and
    // callers get nullptr. The pointer outlasts growth of the table, since only the shared_ptr
    // moves.
    return (*it)->isValid() ? it->get() : nullptr;
}

class SvgIconEngine : public QIconEngine {
public:
    SvgIconEngine(QString name, QColor tint) : m_name(std::move(name)), m_tint(std::move(tint)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, QIcon::Off, ratio));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        QPixmap p = UiIcons::pixmap(m_name, size, scale, m_tint);
        if (mode != QIcon::Disabled)
            return p;
        // The fading goes into a second pixmap; giving it the same ratio makes the copy below run
        // pixel for pixel.
        QPixmap faded(p.size());
        faded.setDevicePixelRatio(p.devicePixelRatio());
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(0.4);
        painter.drawPixmap(0, 0, p);
        return faded;
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine *clone() const override { return new SvgIconEngine(m_name, m_tint); }
    QString key() const override { return QStringLiteral("TrevaloSvgIcon"); }
    QString iconName() override { return m_name; }
    bool isNull() override { return renderer(m_name) == nullptr; }

private:
    QString m_name;
    QColor m_tint;
};
} // namespace

namespace UiIcons {
QStringList names()
{
    QStringList list;
    for (const QString &file : QDir(QStringLiteral(":/icons")).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name))
        list << file.chopped(4);
    return list;
}

bool exists(const QString &name)
{
    return renderer(name) != nullptr;
}

QIcon icon(const QString &name, const QColor &tint)
{
    // The QIcon takes ownership of the engine.
    return QIcon(new SvgIconEngine(name, tint));
}

QPixmap pixmap(const QString &name, QSize size, qreal ratio, const QColor &tint)
{
    // Rounded up, so 24 points at ratio 1.3 take 32 pixels rather than 31.
    const QSize pixels(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio)));
    if (pixels.isEmpty())
        return {};
    // The ratio is left out of the key: 48 points at ratio 1 and 24 points at ratio 2 are the same
    // 48 × 48 pixels. That is why the ratio is set on the picture after the lookup or the
    // insertion.
    const QString key = QStringLiteral("trevalo-icon:%1:%2x%3:%4").arg(name).arg(pixels.width()).arg(pixels.height())
                            .arg(tint.isValid() ? tint.name(QColor::HexArgb) : QString());
    QPixmap picture;
    if (QPixmapCache::find(key, &picture)) {
        picture.setDevicePixelRatio(ratio);
        return picture;
    }
    picture = QPixmap(pixels);
    picture.fill(Qt::transparent);
    if (QSvgRenderer *svg = renderer(name)) {
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        // A 40 × 24 picture gets a 24-pixel square starting at x = 8, so the icon is not
        // stretched.
        const qreal side = std::min(pixels.width(), pixels.height());
        svg->render(&p, QRectF((pixels.width() - side) / 2.0, (pixels.height() - side) / 2.0, side, side));
        if (tint.isValid()) {
            // SourceIn keeps the alpha of the drawn shape and replaces its colour.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(picture.rect(), tint);
        }
    }
    QPixmapCache::insert(key, picture);
    picture.setDevicePixelRatio(ratio);
    return picture;
}

void setButtonIcon(QAbstractButton *button, const QString &name, int size, const QColor &tint)
{
    button->setIcon(icon(name, tint));
    button->setIconSize(QSize(size, size));
    button->setProperty("iconName", name);
}

void paint(QPainter &painter, const QString &name, const QRectF &rect, const QColor &tint)
{
    const qreal side = std::min(rect.width(), rect.height());
    const QRectF square(rect.center().x() - side / 2.0, rect.center().y() - side / 2.0, side, side);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap p = pixmap(name, QSize(int(std::ceil(side)), int(std::ceil(side))), ratio, tint);
    // The source rectangle counts the pixmap's pixels, not points. A side of 20.5 asks for a
    // 21-point picture, which is then fitted to 20.5.
    painter.drawPixmap(square, p, QRectF(QPointF(0, 0), QSizeF(p.size())));
}
} // namespace UiIcons
