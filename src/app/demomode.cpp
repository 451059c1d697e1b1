#include "app/demomode.h"

#include "demo/demoanswers.h"
#include "navigation/attributionview.h"
#include "navigation/navigationviewcontroller.h"
#include "platform/clock.h"
#include "platform/geo.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"
#include "searchui/searchviewcontroller.h"
#include "speech/localizationmanager.h"

#include <QEvent>
#include <QLabel>
#include <QWidget>

namespace {

// Keeps the badge at its corner when the window changes size.
class CornerKeeper : public QObject {
public:
    CornerKeeper(QWidget *window, QLabel *badge) : QObject(window), m_window(window), m_badge(badge)
    {
        window->installEventFilter(this);
        place();
        // Above the map and its controls; the modal pages opened later cover them.
        m_badge->raise();
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            place();
        return false;
    }

private:
    void place()
    {
        // Top right beside the toolbar column.
        m_badge->adjustSize();
        m_badge->move(m_window->width() - m_badge->width() - 84, 24);
    }
    QWidget *m_window;
    QLabel *m_badge;
};

} // namespace

bool DemoMode::load(QString *error)
{
    const QString dir = DemoDataSet::locate();
    if (dir.isEmpty()) {
        if (error)
            *error = QStringLiteral("dati della demo non trovati (share/trevalo/demo)");
        return false;
    }
    if (!m_data.load(dir, error))
        return false;
    Log::line("DemoMode", QStringLiteral("Demo di %1 da %2").arg(m_data.region(), dir));
    return true;
}

bool DemoMode::startServer(QString *error)
{
    // The server is built on m_data, so load() must have succeeded before. A second call replaces
    // the earlier server.
    m_server = std::make_unique<DemoServer>(m_data);
    return m_server->start(error);
}

bool DemoMode::start(QString *error)
{
    if (!load(error))
        return false;
    // The user's directories are read before setStandard() replaces them. Settings and caches move
    // to a `demo` subdirectory of the user's own; the temporary directory stays the same.
    const Paths user;
    Paths::setStandard(user.configDir() + QStringLiteral("/demo"), user.cachesDir() + QStringLiteral("/demo"), user.tempDir());
    if (!startServer(error))
        return false;
    // The deployment is asked of the server only once it runs, and set last, so a failed start
    // leaves the process's deployment as it was.
    DeploymentConfig::setCurrent(m_server->deployment());
    return true;
}

void DemoMode::seedRecentDestinations(UserDefaults &defaults, Clock &clock) const
{
    // The presence of the key decides, not its content, so a list the user already has is left
    // alone at later starts.
    if (defaults.contains(QLatin1String(kPrefRecentDestinations)))
        return;
    // Saved oldest first: the list shows the newest on top, in the data set's order.
    const auto &places = m_data.destinations();
    // With places A, B, C in the data set, C is saved first and A last, which makes A the most
    // recent.
    for (auto it = places.rbegin(); it != places.rend(); ++it)
        SearchViewController::saveRecentDestinationWithTitle(defaults, clock, it->title, it->coordinate);
}

// Narrows the places to those reachable from the car, then takes the nearest to the press. The
// distance is measured from the press, while the origin serves only to filter.
std::optional<DemoMode::Choice> DemoMode::destinationForPress(const Coordinate &pressed,
                                                              const std::optional<Coordinate> &origin,
                                                              const LocalizationManager &localization) const
{
    // Only a destination some recording goes to from where the car is: the others would be
    // answered with a route from elsewhere.
    const DemoAnswers answers(m_data);
    std::vector<const DemoDataSet::Place *> candidates;
    if (origin && origin->isValid()) {
        for (const DemoDataSet::Place &place : m_data.destinations())
            if (answers.hasRecordedRoute(*origin, place.coordinate))
                candidates.push_back(&place);
    }
    // With no valid position, or none of the recordings fitting it, all the places compete. The
    // result is therefore empty only when the data set has no destinations.
    if (candidates.empty()) {
        for (const DemoDataSet::Place &place : m_data.destinations())
            candidates.push_back(&place);
    }
    std::optional<Choice> best;
    for (const DemoDataSet::Place *place : candidates) {
        const double d = geo::distance(pressed, place->coordinate);
        // The strict comparison keeps the earlier place in the data set's order when two are
        // equally far.
        if (!best || d < best->distance)
            best = Choice{*place, d, QString()};
    }
    // A press 120 m away gets no notice, nor does one at exactly 150 m; at 400 m the notice names
    // the place chosen instead.
    if (best && best->distance > kAtDestinationMeters) {
        best->notice = LocalizationManager::formatText(
            localization.localizedStringForKey(QStringLiteral("DEMO_NEAREST_DESTINATION")), {best->place.title});
    }
    return best;
}

void DemoMode::decorate(NavigationViewController &controller, const LocalizationManager &localization) const
{
    // Only the recorded places have routes: a destination elsewhere is taken to the nearest of them.
    controller.setDestinationTarget([this, &controller, &localization](const Coordinate &pressed) {
        std::optional<Coordinate> origin;
        if (controller.currentLocation())
            origin = controller.currentLocation()->coordinate;
        std::optional<NavigationViewController::PlaceChoice> target;
        if (std::optional<Choice> c = destinationForPress(pressed, origin, localization))
            target = NavigationViewController::PlaceChoice{c->place.coordinate, c->place.title, c->notice};
        return target;
    });
    controller.setSuggestsDemoWhenOffline(false);
    // The data set holds day and night tiles only: no satellite imagery to offer.
    controller.setOffersSatellite(false);
    QWidget *window = &controller;
    auto *badge = new QLabel(QStringLiteral("Demo"), window);
    badge->setObjectName(QStringLiteral("demoBadge"));
    QFont font = badge->font();
    font.setPixelSize(20);
    font.setBold(true);
    badge->setFont(font);
    badge->setStyleSheet(QStringLiteral("QLabel { color: white; background: rgba(230, 81, 0, 235); border-radius: 10px; padding: 6px 16px; }"));
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge->show();
    new CornerKeeper(window, badge);
    // The demo's map is drawn from its own data set: the map's credit is the set's.
    if (AttributionView *attribution = controller.attributionView())
        attribution->setCustomText(m_data.attribution());
}
