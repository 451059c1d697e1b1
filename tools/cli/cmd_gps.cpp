/*
 * Prints GPS fixes that arrive from the network or from gpsd, sends a recorded stream as a phone
 * would, or replays a recording on a fake clock. runGps strips the subcommand and hands the
 * remaining arguments to one of three handlers, which validate them before opening a socket or
 * loading a file. Listening and sending run inside Cli::runUntilDone until a done callback gives
 * the exit code; replay is synchronous and needs no event loop. Listening and replaying both print
 * through printFix and finish with a printCounters line.
 */
#include "clicommand.h"

#include "platform/clock.h"
#include "positioning/gpsdlocationsource.h"
#include "positioning/gpspayloadpipeline.h"
#include "positioning/gpsstreamfile.h"
#include "positioning/networkgpsreceiver.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <csignal>
#include <memory>

namespace {

// The one piece of state shared with the signal handler. volatile std::sig_atomic_t is a type that
// standard C++ lets a handler write; once set here it stays set until the process ends.
volatile std::sig_atomic_t g_stopSignal = 0;

// Sets the flag and nothing more, because Qt calls are not allowed in a signal handler; the timer
// in endOnStopSignal does the rest.
void onStopSignal(int)
{
    g_stopSignal = 1;
}

// SIGINT and SIGTERM end a listen with its counters: `done(0)` once one has arrived.
void endOnStopSignal(const std::function<void(int)> &done)
{
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // A timer on the event loop looks at the flag, so done runs in ordinary code and not in the
    // handler. With a 100 ms period, a signal takes up to about that long to be noticed.
    auto *poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, done] {
        if (g_stopSignal) {
            // Deletion is put off to the event loop because the lambda still running, with its
            // captured done, belongs to this timer's connection.
            poll->deleteLater();
            done(0);
        }
    });
    poll->start(100);
}

void printFix(const NetworkGPSFix &fix)
{
    const LocationFix &l = fix.location;
    QJsonObject o{{"lat", l.coordinate.latitude},   {"lon", l.coordinate.longitude}, {"alt", l.altitude},
                  {"accuracy", l.horizontalAccuracy}, {"speed", l.speed},           {"course", l.course},
                  {"heading", fix.heading},          {"sender", fix.senderIP},      {"stream", fix.streamType}};
    Cli::printJson(QJsonDocument(o), true);
}

QString gpsdStateName(GPSDStatus::State state)
{
    switch (state) {
    case GPSDStatus::State::Stopped: return QStringLiteral("stopped");
    case GPSDStatus::State::Connecting: return QStringLiteral("connecting");
    case GPSDStatus::State::Connected: return QStringLiteral("connected");
    case GPSDStatus::State::Unreachable: return QStringLiteral("unreachable");
    }
    return QString();
}

void printCounters(const NetworkGPSCounters &c, const QJsonObject &gpsd = QJsonObject())
{
    QJsonObject counters{{"packetsReceivedCount", qint64(c.packetsReceivedCount)},
                         {"lastPacketTimestamp", c.lastPacketTimestamp ? QJsonValue(*c.lastPacketTimestamp) : QJsonValue()},
                         {"lastSenderIP", c.lastSenderIP},
                         {"lastStreamType", c.lastStreamType},
                         {"delivered", qint64(c.deliveredCount)},
                         {"inaccurate", qint64(c.inaccurateCount)},
                         {"duplicates", qint64(c.duplicateCount)},
                         {"teleports", qint64(c.teleportCount)}};
    QJsonObject line{{"counters", counters}};
    if (!gpsd.isEmpty())
        line.insert(QStringLiteral("gpsd"), gpsd);
    Cli::printJson(QJsonDocument(line), true);
}

// QHostAddress parses addresses without looking up names, so a host name is refused. The dot count
// insists on four parts: a short form with fewer fails even where QHostAddress would take it.
bool isIPv4Literal(const QString &host)
{
    QHostAddress a;
    return a.setAddress(host) && a.protocol() == QAbstractSocket::IPv4Protocol && host.count(QLatin1Char('.')) == 3;
}

