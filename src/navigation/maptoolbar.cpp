/*
 * Builds the column of round buttons over the map and carries out their taps. Recentre, 2D/3D and
 * settings are handed on to the actions; traffic, theme and voice are worked here, on the map's
 * overlays, the stored settings and the voice service, followed by a new icon and a spoken or
 * shown message. Theme and traffic tiles share one overlay level, so their order there is restored
 * after each theme change. layout() has to run again whenever the screen changes size.
 */
#include "navigation/maptoolbar.h"

#include "guidance/voiceguidanceservice.h"
#include "mapkit/mapview.h"
#include "navigation/navstyle.h"
#include "platform/speechsynthesizer.h"
#include "platform/userdefaults.h"
#include "settings/settingsviewcontroller.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/traffictileoverlay.h"
#include "ui/uiscale.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using navstyle::fade;

namespace {
// An index other than 1 or 2 gets the day icon, so an odd stored value still has a picture.
QString themeIcon(int index)
{
    return index == 2 ? QStringLiteral("theme-satellite") : index == 1 ? QStringLiteral("theme-night") : QStringLiteral("theme-day");
}
// Full voice, alerts only, muted.
QString voiceIcon(int mode)
{
    return mode == 2 ? QStringLiteral("voice-muted") : mode == 1 ? QStringLiteral("voice-alerts") : QStringLiteral("voice-full");
}
constexpr auto kVoiceUnavailableIcon = "voice-unavailable";
} // namespace

// The recenter, toggle3D, openSettings, speak and toast actions are called without a check and
// must be set; trafficToggled and themeApplied may be empty. Voice and traffic may be null, and
// their buttons then do nothing.
MapToolbar::MapToolbar(QWidget &screen, MapView &map, ServiceEnv env, VoiceGuidanceService *voice,
                       std::shared_ptr<TrafficTileOverlay> traffic, Text text, Actions actions)
    : QObject(&screen), m_screen(screen), m_map(map), m_env(env), m_voice(voice), m_traffic(std::move(traffic)),
      m_text(std::move(text)), m_actions(std::move(actions))
{
    const QRect square(0, 0, 50, 50);
    m_recenter = navstyle::circularButton(QStringLiteral("recenter"), square, &screen);
    connect(m_recenter, &QPushButton::clicked, this, [this] { m_actions.recenter(); });
    m_toggle = navstyle::circularButton(QStringLiteral("chevron-left"), square, &screen);
    connect(m_toggle, &QPushButton::clicked, this, [this] { toggleToolbar(); });
    m_view3D = navstyle::circularButton(QString(), square, &screen, QStringLiteral("2D"));
    // Restyles by replacing text, so the literal must match what circularButton writes; otherwise
    // nothing is replaced and the title keeps the common style.
    m_view3D->setStyleSheet(m_view3D->styleSheet().replace(
        QStringLiteral("color: white; font-size: 22px;"), QStringLiteral("color: rgb(51,179,255); font-size: 17px; font-weight: bold;")));
    connect(m_view3D, &QPushButton::clicked, this, [this] { m_actions.toggle3D(); });
    m_trafficButton = navstyle::circularButton(QStringLiteral("traffic"), square, &screen);
    connect(m_trafficButton, &QPushButton::clicked, this, [this] { toggleTraffic(); });
    // Only the icon follows the stored theme here; the map changes when applyMapTheme is called.
    m_theme = navstyle::circularButton(themeIcon(int(m_env.defaults->integerForKey(QString::fromLatin1(kPrefMapThemeIndex), 0))),
                                       square, &screen);
    connect(m_theme, &QPushButton::clicked, this, [this] { toggleMapTheme(); });
    m_mute = navstyle::circularButton(voiceIcon(m_voice ? m_voice->voiceMode() : 0), square, &screen);
    connect(m_mute, &QPushButton::clicked, this, [this] { toggleMute(); });
    m_settings = navstyle::circularButton(QStringLiteral("settings"), square, &screen);
    connect(m_settings, &QPushButton::clicked, this, [this] { m_actions.openSettings(); });
    for (QPushButton *b : {m_view3D, m_trafficButton, m_theme, m_mute, m_settings})
        b->hide();
}

