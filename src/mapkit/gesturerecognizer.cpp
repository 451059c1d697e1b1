/*
 * Turns the touch points a view feeds in into a small state machine and calls one action on the
 * reported changes. The base class stores the touches and their centroid, then hands over to
 * began(), moved() and ended(), where the long press and the pan decide on the next setState().
 * Each end or cancel finishes in reset(), so Ended and Cancelled can be seen only from inside the
 * action.
 */
#include "mapkit/gesturerecognizer.h"

#include <QLineF>
#include <QWidget>

GestureRecognizer::GestureRecognizer(Action action, QObject *parent)
    : QObject(parent), m_action(std::move(action))
{
}

void GestureRecognizer::setEnabled(bool e)
{
    // Set before the state changes, so the action called for Cancelled already sees isEnabled() as
    // false.
    m_enabled = e;
    if (!e && (m_state == State::Began || m_state == State::Changed))
        setState(State::Cancelled);
    if (!e)
        reset();
}

QPointF GestureRecognizer::locationInView(QWidget *view) const
{
    const QPointF local = m_touches.empty() ? m_lastLocation : centroid();
    if (!view || !m_view || view == m_view)
        return local;
    return view->mapFromGlobal(m_view->mapToGlobal(local));
}

QPointF GestureRecognizer::centroid() const
{
    if (m_touches.empty())
        return m_lastLocation;
    QPointF sum;
    for (const QPointF &p : m_touches)
        sum += p;
    return sum / double(m_touches.size());
}

void GestureRecognizer::touchesBegan(const std::vector<QPointF> &touches)
{
    if (!m_enabled)
        return;
    const bool first = m_touches.empty();
    m_touches = touches;
    m_lastLocation = centroid();
    // A further touch during a gesture counts as movement. With touches at x = 0 and x = 100 the
    // centroid jumps by 50, which fails a waiting long press at its default limit of 10.
    if (first) {
        m_state = State::Possible;
        began();
    } else {
        moved();
    }
}

void GestureRecognizer::touchesMoved(const std::vector<QPointF> &touches)
{
    if (!m_enabled || m_touches.empty())
        return;
    m_touches = touches;
    m_lastLocation = centroid();
    moved();
}

void GestureRecognizer::touchesEnded(const std::vector<QPointF> &touches)
{
    if (!m_enabled || m_touches.empty())
        return;
    // An empty list keeps the previous touches, so ended() and the action still have a centroid to
    // work with.
    if (!touches.empty()) {
        m_touches = touches;
        m_lastLocation = centroid();
    }
    ended();
    reset();
}

void GestureRecognizer::touchesCancelled()
{
    if (m_state == State::Began || m_state == State::Changed)
        setState(State::Cancelled);
    reset();
}

void GestureRecognizer::setState(State s)
{
    m_state = s;
    if (m_action && s != State::Possible && s != State::Failed)
        m_action(*this);
}

void GestureRecognizer::reset()
{
    // The centroid must be saved before the touches go, because locationInView() falls back on it
    // afterwards.
    if (!m_touches.empty())
        m_lastLocation = centroid();
    m_touches.clear();
    m_state = State::Possible;
}

LongPressGestureRecognizer::LongPressGestureRecognizer(Action action, QObject *parent)
    : GestureRecognizer(std::move(action), parent)
{
    m_timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; a long press must never be shorter than asked.
    m_timer.setTimerType(Qt::PreciseTimer);
    // Cancelling or disabling leaves the timer running; the check for touches makes such a late
    // timeout do nothing.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (state() == State::Possible && !touches().empty())
            setState(State::Began);
    });
}

void LongPressGestureRecognizer::began()
{
    m_start = centroid();
    // Seconds to whole milliseconds, rounded: 0.5 gives 500.5, cut to 500.
    m_timer.start(int(m_minimumPressDuration * 1000.0 + 0.5));
}

void LongPressGestureRecognizer::moved()
{
    if (state() == State::Began || state() == State::Changed) {
        setState(State::Changed);
    } else if (state() == State::Possible && QLineF(m_start, centroid()).length() > m_allowableMovement) {
        m_timer.stop();
        setState(State::Failed);
    }
}

void LongPressGestureRecognizer::ended()
{
    m_timer.stop();
    if (state() == State::Began || state() == State::Changed)
        setState(State::Ended);
}

PanGestureRecognizer::PanGestureRecognizer(Action action, QObject *parent)
    : GestureRecognizer(std::move(action), parent)
{
}

void PanGestureRecognizer::began()
{
    m_start = centroid();
}

void PanGestureRecognizer::moved()
{
    if (state() == State::Possible) {
        // m_start stays at the first touch, so translationInView() is already about 8 points long
        // when Began is reported.
        if (QLineF(m_start, centroid()).length() >= kHysteresis)
            setState(State::Began);
    } else if (state() == State::Began || state() == State::Changed) {
        setState(State::Changed);
    }
}

void PanGestureRecognizer::ended()
{
    if (state() == State::Began || state() == State::Changed)
        setState(State::Ended);
}
