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
QPushButton *circularButton(const QString &title, const QRect &frame, QWidget *parent);
// A widget painted by its style sheet under its object name.
void styleCard(QWidget *w, const QString &name, const QString &css);
// Fades a widget's opacity to `to` over `ms`; `done` runs when it ends.
void fade(QWidget *widget, double to, int ms, std::function<void()> done = {});
} // namespace navstyle
