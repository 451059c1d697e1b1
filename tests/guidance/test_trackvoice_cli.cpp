// trevalo-cli track --voice: what the navigator says on a drive, with the simulated voice.
#include "common/clirunner.h"
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "guidance/voiceguidanceservice.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// Parses the output of one command, one JSON object per line. Blank lines are skipped because the
// split leaves an empty piece after the final newline. One line that isn't an object empties the
// whole result, so a caller that checks for an empty list also catches damaged output.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            qWarning() << "not a JSON line:" << line;
            return {};
        }
        lines << doc.object();
    }
    return lines;
}

// A short write counts as failure, because the byte count written is compared with the size asked
// for. An existing file at the path is replaced.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// drive the route, then track it with the voice; the JSON lines of track.
QList<QJsonObject> driveAndListen(const TestEnv &env, const QString &routeFile, int route, const QStringList &extra = {},
                                  const QStringList &driveOptions = {})
{
    // The same index goes to both commands, so the track is followed on the alternative it was
    // driven on.
    const QString index = QString::number(route);
    const CliRun drive = runCli(env, QStringList{QStringLiteral("drive"), routeFile, QStringLiteral("--route"), index} + driveOptions);
    const QString track = env.dir() + QStringLiteral("/track.csv");
    // What drive prints becomes the track file unchanged. A failed command or write gives an empty
    // list after its error output is logged, so callers must check for emptiness before they read
    // the first line.
    if (drive.status != 0 || !writeFile(track, drive.out)) {
        qWarning() << drive.err;
        return {};
    }
    // Italian is set explicitly because the callers match Italian words in the sentences, such as
    // the ", poi " that joins two maneuvers.
    const CliRun run = runCli(env, QStringList{QStringLiteral("--lang"), QStringLiteral("it"), QStringLiteral("track"),
                                               routeFile, track, QStringLiteral("--route"), index, QStringLiteral("--voice")}
                                       + extra);
    if (run.status != 0) {
        qWarning() << run.err;
        return {};
    }
    return jsonLines(run.out);
}

// Keeps the order of the output, which the comparison of heard windows relies on.
QList<QJsonObject> spoken(const QList<QJsonObject> &lines)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : lines) {
        if (o.value(QStringLiteral("event")).toString() == QLatin1String("spoken"))
            found << o;
    }
    return found;
}

} // namespace