// Port 0, 65536 and text such as 80a give nullopt. runSend can therefore narrow the result to
// quint16 without losing anything.
std::optional<int> parsePort(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

std::optional<GPSLineFormat> parseFormat(const QString &text)
{
    if (text == QLatin1String("nmea"))
        return GPSLineFormat::NMEA;
    if (text == QLatin1String("json"))
        return GPSLineFormat::JSON;
    if (text == QLatin1String("csv"))
        return GPSLineFormat::CSV;
    return std::nullopt;
}

// Prints what the receiver delivers and calls onLimit when the wanted number is reached. A limit
// of 0 means no end, and printed is then not counted because && stops first. With a limit of 3,
// the third fix makes printed equal 3 and fires; a fourth that still arrives is printed but makes
// it 4, so onLimit does not fire again.
struct ListenPrinter : NetworkGPSReceiverDelegate {
    int limit = 0;
    int printed = 0;
    std::function<void()> onLimit;
    void networkGPSDidUpdateLocation(const LocationFix &, double) override {}
    void networkGPSDidDeliverFix(const NetworkGPSFix &fix) override
    {
        printFix(fix);
        if (limit > 0 && ++printed == limit && onLimit)
            onLimit();
    }
};

// Fixes from gpsd, printed as the phone's are; the counters line ends with what gpsd showed.
int runListenGPSD(CliContext &ctx, const QString &address, int count)
{
    // An empty address stands for --gpsd without a value and selects the default-constructed
    // endpoint; only given text has to parse.
    const std::optional<GPSDEndpoint> endpoint = address.isEmpty() ? GPSDEndpoint() : GPSDEndpoint::parse(address);
    if (!endpoint)
        return Cli::usageError(Cli::text("--gpsd vuole un indirizzo IP e una porta (a.b.c.d:porta)", "--gpsd wants an IP address and a port (a.b.c.d:port)"));
    // There is no NetworkGPSReceiver to count on this path, so the counters are kept by hand.
    // Sender and stream type are constant for the run and are copied into each printed fix.
    NetworkGPSCounters counters;
    counters.lastSenderIP = endpoint->text();
    counters.lastStreamType = QStringLiteral("GPSD");
    // onLimit and counters are declared before source, so they are destroyed after it and the
    // callback's references stay valid for the source's whole life. onLimit is empty until the
    // event loop part fills it, hence the check before the call.
    std::function<void()> onLimit;
    LocationSource::Callbacks callbacks;
    callbacks.locationsUpdated = [&](const std::vector<LocationFix> &fixes) {
        for (const LocationFix &l : fixes) {
            NetworkGPSFix fix{l, LocationSource::headingOf(l), counters.lastSenderIP, counters.lastStreamType};
            printFix(fix);
            ++counters.packetsReceivedCount;
            ++counters.deliveredCount;
            counters.lastPacketTimestamp = ctx.env.clock->now();
            counters.lastLocation = l;
            if (count > 0 && int(counters.deliveredCount) == count && onLimit)
                onLimit();
        }
    };
    GPSDLocationSource source(*ctx.env.clock, *endpoint, callbacks);

    const int status = Cli::runUntilDone([&](std::function<void(int)> done) {
        // Filled before the source starts, so that a limit reached on the first fix already has
        // something to call.
        onLimit = [done] { done(0); };
        source.startUpdatingLocation();
        endOnStopSignal(done);
    });
    // The status is read before stopping, so the line shows what gpsd was doing during the listen
    // and not the state left by the stop.
    const GPSDStatus gpsd = source.status();
    source.stopUpdatingLocation();
    printCounters(counters, QJsonObject{{"state", gpsdStateName(gpsd.state)},
                                        {"release", gpsd.release},
                                        {"device", gpsd.devicePath},
                                        {"driver", gpsd.driver},
                                        {"mode", gpsd.mode},
                                        {"satellitesUsed", gpsd.satellitesUsed},
                                        {"satellitesVisible", gpsd.satellitesVisible},
                                        {"skippedLines", qint64(gpsd.skippedLines)}});
    return status;
}

int runListen(CliContext &ctx)
{
    QStringList args = ctx.args;
    // --gpsd takes an address when one follows.
    std::optional<QString> gpsd;
    // The optional has three states: absent means no --gpsd, empty means --gpsd alone, and text is
    // the address. A following word that starts with -- is taken for the next option, as in --gpsd
    // --count 5. The address is removed before the flag because removing the flag first would
    // shift its index.
    if (const qsizetype at = args.indexOf(QStringLiteral("--gpsd")); at >= 0) {
        gpsd = QString();
        if (at + 1 < args.size() && !args[at + 1].startsWith(QLatin1String("--")))
            gpsd = args.takeAt(at + 1);
        args.removeAt(at);
    }
    const std::optional<QString> portText = Cli::takeOption(args, QStringLiteral("--port"));
    const std::optional<QString> host = Cli::takeOption(args, QStringLiteral("--tcp"));
    const std::optional<QString> mode = Cli::takeOption(args, QStringLiteral("--mode"));
    const std::optional<QString> countText = Cli::takeOption(args, QStringLiteral("--count"));
    if (!args.isEmpty())
        return Cli::usageError(Cli::text("argomento inatteso: %1", "unexpected argument: %1").arg(args.first()));
    std::optional<int> port;
    if (portText && !(port = parsePort(*portText)))
        return Cli::usageError(Cli::text("--port vuole un numero tra 1 e 65535", "--port wants a number between 1 and 65535"));
    if (host && !isIPv4Literal(*host))
        return Cli::usageError(Cli::text("--tcp vuole un indirizzo IPv4 (a.b.c.d)", "--tcp wants an IPv4 address (a.b.c.d)"));
    if (mode && *mode != QLatin1String("dual") && *mode != QLatin1String("udp") && *mode != QLatin1String("tcp"))
        return Cli::usageError(Cli::text("--mode vuole dual, udp oppure tcp", "--mode wants dual, udp or tcp"));
    int count = 0;
    if (countText) {
        bool ok = false;
        count = countText->toInt(&ok);
        if (!ok || count < 1)
            return Cli::usageError(Cli::text("--count vuole un numero positivo", "--count wants a positive number"));
    }
    if (gpsd) {
        if (portText || host || mode)
            return Cli::usageError(Cli::text("--gpsd esclude --port, --tcp e --mode", "--gpsd excludes --port, --tcp and --mode"));
        return runListenGPSD(ctx, *gpsd, count);
    }

    NetworkGPSReceiver receiver(ctx.env);
    ListenPrinter printer;
    printer.limit = count;
    receiver.setDelegate(&printer);

    const int status = Cli::runUntilDone([&](std::function<void(int)> done) {
        printer.onLimit = [done] { done(0); };
        // Without options the receiver starts from its saved settings. As soon as one is given,
        // the missing ones are filled in from the receiver's current values: if it reports dual
        // mode, --port 5000 alone starts dual mode on its current host with port 5000.
        if (!portText && !host && !mode) {
            receiver.startWithSavedSettings();
        } else {
            const int p = port.value_or(receiver.port());
            const QString h = host.value_or(receiver.tcpHost());
            const QString m = mode.value_or(receiver.isDualMode() ? QStringLiteral("dual")
                                                                  : receiver.isTCPClientMode() ? QStringLiteral("tcp")
                                                                                               : QStringLiteral("udp"));
            if (m == QLatin1String("dual"))
                receiver.startDualReceiverOnHost(h, p);
            else if (m == QLatin1String("tcp"))
                receiver.connectToTCPServer(h, p);
            else
                receiver.startListeningOnPort(p);
        }
        endOnStopSignal(done);
    });
    receiver.stopListening();
    printCounters(receiver.counters());
    return status;
}

// The phone's side: plays a recorded stream one epoch per tick.
class Sender : public QObject {
public:
    // Epochs per second become whole milliseconds, cut off rather than rounded: 1 Hz gives 1000, 3
    // Hz gives 333. The floor of 1 keeps the interval from becoming 0, which would make the timer
    // fire as fast as the event loop turns.
    Sender(GPSStream stream, double rate) : m_stream(std::move(stream)), m_intervalMs(std::max(1, int(1000.0 / rate))) {}

    bool startUdp(const QHostAddress &host, quint16 port, std::function<void(int)> done)
    {
        m_done = std::move(done);
        m_udp = new QUdpSocket(this);
        m_target = host;
        m_port = port;
        Cli::err(Cli::text("invio di %1 epoche a %2:%3 via UDP", "sending %1 epochs to %2:%3 over UDP").arg(m_stream.epochs.size()).arg(host.toString()).arg(port));
        startTicking();
        return true;
    }

    // Playback waits for the first client; those that connect later join at the epoch then due. On
    // a failed listen no timer is started and done is not called here, so the caller has to end
    // the run.
    bool startTcpServer(const QHostAddress &host, quint16 port, std::function<void(int)> done)
    {
        m_done = std::move(done);
        m_server = new QTcpServer(this);
        if (!m_server->listen(host, port)) {
            Cli::err(Cli::text("trevalo-cli: impossibile ascoltare su %1:%2: %3", "trevalo-cli: cannot listen on %1:%2: %3").arg(host.toString()).arg(port).arg(m_server->errorString()));
            return false;
        }
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server->nextPendingConnection()) {
                Cli::err(Cli::text("client connesso: %1", "client connected: %1").arg(client->peerAddress().toString()));
                m_clients.append(client);
                // The socket leaves m_clients before it is deleted, so tick does not write to a
                // dead pointer. deleteLater is needed because the socket is still emitting its
                // signal here.
                QObject::connect(client, &QTcpSocket::disconnected, this, [this, client] {
                    m_clients.removeAll(client);
                    client->deleteLater();
                });
            }
            // m_timer is set once and kept after playback ends, so only the first connection
            // starts the stream.
            if (!m_timer)
                startTicking();
        });
        Cli::err(Cli::text("in attesa di connessioni su %1:%2", "waiting for connections on %1:%2").arg(host.toString()).arg(m_server->serverPort()));
        return true;
    }

