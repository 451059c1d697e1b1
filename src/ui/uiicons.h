#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QAbstractButton;
class QPainter;

// The controls' own icons (":/icons/NAME.svg"), drawn sharp at any size and pixel ratio. An
// icon is white as drawn; a tint paints all of it in one colour.
namespace UiIcons {
// Names of the icons shipped with the program.
QStringList names();
bool exists(const QString &name);
// For buttons: the icon at every size the button asks for; disabled shows it faded.
QIcon icon(const QString &name, const QColor &tint = QColor());
// Shows the icon on a button at `size` points; its name becomes the button's "iconName" property.
void setButtonIcon(QAbstractButton *button, const QString &name, int size, const QColor &tint = QColor());
// The icon drawn into `rect` (keeping its square shape, centred).
void paint(QPainter &painter, const QString &name, const QRectF &rect, const QColor &tint = QColor());
// One picture of the icon, `size` points at `ratio`; kept for the next ask.
QPixmap pixmap(const QString &name, QSize size, qreal ratio, const QColor &tint = QColor());
} // namespace UiIcons
