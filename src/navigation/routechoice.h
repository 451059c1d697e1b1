#pragma once

#include "mapkit/annotation.h"
#include "platform/coordinate.h"
#include "platform/serviceenv.h"
#include "routing/routeinfo.h"

#include <QObject>
#include <QPointF>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AnnotationView;
class MapView;
class NavigationNotices;
class NavigationSession;
class OSMTileOverlay;
class POIResultsCardView;
class QPushButton;
class QuickPOIShelfView;
class RouteSelectorView;

// Choosing where to go and by which route, on the map: the places chosen (a long press, a
// search result, a nearby place) and their pins, the destination pin, the routes offered in the
// selector and framed on the map, and the "navigate here" offer of a place chosen during a trip.
class RouteChoice : public QObject {
    Q_OBJECT
public:
    struct PlaceChoice {
        Coordinate coordinate;
        QString title;
        QString notice; // shown when the place is not the one pressed
    };
    using DestinationTarget = std::function<std::optional<PlaceChoice>(const Coordinate &chosen)>;
    using Text = std::function<QString(const char *key, const char *italian)>;
    struct Views {
        RouteSelectorView *selector = nullptr;
        QPushButton *searchPill = nullptr;
        QuickPOIShelfView *shelf = nullptr; // optional
        POIResultsCardView *card = nullptr;
        // Buttons standing over the map at its sides (the toolbar column): routes are framed
        // beside them while they show.
        std::vector<QWidget *> sideControls;
    };
    // Room kept around the routes inside the free part of the map; above them also the height
    // of the destination pin, which stands over its point.
    static constexpr int kFrameMargin = 32;
    static constexpr int kFrameMarginTop = 48;

    RouteChoice(MapView &map, NavigationSession &session, NavigationNotices &notices, ServiceEnv env, Views views, Text text,
                QObject *parent = nullptr);

    void setDestinationTarget(DestinationTarget target) { m_destinationTarget = std::move(target); }
    void setSpeaker(std::function<void(const QString &)> speak) { m_speak = std::move(speak); }
    void setTilePrefetcher(std::function<std::shared_ptr<OSMTileOverlay>()> overlay) { m_overlay = std::move(overlay); }

    const std::shared_ptr<PointAnnotation> &destinationPin() const { return m_destinationPin; }
    const std::vector<std::shared_ptr<Annotation>> &poiAnnotations() const { return m_poiAnnotations; }

    // A place chosen on the search page, a pin's callout or the places card.
    void selectLocation(const Coordinate &coordinate, const QString &title);
    void longPressAt(const QPointF &point);
    void showPlaces(const std::vector<std::shared_ptr<Annotation>> &annotations, const QString &categoryName,
                    const QString &announcement);
    void answerPlaceOffer(bool navigate);
    void resetSearchPill();
    // The green pin of a place, with its callout's detail button (reused when the map has one).
    static AnnotationView *viewForPlace(MapView &map, const std::shared_ptr<Annotation> &annotation);
    // The part of the map the selector and the side controls leave free (map coordinates).
    QRect freeArea() const;

protected:
    // Escape and the system's back key leave the route choice as its cancel button does.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void choose(const Coordinate &coordinate, const QString &title);
    void showNotice(const QString &notice);
    void showDestination();
    void showOfferedRoutes(bool reRequest);
    void frameRoutes(const RouteList &routes);
    void clear();

    MapView &m_map;
    NavigationSession &m_session;
    NavigationNotices &m_notices;
    ServiceEnv m_env;
    Views m_views;
    Text m_text;
    DestinationTarget m_destinationTarget;
    std::function<void(const QString &)> m_speak;
    std::function<std::shared_ptr<OSMTileOverlay>()> m_overlay;
    std::shared_ptr<PointAnnotation> m_destinationPin;
    std::vector<std::shared_ptr<Annotation>> m_poiAnnotations;
};
