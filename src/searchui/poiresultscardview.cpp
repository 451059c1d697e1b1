#include "searchui/poiresultscardview.h"

#include "mapkit/annotation.h"
#include "platform/clocktimer.h"
#include "platform/geo.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "ui/cardpainter.h"
#include "ui/shadowcaster.h"
#include "searchui/dragscroller.h"
#include "searchui/uistyle.h"
#include "speech/localizationmanager.h"
#include "ui/uiicons.h"
#include "ui/uiscale.h"
#include "ui/uiwidgets.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

namespace {
using UiStyle::css;

QFont systemFont(int pixelSize, bool bold = false)
{
    return UiStyle::systemFont(pixelSize, bold ? QFont::Bold : QFont::Normal);
}

// Observers run on the posting thread; the view is touched on the main thread only.
void onMainThread(const Receiver &view, std::function<void()> fn)
{
    // On the main thread fn runs at once, before the poster goes on; from another thread it is
    // queued.
    if (MainQueue::isMainThread())
        fn();
    else
        MainQueue::async(view, std::move(fn));
}


// A label that cuts its text at the end instead of growing.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent) { setFullText(text); }
    void setFullText(const QString &text)
    {
        m_full = text;
        // The tooltip keeps the whole text reachable when the label shows a cut one.
        setToolTip(text);
        elide();
    }

protected:
    void resizeEvent(QResizeEvent *e) override
    {
        QLabel::resizeEvent(e);
        elide();
    }

private:
    // Cuts from m_full rather than text(), so a label that grows gets its lost letters back.
    void elide() { setText(fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(1, width()))); }
    QString m_full;
};

class PlaceCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        CardPainter::paintBody(p, rect(), CardStyle::card(QColor::fromRgbF(0.18, 0.18, 0.18), 12, QColor::fromRgbF(0.32, 0.32, 0.32, 0.6), 1));
    }
};

// The card's own background, inside the part that fades.
class CardContent : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        CardPainter::paintBody(p, rect(), CardStyle::card(QColor::fromRgbF(0.1, 0.1, 0.1, 0.96), 16, QColor::fromRgbF(0.3, 0.3, 0.3, 0.7), 1));
    }
};
} // namespace

QString POIResultsCardView::distanceText(const Coordinate &place, const std::optional<Coordinate> &from)
{
    if (!from)
        return QStringLiteral("--");
    const double d = geo::distance(*from, place);
    if (d >= 1000)
        return QString::asprintf("%.1f km", d / 1000);
    return QString::asprintf("%.0f m", d);
}

POIResultsCardView::POIResultsCardView(ServiceEnv env, LocalizationManager &localization, QWidget *parent)
    : QWidget(parent), m_env(env), m_localization(localization)
{
    setObjectName(QStringLiteral("POIResultsCardView"));
    m_content = new CardContent(this);

    m_titleLabel = new ElidedLabel(QString(), m_content);
    m_titleLabel->setObjectName(QStringLiteral("CardTitle"));
    m_titleLabel->setFont(systemFont(16, true));
    m_titleLabel->setStyleSheet(QStringLiteral("color: white;"));

    m_closeButton = new QPushButton(m_content);
    m_closeButton->setObjectName(QStringLiteral("CardCloseButton"));
    UiIcons::setButtonIcon(m_closeButton, QStringLiteral("close"), 20, QColor::fromRgbF(0.7, 0.7, 0.7));
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; }"
                                                "QPushButton:pressed { color: white; }")
                                     .arg(css(QColor::fromRgbF(0.7, 0.7, 0.7))));
    connect(m_closeButton, &QPushButton::clicked, this, &POIResultsCardView::dismiss);

    m_scrollView = new QScrollArea(m_content);
    m_scrollView->setObjectName(QStringLiteral("CardStrip"));
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scrollView->viewport()->setAutoFillBackground(false);
    m_strip = new QWidget;
    m_scrollView->setWidget(m_strip);
    m_strip->setAutoFillBackground(false); // setWidget turned it on
    m_dragScroller = new DragScroller(m_scrollView, Qt::Horizontal);
    m_dragScroller->watch(m_strip);

    m_animation = new ClockAnimation(*env.clock, this);
    hide();
    m_shadow = new ShadowCaster(this, CardStyle::card(Qt::transparent, 16).withShadow(0.6, 10, QPointF(0, -3)));
    m_shadow->setFade(0);

    m_env.notifications->addObserver(this, QLatin1String(kAppLanguagePreferenceChangedNotification),
                                     [this, receiver = Receiver(this)](const Notification &) {
                                         onMainThread(receiver, [this] { handleLanguageChanged(); });
                                     });
}

