#include "searchui/quickpoishelfview.h"

#include "mapkit/annotation.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstationannotation.h"
#include "search/searchengine.h"
#include "searchui/activityspinner.h"
#include "searchui/busycountdown.h"
#include "ui/cardpainter.h"
#include "ui/shadowcaster.h"
#include "searchui/uistyle.h"
#include "speech/localizationmanager.h"
#include "ui/uiicons.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace {
constexpr int kTitleFontSize = 11;
constexpr double kTitleMinimumScale = 0.7;
constexpr int kPadding = 6;
constexpr int kSpacing = 4;
constexpr int kIconSize = 18;

// Takes a JSON number or a number written as a string, such as "45.07". Missing or unreadable
// input gives NaN rather than 0, because 0 is a real latitude and longitude.
double coordinateNumber(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toDouble();
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    return ok ? d : std::nan("");
}

// A category button: its icon over its title; the title shrinks to fit (fitTitle) and is cut at
// the end below that.
class CategoryButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    static constexpr int kTextInset = 4; // the border and a pixel of air on each side

protected:
    void paintEvent(QPaintEvent *) override
    {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text.clear();
        option.icon = QIcon();
        QStylePainter painter(this);
        painter.drawControl(QStyle::CE_PushButton, option);
        const int top = (height() - kIconSize - 2 - fontMetrics().height()) / 2;
        UiIcons::paint(painter, property("iconName").toString(), QRectF((width() - kIconSize) / 2.0, top, kIconSize, kIconSize));
        painter.setPen(Qt::white);
        painter.drawText(QRect(kTextInset / 2, top + kIconSize + 2, width() - kTextInset, fontMetrics().height()),
                         Qt::AlignHCenter | Qt::AlignTop,
                         fontMetrics().elidedText(text(), Qt::ElideRight, std::max(1, width() - kTextInset)));
    }
};

using UiStyle::css;
} // namespace

QList<QuickPOIShelfView::Category> QuickPOIShelfView::categories()
{
    const QString amenity = QStringLiteral("amenity");
    return {
        {QStringLiteral("fuel"), QStringLiteral("FUEL"), QStringLiteral("Benzina"), QStringLiteral("fuel"), amenity},
        {QStringLiteral("restaurant"), QStringLiteral("RESTAURANTS"), QStringLiteral("Ristoranti"), QStringLiteral("restaurant"), amenity},
        {QStringLiteral("parking"), QStringLiteral("PARKING"), QStringLiteral("Parcheggi"), QStringLiteral("parking"), amenity},
        {QStringLiteral("cafe"), QStringLiteral("CAFE"), QStringLiteral("Bar"), QStringLiteral("cafe"), amenity},
        {QStringLiteral("pharmacy"), QStringLiteral("PHARMACY"), QStringLiteral("Farmacie"), QStringLiteral("pharmacy"), amenity},
    };
}

std::optional<QList<QuickPOIShelfView::Place>> QuickPOIShelfView::parseNominatimPlaces(const QByteArray &body,
                                                                                      const QString &categoryName)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // No value means the answer was unusable, whereas an empty array gives an empty list.
    // executeNominatimSearch reports only the latter to its delegate.
    if (!doc.isArray())
        return std::nullopt;
    QList<Place> places;
    for (const QJsonValue &value : doc.array()) {
        const QJsonObject element = value.toObject();
        const Coordinate c(coordinateNumber(element.value(QLatin1String("lat"))),
                           coordinateNumber(element.value(QLatin1String("lon"))));
        if (!c.isValid())
            continue; // a place without a position cannot be shown or reached
        const QJsonValue name = element.value(QLatin1String("display_name"));
        const QString text = name.isString() && !name.toString().isEmpty() ? name.toString() : categoryName;
        // The first two parts of the name become title and subtitle: "Bar Roma, Via Po, Torino"
        // gives "Bar Roma" and "Via Po". A name without a comma leaves the subtitle empty.
        const QStringList parts = text.split(QStringLiteral(", "));
        places.append({c, parts.value(0), parts.size() > 1 ? parts.at(1) : QString()});
    }
    return places;
}