class TrackVoiceCliTest : public QObject {
    Q_OBJECT
private slots:
    // Every window of every step that the drive passes through is said once, in order, at one
    // constant speed; a "now" is left out only where the one before named its maneuver and was
    // still being said.
    void wholeRouteSpokenOnce_data()
    {
        QTest::addColumn<QString>("source"); // a route file, or an OSRM answer to route first
        QTest::addColumn<int>("route");
        QTest::addColumn<double>("kmh");
        QTest::newRow("on-ramp 0, 90 km/h") << "osrm/on_ramp_laghet_to_roquebrune.en.routes.json" << 0 << 90.0;
        QTest::newRow("on-ramp 1, 130 km/h") << "osrm/on_ramp_laghet_to_roquebrune.en.routes.json" << 1 << 130.0;
        QTest::newRow("short urban, 30 km/h") << "osrm/short_urban_gare_to_place_armes.it.routes.json" << 0 << 30.0;
        QTest::newRow("roundabouts, 50 km/h") << "osrm/roundabouts_portier_to_palais.json" << 0 << 50.0;
    }
    void wholeRouteSpokenOnce()
    {
        QFETCH(QString, source);
        QFETCH(int, route);
        QFETCH(double, kmh);
        // Declared before the environment, which takes its address. The server goes unused for the
        // rows that already name a route file.
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        QString routeFile = fixturePath(source);
        if (!source.endsWith(QLatin1String(".routes.json"))) {
            QFile answer(routeFile);
            QVERIFY(answer.open(QIODevice::ReadOnly));
            // The path has longitude first with six decimals, while the command below takes
            // latitude first: 43.742,7.4301 becomes 7.430100,43.742000.
            server.on("GET", "/route/v1/driving/7.430100,43.742000;7.420300,43.731000",
                      FixtureHttpServer::json(answer.readAll()));
            const CliRun routed = runCli(env, {QStringLiteral("route"), QStringLiteral("43.742,7.4301"),
                                               QStringLiteral("43.731,7.4203")});
            QVERIFY2(routed.status == 0, routed.err.constData());
            routeFile = env.dir() + QStringLiteral("/routes.json");
            QVERIFY(writeFile(routeFile, routed.out));
        }
        const QList<QJsonObject> lines =
            driveAndListen(env, routeFile, route, {}, {QStringLiteral("--speed-kmh"), QString::number(kmh)});
        QVERIFY(!lines.isEmpty());

        // The approach to each step starts at the distance the engine reports when it becomes
        // current; the drive passes through every window that closes below it. A window may go
        // unsaid only while another sentence was heard the whole time it was open, and a "now"
        // where the one before named its maneuver.
        struct Approach {
            int step;
            double distance;
            double at;
        };
        // The step that is current at the start has no "advance" event, so its approach comes from
        // the state in the first line, with time 0. Later steps are added from their events.
        const QJsonObject first = lines.first().value(QStringLiteral("state")).toObject();
        QList<Approach> approaches{{first.value(QStringLiteral("currentStepIndex")).toInt(),
                                    first.value(QStringLiteral("remainingDistanceToStep")).toDouble(), 0.0}};
        for (const QJsonObject &o : lines) {
            if (o.value(QStringLiteral("event")).toString() == QLatin1String("advance"))
                approaches.append({o.value(QStringLiteral("stepIndex")).toInt(),
                                   o.value(QStringLiteral("remainingDistanceToStep")).toDouble(),
                                   o.value(QStringLiteral("t")).toDouble()});
        }
        // An arrival on the last line shows that the track ran to its end, so a missing sentence
        // can't be blamed on a drive cut short.
        QVERIFY(lines.last().value(QStringLiteral("event")).toString() == QLatin1String("arrive"));
        const double speed = kmh / 3.6;
        QStringList heard;
        QHash<int, QString> nows;
        struct Sentence {
            double from;
            double to;
        };
        QList<Sentence> sentences;
        for (const QJsonObject &o : spoken(lines)) {
            QCOMPARE(o.value(QStringLiteral("kind")).toString(), QStringLiteral("maneuver"));
            const int step = o.value(QStringLiteral("stepIndex")).toInt();
            const QString window = o.value(QStringLiteral("window")).toString();
            const QString text = o.value(QStringLiteral("text")).toString();
            heard << QStringLiteral("%1/%2").arg(step).arg(window);
            if (window == QLatin1String("now"))
                nows.insert(step, text);
            // The end is estimated from the text at 0.07 s a character: 40 characters starting at
            // 10 s last until 12.8 s.
            const double t = o.value(QStringLiteral("t")).toDouble();
            sentences.append({t, t + 0.07 * double(text.size())});
        }
        QStringList expected;
        for (const Approach &a : approaches) {
            for (int w = 0; w < 4; ++w) {
                // A step that becomes current at or below the closing distance never had this
                // window open, so nothing is expected of it.
                const double closes = VoiceGuidanceService::windowCloses(w, speed);
                if (a.distance <= closes)
                    continue;
                const QString name = QStringLiteral("%1/%2").arg(a.step).arg(SpokenSentence::windowName(w));
                if (!heard.contains(name)) {
                    // Times when the window opens and closes on this drive. At 25 m/s, a step
                    // current from 500 m at 10 s reaches an opening distance of 300 m at 10 + 200
                    // / 25 = 18 s. If it becomes current at 280 m, the maximum gives 0 and the
                    // window is open from 10 s.
                    const double open = a.at + std::max(0.0, a.distance - VoiceGuidanceService::windowOpens(w, speed)) / speed;
                    const double close = a.at + (a.distance - closes) / speed;
                    // One sentence must span the whole opening. If it starts after the window
                    // opened, the voice was free at that moment and the window should have been
                    // said. It may end up to a thirtieth of a second before the close, too late
                    // for another frame to use the window.
                    const bool covered = std::any_of(sentences.begin(), sentences.end(), [&](const Sentence &s) {
                        return s.from <= open + 1e-6 && s.to >= close - 1.0 / 30;
                    });
                    // Window 3 is the "now". The lookup gives an empty text when the step before
                    // had no "now", and then this excuse doesn't apply.
                    const bool named = w == 3 && nows.value(a.step - 1).contains(QLatin1String(", poi "));
                    QVERIFY2(covered || named, qPrintable(QStringLiteral("%1 not said; heard %2").arg(name, heard.join(QLatin1Char(' ')))));
                    // An excused window stays out of the expected list, so the comparison below
                    // remains exact for the others.
                    continue;
                }
                expected << name;
            }
        }
        // Compares the order as well as the contents. A window said twice, or said too early,
        // makes the lists differ even though the lookups above succeeded.
        QCOMPARE(heard, expected);
        // Keeps the test from passing on a drive where nearly everything was excused.
        QVERIFY(expected.size() >= 6);
    }

