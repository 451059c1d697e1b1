/*
 * Plays scripted events on a navigation session and records what it asks for and says. A script
 * goes from run() to event(), which calls the session or answers its newest route request, and
 * then lets the event loop catch up. Route requests land in `requests` and wait there for the
 * script's reply, while each sentence the voice starts lands in `said`. Time is the fake clock's,
 * moved by the wait and drive events. Order matters: an answer needs an earlier event that asked
 * for routes, and a start needs an answer.
 */
#pragma once

#include "common/guidanceservices.h"
#include "speech/speechfakes.h"

#include "guidance/drivetrack.h"
#include "guidance/navigationsession.h"
#include "guidance/voiceguidanceservice.h"
#include "platform/displaylink.h"
#include "platform/geo.h"
#include "roaddata/speedcameraservice.h"
#include "routing/routefile.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QCoreApplication>
#include <QTest>

// A navigation session on fake services: the fake clock, a fake synthesiser whose sentences end
// at once, and routing answered by hand. Events can be given as a script ("choose; answer 3;
// start; offroute") so that a test is a table of event sequences.
struct SessionRig : GuidanceServices {
    // One call of the session's route requester, kept with its completion so that a later event
    // can answer or fail it. Entries are not removed, so the size of the list counts the requests
    // sent in all.
    struct Request {
        Coordinate from, to;
        QString title;
        bool avoidTolls = false, avoidHighways = false;
        double offset = 0.0;
        NavigationSession::RoutesCompletion completion;
    };
    struct Said {
        SpokenSentence::Kind kind;
        QString text;
        quint32 step;
    };

    // The session holds plain pointers to the inherited services. As a member of the derived
    // struct it is destroyed before them, so they outlive it.
    std::unique_ptr<NavigationSession> session;
    std::vector<Request> requests;
    std::vector<Said> said;
    // Raised once per answerRoutes() call and not by a failure, so the tag A2.0 means the first
    // route of the second successful answer.
    int answers = 0;
    std::vector<DriveSample> track;
    double trackTime = 0.0;
    // Index of the first sample not yet fed. It carries over between drive events, so `drive 10;
    // drive 5` plays 15 s without repeating a fix.
    std::size_t nextSample = 0;

    SessionRig()
    {
        localization.setLanguageOverride(QStringLiteral("it"));
        NavigationSession::Services s;
        s.env = env.env();
        s.localization = &localization;
        s.voice = &voice;
        s.cameras = &cameras;
        session = std::make_unique<NavigationSession>(s);
        session->setRouteRequester([this](const Coordinate &from, const Coordinate &to, const QString &title, bool a,
                                          bool b, double offset, NavigationSession::RoutesCompletion done) {
            requests.push_back({from, to, title, a, b, offset, std::move(done)});
        });
        voice.setSentenceStartedHandler([this](const SpokenSentence &sentence) {
            said.push_back({sentence.kind, sentence.text, sentence.stepIndex});
            synth->speaking = false; // each sentence ends at once
        });
        // The car stands at the start of the fixture's route.
        session->updateLocation(fix(45.46, 9.19, 0), 0);
    }
    // The handler captures this rig and writes to `said`, which is destroyed before the inherited
    // voice, so it is taken out first.
    ~SessionRig() { voice.setSentenceStartedHandler({}); }

    NavigationSession &s() { return *session; }

