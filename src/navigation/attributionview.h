#pragma once

#include "ui/uicontext.h"
#include "ui/uitext.h"

#include <QPoint>
#include <QRect>
#include <QStringList>
#include <QWidget>

class ClockTimer;
class OSMTileOverlay;
class TrafficTileOverlay;

// The credits of what the map draws, on a strip in its bottom right corner: OpenStreetMap's
// always (its data makes the routes and the places as well as the day map), Esri's for the
// night and satellite styles, TomTom's while its traffic layer draws. A tap shows the address
// of OpenStreetMap's copyright page, until the next tap or kDetailsSeconds. A screen with its
// own map data (the demo) puts its own text in place of the credits. Main thread only.
class AttributionView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 15; // below every card and button the map screen lays out
    static constexpr int kRightMargin = 4;
    static constexpr double kFontSize = 10.5;
    static constexpr double kDetailsSeconds = 8.0;
    static constexpr const char *kCopyrightAddress = "https://www.openstreetmap.org/copyright";

    explicit AttributionView(QWidget *parent = nullptr, UiContext ctx = UiContext::production());
    ~AttributionView() override;

    // What the map draws: its base overlay (none: the satellite imagery) and the traffic layer.
    void setMapContent(const OSMTileOverlay *base, const TrafficTileOverlay *traffic);
    // 0 day, 1 night, 2 satellite.
    void setMapStyle(int style, bool trafficShown);
    // Replaces the credits (empty: the map's own again).
    void setCustomText(const QString &text);
    void showCopyrightAddress(bool show);
    bool showsCopyrightAddress() const { return m_details; }

    // The credits as shown now, one per part.
    QStringList parts() const;
    QString text() const { return m_line.text(); }
    int mapStyle() const { return m_style; }
    bool trafficShown() const { return m_traffic; }
    // Its place in a window of w × h: the bottom right corner, as wide as its text (at most the window).
    QRect cornerRect(int w, int h);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void refresh();
    int preferredWidth();

    UiContext m_ctx;
    TextLine m_line;
    ClockTimer *m_detailsTimer = nullptr;
    QString m_custom;
    int m_style = 0;
    bool m_traffic = false;
    bool m_details = false;
    bool m_pressed = false;
    QPoint m_pressPos;
};
