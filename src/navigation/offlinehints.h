#pragma once

#include "platform/error.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;
class NavigationNotices;
class OSMTileOverlay;

// What the screen says when nothing reaches it: the demo suggested once when neither the map's
// tiles nor a route request reached any server, and the card of a start with no network and no
// position. Off in the demo, which is what both suggest.
class OfflineHints : public QObject {
    Q_OBJECT
public:
    using Text = std::function<QString(const char *key, const char *italian)>;
    OfflineHints(Clock &clock, NavigationNotices &notices, std::function<std::shared_ptr<OSMTileOverlay>()> tiles,
                 std::function<bool()> hasFix, Text text, QObject *parent = nullptr);

    void setSuggestsDemo(bool suggests) { m_suggestsDemo = suggests; }
    bool hasSuggestedDemo() const { return m_demoSuggested; }
    // The start-up look: a few seconds after start, and again while the first tiles are on their way.
    void watchStart();
    bool isWatchingStart() const;
    // A route request failed: the demo is suggested when that was the network too.
    void routeRequestFailed(const std::optional<Error> &error, int retries = 3);
    void showOfflineCard();
    void positionKnown();

private:
    void showOfflineCardIfOffline(int retries);

    Clock &m_clock;
    NavigationNotices &m_notices;
    std::function<std::shared_ptr<OSMTileOverlay>()> m_tiles;
    std::function<bool()> m_hasFix;
    Text m_text;
    ClockTimer *m_startCheck = nullptr;
    bool m_suggestsDemo = true;
    bool m_routingUnreachable = false;
    bool m_demoSuggested = false;
};
