#pragma once

#include "mapkit/mapview.h"
#include "navigation/routestyles.h"

#include <QMainWindow>
#include <memory>

class OSMTileOverlay;

// The one window; it holds the main screen for the life of the process. Until the main screen
// exists it shows the map at the saved theme, centred on the default position.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(ServiceEnv env, QWidget *parent = nullptr);
    ~MainWindow() override;

    MapView *mapView() const { return m_map; }

private:
    RouteStyles m_styles;
    MapView *m_map = nullptr;
    std::shared_ptr<OSMTileOverlay> m_baseTiles;
};
