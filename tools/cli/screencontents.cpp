// What a screenshot shows, as JSON (--texts): its texts, its controls and the vehicle puck.
#include "screenshot.h"

#include "mapkit/annotationview.h"
#include "navigation/vehicleannotation.h"
#include "settings/settingscontrols.h"
#include "ui/uiwidgets.h"
#include "ui/visiblecontent.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCoreApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QPainter>
#include <optional>

namespace {
// While this is on, each grab() replaces g_last; switching it in either direction clears what was
// noted.
bool g_records = false;
QJsonObject g_last;

QJsonArray rectArray(const QRectF &r)
{
    // Rounds outwards so that the whole text stays covered: x 10.4 with width 20.2 ends at 30.6
    // and becomes x 10, width 21.
    const QRect a = r.toAlignedRect();
    return {a.x(), a.y(), a.width(), a.height()};
}

// `root` must be the widget itself or one of its ancestors, as mapTo requires. The result is in
// logical pixels, without the image's scale.
QRect rectIn(const QWidget *widget, const QWidget *root)
{
    return QRect(widget->mapTo(root, QPoint()), widget->size());
}

// A widget that acts on a tap (or takes typing), and what to call it.
std::optional<QString> controlName(QWidget *w)
{
    // nullopt means the widget is not a control. The branches below only supply a fallback; the
    // object name comes first, then the accessible name, then this visible title, and the class
    // name last, so a control always has something to be called.
    QString fallback;
    if (auto *card = qobject_cast<CardButton *>(w))
        fallback = card->title();
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        fallback = button->text();
    else if (auto *cell = qobject_cast<TableCell *>(w)) {
        // A row with neither a selection style nor an accessory is only for reading and is not
        // listed.
        if (cell->selectionStyle() == TableCell::Selection::None && cell->accessoryType() == TableCell::Accessory::None)
            return std::nullopt;
        fallback = cell->title();
    } else if (auto *pin = qobject_cast<AnnotationView *>(w)) {
        // A pin without a callout does not react to a tap, and the vehicle is reported under its
        // own key by contentsOf.
        if (!pin->canShowCallout() || qobject_cast<VehicleAnnotationView *>(w))
            return std::nullopt;
        fallback = pin->annotation() ? pin->annotation()->title() : QString();
    } else if (!qobject_cast<QLineEdit *>(w) && !qobject_cast<SegmentedControl *>(w) && !qobject_cast<ToggleSwitch *>(w)
               && w->findChildren<TapRecognizer *>(Qt::FindDirectChildrenOnly).isEmpty())
        return std::nullopt;
    if (!w->objectName().isEmpty())
        return w->objectName();
    if (!w->accessibleName().isEmpty())
        return w->accessibleName();
    if (!fallback.trimmed().isEmpty())
        return fallback.trimmed();
    return QString::fromLatin1(w->metaObject()->className());
}

// Builds the JSON from what the recorder saw being painted, in that order, so a widget that was
// not painted does not appear. The rectangles are relative to `root`.
QJsonObject contentsOf(const VisibleContentRecorder &recorder, QWidget *root)
{
    QJsonArray texts;
    for (const VisibleContentRecorder::Text &t : recorder.texts())
        texts.append(QJsonObject{{"text", t.text}, {"rect", rectArray(t.rect)}});
    QJsonArray controls;
    // The vehicle: the puck, else the position dot the map shows while no trip runs.
    std::optional<QRect> puck, dot;
    for (const VisibleContentRecorder::Painted &p : recorder.paintedWidgets()) {
        QWidget *w = p.widget;
        if (!w)
            continue;
        if (qobject_cast<VehicleAnnotationView *>(w))
            puck = rectIn(w, root);
        else if (qobject_cast<UserLocationView *>(w))
            dot = rectIn(w, root);
        if (auto name = controlName(w))
            controls.append(QJsonObject{{"name", *name}, {"rect", rectArray(rectIn(w, root))}});
        // The rows of a list are its controls: each one shown takes a tap.
        if (auto *list = qobject_cast<QAbstractItemView *>(w->parentWidget()); list && list->viewport() == w && list->model()) {
            // An item view paints on its viewport, so `w` is the viewport here and its parent is
            // the list; the rows are not widgets and have to be asked from the model.
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
                const QModelIndex index = list->model()->index(row, 0, list->rootIndex());
                const QRect visual = list->visualRect(index);
                // Rows scrolled out of sight or disabled are left out. In a viewport 300 high a
                // row starting at 320 is dropped, while one at 280 is kept with its full height.
                if (visual.isEmpty() || !visual.intersects(w->rect()) || !(index.flags() & Qt::ItemIsEnabled))
                    continue;
                // visualRect counts from the viewport, hence the shift: a row at y 40 in a
                // viewport at y 100 is reported at y 140.
                controls.append(QJsonObject{{"name", index.data(Qt::DisplayRole).toString()},
                                            {"rect", rectArray(visual.translated(w->mapTo(root, QPoint())))}});
            }
        }
    }
    QJsonObject out{{"size", QJsonArray{root->width(), root->height()}}, {"texts", texts}, {"controls", controls}};
    // The key is left out when neither the puck nor the dot was painted.
    if (const std::optional<QRect> vehicle = puck ? puck : dot)
        out.insert(QStringLiteral("vehicle"), rectArray(*vehicle));
    return out;
}
} // namespace

namespace Screenshot {
void setRecordsContents(bool on)
{
    g_records = on;
    g_last = {};
}

QJsonObject lastContents()
{
    return g_last;
}

QImage grab(QWidget *widget, QSize logicalSize, qreal scale)
{
    // Has to come before show(): the widget then gets its layout and show events without a window
    // appearing.
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->resize(logicalSize);
    widget->show();
    // Handling events can post new ones, such as a layout request after a resize, so more than one
    // pass is made.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    // The image is sized in device pixels and the ratio below lets the painter work in logical
    // ones: 400 × 300 at scale 2 gives 800 × 600 pixels.
    QImage image(logicalSize * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    // A new QImage holds undefined pixels, which would show wherever the widget paints nothing.
    image.fill(Qt::transparent);
    std::optional<VisibleContentRecorder> recorder;
    // Started only now, so it covers the rendering below and not the paints caused by the passes
    // above.
    if (g_records)
        recorder.emplace(widget);
    {
        // The inner block ends the painter before the image is returned.
        QPainter painter(&image);
        widget->render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    if (recorder)
        g_last = contentsOf(*recorder, widget);
    return image;
}
} // namespace Screenshot