POIResultsCardView::~POIResultsCardView()
{
    m_env.notifications->removeObserver(this);
}

// Rewrites only the texts taken from the localization: the title and the navigate buttons. Place
// names and distances stay as they were built. The buttons are found by object name, so that name
// must match the one given in showWithAnnotations.
void POIResultsCardView::retitle()
{
    const QString format = m_localization.localizedStringForKey(QStringLiteral("POI_NEARBY"), QStringLiteral("%@ %lu nelle vicinanze"));
    const QString text = LocalizationManager::formatText(format, {m_categoryName, QString::number(m_annotations.size())});
    // The constructor creates this label as an ElidedLabel, which the cast relies on. A plain
    // setText would bypass the stored full text, and the next resize would bring the old title
    // back.
    static_cast<ElidedLabel *>(m_titleLabel)->setFullText(text);
    const QString navigate = m_localization.localizedStringForKey(QStringLiteral("START_NAVIGATION"), QStringLiteral("▶ Avvia Navigazione"));
    for (QWidget *card : m_placeCards) {
        if (auto *button = card->findChild<QPushButton *>(QStringLiteral("NavigateButton")))
            button->setText(navigate);
    }
}

void POIResultsCardView::showWithAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations,
                                             const QString &categoryName, const std::optional<Coordinate> &currentLocation)
{
    m_annotations = annotations;
    m_categoryName = categoryName;

    qDeleteAll(m_placeCards);
    m_placeCards.clear();

    m_shown = annotations;
    std::erase(m_shown, nullptr);
    if (currentLocation) {
        const Coordinate from = *currentLocation;
        std::stable_sort(m_shown.begin(), m_shown.end(), [from](const auto &a, const auto &b) {
            return geo::distance(from, a->coordinate()) < geo::distance(from, b->coordinate());
        });
    }
    const QString navigate = m_localization.localizedStringForKey(QStringLiteral("START_NAVIGATION"), QStringLiteral("▶ Avvia Navigazione"));
    for (int k = 0; k < int(m_shown.size()); ++k) {
        const std::shared_ptr<Annotation> &place = m_shown[k];
        auto *card = new PlaceCard(m_strip);
        card->setObjectName(QStringLiteral("PlaceCard"));
        const QString titleText = place->title().isEmpty()
            ? m_localization.localizedStringForKey(QStringLiteral("POI_UNNAMED"), QStringLiteral("Punto di interesse"))
            : place->title();
        auto *title = new ElidedLabel(titleText, card);
        title->setObjectName(QStringLiteral("PlaceTitle"));
        title->setFont(systemFont(13, true));
        title->setStyleSheet(QStringLiteral("color: white;"));
        title->setGeometry(10, 6, 180, 20);
        auto *subtitle = new ElidedLabel(place->subtitle(), card);
        subtitle->setObjectName(QStringLiteral("PlaceSubtitle"));
        subtitle->setFont(systemFont(11));
        subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(css(QColor::fromRgbF(0.6, 0.6, 0.6))));
        subtitle->setGeometry(10, 26, 180, 16);
        const QColor blue = QColor::fromRgbF(0.2, 0.7, 1.0);
        auto *pin = new IconView(QStringLiteral("pin"), blue, card);
        pin->setObjectName(QStringLiteral("PlacePin"));
        pin->setGeometry(8, 43, 16, 16);
        auto *distance = new QLabel(distanceText(place->coordinate(), currentLocation), card);
        distance->setObjectName(QStringLiteral("PlaceDistance"));
        distance->setFont(systemFont(12, true));
        distance->setStyleSheet(QStringLiteral("color: %1;").arg(css(blue)));
        distance->setGeometry(26, 42, 164, 18);
        auto *go = new QPushButton(navigate, card);
        go->setObjectName(QStringLiteral("NavigateButton"));
        go->setFont(systemFont(13, true));
        go->setCursor(Qt::PointingHandCursor);
        go->setFocusPolicy(Qt::NoFocus);
        const QColor green = QColor::fromRgbF(0.15, 0.65, 0.35);
        // Drawn 36 points tall; the margin is still the button's, for the finger.
        go->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 8px;"
                                         " margin: 6px 0; }"
                                         "QPushButton:pressed { background: %2; }")
                              .arg(css(green), css(green.darker(125))));
        connect(go, &QPushButton::clicked, this, [this, k] { navigateToPOI(k); });
        m_dragScroller->watch(card);
        m_dragScroller->watch(go);
        card->show();
        m_placeCards.append(card);
    }
    retitle();
    layoutViews();
    m_scrollView->horizontalScrollBar()->setValue(0);

    show();
    raise();
    startFade(0, 1, kShowSeconds, {});
}

