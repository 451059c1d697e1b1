#include "navigation/offlinehints.h"

#include "navigation/navigationnotices.h"
#include "platform/clocktimer.h"
#include "platform/log.h"
#include "tiles/osmtileoverlay.h"

#include <QTimer>

OfflineHints::OfflineHints(Clock &clock, NavigationNotices &notices, std::function<std::shared_ptr<OSMTileOverlay>()> tiles,
                           std::function<bool()> hasFix, Text text, QObject *parent)
    : QObject(parent), m_clock(clock), m_notices(notices), m_tiles(std::move(tiles)), m_hasFix(std::move(hasFix)),
      m_text(std::move(text))
{
}

void OfflineHints::watchStart()
{
    if (!m_startCheck)
        m_startCheck = new ClockTimer(m_clock, this);
    m_startCheck->start(3.0, [this] { showOfflineCardIfOffline(4); });
}

bool OfflineHints::isWatchingStart() const
{
    return m_startCheck && m_startCheck->isActive();
}

void OfflineHints::routeRequestFailed(const std::optional<Error> &error, int retries)
{
    if (!m_suggestsDemo || m_demoSuggested)
        return;
    if (error && HttpError::meansNoNetwork(*error))
        m_routingUnreachable = true;
    const std::shared_ptr<OSMTileOverlay> tiles = m_tiles();
    // The satellite theme has no tile overlay of ours to ask: no suggestion then.
    if (!m_routingUnreachable || !tiles || tiles->deliveredTileCount() > 0)
        return;
    if (tiles->unreachableTileCount() == 0) {
        // The first tiles may still be on their way (a network that does not answer takes the
        // tile time-out): ask again a little later.
        if (retries > 0)
            QTimer::singleShot(3000, this, [this, retries] { routeRequestFailed(std::nullopt, retries - 1); });
        return;
    }
    m_demoSuggested = true;
    const QString notice = m_text("OFFLINE_TRY_DEMO", "Nessuna rete: né mappa né percorsi. Per provare Trevalo senza rete: trevalo --demo");
    Log::line("NavigationViewController", notice);
    m_notices.showToast(notice, NavigationNotices::kNoticeHoldMs);
}

void OfflineHints::showOfflineCardIfOffline(int retries)
{
    const std::shared_ptr<OSMTileOverlay> tiles = m_tiles();
    if (!m_suggestsDemo || m_demoSuggested || m_hasFix() || !tiles || tiles->deliveredTileCount() > 0)
        return;
    if (tiles->unreachableTileCount() == 0) {
        if (retries > 0) // the first tiles may still be on their way
            m_startCheck->start(3.0, [this, retries] { showOfflineCardIfOffline(retries - 1); });
        return;
    }
    showOfflineCard();
}

void OfflineHints::showOfflineCard()
{
    m_demoSuggested = true;
    Log::line("NavigationViewController", QStringLiteral("Nessuna rete e nessuna posizione: proposta la demo"));
    m_notices.showOfflineCard();
}

void OfflineHints::positionKnown()
{
    m_notices.hideOfflineCard(); // a position: the screen is no longer empty
}
