/*
 * Turns a chosen place into the session's destination and draws what the session makes of it.
 * Places enter through selectLocation and longPressAt, which let the optional destination target
 * replace them and then hand them to choose, or through showPlaces, which only displays them. What
 * follows a choice comes back as session signals, connected in the constructor, that lead to
 * showDestination, showOfferedRoutes and clear. The place pins and the destination pin are tracked
 * separately, so either can be replaced without touching the other.
 */
#include "navigation/routechoice.h"

#include "guidance/navigationsession.h"
#include "mapkit/mapview.h"
#include "navigation/navigationnotices.h"
#include "platform/geo.h"
#include "platform/log.h"
#include "routeviews/routeselectorview.h"
#include "searchui/poiresultscardview.h"
#include "searchui/quickpoishelfview.h"
#include "searchui/searchviewcontroller.h"
#include "tiles/osmtileoverlay.h"

#include <QKeyEvent>
#include <QPushButton>
#include <algorithm>

// The selector must exist and already sit in its parent here: the key filter goes on the parent it
// has at this moment, and eventFilter compares against the same widget.
RouteChoice::RouteChoice(MapView &map, NavigationSession &session, NavigationNotices &notices, ServiceEnv env, Views views,
                         Text text, QObject *parent)
    : QObject(parent), m_map(map), m_session(session), m_notices(notices), m_env(env), m_views(views), m_text(std::move(text))
{
    connect(&session, &NavigationSession::destinationChanged, this, &RouteChoice::showDestination);
    // The routes carried by the signal are ignored; showOfferedRoutes reads them from the session.
    connect(&session, &NavigationSession::routesOffered, this, [this](bool reRequest, const auto &) { showOfferedRoutes(reRequest); });
    connect(&session, &NavigationSession::routeRequestFailed, this, &RouteChoice::resetSearchPill);
    connect(&session, &NavigationSession::cleared, this, &RouteChoice::clear);
    // Only the selector goes. The pill and shelf that showOfferedRoutes hid stay hidden until
    // clear.
    connect(&session, &NavigationSession::tripStarted, this, [this] { m_views.selector->hide(); });
    connect(&session, &NavigationSession::placeOfferChanged, this, [this] {
        const auto &offer = m_session.placeOffer();
        m_notices.showPlaceOffer(offer ? std::optional<QString>(offer->title) : std::nullopt);
    });
    // Keys that reach the screen (the map or a card had the focus and left them).
    if (QWidget *screen = m_views.selector->parentWidget())
        screen->installEventFilter(this);
}