void MapToolbar::layout()
{
    const int W = m_screen.width(), H = m_screen.height();
    const int x = W - 64;
    // Slots counted from the bottom edge, 56 px apart: a 50 px button and a 6 px gap. On a screen
    // 800 high they run from 732 up to 396. There are seven, so columnButtons() must not return
    // more.
    const int ys[] = {H - 68, H - 124, H - 180, H - 236, H - 292, H - 348, H - 404};
    const std::vector<QPushButton *> column = columnButtons();
    for (std::size_t i = 0; i < column.size(); ++i)
        column[i]->setGeometry(x, ys[i], 50, 50);
    if (m_trafficAlert)
        m_trafficAlert->setGeometry(0, 0, W, H);
}

void MapToolbar::set3DTitle(bool is3D)
{
    // The title names the mode a tap leads to, not the one that is on.
    m_view3D->setText(is3D ? QStringLiteral("2D") : QStringLiteral("3D"));
}

void MapToolbar::toggleToolbar()
{
    // The state flips at once, while the fades are still to run; each fade's end reads it again,
    // so a quick second tap decides what becomes of the buttons.
    m_expanded = !m_expanded;
    QPushButton *buttons[] = {m_view3D, m_trafficButton, m_theme, m_mute, m_settings};
    // The fade's effect goes once the buttons stand still: it would cost every frame of the map.
    if (m_expanded) {
        for (QPushButton *b : buttons) {
            auto *effect = new QGraphicsOpacityEffect(b);
            // Transparent before show(), so that the button does not flash at full strength.
            // Setting the effect also deletes one left from an earlier fade.
            effect->setOpacity(0.0);
            b->setGraphicsEffect(effect);
            b->show();
            b->raise();
            fade(b, 1.0, 300, [this, b] {
                // If the toolbar was folded meanwhile, the effect is left for the fade-out, which
                // removes it at its own end.
                if (m_expanded)
                    b->setGraphicsEffect(nullptr);
            });
        }
        navstyle::setButtonIcon(m_toggle, QStringLiteral("chevron-right"));
    } else {
        for (QPushButton *b : buttons) {
            fade(b, 0.0, 250, [this, b] {
                // Reopened before the fade-out ended: hiding now would take away buttons that are
                // meant to show.
                if (m_expanded)
                    return;
                b->hide();
                b->setGraphicsEffect(nullptr);
            });
        }
        navstyle::setButtonIcon(m_toggle, QStringLiteral("chevron-left"));
    }
}

void MapToolbar::toggleTraffic()
{
    if (!m_traffic)
        return;
    // The flag changes before trafficToggled is called and the map's overlays after it, so the
    // callback sees the new state with the old overlays.
    m_traffic->setIsEnabled(!m_traffic->isEnabled());
    if (m_actions.trafficToggled)
        m_actions.trafficToggled();
    const MapOverlay overlay(std::static_pointer_cast<TileOverlay>(m_traffic));
    if (!m_traffic->isEnabled()) {
        m_map.removeOverlay(overlay);
        navstyle::setButtonIcon(m_trafficButton, QStringLiteral("traffic-off"));
        m_actions.speak(m_text("TRAFFIC_OFF", "Traffico disattivato."));
        return;
    }
    // Added only when the map does not hold it yet, so that the layer is not listed twice.
    const auto overlays = m_map.overlays();
    if (std::find(overlays.begin(), overlays.end(), overlay) == overlays.end())
        m_map.addOverlay(overlay, OverlayLevel::AboveRoads);
    navstyle::setButtonIcon(m_trafficButton, QStringLiteral("traffic"));
    m_actions.speak(m_text("TRAFFIC_ON", "Traffico attivato."));
    // Without a valid key the layer stays switched on; the alert tells the driver why no traffic
    // flow shows.
    if (!m_traffic->hasValidApiKey())
        showTrafficKeyAlert();
}

