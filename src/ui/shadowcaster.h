#pragma once

#include <QPointer>
#include <QWidget>

// Draws the shadows of a view that the view cannot hold itself because they fall outside its
// bounds (the view's owner gives it exactly the frame of its card). A transparent sibling just
// under the view, larger by the shadows' reach, that follows the view's geometry, visibility
// and stacking. It casts the view's own card shadow when the view is a card (CardSurface),
// else those of its direct child cards.
class ShadowCaster : public QWidget {
    Q_OBJECT
public:
    explicit ShadowCaster(QWidget *target);
    // The caster of `target`, or nullptr.
    static ShadowCaster *of(const QWidget *target);
    // Repaint after a card of the target changed (style, visibility).
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow();
    int reach() const;

    QPointer<QWidget> m_target;
    bool m_following = false;
};
