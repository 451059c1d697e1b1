#pragma once

#include <QObject>
#include <QPointF>
#include <QTimer>
#include <functional>
#include <vector>

class GestureRecognizer;
class QWidget;

// Decides whether a recogniser shares touches with the map's own gestures. The owner clears
// the pointer before it goes away.
class GestureRecognizerDelegate {
public:
    virtual ~GestureRecognizerDelegate() = default;
    // When false (the default), a recogniser that has begun keeps the map's own gestures out of
    // the same touches until they end.
    virtual bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer *, GestureRecognizer *)
    {
        return false;
    }
};

// Sees the touches of the view it is attached to (MapView::addGestureRecognizer)
// alongside the view's own gestures, and calls its action on every state change it reports.
class GestureRecognizer : public QObject {
    Q_OBJECT
public:
    enum class State { Possible, Began, Changed, Ended, Cancelled, Failed };
    using Action = std::function<void(GestureRecognizer &)>;

    explicit GestureRecognizer(Action action = {}, QObject *parent = nullptr);

    State state() const { return m_state; }
    void setAction(Action action) { m_action = std::move(action); }
    GestureRecognizerDelegate *delegate() const { return m_delegate; }
    void setDelegate(GestureRecognizerDelegate *d) { m_delegate = d; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool e);
    QWidget *view() const { return m_view; }
    // The centroid of the touches, in the coordinates of `view` (the attached view when null).
    QPointF locationInView(QWidget *view = nullptr) const;
    int numberOfTouches() const { return int(m_touches.size()); }

    // Fed by the view: the current touch points (view coordinates) at each change.
    void touchesBegan(const std::vector<QPointF> &touches);
    void touchesMoved(const std::vector<QPointF> &touches);
    void touchesEnded(const std::vector<QPointF> &touches);
    void touchesCancelled();

protected:
    virtual void began() {}
    virtual void moved() {}
    virtual void ended() {}
    void setState(State s);
    void reset();
    const std::vector<QPointF> &touches() const { return m_touches; }
    QPointF centroid() const;

private:
    friend class MapView;
    State m_state = State::Possible;
    Action m_action;
    GestureRecognizerDelegate *m_delegate = nullptr;
    QWidget *m_view = nullptr;
    bool m_enabled = true;
    std::vector<QPointF> m_touches;
    QPointF m_lastLocation;
};

// A long press: begins once the touch has been held still for
// minimumPressDuration; reports changes while it moves and ends on release.
class LongPressGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    explicit LongPressGestureRecognizer(Action action = {}, QObject *parent = nullptr);
    double minimumPressDuration() const { return m_minimumPressDuration; }
    void setMinimumPressDuration(double seconds) { m_minimumPressDuration = seconds; }
    double allowableMovement() const { return m_allowableMovement; }
    void setAllowableMovement(double points) { m_allowableMovement = points; }

protected:
    void began() override;
    void moved() override;
    void ended() override;

private:
    double m_minimumPressDuration = 0.5;
    double m_allowableMovement = 10.0;
    QPointF m_start;
    QTimer m_timer;
};

// A pan: begins after the touches moved a few points.
class PanGestureRecognizer : public GestureRecognizer {
    Q_OBJECT
public:
    explicit PanGestureRecognizer(Action action = {}, QObject *parent = nullptr);
    // Movement of the centroid since the gesture's first touch.
    QPointF translationInView() const { return centroid() - m_start; }
    static constexpr double kHysteresis = 8.0;

protected:
    void began() override;
    void moved() override;
    void ended() override;

private:
    QPointF m_start;
};