QuickPOIShelfView::QuickPOIShelfView(ServiceEnv env, FuelPriceService &fuel, LocalizationManager &localization,
                                     QWidget *parent, int requestTimeoutMs)
    : QWidget(parent), m_env(env), m_fuel(fuel), m_localization(localization)
{
    setObjectName(QStringLiteral("QuickPOIShelfView"));
    HttpSessionConfig config;
    config.name = QStringLiteral("QuickPOIShelfView");
    config.timeoutMs = requestTimeoutMs;
    config.limiter = m_env.hostLimiter;
    config.headers = {{QByteArrayLiteral("User-Agent"), HttpSession::userAgent(kUserAgentComponent)}};
    m_session = std::make_unique<HttpSession>(config);

    new ShadowCaster(this, CardStyle::card(Qt::transparent, 16).withShadow(0.5, 8, QPointF(0, 3)));
    setupButtons();
    m_spinner = new ActivitySpinner(20, this);
    // Over the buttons while a search waits for a busy service; the spinner stays under it.
    m_busyLabel = new QLabel(this);
    m_busyLabel->setObjectName(QStringLiteral("ShelfBusyNotice"));
    m_busyLabel->setAlignment(Qt::AlignCenter);
    m_busyLabel->setFont(UiStyle::systemFont(13, QFont::Bold));
    m_busyLabel->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; border-radius: 10px; padding: 0 8px; }")
                                   .arg(css(QColor::fromRgbF(0.16, 0.16, 0.16))));
    m_busyLabel->hide();
    m_busy = new BusyCountdown(*m_env.clock, m_localization, this);
    connect(m_busy, &BusyCountdown::textChanged, this, [this](const QString &text) {
        m_busyLabel->setText(text);
        m_busyLabel->setVisible(!text.isEmpty());
        m_busyLabel->raise();
    });

    // Both can be posted off the main thread (the price store is written by station queries).
    auto retitle = [this, receiver = Receiver(this)](const Notification &) {
        if (MainQueue::isMainThread())
            updateLocalizedTitles();
        else
            MainQueue::async(receiver, [this] { updateLocalizedTitles(); });
    };
    m_env.notifications->addObserver(this, QLatin1String(kAppLanguagePreferenceChangedNotification), retitle);
    m_env.notifications->addObserver(this, QLatin1String(kFuelPricesUpdatedNotification), retitle);
}

QuickPOIShelfView::~QuickPOIShelfView()
{
    // The observers capture this object and must not outlive it.
    m_env.notifications->removeObserver(this);
}

QString QuickPOIShelfView::nameForCategory(const Category &category) const
{
    // The fuel button carries the name of the selected fuel type, not a translated category name,
    // so its title changes with that selection.
    if (category.query == QLatin1String("fuel"))
        return m_fuel.nameForFuelType(m_fuel.selectedFuelType());
    return m_localization.localizedStringForKey(category.key, category.fallback);
}

void QuickPOIShelfView::setupButtons()
{
    for (const Category &category : categories()) {
        auto *button = new CategoryButton(this);
        button->setObjectName(QStringLiteral("POIButton_") + category.query);
        button->setProperty("poi_query", category.query);
        button->setProperty("poi_type", category.type);
        button->setProperty("poi_key", category.key);
        button->setProperty("poi_def", category.fallback);
        button->setProperty("iconName", category.icon);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 1px solid %2;"
                                             " border-radius: 10px; padding: 0; }"
                                             "QPushButton:pressed { background: %3; }")
                                  .arg(css(QColor::fromRgbF(0.22, 0.22, 0.22, 0.85)), css(QColor::fromRgbF(0.4, 0.4, 0.4, 0.4)),
                                       css(QColor::fromRgbF(0.35, 0.35, 0.35, 0.95))));
        connect(button, &QPushButton::clicked, this, [this, button] { handlePOITapped(button); });
        m_categoryButtons.append(button);
    }
    m_closeButton = new QPushButton(this);
    m_closeButton->setObjectName(QStringLiteral("ShelfCloseButton"));
    UiIcons::setButtonIcon(m_closeButton, QStringLiteral("close"), kIconSize);
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    m_closeButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px; }"
                                                "QPushButton:pressed { background: %2; }")
                                     .arg(css(QColor::fromRgbF(0.25, 0.25, 0.25, 0.9)), css(QColor::fromRgbF(0.4, 0.4, 0.4, 0.95))));
    connect(m_closeButton, &QPushButton::clicked, this, &QuickPOIShelfView::handleClose);
    updateLocalizedTitles();
}

