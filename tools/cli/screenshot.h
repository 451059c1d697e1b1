#pragma once

#include "clicommand.h"

#include <QImage>
#include <QJsonObject>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>


// What a named screenshot state gets from `trevalo-cli screenshot NAME ...`.
struct ScreenshotRequest {
    CliContext *ctx = nullptr;
    QString routesFile; // --routes, empty when not given
    QSize size;         // --size WxH; invalid when not given (the shot picks its own)
    qreal scale = 1;    // --scale 1|2 (device pixel ratio of the image)
};

// Renders one state; a null image with *error set on failure.
using ScreenshotRenderer = std::function<QImage(const ScreenshotRequest &, QString *error)>;

// Each screen registers its own names from its own file:
//   static ScreenshotShot tripBarShot("tripbar", "trip bar while navigating", renderTripBar);
struct ScreenshotShot {
    ScreenshotShot(const char *name, const char *description, ScreenshotRenderer render);
};

// A light, map-coloured stage under a view so that its shadows, translucency and dimming show.
class ScreenshotStage : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override;
};

namespace Screenshot {
// Lays out `widget` at `logicalSize`, lets pending events and timers of zero delay run, and
// renders it into an image of logicalSize × scale with that device pixel ratio.
QImage grab(QWidget *widget, QSize logicalSize, qreal scale);
// With --texts every grab notes what it shows; a state's picture is its last grab, so these are
// the texts, controls and vehicle (the puck, else the position dot) of the last one:
// {"size":[w,h],"texts":[{"text":…,"rect":[x,y,w,h]}…],"controls":[{"name":…,"rect":[…]}…],"vehicle":[…]}.
void setRecordsContents(bool on);
QJsonObject lastContents();
} // namespace Screenshot
