/*
 * Builds the style sheets, buttons, cards and opacity fades shared by the controls over the map.
 * The round buttons and later restyling both go through circularStyle, so they keep one look.
 */
#include "navigation/navstyle.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QPushButton>

#include "ui/uiicons.h"

namespace navstyle {
namespace {
constexpr int kIconSize = 26;
} // namespace

QString circularStyle(const QString &background, const QString &border, double borderWidth, double radius)
{
    return QStringLiteral("QPushButton { background: %1; border: %2px solid %3; border-radius: %4px; color: white; font-size: 22px; }")
        .arg(background)
        .arg(borderWidth)
        .arg(border)
        .arg(radius);
}

QPushButton *circularButton(const QString &iconName, const QRect &frame, QWidget *parent, const QString &title)
{
    auto *b = new QPushButton(title, parent);
    if (!iconName.isEmpty())
        setButtonIcon(b, iconName);
    b->setGeometry(frame);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    // Half the width as corner radius makes a square frame a circle: a 48-pixel frame gets 24.
    b->setStyleSheet(circularStyle(QStringLiteral("rgba(31,31,31,235)"), QStringLiteral("rgba(89,89,89,191)"), 1,
                                   frame.width() / 2.0));
    return b;
}

void setButtonIcon(QPushButton *button, const QString &iconName)
{
    UiIcons::setButtonIcon(button, iconName, kIconSize);
}

void styleCard(QWidget *w, const QString &name, const QString &css)
{
    w->setObjectName(name);
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    w->setAttribute(Qt::WA_StyledBackground);
    // The object name selector keeps the card's rules from spreading to its child widgets.
    w->setStyleSheet(QStringLiteral("#%1 { %2 }").arg(name, css));
}

void fade(QWidget *widget, double to, int ms, std::function<void()> done)
{
    // Reuses the widget's opacity effect, so a new fade starts from the opacity reached so far
    // instead of jumping.
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    auto *anim = new QPropertyAnimation(effect, "opacity", widget);
    anim->setDuration(ms);
    anim->setStartValue(effect->opacity());
    anim->setEndValue(to);
    anim->setEasingCurve(to > effect->opacity() ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    // With the widget as context, `done` is dropped if the widget is destroyed first.
    if (done)
        QObject::connect(anim, &QPropertyAnimation::finished, widget, std::move(done));
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace navstyle