void QuickPOIShelfView::updateLocalizedTitles()
{
    const QList<Category> all = categories();
    for (int i = 0; i < m_categoryButtons.size() && i < all.size(); ++i) {
        const QString name = nameForCategory(all[i]);
        QPushButton *button = m_categoryButtons[i];
        button->setProperty("poi_name", name);
        button->setText(name);
        fitTitle(button);
    }
}

// Bold 11, shrinking down to 0.7 of that (in quarter pixels) before the text is cut; at each
// size the condensed face is tried before a smaller one, as it stays readable from further away.
void QuickPOIShelfView::fitTitle(QPushButton *button)
{
    const QString text = button->text();
    const int available = button->width() - CategoryButton::kTextInset;
    // Font sizes are set in points but the limits are in pixels. At 96 dpi the factor is 96 / 72 =
    // 1.33, so 11 pixels are set as 8.25 points.
    const qreal pixelsPerPoint = button->logicalDpiY() / 72.0;
    const qreal minimum = kTitleFontSize * kTitleMinimumScale;
    QFont f = QApplication::font();
    f.setBold(true);
    // Leaves the tried size and stretch in f, so when the search below stops, f already is the
    // font that fitted.
    auto fits = [&](qreal size, int stretch) {
        f.setPointSizeF(size / pixelsPerPoint);
        f.setStretch(stretch);
        return QFontMetricsF(f).horizontalAdvance(text) <= available;
    };
    bool found = false;
    // Tries 11, 10.75 and so on down to 7.75; the next step, 7.5, is below the 7.7 minimum. The
    // small tolerance keeps rounding from dropping a size that equals the minimum.
    for (qreal size = kTitleFontSize; size >= minimum - 1e-9 && !found; size -= 0.25)
        found = fits(size, QFont::Unstretched) || fits(size, QFont::SemiCondensed);
    // Nothing fitted: this call is made for its effect on f, which becomes the 7.7 pixel condensed
    // font. The button then cuts the text when painting.
    if (!found)
        fits(minimum, QFont::SemiCondensed);
    button->setFont(f);
    button->setToolTip(text);
}

void QuickPOIShelfView::layoutButtons()
{
    const int n = int(m_categoryButtons.size());
    const int h = std::max(0, height() - 2 * kPadding);
    const int closeX = width() - kPadding - h;
    const double w = (closeX - kPadding) / double(n);
    for (int i = 0; i < n; ++i) {
        m_categoryButtons[i]->setGeometry(int(kPadding + i * w), kPadding, std::max(0, int(w - kSpacing)), h);
        fitTitle(m_categoryButtons[i]);
    }
    m_closeButton->setGeometry(closeX, kPadding, h, h);
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
    m_busyLabel->setGeometry(8, 8, std::max(0, width() - 54), h);
}

void QuickPOIShelfView::resizeEvent(QResizeEvent *)
{
    layoutButtons();
}

void QuickPOIShelfView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    CardPainter::paintBody(p, rect(), CardStyle::card(QColor::fromRgbF(0.12, 0.12, 0.12, 0.95), 16, QColor::fromRgbF(0.3, 0.3, 0.3, 0.7), 1));
}

void QuickPOIShelfView::handlePOITapped(QPushButton *button)
{
    // Looks up the category's own name, not the button title, so for fuel the delegate gets the
    // general word and not the selected fuel type.
    const QString name = m_localization.localizedStringForKey(button->property("poi_key").toString(),
                                                              button->property("poi_def").toString());
    if (m_delegate)
        m_delegate->quickPOIShelfViewDidRequestSearchCategory(this, button->property("poi_query").toString(), name);
}

