#include "app/mainwindow.h"

#include "platform/userdefaults.h"
#include "tiles/osmtileoverlay.h"

namespace {
// Where the map opens when nothing better is known.
constexpr Coordinate kDefaultPosition{45.4642, 9.19};
constexpr double kStreetLevelAltitude = 1200.0;
} // namespace

MainWindow::MainWindow(ServiceEnv env, QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Trevalo"));
    resize(1024, 768);

    m_map = new MapView(env, this);
    m_map->setDelegate(&m_styles, this);
    // Day and night maps come from our tile overlay; satellite is the map's own hybrid imagery.
    const int theme = int(env.defaults->integerForKey(QStringLiteral("MapThemeIndex"), 0));
    if (theme == 2) {
        m_map->setMapType(MapView::MapType::Hybrid);
    } else {
        m_baseTiles = std::make_shared<OSMTileOverlay>(env, theme == 1 ? 1 : 0);
        m_map->insertOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(m_baseTiles)), 0, OverlayLevel::AboveRoads);
        if (theme == 1)
            m_map->setSkyColor(QColor(24, 30, 40));
    }
    MapCamera camera;
    camera.centerCoordinate = kDefaultPosition;
    camera.altitude = kStreetLevelAltitude;
    m_map->setCamera(camera);
    setCentralWidget(m_map);
}

MainWindow::~MainWindow()
{
    // The map goes first, while its delegate is still whole.
    m_map->setDelegate(nullptr);
    delete m_map;
}
