#pragma once

#include <QObject>
#include <QPoint>

class QAbstractScrollArea;
class QWidget;

// Scrolls a scroll area by dragging it with the mouse (or a finger the platform turns into a
// mouse), also when the drag starts on a button inside it. A press and release without
// movement stays a click; a drag never clicks.
class DragScroller : public QObject {
    Q_OBJECT
public:
    DragScroller(QAbstractScrollArea *area, Qt::Orientations orientations);
    // Also starts drags on `widget` (a child of the area's content).
    void watch(QWidget *widget);
    bool isDragging() const { return m_dragging; }

    static constexpr int kThreshold = 10; // pixels before a press becomes a drag

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAbstractScrollArea *m_area;
    Qt::Orientations m_orientations;
    bool m_pressed = false;
    bool m_dragging = false;
    QPoint m_pressPos;
    QPoint m_lastPos;
};