void QuickPOIShelfView::handleClose()
{
    // The shelf neither hides nor deletes itself; that is left to the delegate.
    if (m_delegate)
        m_delegate->quickPOIShelfViewDidRequestClose(this);
}

void QuickPOIShelfView::searchCategory(const QString &query, const Coordinate &coordinate, const QString &categoryName)
{
    // Runs until one of the two routes delivers its outcome. When fuel falls back to Nominatim it
    // keeps turning, and executeNominatimSearch stops it.
    m_spinner->startAnimating();
    if (query != QLatin1String("fuel")) {
        executeNominatimSearch(query, coordinate, categoryName);
        return;
    }
    // The shelf can be deleted before the stations arrive; the guarded pointer is then null and
    // the answer is dropped.
    QPointer<QuickPOIShelfView> self(this);
    m_fuel.fetchStationsAroundCoordinate(coordinate, kFuelRadiusKm, [self, query, coordinate, categoryName](
                                                                        const FuelPriceService::StationList &stations,
                                                                        const std::optional<Error> &error) {
        if (!self)
            return;
        if (stations.empty() || error) {
            self->executeNominatimSearch(query, coordinate, categoryName);
            return;
        }
        self->m_spinner->stopAnimating();
        // Read when the answer arrives, so a fuel type changed during the request is already
        // respected.
        const int type = self->m_fuel.selectedFuelType();
        std::vector<std::shared_ptr<Annotation>> annotations;
        for (const auto &station : stations)
            annotations.push_back(std::make_shared<FuelStationAnnotation>(station, type, self->m_localization.isItalian()));
        if (self->m_delegate)
            self->m_delegate->quickPOIShelfViewDidFindPOIs(self, annotations, categoryName);
    });
}

void QuickPOIShelfView::showServiceBusy(double seconds)
{
    m_busy->setSeconds(seconds);
}

QUrl QuickPOIShelfView::nominatimRequestUrl(const QString &query, const Coordinate &c) const
{
    // The box is left, top, right, bottom. For latitude 45 and longitude 9 it is
    // 8.9400,45.0600,9.0600,44.9400, and bounded=1 keeps results inside it. The query is
    // percent-encoded here, so the finished text must be read as already encoded.
    const QByteArray url = m_env.deployment->nominatimURL.toUtf8() + "/search?format=json&amenity="
        + QUrl::toPercentEncoding(query)
        + QString::asprintf("&viewbox=%.4f,%.4f,%.4f,%.4f&bounded=1&limit=15", c.longitude - kViewboxDegrees,
                            c.latitude + kViewboxDegrees, c.longitude + kViewboxDegrees, c.latitude - kViewboxDegrees)
              .toLatin1();
    return QUrl::fromEncoded(url, QUrl::StrictMode);
}

void QuickPOIShelfView::executeNominatimSearch(const QString &query, const Coordinate &coordinate, const QString &categoryName)
{
    HttpRequest request = SearchEngine::nominatimRequest(nominatimRequestUrl(query, coordinate));
    const quint64 number = ++m_searchNumber;
    request.heldNotice = [this, number](double seconds) {
        if (number == m_searchNumber)
            showServiceBusy(seconds);
    };
    showServiceBusy(0);
    m_session->fetch(
        request, this,
        [categoryName](const HttpResponse &response, const std::optional<Error> &error) {
            std::optional<QList<Place>> places;
            if (!error && !response.body.isEmpty())
                places = parseNominatimPlaces(response.body, categoryName);
            return places;
        },
        [this, categoryName, number](std::optional<QList<Place>> places) {
            m_spinner->stopAnimating();
            if (number == m_searchNumber)
                showServiceBusy(0);
            if (!places)
                return;
            std::vector<std::shared_ptr<Annotation>> annotations;
            for (const Place &place : *places)
                annotations.push_back(std::make_shared<PointAnnotation>(place.coordinate, place.title, place.subtitle));
            if (m_delegate)
                m_delegate->quickPOIShelfViewDidFindPOIs(this, annotations, categoryName);
        });
}
