#pragma once

#include "platform/serviceenv.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

class MapView;
class OSMTileOverlay;
class QPushButton;
class QWidget;
class TrafficTileOverlay;
class VoiceGuidanceService;

// The column of round buttons at the right edge (recentre, fold, 2D/3D, traffic, map style,
// voice mode, settings) and what the last four switch: the base map's style and tiles, the
// traffic layer with its missing-key alert, and the voice mode.
class MapToolbar : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> recenter;
        std::function<void()> toggle3D;
        std::function<void()> openSettings;
        std::function<void(const QString &)> speak;
        std::function<void(const QString &)> toast;
        std::function<void()> themeApplied; // the base tiles changed under the route lines
        std::function<void()> trafficToggled;
    };
    using Text = std::function<QString(const char *key, const char *italian)>;

    MapToolbar(QWidget &screen, MapView &map, ServiceEnv env, VoiceGuidanceService *voice,
               std::shared_ptr<TrafficTileOverlay> traffic, Text text, Actions actions);

    void layout();
    bool isExpanded() const { return m_expanded; }
    void toggleToolbar();
    void toggleTraffic();
    void applyMapTheme(int index, bool savePreference);
    // Whether the satellite style is offered (the demo has no imagery): when it is not, the
    // theme button skips it and a saved satellite style shows the day map.
    void setOffersSatellite(bool offers);
    bool offersSatellite() const { return m_offersSatellite; }
    void toggleMapTheme();
    void toggleMute();
    // The voice mode or the voice's health may have changed: the button says which.
    void refreshVoiceButton();
    void set3DTitle(bool is3D);

    const std::shared_ptr<OSMTileOverlay> &osmOverlay() const { return m_osm; }
    const std::shared_ptr<TrafficTileOverlay> &trafficOverlay() const { return m_traffic; }
    QPushButton *recenterButton() const { return m_recenter; }
    QPushButton *toggleToolbarButton() const { return m_toggle; }
    QPushButton *view3DButton() const { return m_view3D; }
    QPushButton *trafficButton() const { return m_trafficButton; }
    QPushButton *themeButton() const { return m_theme; }
    QPushButton *muteButton() const { return m_mute; }
    QPushButton *settingsButton() const { return m_settings; }
    // The whole column, bottom up.
    std::vector<QPushButton *> columnButtons() const { return {m_recenter, m_toggle, m_view3D, m_trafficButton, m_theme, m_mute, m_settings}; }
    QWidget *trafficAlert() const { return m_trafficAlert; }
    bool voiceUnavailable() const { return m_voiceUnavailable; }

private:
    void showTrafficKeyAlert();

    QWidget &m_screen;
    MapView &m_map;
    ServiceEnv m_env;
    VoiceGuidanceService *m_voice;
    std::shared_ptr<TrafficTileOverlay> m_traffic;
    std::shared_ptr<OSMTileOverlay> m_osm;
    Text m_text;
    Actions m_actions;
    bool m_expanded = false;
    bool m_offersSatellite = true;
    bool m_voiceUnavailable = false;
    QPushButton *m_recenter = nullptr;
    QPushButton *m_toggle = nullptr;
    QPushButton *m_view3D = nullptr;
    QPushButton *m_trafficButton = nullptr;
    QPushButton *m_theme = nullptr;
    QPushButton *m_mute = nullptr;
    QPushButton *m_settings = nullptr;
    QPointer<QWidget> m_trafficAlert;
};
