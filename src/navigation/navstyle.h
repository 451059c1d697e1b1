#pragma once

#include <QRect>
#include <QString>
#include <functional>

class QPushButton;
class QWidget;

// The look shared by the controls laid over the map.
namespace navstyle {
// A round button: background, border colour and width, corner radius, white 22-px title.
QString circularStyle(const QString &background, const QString &border, double borderWidth, double radius);
// A round button showing the icon `iconName` (UiIcons); a button with a title instead when
// `title` is given.
QPushButton *circularButton(const QString &iconName, const QRect &frame, QWidget *parent, const QString &title = QString());
// Shows another icon on a button made above; its name is the button's "iconName" property.
void setButtonIcon(QPushButton *button, const QString &iconName);
// A widget painted by its style sheet under its object name.
void styleCard(QWidget *w, const QString &name, const QString &css);
// Fades a widget's opacity to `to` over `ms`; `done` runs when it ends.
void fade(QWidget *widget, double to, int ms, std::function<void()> done = {});
} // namespace navstyle
