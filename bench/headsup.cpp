// Cost of one navigation frame of the heads-up views: new values into the maneuver panel, the
// trip bar and the speedometer, then their repaint into the window's backing store, at the
// sizes of the map screen. Run with QT_SCALE_FACTOR=2 for a 2× screen. Prints figures; not a test.
#include "navigation/maneuverhudview.h"
#include "navigation/moderntripbarview.h"
#include "navigation/speedometerview.h"
#include "platform/clock.h"
#include "platform/notificationcenter.h"
#include "platform/serviceenv.h"
#include "platform/userdefaults.h"
#include "routing/routeinfo.h"
#include "ui/uicontext.h"
#include "speech/localizationmanager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
    NotificationCenter notifications;
    ServiceEnv env;
    env.defaults = &defaults;
    env.notifications = &notifications;
    LocalizationManager localization(env, [] { return QStringList{QStringLiteral("it-IT")}; });
    FakeClock clock;
    UiContext ctx;
    ctx.localization = &localization;
    ctx.notifications = &notifications;
    ctx.clock = &clock;

    QWidget window;
    window.resize(1024, 768);
    auto *hud = new ManeuverHUDView(&window, ctx);
    hud->setGeometry(24, 20, 380, 108);
    auto *bar = new ModernTripBarView(&window, ctx);
    bar->setGeometry(24, 768 - 86, 440, 68);
    auto *speedometer = new SpeedometerView(&window, ctx);
    speedometer->setGeometry(24, 768 - 195, 96, 96);
    window.show();
    QCoreApplication::processEvents();

    auto step = std::make_shared<ManeuverStep>();
    step->type = QStringLiteral("turn");
    step->modifier = QStringLiteral("right");
    step->streetName = QStringLiteral("Viale Fulvio Testi");
    auto next = std::make_shared<ManeuverStep>();
    next->type = QStringLiteral("turn");
    next->modifier = QStringLiteral("left");
    next->streetName = QStringLiteral("Corso Sempione");

    // Two ways of repainting: what a frame really repaints (the parts whose text or look
    // changed, in one paint pass of the window, as Qt does after the frame), and the three
    // views whole, each at once.
    const auto run = [&](bool whole) {
        const int frames = 3000, warmup = 200;
        std::vector<double> costs;
        costs.reserve(frames);
        // Close to a maneuver at 130 km/h: the distance and the speed change every frame.
        double toManeuver = 990, remaining = 21400, duration = 1710;
        for (int i = 0; i < frames + warmup; ++i) {
            QElapsedTimer t;
            t.start();
            const double speed = (126 + (i % 2) * 2 + (i % 7)) / 3.6;
            if (toManeuver < 10)
                toManeuver = 990;
            toManeuver -= speed / 30;
            remaining -= speed / 30;
            duration -= 1.0 / 30;
            clock.advance(1.0 / 30);
            hud->updateWithManeuver(step, toManeuver, next);
            bar->updateRemainingDistance(remaining, duration, std::nullopt);
            speedometer->updateSpeed(speed);
            speedometer->setDynamicSpeedLimit(130);
            if (whole) {
                hud->repaint();
                bar->repaint();
                speedometer->repaint();
            } else {
                QCoreApplication::sendPostedEvents(&window, QEvent::UpdateRequest);
            }
            if (i >= warmup)
                costs.push_back(t.nsecsElapsed() / 1e6);
        }
        std::sort(costs.begin(), costs.end());
        double sum = 0;
        for (double c : costs)
            sum += c;
        std::printf("  %-22s median %.3f ms, mean %.3f ms, p95 %.3f ms, p99 %.3f ms\n", whole ? "whole views:" : "changed parts:",
                    costs[costs.size() / 2], sum / costs.size(), costs[costs.size() * 95 / 100], costs[costs.size() * 99 / 100]);
    };
    std::printf("heads-up frame (maneuver panel, trip bar, speedometer: new values and repaint) at %.0fx, goal 0.3 ms:\n",
                window.devicePixelRatioF());
    run(false);
    run(true);
    return 0;
}