    static RouteList loadRoutes()
    {
        RouteList routes;
        QString error;
        if (!routefile::readFile(fixturePath(QStringLiteral("routes/city-four-turns.json")), &routes, &error))
            qFatal("%s", qPrintable(error));
        return routes;
    }
    // `count` copies of the fixture's route, tagged "A<answer>.<index>" in their summary; with
    // `eastMeters`, moved that far east (other roads).
    RouteList answerRoutes(int count, double eastMeters = 0.0)
    {
        // Raised before tagging: the first call with `count` 3 gives A1.0, A1.1 and A1.2.
        ++answers;
        RouteList routes;
        const auto base = loadRoutes().front();
        for (int i = 0; i < count; ++i) {
            // Each route is a copy with a new polyline, so its tag and shift reach no other route.
            // Only the line is moved; the steps stay as the fixture has them.
            auto r = std::make_shared<RouteInfo>(*base);
            std::vector<Coordinate> line = base->polyline->coordinates();
            for (Coordinate &c : line)
                c = geo::destinationPoint(c, 90.0, eastMeters);
            r->polyline = std::make_shared<RoutePolyline>(line);
            r->routeSummary = QStringLiteral("A%1.%2").arg(answers).arg(i);
            r->destinationTitle = requests.empty() ? QString() : requests.back().title;
            routes.push_back(r);
        }
        return routes;
    }
    static LocationFix fix(double lat, double lon, double speed = 10.0, double course = -1.0)
    {
        LocationFix f;
        f.coordinate = Coordinate(lat, lon);
        f.horizontalAccuracy = 5.0;
        f.speed = speed;
        f.course = course;
        return f;
    }
    QString routeTag() const
    {
        return s().currentRoute() ? s().currentRoute()->routeSummary : QStringLiteral("-");
    }
    const NavigationSession &s() const { return *session; }
    // What the voice started, once its queued sentences have had their turn.
    QStringList texts()
    {
        settle();
        QStringList out;
        for (const Said &x : said)
            out << x.text;
        return out;
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    // Time passes: the voice's repetition rules may run out.
    void wait(double seconds)
    {
        // Sentences already queued start before the clock jumps and so count from the old time.
        settle();
        env.clock().advance(seconds);
    }
    // Plays the drive track of the route being driven for `seconds`, fixes at their times and a
    // guidance tick every 0.1 s, as the session's ticker would.
    void drive(double seconds)
    {
        const double end = trackTime + seconds;
        while (trackTime < end && s().isNavigating()) {
            trackTime += 0.1;
            // Order within a step: the clock first, then the fixes now due, then the tick, so the
            // tick sees the newest position at its own time.
            env.clock().advance(0.1);
            while (nextSample < track.size() && track[nextSample].time <= trackTime) {
                const DriveSample &d = track[nextSample++];
                s().updateLocation(fix(d.position.latitude, d.position.longitude, d.speed, d.course), d.course);
            }
            s().tick();
            settle();
        }
    }
    void startTrack()
    {
        track.clear();
        trackTime = 0.0;
        nextSample = 0;
        QString error;
        drivetrack::generate(s().currentRoute(), DriveTrackOptions{}, [this](const DriveSample &d) { track.push_back(d); }, &error);
    }

    // One event of a script; false for an unknown one.
    bool event(const QString &text)
    {
        const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        // A missing argument reads as 0: `wait` alone advances nothing and `answer` alone returns
        // an empty route list.
        const double arg = words.value(1).toDouble();
        if (verb == QLatin1String("choose")) {
            const auto route = loadRoutes().front();
            s().chooseDestination(route->destinationCoordinate, QStringLiteral("Arrivo"));
        } else if (verb == QLatin1String("press")) {
            s().chooseDestination(Coordinate(45.47, 9.2), QStringLiteral("Punto sulla mappa"));
        } else if (verb == QLatin1String("answer")) {
            // Answers the newest request only; one must exist, since back() on an empty list is
            // undefined.
            requests.back().completion(answerRoutes(int(arg)), std::nullopt, {});
        } else if (verb == QLatin1String("detours")) {
            requests.back().completion(answerRoutes(int(arg), 150.0), std::nullopt, {});
        } else if (verb == QLatin1String("avoid")) {
            s().recalculateRoutes(true, false, NavigationSession::kNoCorridor);
        } else if (verb == QLatin1String("select")) {
            s().selectRoute(quint32(arg));
        } else if (verb == QLatin1String("fail")) {
            requests.back().completion(std::nullopt, Error{QStringLiteral("RoutingService"), -3, QStringLiteral("errore")}, {});
        } else if (verb == QLatin1String("start")) {
            // Takes the front of the offered list without asking which route `select` picked. The
            // track is built afterwards because it reads the current route.
            s().startRoute(s().offeredRoutes()->front());
            s().ticker()->setPaused(true); // ticks come from the script
            startTrack();
        } else if (verb == QLatin1String("confirm")) {
            s().confirmPlaceOffer();
        } else if (verb == QLatin1String("dismiss")) {
            s().dismissPlaceOffer();
        } else if (verb == QLatin1String("other")) {
            s().recalculateAlternativeRoutes();
        } else if (verb == QLatin1String("cancel")) {
            s().cancel();
        } else if (verb == QLatin1String("offroute")) {
            // Calls the session's delegate method directly, so one event stands for a whole
            // off-route detection and the engine's own counting of fixes is bypassed.
            s().routeTrackingEngineDidDetectOffRoute(&s().engine(), fix(45.5, 9.2));
        } else if (verb == QLatin1String("detour")) {
            s().detourTapped();
        } else if (verb == QLatin1String("wait")) {
            wait(arg);
        } else if (verb == QLatin1String("wall")) {
            env.clock().stepWallClock(arg);
        } else if (verb == QLatin1String("drive")) {
            drive(arg);
        } else if (verb == QLatin1String("mark")) {
            // Sentences still queued from earlier events are flushed first, or they would turn up
            // after the mark.
            settle();
            said.clear();
        } else {
            return false;
        }
        settle();
        return true;
    }
    bool run(const QString &script)
    {
        for (const QString &e : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // A script ending in `; ` leaves a piece with one blank, which SkipEmptyParts keeps;
            // kDriving run alone does this.
            if (e.trimmed().isEmpty())
                continue;
            if (!event(e.trimmed())) {
                qWarning("unknown event: %s", qPrintable(e));
                return false;
            }
        }
        return true;
    }
};
