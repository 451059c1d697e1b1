#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class Clock;

// A precise timer at half the screen's refresh rate, for animations drawn frame by frame.
// The callback gets the media time of the frame (seconds, monotonic).
class DisplayLink : public QObject {
    Q_OBJECT
public:
    explicit DisplayLink(std::function<void(double timestamp)> callback, Clock *clock = nullptr, QObject *parent = nullptr);

    void start();
    void invalidate();
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }
    bool isRunning() const { return m_timer.isActive(); }
    int intervalMs() const { return m_timer.interval(); }

    // Screen refresh rate in Hz (60 when unknown or without a screen).
    static double screenRefreshRate();

private:
    void fire();

    std::function<void(double)> m_callback;
    Clock *m_clock;
    QTimer m_timer;
    bool m_started = false;
    bool m_paused = false;
};