void POIResultsCardView::navigateToPOI(int cardIndex)
{
    if (cardIndex < 0 || cardIndex >= int(m_shown.size()))
        return;
    // Holds its own reference, so the place outlives a delegate that replaces the shown list
    // during the call.
    const std::shared_ptr<Annotation> place = m_shown[cardIndex];
    if (m_delegate)
        m_delegate->poiResultsCardViewDidSelectNavigateToPOI(this, place);
    dismiss();
}

void POIResultsCardView::dismiss()
{
    if (isHidden())
        return;
    // Starts from the present opacity, so closing halfway through the fade-in, say at 0.4, goes
    // down from 0.4 without a jump to full. The view is hidden only when the fade ends.
    startFade(m_opacity, 0, kDismissSeconds, [this] { hide(); });
}

void POIResultsCardView::handleLanguageChanged()
{
    // Before the first list there is no title or button text to renew.
    if (!m_categoryName.isEmpty() && !m_annotations.empty())
        retitle();
}

// While it fades the card shows a picture of its content at the fading opacity; the live
// views come back once it is fully shown.
void POIResultsCardView::startFade(qreal from, qreal to, double seconds, std::function<void()> finished)
{
    // A running fade may have left the content hidden. It is shown for the grab and then hidden
    // again, so that only the snapshot is drawn, at the fading opacity.
    m_content->show();
    m_snapshot = m_content->grab();
    m_content->hide();
    setOpacity(from);
    m_animation->start(
        seconds, [this, from, to](double t) { setOpacity(from + (to - from) * t); },
        [this, to, finished = std::move(finished)] {
            // Clearing the snapshot makes paintEvent draw nothing. The live content returns only
            // after a fade to full; after a fade-out it stays hidden until the next startFade.
            m_snapshot = QPixmap();
            if (to >= 1)
                m_content->show();
            if (finished)
                finished();
        });
}

void POIResultsCardView::paintEvent(QPaintEvent *)
{
    if (m_snapshot.isNull())
        return;
    QPainter p(this);
    p.setOpacity(m_opacity);
    p.drawPixmap(0, 0, m_snapshot);
}

// The shadow is a separate widget, so it must be told the opacity for both to fade together.
void POIResultsCardView::setOpacity(qreal opacity)
{
    m_opacity = opacity;
    m_shadow->setFade(opacity);
    update();
}

void POIResultsCardView::layoutViews()
{
    const int w = width();
    const int h = height();
    m_content->setGeometry(rect());
    const int T = UiScale::kMinimumTouchTarget;
    m_titleLabel->setGeometry(16, 10, std::max(0, w - 80), 28);
    m_closeButton->setGeometry(w - T - 6, 0, T, T);
    const int stripHeight = std::max(0, h - T - 4);
    m_scrollView->setGeometry(0, T, w, stripHeight);
    const int cardHeight = std::max(0, stripHeight - 8);
    for (int k = 0; k < m_placeCards.size(); ++k) {
        m_placeCards[k]->setGeometry(12 + kPlaceCardStep * k, 4, kPlaceCardWidth, cardHeight);
        if (auto *go = m_placeCards[k]->findChild<QPushButton *>(QStringLiteral("NavigateButton")))
            go->setGeometry(10, cardHeight - T - 2, 180, T);
    }
    m_strip->resize(12 + kPlaceCardStep * int(m_placeCards.size()), stripHeight);
}

void POIResultsCardView::resizeEvent(QResizeEvent *)
{
    layoutViews();
}
