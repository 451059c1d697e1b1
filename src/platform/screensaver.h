#pragma once

#include <QString>

// Asks the desktop not to blank the screen while we run
// (org.freedesktop.ScreenSaver.Inhibit over the session bus). Without a bus or a
// screensaver service it logs and carries on.
class ScreenSaverInhibitor {
public:
    ScreenSaverInhibitor() = default;
    ~ScreenSaverInhibitor();
    bool inhibit(const QString &reason);
    void release();
    bool isInhibited() const { return m_cookie != 0; }

private:
    unsigned m_cookie = 0;
};