private:
    void startTicking()
    {
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, this, [this] { tick(); });
        m_timer->start(m_intervalMs);
        // Sends the first epoch now instead of one interval later. tick stops m_timer when the
        // stream is empty, so the timer has to exist by then.
        tick();
    }

    void tick()
    {
        if (m_next >= m_stream.epochs.size()) {
            m_timer->stop();
            finish();
            return;
        }
        const GPSEpoch &epoch = m_stream.epochs[m_next++];
        if (m_udp) {
            // One datagram per epoch, split at line ends when it would exceed what the receiver reads.
            QByteArray datagram;
            for (const QByteArray &line : epoch.lines) {
                // The 2 counts the line's CR LF. With 2000 bytes collected, a line of 45 makes
                // 2047 and still fits, while one of 46 makes 2048 and sends the datagram first. A
                // line too long by itself goes out alone, since an empty datagram is not sent.
                if (!datagram.isEmpty() && datagram.size() + line.size() + 2 > 2047) {
                    m_udp->writeDatagram(datagram, m_target, m_port);
                    datagram.clear();
                }
                datagram += line + "\r\n";
            }
            if (!datagram.isEmpty())
                m_udp->writeDatagram(datagram, m_target, m_port);
        } else {
            // The epoch is joined once and the same bytes go to each client. If no client is
            // connected at that moment, playback still moves on to the next epoch.
            QByteArray bytes;
            for (const QByteArray &line : epoch.lines)
                bytes += line + "\r\n";
            for (QTcpSocket *client : std::as_const(m_clients))
                client->write(bytes);
        }
    }

    void finish()
    {
        Cli::err(Cli::text("inviate %1 epoche", "sent %1 epochs").arg(m_next));
        for (QTcpSocket *client : std::as_const(m_clients)) {
            client->flush();
            client->disconnectFromHost();
        }
        if (m_server)
            m_server->close();
        // Leaves the event loop a moment to flush what is queued.
        QTimer::singleShot(100, this, [this] { m_done(0); });
    }

    GPSStream m_stream;
    int m_intervalMs;
    size_t m_next = 0;
    std::function<void(int)> m_done;
    QTimer *m_timer = nullptr;
    QUdpSocket *m_udp = nullptr;
    QHostAddress m_target;
    quint16 m_port = 0;
    QTcpServer *m_server = nullptr;
    QList<QTcpSocket *> m_clients;
};

