#pragma once

#include "common/guidanceservices.h"
#include "speech/speechfakes.h"

#include "guidance/drivetrack.h"
#include "guidance/voiceguidanceservice.h"
#include "navigation/navigationviewcontroller.h"
#include "platform/displaylink.h"
#include "platform/geo.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/speedcameraservice.h"
#include "routing/routefile.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "tiles/traffictileoverlay.h"

#include <QCoreApplication>
#include <QResizeEvent>
#include <QTest>
#include <functional>

// The main screen on fake services: the fake clock, a fake synthesiser, routing answered by
// hand, and a network receiver whose state the test sets.
struct NavigationRig : GuidanceServices {
    struct Request {
        Coordinate from, to;
        QString title;
        bool avoidTolls = false, avoidHighways = false;
        double offset = 0.0;
        NavigationViewController::RoutesCompletion completion;
    };

    FuelPriceService fuel{env.env()};
    NetworkSourceState network;
    std::vector<Request> requests;
    QStringList spoken; // every sentence the voice started; read it through said()
    std::vector<quint32> maneuverSteps; // the step of every maneuver sentence started
    std::unique_ptr<NavigationViewController> controller;

    // `internalSource`, when given, stores the GPS source settings before the screen loads, and
    // the screen makes its internal source from them (never the system's service in tests).
    explicit NavigationRig(bool withFuel = true, std::function<void(UserDefaults &)> internalSource = {})
    {
        localization.setLanguageOverride(QStringLiteral("it"));
        NavigationServices s;
        s.env = env.env();
        s.localization = &localization;
        s.voice = &voice;
        s.cameras = &cameras;
        s.fuel = withFuel ? &fuel : nullptr;
        s.speech = &speech;
        s.traffic = std::make_shared<TrafficTileOverlay>(env.env());
        if (internalSource)
            internalSource(env.defaults());
        s.useSystemPositioning = bool(internalSource);
        s.startNetworkReceiver = false;
        controller = std::make_unique<NavigationViewController>(s);
        controller->resize(1024, 768);
        controller->setRouteRequester([this](const Coordinate &from, const Coordinate &to, const QString &title, bool a,
                                             bool b, double offset, NavigationViewController::RoutesCompletion done) {
            requests.push_back({from, to, title, a, b, offset, std::move(done)});
        });
        controller->setNetworkSourceStateProvider([this] { return network; });
        controller->viewDidLoad();
        voice.setSentenceStartedHandler([this](const SpokenSentence &sentence) {
            spoken << sentence.text;
            if (sentence.kind == SpokenSentence::Kind::Maneuver)
                maneuverSteps.push_back(sentence.stepIndex);
            synth->speaking = false; // each sentence ends at once: no busy voice between steps
        });
    }
    ~NavigationRig() { voice.setSentenceStartedHandler({}); }

    NavigationViewController &c() { return *controller; }
    // Another window size, laid out at once (the screen is not shown).
    void resize(const QSize &size)
    {
        const QSize old = c().size();
        c().resize(size);
        QResizeEvent event(size, old);
        QCoreApplication::sendEvent(&c(), &event);
    }

    static RouteList loadRoutes(const QString &relative = QStringLiteral("routes/city-four-turns.json"))
    {
        RouteList routes;
        QString error;
        if (!routefile::readFile(fixturePath(relative), &routes, &error))
            qFatal("%s", qPrintable(error));
        return routes;
    }
    // Copies of one route under new identities (alternatives of the same trip); with
    // `eastMeters`, moved that far east, as routes on other roads.
    static RouteList alternatives(int count, double eastMeters = 0.0)
    {
        RouteList routes;
        const auto base = loadRoutes().front();
        for (int i = 0; i < count; ++i) {
            auto r = std::make_shared<RouteInfo>(*base);
            std::vector<Coordinate> line = base->polyline->coordinates();
            for (Coordinate &c : line)
                c = geo::destinationPoint(c, 90.0, eastMeters * (i + 1));
            r->polyline = std::make_shared<RoutePolyline>(line);
            r->routeIndex = uint32_t(i);
            routes.push_back(r);
        }
        return routes;
    }
    // Routes on other roads than alternatives() gives.
    static RouteList detours(int count) { return alternatives(count, 150.0); }

    static LocationFix fix(double lat, double lon, double accuracy = 5.0, double speed = 10.0)
    {
        LocationFix f;
        f.coordinate = Coordinate(lat, lon);
        f.horizontalAccuracy = accuracy;
        f.speed = speed;
        return f;
    }

    // A destination chosen, its routes answered, the first started; the vehicle at the start.
    void startNavigation(const RouteList &routes = alternatives(3))
    {
        c().networkGPSDidUpdateLocation(fix(45.46, 9.19, 5, 0), 0);
        c().searchViewControllerDidSelectLocation(routes.front()->destinationCoordinate, QStringLiteral("Arrivo"));
        requests.back().completion(routes, std::nullopt, {});
        c().routeSelectorViewDidConfirmStartRoute(c().routeSelector(), routes.front());
        // Frames run when the test calls them, not from the screen's timer.
        c().displayLink()->setPaused(true);
        quiet();
    }
    // Plays the drive track of the route being driven from its start: a fix a second through
    // the network source and a guidance tick every 0.1 s, for `seconds` or until the trip ends;
    // `afterTick` looks at the screen after every tick.
    void drive(double seconds, const std::function<void()> &afterTick = {})
    {
        std::vector<DriveSample> track;
        QString error;
        drivetrack::generate(c().currentRoute(), DriveTrackOptions{}, [&](const DriveSample &d) { track.push_back(d); }, &error);
        std::size_t next = 0;
        for (double t = 0; t < seconds && c().isNavigating(); t += 0.1) {
            env.clock().advance(0.1);
            while (next < track.size() && track[next].time <= t) {
                const DriveSample &d = track[next++];
                LocationFix f = fix(d.position.latitude, d.position.longitude, 5, d.speed);
                f.course = d.course;
                c().networkGPSDidUpdateLocation(f, d.course);
            }
            c().handleDisplayLink();
            settle();
            if (afterTick && c().isNavigating())
                afterTick();
        }
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    // What the voice started, once its queued sentences have had their turn.
    QStringList said()
    {
        settle();
        return spoken;
    }
    // The voice has finished what it was saying and its repetition rules have run out.
    void quiet()
    {
        settle();
        synth->speaking = false;
        env.clock().advance(16);
    }
};
