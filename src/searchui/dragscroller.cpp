/*
 * Turns mouse drags into scroll bar movement through an event filter on the viewport and any
 * watched widget. A press is recorded but passed on, so a button still reacts to it. Once the
 * movement reaches the threshold, moves scroll the area and are swallowed, and so is the release.
 */
#include "searchui/dragscroller.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QScrollBar>

DragScroller::DragScroller(QAbstractScrollArea *area, Qt::Orientations orientations)
    : QObject(area), m_area(area), m_orientations(orientations)
{
    watch(area->viewport());
}

void DragScroller::watch(QWidget *widget)
{
    widget->installEventFilter(this);
}

bool DragScroller::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() != Qt::LeftButton)
            break;
        m_pressed = true;
        m_dragging = false;
        // Global positions, because a watched child moves with the content and its local
        // coordinates would shift during the drag.
        m_pressPos = m_lastPos = e->globalPosition().toPoint();
        break;
    }
    case QEvent::MouseMove: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (!m_pressed || !(e->buttons() & Qt::LeftButton))
            break;
        const QPoint pos = e->globalPosition().toPoint();
        if (!m_dragging) {
            const QPoint moved = pos - m_pressPos;
            // Only scrollable directions count: when horizontal only, a move of (6, 20) gives 6
            // and stays a click.
            const int along = (m_orientations & Qt::Horizontal ? std::abs(moved.x()) : 0)
                + (m_orientations & Qt::Vertical ? std::abs(moved.y()) : 0);
            if (along < kThreshold)
                return false;
            m_dragging = true;
            if (auto *button = qobject_cast<QAbstractButton *>(watched))
                button->setDown(false); // the drag is no press of the button
        }
        // On the first drag step m_lastPos is still the press point, so the content catches up
        // with the whole distance.
        const QPoint delta = pos - m_lastPos;
        m_lastPos = pos;
        if (m_orientations & Qt::Horizontal)
            m_area->horizontalScrollBar()->setValue(m_area->horizontalScrollBar()->value() - delta.x());
        if (m_orientations & Qt::Vertical)
            m_area->verticalScrollBar()->setValue(m_area->verticalScrollBar()->value() - delta.y());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() != Qt::LeftButton)
            break;
        const bool dragged = m_dragging;
        m_pressed = false;
        m_dragging = false;
        if (dragged) {
            if (auto *button = qobject_cast<QAbstractButton *>(watched))
                button->setDown(false);
            // The button never sees this release and so emits no click; setDown above clears its
            // pressed look instead.
            return true;
        }
        break;
    }
    default:
        break;
    }
    return false;
}