int runSend(CliContext &ctx)
{
    QStringList args = ctx.args;
    const std::optional<QString> to = Cli::takeOption(args, QStringLiteral("--to"));
    const bool udp = Cli::takeFlag(args, QStringLiteral("--udp"));
    const bool tcpServer = Cli::takeFlag(args, QStringLiteral("--tcp-server"));
    const std::optional<QString> rateText = Cli::takeOption(args, QStringLiteral("--rate"));
    const std::optional<QString> formatText = Cli::takeOption(args, QStringLiteral("--format"));
    if (args.size() != 1)
        return Cli::usageError(Cli::text("gps send vuole un FILE", "gps send wants a FILE"));
    if (!to)
        return Cli::usageError(Cli::text("manca --to HOST:PORT", "missing --to HOST:PORT"));
    if (udp && tcpServer)
        return Cli::usageError(Cli::text("--udp e --tcp-server si escludono", "--udp and --tcp-server exclude each other"));
    // The last colon splits host from port. A position of 0 or -1 means an empty host or no colon,
    // and both leave host empty for the IPv4 check to refuse.
    const qsizetype colon = to->lastIndexOf(QLatin1Char(':'));
    const QString host = colon > 0 ? to->left(colon) : QString();
    const std::optional<int> port = colon > 0 ? parsePort(to->mid(colon + 1)) : std::nullopt;
    if (!isIPv4Literal(host) || !port)
        return Cli::usageError(Cli::text("--to vuole un indirizzo IPv4 e una porta (a.b.c.d:porta)", "--to wants an IPv4 address and a port (a.b.c.d:port)"));
    double rate = 1.0;
    if (rateText) {
        bool ok = false;
        rate = rateText->toDouble(&ok);
        // !(rate > 0.0) also catches NaN, which rate <= 0.0 would let through. The ceiling of 1000
        // Hz matches the shortest interval of 1 ms.
        if (!ok || !(rate > 0.0) || rate > 1000.0)
            return Cli::usageError(Cli::text("--rate vuole una frequenza tra 0 e 1000 Hz", "--rate wants a frequency between 0 and 1000 Hz"));
    }
    GPSLineFormat format = GPSLineFormat::NMEA;
    if (formatText) {
        const auto f = parseFormat(*formatText);
        if (!f)
            return Cli::usageError(Cli::text("--format vuole nmea, json oppure csv", "--format wants nmea, json or csv"));
        format = *f;
    }
    QString error;
    std::optional<GPSStream> stream = GPSStreamFile::load(args.first(), format, &error);
    if (!stream)
        return Cli::failure(error);
    if (formatText && stream->kind != GPSStream::Kind::DriveTrack)
        Cli::err(Cli::text("--format vale solo per i tracciati di drive: il file viene inviato com'è", "--format only applies to drive tracks: the file is sent as it is"));

    Sender sender(std::move(*stream), rate);
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        const QHostAddress address(host);
        const bool started = tcpServer ? sender.startTcpServer(address, quint16(*port), done)
                                       : sender.startUdp(address, quint16(*port), done);
        if (!started)
            done(1);
    });
}