    // The exact line form, and an alert spoken when due, as a camera would.
    void alertLinesAndForm()
    {
        TestEnv env;
        const QString routeFile = fixturePath(QStringLiteral("routes/city-four-turns.json"));
        const QList<QJsonObject> lines =
            driveAndListen(env, routeFile, 0, {QStringLiteral("--alert"), QStringLiteral("20:Autovelox tra 300 metri"),
                                               QStringLiteral("--alert"), QStringLiteral("25:Autovelox tra 300 metri")});
        const QList<QJsonObject> said = spoken(lines);
        QVERIFY(!said.isEmpty());
        QList<QJsonObject> alerts;
        for (const QJsonObject &o : said) {
            const QString kind = o.value(QStringLiteral("kind")).toString();
            if (kind == QLatin1String("alert")) {
                alerts << o;
                // QJsonObject returns its keys sorted, so this checks which members exist and not
                // their order. The order is checked on the raw bytes further down.
                QCOMPARE(o.keys(), (QStringList{"event", "kind", "t", "text"}));
            } else {
                QCOMPARE(kind, QStringLiteral("maneuver"));
                QCOMPARE(o.keys(), (QStringList{"event", "kind", "stepIndex", "t", "text", "window"}));
                QVERIFY(QStringList({"1000", "500", "200", "now"}).contains(o.value(QStringLiteral("window")).toString()));
            }
        }
        // The second, 5 s after the first, is a repetition and dropped.
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first().value(QStringLiteral("text")).toString(), QStringLiteral("Autovelox tra 300 metri"));
        // The due time is a lower limit: an alert can start later when it has to wait for a
        // maneuver.
        const double t = alerts.first().value(QStringLiteral("t")).toDouble();
        QVERIFY2(t >= 20 && t < 26, qPrintable(QString::number(t)));

        // Member order as documented: "t" first, the maneuver members last.
        const CliRun again = runCli(env, {QStringLiteral("drive"), routeFile});
        const QString track = env.dir() + QStringLiteral("/plain.csv");
        QVERIFY(writeFile(track, again.out));
        const CliRun run = runCli(env, {QStringLiteral("--lang"), QStringLiteral("it"), QStringLiteral("track"), routeFile,
                                        track, QStringLiteral("--voice")});
        QByteArray firstSpoken;
        // Searches the raw output, since parsing into QJsonObject would lose the member order. If
        // no sentence was spoken, the bytes stay empty and the pattern below fails.
        for (const QByteArray &line : run.out.split('\n')) {
            if (line.contains("\"event\":\"spoken\"")) {
                firstSpoken = line;
                break;
            }
        }
        // Anchored at both ends, so an extra member or a different order fails. The time has to be
        // a plain non-negative decimal, without sign or exponent.
        const QRegularExpression form(QStringLiteral(
            "^\\{\"t\":[0-9.]+,\"event\":\"spoken\",\"kind\":\"maneuver\",\"text\":\"[^\"]+\","
            "\"stepIndex\":[0-9]+,\"window\":\"(1000|500|200|now)\"\\}$"));
        QVERIFY2(form.match(QString::fromUtf8(firstSpoken)).hasMatch(), firstSpoken.constData());
    }

    void badOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("alert without voice") << QStringList{"--alert", "3:Autovelox"};
        QTest::newRow("alert without text") << QStringList{"--voice", "--alert", "3:"};
        QTest::newRow("alert without time") << QStringList{"--voice", "--alert", "Autovelox"};
        QTest::newRow("alert at a negative time") << QStringList{"--voice", "--alert", "-3:Autovelox"};
    }
    void badOptions()
    {
        QFETCH(QStringList, options);
        TestEnv env;
        const QString routeFile = fixturePath(QStringLiteral("routes/city-four-turns.json"));
        // The route file is also passed as the track. The status together with "--alert" in the
        // message shows that the refusal is about the option and not about that file.
        const CliRun r = runCli(env, QStringList{QStringLiteral("track"), routeFile, routeFile} + options);
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.contains("--alert"), r.err.constData());
    }
};

// The generated .moc is included after the class because a Q_OBJECT class defined in a .cpp file
// needs its meta-object code in the same translation unit.
TREVALO_TEST(TrackVoiceCliTest)
#include "test_trackvoice_cli.moc"
