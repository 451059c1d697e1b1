#pragma once

#include "ui/cardpainter.h"

#include <QPointer>
#include <QWidget>
#include <optional>

// Draws the shadows of a view that the view cannot hold itself because they fall outside its
// bounds (the view's owner gives it exactly the frame of its card). A transparent sibling just
// under the view, larger by the shadows' reach, that follows the view's geometry, visibility
// and stacking. It casts the view's own card shadow when the view is a card (CardSurface),
// else those of its direct child cards.
class ShadowCaster : public QWidget {
    Q_OBJECT
public:
    explicit ShadowCaster(QWidget *target);
    // Casts `style`'s shadow under the target's whole frame (for a view that is no CardSurface).
    ShadowCaster(QWidget *target, const CardStyle &style);
    // The caster of `target`, or nullptr.
    static ShadowCaster *of(const QWidget *target);
    // Repaint after a card of the target changed (style, visibility).
    void refresh();
    // 0…1, multiplied with the shadows' opacity (for a view that fades).
    void setFade(qreal fade);
    qreal fade() const { return m_fade; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow();
    int reach() const;

    QPointer<QWidget> m_target;
    std::optional<CardStyle> m_style;
    qreal m_fade = 1.0;
    bool m_following = false;
};
