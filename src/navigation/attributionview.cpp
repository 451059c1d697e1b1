/*
 * The setters store their state and end in refresh(), which rebuilds the credits from parts(),
 * gives m_line its text through cornerRect() and asks for a repaint; paintEvent() then draws
 * m_line as it stands. A language change takes the same path by way of the main queue. A tap flips
 * m_details, and the timer, made only when there is a clock, clears it again.
 */
#include "navigation/attributionview.h"

#include "platform/clocktimer.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "speech/localizationmanager.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/traffictileoverlay.h"

#include <QMouseEvent>
#include <QPainter>

namespace {
constexpr int kPadding = 6;  // text to the strip's ends
constexpr int kTapSlop = 8;  // a press that moves farther is not a tap
const QString kSeparator = QStringLiteral("  |  ");

// The data providers Esri names for each of its styles.
QString esriSources(int style)
{
    // `style` is the widget's m_style, so OSMTileOverlay::Satellite has to equal the 2 that
    // setMapStyle() keeps.
    return style == OSMTileOverlay::Satellite ? QStringLiteral("Esri, Maxar, Earthstar Geographics")
                                              : QStringLiteral("Esri, HERE, Garmin");
}
} // namespace

AttributionView::AttributionView(QWidget *parent, UiContext ctx) : QWidget(parent), m_ctx(std::move(ctx))
{
    setObjectName(QStringLiteral("mapAttribution"));
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    m_line.setFont(UiText::font(kFontSize));
    m_line.setMinimumScale(0.8);
    if (m_ctx.clock)
        m_detailsTimer = new ClockTimer(*m_ctx.clock, this);
    if (m_ctx.notifications) {
        m_ctx.notifications->addObserver(this, QLatin1String(kAppLanguagePreferenceChangedNotification),
                                         [this, receiver = Receiver(this)](const Notification &) {
                                             // The handler only queues the refresh, so the widget
                                             // is not touched on the thread that posts the
                                             // notification.
                                             MainQueue::async(receiver, [this] { refresh(); });
                                         });
    }
    refresh();
}

AttributionView::~AttributionView()
{
    if (m_ctx.notifications)
        m_ctx.notifications->removeObserver(this);
}

void AttributionView::setMapContent(const OSMTileOverlay *base, const TrafficTileOverlay *traffic)
{
    // A null base gives 2, a Dark one 1 and any other theme 0.
    const int style = base ? (base->theme() == OSMTileOverlay::Dark ? 1 : 0) : 2;
    // Tiles are asked for only with a key: without one the layer draws nothing.
    setMapStyle(style, traffic && traffic->isEnabled() && !traffic->apiKey().isEmpty());
}

void AttributionView::setMapStyle(int style, bool trafficShown)
{
    // Any other number, such as 3 or -1, counts as 0.
    m_style = style == 1 || style == 2 ? style : 0;
    m_traffic = trafficShown;
    refresh();
}

void AttributionView::setCustomText(const QString &text)
{
    m_custom = text;
    refresh();
}

void AttributionView::showCopyrightAddress(bool show)
{
    m_details = show;
    if (m_detailsTimer) {
        if (show)
            m_detailsTimer->start(kDetailsSeconds, [this] { showCopyrightAddress(false); });
        else
            m_detailsTimer->stop();
    }
    refresh();
}

// With m_details set the part carrying the address comes first; cornerRect() relies on that when
// it keeps all.first() alone. A custom text stands by itself: style and traffic add nothing to it.
QStringList AttributionView::parts() const
{
    const QString address = QString::fromLatin1(kCopyrightAddress);
    if (!m_custom.isEmpty()) {
        if (!m_details)
            return {m_custom};
        return {QStringLiteral("%1: %2").arg(m_custom, address)};
    }
    QStringList out;
    if (m_details) {
        out << LocalizationManager::formatText(
            m_ctx.text("ATTRIBUTION_OSM_COPYRIGHT", "Dati © Contributori di OpenStreetMap, licenza ODbL: %@"), {address});
    } else {
        out << m_ctx.text("ATTRIBUTION_OSM", "© Contributori di OpenStreetMap");
    }
    if (m_style != 0)
        out << QStringLiteral("%1 · %2").arg(m_ctx.text("ATTRIBUTION_ESRI", "Con tecnologia Esri"), esriSources(m_style));
    if (m_traffic)
        out << m_ctx.text("ATTRIBUTION_TOMTOM", "Traffico © TomTom");
    return out;
}

void AttributionView::refresh()
{
    setToolTip(parts().join(QLatin1Char('\n')));
    // cornerRect() also sets m_line's text, so without a parent the text stays as it was until
    // cornerRect() is called.
    if (QWidget *p = parentWidget())
        setGeometry(cornerRect(p->width(), p->height()));
    update();
}

int AttributionView::preferredWidth()
{
    // Measures the text m_line holds now, so setText() must come first.
    return int(std::ceil(m_line.naturalWidth())) + 2 * kPadding;
}

QRect AttributionView::cornerRect(int w, int h)
{
    const int available = std::max(0, w - 2 * kRightMargin);
    const QStringList all = parts();
    m_line.setText(all.join(kSeparator));
    // The copyright address matters more than the other credits: when it cannot be read whole
    // the others give way while it is shown.
    if (m_details && all.size() > 1 && preferredWidth() > available)
        m_line.setText(all.first());
    // In a window 300 wide, 292 are available: text 150.2 wide needs 151 + 12 = 163 and the strip
    // starts at x = 133; text 320.4 wide needs 333, is held to 292 and starts at x = 4.
    const int width = std::min(preferredWidth(), available);
    return QRect(w - kRightMargin - width, h - kHeight, width, kHeight);
}

void AttributionView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Light on the day map, dark on the night and satellite ones, as the map around it.
    const bool light = m_style == 0;
    const QColor background = light ? QColor::fromRgbF(1, 1, 1, 0.78) : QColor::fromRgbF(0, 0, 0, 0.6);
    const QColor ink = light ? QColor::fromRgbF(0.2, 0.2, 0.2) : QColor::fromRgbF(1, 1, 1, 0.88);
    const QRectF r = QRectF(rect()).adjusted(0, 0, 0, 4); // the bottom corners lie off the window
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(r, 5, 5);
    m_line.draw(p, QRectF(kPadding, 0, width() - 2 * kPadding, height()), Qt::AlignCenter, ink);
}

void AttributionView::mousePressEvent(QMouseEvent *event)
{
    // Another button pressed meanwhile clears m_pressed and so cancels the tap.
    m_pressed = event->button() == Qt::LeftButton;
    m_pressPos = event->position().toPoint();
    event->accept();
}

void AttributionView::mouseReleaseEvent(QMouseEvent *event)
{
    // The distance is |dx| + |dy|: a move of (5, 3) gives 8 and is still a tap, (5, 4) gives 9 and
    // is not.
    const bool tap = m_pressed && (event->position().toPoint() - m_pressPos).manhattanLength() <= kTapSlop;
    m_pressed = false;
    event->accept();
    if (tap)
        showCopyrightAddress(!m_details);
}