int runReplay(CliContext &ctx)
{
    QStringList args = ctx.args;
    const std::optional<QString> formatText = Cli::takeOption(args, QStringLiteral("--format"));
    if (args.size() != 1)
        return Cli::usageError(Cli::text("gps replay vuole un FILE", "gps replay wants a FILE"));
    GPSLineFormat format = GPSLineFormat::NMEA;
    if (formatText) {
        const auto f = parseFormat(*formatText);
        if (!f)
            return Cli::usageError(Cli::text("--format vuole nmea, json oppure csv", "--format wants nmea, json or csv"));
        format = *f;
    }
    QString error;
    const std::optional<GPSStream> stream = GPSStreamFile::load(args.first(), format, &error);
    if (!stream)
        return Cli::failure(error);
    // The pipeline and the replay share one fake clock, so time does not come from the wall clock.
    // The sink is set before replay so that fixes have somewhere to go, and the counters are read
    // once it has returned.
    FakeClock clock;
    GPSPayloadPipeline pipeline(clock);
    pipeline.setSink(printFix);
    GPSStreamFile::replay(*stream, pipeline, clock);
    printCounters(pipeline.counters());
    return 0;
}

int runGps(CliContext &ctx)
{
    if (ctx.args.isEmpty())
        return Cli::usageError(Cli::text("gps vuole listen, send oppure replay", "gps wants listen, send or replay"));
    // takeFirst removes the subcommand, so the handlers find only their own arguments in ctx.args.
    const QString sub = ctx.args.takeFirst();
    if (sub == QLatin1String("listen"))
        return runListen(ctx);
    if (sub == QLatin1String("send"))
        return runSend(ctx);
    if (sub == QLatin1String("replay"))
        return runReplay(ctx);
    return Cli::usageError(Cli::text("gps: sottocomando sconosciuto \"%1\"", "gps: unknown subcommand \"%1\"").arg(sub));
}

CliCommand gpsCommand("gps",
                      "listen [--port P] [--tcp HOST] [--mode dual|udp|tcp] [--count N]\n"
                      "      | listen --gpsd [HOST:PORT] [--count N]\n"
                      "      | send FILE --to HOST:PORT [--udp | --tcp-server] [--rate HZ] [--format nmea|json|csv]\n"
                      "      | replay FILE [--format nmea|json|csv]",
                      "ricevitore GPS di rete o gpsd: stampa i fix ricevuti (JSON per riga), simula il telefono, "
                      "riproduce un registro sul tempo virtuale",
                      "network GPS receiver or gpsd: prints the fixes received (one JSON a line), plays the phone, "
                      "replays a log on virtual time",
                      runGps);

} // namespace
