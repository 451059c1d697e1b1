#include "navigation/routechoice.h"

#include "guidance/navigationsession.h"
#include "mapkit/mapview.h"
#include "navigation/navigationnotices.h"
#include "platform/log.h"
#include "routeviews/routeselectorview.h"
#include "searchui/poiresultscardview.h"
#include "searchui/quickpoishelfview.h"
#include "searchui/searchviewcontroller.h"
#include "tiles/osmtileoverlay.h"

#include <QPushButton>

RouteChoice::RouteChoice(MapView &map, NavigationSession &session, NavigationNotices &notices, ServiceEnv env, Views views,
                         Text text, QObject *parent)
    : QObject(parent), m_map(map), m_session(session), m_notices(notices), m_env(env), m_views(views), m_text(std::move(text))
{
    connect(&session, &NavigationSession::destinationChanged, this, &RouteChoice::showDestination);
    connect(&session, &NavigationSession::routesOffered, this, [this](bool reRequest, const auto &) { showOfferedRoutes(reRequest); });
    connect(&session, &NavigationSession::routeRequestFailed, this, &RouteChoice::resetSearchPill);
    connect(&session, &NavigationSession::cleared, this, &RouteChoice::clear);
    connect(&session, &NavigationSession::tripStarted, this, [this] { m_views.selector->hide(); });
    connect(&session, &NavigationSession::placeOfferChanged, this, [this] {
        const auto &offer = m_session.placeOffer();
        m_notices.showPlaceOffer(offer ? std::optional<QString>(offer->title) : std::nullopt);
    });
}

void RouteChoice::resetSearchPill()
{
    m_views.searchPill->setText(m_text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."));
}

void RouteChoice::showNotice(const QString &notice)
{
    if (notice.isEmpty())
        return;
    Log::line("NavigationViewController", notice);
    m_notices.showToast(notice, NavigationNotices::kNoticeHoldMs);
}

void RouteChoice::choose(const Coordinate &coordinate, const QString &title)
{
    // During a trip the place is only offered; it joins the recent ones once taken.
    if (!m_session.isNavigating())
        SearchViewController::saveRecentDestinationWithTitle(*m_env.defaults, *m_env.clock, title, coordinate);
    resetSearchPill();
    m_session.chooseDestination(coordinate, title);
}

void RouteChoice::selectLocation(const Coordinate &chosen, const QString &chosenTitle)
{
    Coordinate coordinate = chosen;
    QString title = chosenTitle;
    if (m_destinationTarget) {
        if (std::optional<PlaceChoice> target = m_destinationTarget(chosen); target && !target->notice.isEmpty()) {
            coordinate = target->coordinate;
            title = target->title;
            showNotice(target->notice);
        }
    }
    choose(coordinate, title);
}

void RouteChoice::longPressAt(const QPointF &point)
{
    const Coordinate pressed = m_map.convertPoint(point);
    if (!pressed.isValid())
        return;
    // A point on the map has no name of its own: the target's place, when there is one, is taken
    // with its name even when it lies where the press was.
    PlaceChoice choice{pressed, m_text("POINT_ON_MAP", "Punto sulla mappa"), QString()};
    if (m_destinationTarget) {
        if (std::optional<PlaceChoice> target = m_destinationTarget(pressed))
            choice = std::move(*target);
    }
    showNotice(choice.notice);
    m_map.removeAnnotations(m_poiAnnotations);
    m_poiAnnotations.clear();
    auto pin = std::make_shared<PointAnnotation>(choice.coordinate, m_text("SELECTED_DESTINATION", "Destinazione selezionata"));
    m_poiAnnotations.push_back(pin);
    m_map.addAnnotation(pin);
    choose(choice.coordinate, choice.title);
}

void RouteChoice::answerPlaceOffer(bool navigate)
{
    if (!navigate) {
        m_session.dismissPlaceOffer();
        return;
    }
    if (const auto &offer = m_session.placeOffer())
        SearchViewController::saveRecentDestinationWithTitle(*m_env.defaults, *m_env.clock, offer->title, offer->coordinate);
    m_session.confirmPlaceOffer();
}

void RouteChoice::showPlaces(const std::vector<std::shared_ptr<Annotation>> &annotations, const QString &categoryName,
                             const QString &announcement)
{
    m_map.removeAnnotations(m_poiAnnotations);
    m_poiAnnotations = annotations;
    m_map.addAnnotations(annotations);
    if (!annotations.empty())
        m_map.showAnnotations(annotations, true);
    if (m_views.card) {
        const auto &location = m_session.currentLocation();
        m_views.card->showWithAnnotations(annotations, categoryName,
                                          location ? std::optional<Coordinate>(location->coordinate) : std::nullopt);
        m_views.card->raise();
    }
    if (m_speak)
        m_speak(announcement);
}

void RouteChoice::showDestination()
{
    if (m_destinationPin) {
        m_map.removeAnnotation(m_destinationPin);
        m_destinationPin.reset();
    }
    if (const auto &d = m_session.destination()) {
        m_destinationPin = std::make_shared<PointAnnotation>(d->coordinate, d->title.isEmpty() ? QStringLiteral("Destinazione") : d->title);
        m_map.addAnnotation(m_destinationPin);
    }
}

void RouteChoice::showOfferedRoutes(bool reRequest)
{
    resetSearchPill();
    const auto &routes = m_session.offeredRoutes();
    if (!routes || routes->empty())
        return;
    const auto &first = routes->front();
    if (first->polyline && first->polyline->pointCount() > 0) {
        m_map.setVisibleMapRect(MapRect::boundingPoints(first->polyline->points()),
                                EdgeInsets{120, 60, reRequest ? 240.0 : 220.0, 60}, true);
    }
    m_views.selector->setRoutes(*routes);
    m_views.selector->show();
    m_views.selector->raise();
    m_views.searchPill->hide();
    if (m_views.shelf)
        m_views.shelf->hide();
    if (reRequest && m_overlay) {
        if (auto overlay = m_overlay())
            overlay->prefetchTilesAlongRoute(first, 0, 4000);
    }
}

void RouteChoice::clear()
{
    m_views.selector->hide();
    m_views.searchPill->show();
    if (m_views.shelf)
        m_views.shelf->show();
    m_map.removeAnnotations(m_poiAnnotations);
    m_poiAnnotations.clear();
}