// Takes the key only while the selector is showing; otherwise the event passes on and Escape and
// Back keep their other uses.
bool RouteChoice::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && watched == m_views.selector->parentWidget()) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Escape || key == Qt::Key_Back) && !m_views.selector->isHidden()) {
            m_views.selector->handleCancel();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Starts from the whole map and cuts away the strip under the selector, then one strip per side
// control. Geometries are relative to each widget's parent and are used unconverted, so those
// parents must share the map's origin.
QRect RouteChoice::freeArea() const
{
    QRect area(0, 0, m_map.width(), m_map.height());
    // QRect's bottom is the last row inside. With a map 800 high and the selector's top at 500,
    // the bottom becomes 499 and 500 rows stay free.
    if (!m_views.selector->isHidden())
        area.setBottom(std::min(area.bottom(), m_views.selector->geometry().top() - 1));
    // A control lying wholly in a part already cut off takes nothing more.
    for (QWidget *w : m_views.sideControls) {
        if (!w || w->isHidden() || !w->geometry().intersects(area))
            continue;
        const QRect g = w->geometry();
        // The half holding the control's centre decides the side. On a map 400 wide, a button from
        // x 340 to 387 has its centre at 363, right of 199, so the right edge moves to 339.
        if (g.center().x() >= area.center().x())
            area.setRight(std::min(area.right(), g.left() - 1));
        else
            area.setLeft(std::max(area.left(), g.right() + 1));
    }
    return area;
}

// Unites the bounds of the routes that have points, widens them to a minimum size and fits them
// into freeArea.
void RouteChoice::frameRoutes(const RouteList &routes)
{
    MapRect bounds = MapRect::null();
    for (const auto &r : routes) {
        if (r && r->polyline && r->polyline->pointCount() > 0)
            bounds = bounds.united(MapRect::boundingPoints(r->polyline->points()));
    }
    // Without a single usable point the camera stays where it is.
    if (bounds.isNull())
        return;
    // A few hundred metres at least, so that a short trip does not zoom in beyond the tiles.
    const double minSize = 300.0 * geo::mapPointsPerMeterAtLatitude(geo::coordinateForMapPoint(bounds.center()).latitude);
    // Each dimension grows about its own centre, so a straight north-south route, almost without
    // width, is framed too. With a centre at 1000, a width of 100 and a minimum of 300, the left
    // edge moves from 950 to 850.
    if (bounds.width < minSize)
        bounds = {{bounds.center().x - minSize / 2, bounds.origin.y}, minSize, bounds.height};
    if (bounds.height < minSize)
        bounds = {{bounds.origin.x, bounds.center().y - minSize / 2}, bounds.width, minSize};
    const QRect area = freeArea();
    // The insets are measured from the map's edges. With a height of 800 and a free bottom row of
    // 499, the lower one is 800 - 1 - 499 + 32 = 332.
    const EdgeInsets padding{double(area.top() + kFrameMarginTop), double(area.left() + kFrameMargin),
                             double(m_map.height() - 1 - area.bottom() + kFrameMargin),
                             double(m_map.width() - 1 - area.right() + kFrameMargin)};
    // Straight down and north up: every route whole, none of it under the panel.
    m_map.setCamera(MapProjection::cameraFittingMapRect(bounds, padding, QSizeF(m_map.size()), 0.0, 0.0), true);
}

void RouteChoice::resetSearchPill()
{
    m_views.searchPill->setText(m_text("SEARCH_PLACEHOLDER", "  🔍 Cerca destinazione o indirizzo..."));
}

// An empty notice means there is nothing to tell, so callers pass it on unchecked.
void RouteChoice::showNotice(const QString &notice)
{
    if (notice.isEmpty())
        return;
    Log::line("NavigationViewController", notice);
    m_notices.showToast(notice, NavigationNotices::kNoticeHoldMs);
}

// Common end of selectLocation and longPressAt. The place must be the final one, as it is stored
// among the recent ones just as given.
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
        // The target's answer counts only when it carries a notice; otherwise the title the user
        // picked is kept.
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
    // Dropped before any pin is removed, so an invalid point leaves the map as it was.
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
    // The pin replaces all place pins, and stands where the target moved the place, not under the
    // finger.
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
    // Makes the recent entry that choose skipped during the trip, while the offer can still be
    // read. A dismissed offer is not stored.
    if (const auto &offer = m_session.placeOffer())
        SearchViewController::saveRecentDestinationWithTitle(*m_env.defaults, *m_env.clock, offer->title, offer->coordinate);
    m_session.confirmPlaceOffer();
}

void RouteChoice::showPlaces(const std::vector<std::shared_ptr<Annotation>> &annotations, const QString &categoryName,
                             const QString &announcement)
{
    // The old pins must leave the map before the list is overwritten, since the list is what tells
    // which ones to remove.
    m_map.removeAnnotations(m_poiAnnotations);
    m_poiAnnotations = annotations;
    m_map.addAnnotations(annotations);
    // An empty result moves no camera, but the card still gets the empty list and the announcement
    // is still spoken.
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

// With no destination in the session, only the removal of the old pin happens.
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
    // Filled and shown before framing, because freeArea ignores a hidden selector and the routes
    // could then end up beneath it.
    m_views.selector->setRoutes(*routes);
    m_views.selector->show();
    m_views.selector->raise();
    frameRoutes(*routes);
    m_views.searchPill->hide();
    if (m_views.shelf)
        m_views.shelf->hide();
    // Tiles are fetched ahead only when reRequest is set, and only along the first route.
    if (reRequest && m_overlay) {
        if (auto overlay = m_overlay())
            overlay->prefetchTilesAlongRoute(first, 0, 4000);
    }
}

// The destination pin is left alone here: it follows destinationChanged.
void RouteChoice::clear()
{
    m_views.selector->hide();
    m_views.searchPill->show();
    if (m_views.shelf)
        m_views.shelf->show();
    m_map.removeAnnotations(m_poiAnnotations);
    m_poiAnnotations.clear();
}

AnnotationView *RouteChoice::viewForPlace(MapView &map, const std::shared_ptr<Annotation> &annotation)
{
    // A reused view keeps its callout settings and needs only the new annotation. The cast gives
    // null both when there is none to reuse and when it is of another type.
    auto *pin = qobject_cast<PinAnnotationView *>(map.dequeueReusableAnnotationViewWithIdentifier(QStringLiteral("POIAnnotation")));
    if (pin) {
        pin->setAnnotation(annotation);
    } else {
        pin = new PinAnnotationView(annotation, QStringLiteral("POIAnnotation"));
        pin->setCanShowCallout(true);
        pin->setAnimatesDrop(true);
        pin->setRightCalloutAccessoryView(AnnotationView::makeDetailDisclosureButton());
    }
    pin->setPinTintColor(QColor::fromRgbF(0.15f, 0.65f, 0.35f));
    return pin;
}