void MapToolbar::showTrafficKeyAlert()
{
    // A card over a dimmed backdrop, with the settings and OK buttons.
    delete m_trafficAlert;
    // The backdrop covers the whole screen, so the buttons under it get no taps. It owns the card
    // and everything in it; deleting it removes the whole alert.
    auto *backdrop = new QWidget(&m_screen);
    navstyle::styleCard(backdrop, QStringLiteral("alertBackdrop"), QStringLiteral("background: rgba(0,0,0,115);"));
    backdrop->setGeometry(m_screen.rect());
    auto *card = new QWidget(backdrop);
    navstyle::styleCard(card, QStringLiteral("alertCard"),
                        QStringLiteral("background: rgba(44,44,46,250); border-radius: 14px; border: 1px solid rgba(255,255,255,40);"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 18, 20, 12);
    auto *title = new QLabel(m_text("TRAFFIC_KEY_TITLE", "Traffico in Tempo Reale"), card);
    title->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 17px;"));
    title->setAlignment(Qt::AlignCenter);
    auto *message = new QLabel(m_text("TRAFFIC_KEY_MSG", "Il livello del traffico è attivo ma richiede una chiave API TomTom per visualizzare il flusso in tempo reale."), card);
    message->setWordWrap(true);
    message->setStyleSheet(QStringLiteral("color: rgba(255,255,255,220); font-size: 13px;"));
    message->setAlignment(Qt::AlignCenter);
    auto *settings = new QPushButton(m_text("SETTINGS_TITLE", "⚙️ Impostazioni"), card);
    auto *ok = new QPushButton(QStringLiteral("OK"), card);
    for (QPushButton *b : {settings, ok}) {
        b->setMinimumHeight(UiScale::kMinimumTouchTarget);
        b->setStyleSheet(QStringLiteral("QPushButton { color: rgb(10,132,255); font-size: 16px; background: transparent; border: none; border-top: 1px solid rgba(255,255,255,40); }"));
    }
    // Has to follow the loop: it edits the style sheet set there to make the settings button bold.
    settings->setStyleSheet(settings->styleSheet().replace(QStringLiteral("font-size: 16px;"), QStringLiteral("font-size: 16px; font-weight: bold;")));
    layout->addWidget(title);
    layout->addWidget(message);
    layout->addWidget(settings);
    layout->addWidget(ok);
    // 24 px stay free on each side, up to 400: a screen 360 wide gives 312. The width is fixed
    // before adjustSize() so that the wrapped message finds its height, and the centring below
    // needs that final size.
    card->setFixedWidth(std::min(m_screen.width() - 48, 400));
    card->adjustSize();
    card->move((m_screen.width() - card->width()) / 2, (m_screen.height() - card->height()) / 2);
    // Deleted later, not at once, because the clicked button is itself a child of the backdrop and
    // is still sending its signal.
    connect(ok, &QPushButton::clicked, backdrop, &QWidget::deleteLater);
    connect(settings, &QPushButton::clicked, this, [this, backdrop] {
        backdrop->deleteLater();
        m_actions.openSettings();
    });
    backdrop->show();
    backdrop->raise();
    m_trafficAlert = backdrop;
}

void MapToolbar::setOffersSatellite(bool offers)
{
    m_offersSatellite = offers;
    // Falls back to the day map without saving, so the stored choice of satellite survives.
    // Offering it again does not bring it back by itself; applyMapTheme must be called.
    if (!offers && m_map.mapType() == MapView::MapType::Hybrid)
        applyMapTheme(0, false);
}

void MapToolbar::applyMapTheme(int index, bool savePreference)
{
    // Corrected before the saving below, so a satellite request that cannot be met is stored as 0.
    if (index == 2 && !m_offersSatellite)
        index = 0;
    if (savePreference) {
        m_env.defaults->setInteger(QString::fromLatin1(kPrefMapThemeIndex), index);
        m_env.defaults->synchronize();
    }
    // The old base tiles go first, so that two themes never lie on the map together. In satellite
    // mode m_osm stays null.
    if (m_osm) {
        m_map.removeOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(m_osm)));
        m_osm.reset();
    }
    if (index == 2) {
        m_map.setMapType(MapView::MapType::Hybrid);
        m_map.setSkyColor(QColor(24, 30, 40));
    } else {
        m_map.setMapType(MapView::MapType::Standard);
        m_osm = std::make_shared<OSMTileOverlay>(m_env, index == 1 ? 1 : 0);
        // Index 0 puts the base tiles beneath whatever else is on this level.
        m_map.insertOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(m_osm)), 0, OverlayLevel::AboveRoads);
        m_map.setSkyColor(index == 1 ? QColor(24, 30, 40) : QColor(200, 216, 232));
    }
    if (m_theme)
        navstyle::setButtonIcon(m_theme, themeIcon(index == 1 || index == 2 ? index : 0));
    // Taken out and added again so that the traffic ends up after the new base tiles and is drawn
    // over them.
    if (m_traffic && m_traffic->isEnabled()) {
        const MapOverlay traffic(std::static_pointer_cast<TileOverlay>(m_traffic));
        m_map.removeOverlay(traffic);
        m_map.addOverlay(traffic, OverlayLevel::AboveRoads);
    }
    if (m_actions.themeApplied)
        m_actions.themeApplied();
}

// Goes from day (0) to night (1) to satellite (2) and back to day. Satellite is recognised by the
// map type, as it has no tile overlay to ask. With neither, no theme has been applied yet and
// night comes first.
void MapToolbar::toggleMapTheme()
{
    int next;
    if (m_map.mapType() == MapView::MapType::Hybrid)
        next = 0;
    else if (m_osm)
        next = (m_osm->theme() + 1) % 3;
    else
        next = 1;
    // applyMapTheme makes the same correction, but the message spoken below depends on this value:
    // from night without satellite, (1 + 1) % 3 = 2 becomes 0 and the day text is spoken.
    if (next == 2 && !m_offersSatellite)
        next = 0;
    applyMapTheme(next, true);
    m_actions.speak(next == 2   ? m_text("SAT_MODE", "Modalità satellite attivata.")
                    : next == 1 ? m_text("NIGHT_MODE", "Modalità notturna attivata.")
                                : m_text("DAY_MODE", "Mappa standard attivata."));
}

void MapToolbar::toggleMute()
{
    if (!m_voice)
        return;
    // The flag holds what refreshVoiceButton last found, and this branch does not ask the
    // synthesizer again. Whoever learns that its availability changed must call
    // refreshVoiceButton. Until then a tap only explains, and the voice mode stays as it was.
    if (m_voiceUnavailable) {
        m_actions.toast(m_text("VOICE_UNAVAILABLE", "Voce non disponibile: nessun sintetizzatore vocale attivo."));
        return;
    }
    m_voice->cycleVoiceMode();
    refreshVoiceButton();
    m_actions.toast(QStringLiteral("%1 %2").arg(m_voice->currentModeIcon(), m_voice->currentModeTitle()));
}

void MapToolbar::refreshVoiceButton()
{
    if (!m_voice)
        return;
    const bool unavailable = !m_voice->synthesizer().isAvailable();
    // Compared with the previous state before that is overwritten, so the toast comes once, when
    // the voice is lost, and not at each refresh.
    if (unavailable && !m_voiceUnavailable)
        m_actions.toast(m_text("VOICE_UNAVAILABLE", "Voce non disponibile: nessun sintetizzatore vocale attivo."));
    m_voiceUnavailable = unavailable;
    navstyle::setButtonIcon(m_mute, unavailable ? QString::fromLatin1(kVoiceUnavailableIcon) : voiceIcon(m_voice->voiceMode()));
    m_mute->setToolTip(unavailable ? m_text("VOICE_UNAVAILABLE", "Voce non disponibile: nessun sintetizzatore vocale attivo.")
                                   : m_voice->currentModeTitle());
}
