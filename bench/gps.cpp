// Throughput of the network GPS line pipeline, and a loopback stress run of the UDP receiver.
//   bench_gps [--lines N] [--stress-seconds S] [--rate DATAGRAMS_PER_S] [--no-stress]
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/log.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/serviceenv.h"
#include "platform/userdefaults.h"
#include "positioning/gpspayloadpipeline.h"
#include "positioning/gpsstreamfile.h"
#include "positioning/networkgpsreceiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Latitude grows strictly with i for a positive step. OrderChecker relies on that to recognise the
// order of the reports.
Coordinate along(int i, double stepMeters)
{
    // A straight road north from Torino, one step per report.
    return geo::destinationPoint({45.0, 7.6}, 0.0, i * stepMeters);
}

// Writes whole degrees followed directly by minutes, as NMEA wants: 45.5 with 2 digits gives
// 4530.00000,N and 7.6 with 3 digits gives 00736.00000,E. The sign survives only in the letter.
QByteArray nmeaAngle(double degrees, int digits, char pos, char neg)
{
    const double a = std::abs(degrees);
    const int whole = int(a);
    // The width of 8 includes the decimal point and pads the minutes to two digits, so 6 minutes
    // become 06.00000.
    return QString::asprintf("%0*d%08.5f,%c", digits, whole, (a - whole) * 60.0, degrees < 0 ? neg : pos).toLatin1();
}

// Any format other than nmea or json falls through to the comma-separated form.
std::vector<QByteArray> makeLines(const char *format, int count)
{
    std::vector<QByteArray> lines;
    lines.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        // Two lines share each position: 0 and 1 lie at the start, 2 and 3 lie 15 m further north.
        // In NMEA they are an RMC and a GGA sentence with the same time; in the other formats the
        // second line repeats the first.
        const Coordinate c = along(i / 2, 15.0);
        const QByteArray lat = QByteArray::number(c.latitude, 'f', 7);
        const QByteArray lon = QByteArray::number(c.longitude, 'f', 7);
        if (qstrcmp(format, "nmea") == 0) {
            const int t = 43200 + i / 2;
            const QByteArray clock = QString::asprintf("%02d%02d%02d.00", t / 3600, (t / 60) % 60, t % 60).toLatin1();
            const QByteArray pos = nmeaAngle(c.latitude, 2, 'N', 'S') + ',' + nmeaAngle(c.longitude, 3, 'E', 'W');
            // 29.16 knots is 15 m/s, the same speed as the 15.0 in the JSON lines and the 54.0
            // km/h in the comma-separated ones.
            lines.push_back(i % 2 == 0 ? GPSStreamFile::nmeaSentence("GPRMC," + clock + ",A," + pos + ",29.16,0.0,181226,,,A")
                                       : GPSStreamFile::nmeaSentence("GPGGA," + clock + ',' + pos + ",1,08,0.9,230.5,M,47.0,M,,"));
        } else if (qstrcmp(format, "json") == 0) {
            lines.push_back("{\"lat\":" + lat + ",\"lon\":" + lon + ",\"speed\":15.0,\"bearing\":0.0,\"alt\":230.5,\"acc\":4.5}");
        } else {
            lines.push_back(lat + ',' + lon + ",54.0,0.0");
        }
    }
    return lines;
}

// Runs the pipeline alone, without receiver or event loop. The lines are built before the timer
// starts, so formatting them costs nothing here.
void benchPipeline(const char *format, int count)
{
    const std::vector<QByteArray> lines = makeLines(format, count);
    FakeClock clock;
    GPSPayloadPipeline pipeline(clock);
    quint64 delivered = 0;
    pipeline.setSink([&](const NetworkGPSFix &) { ++delivered; });
    const QString sender = QStringLiteral("192.0.2.10");
    const QString stream = QStringLiteral("UDP");
    QElapsedTimer timer;
    timer.start();
    for (const QByteArray &line : lines) {
        // Half a second per line makes one second per pair, which fits 15 m between positions at
        // 15 m/s.
        clock.advance(0.5);
        pipeline.processReceivedPayload(line, sender, stream);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("pipeline %-4s  %8d lines  %7.3f s  %10.0f lines/s  %6.0f ns/line  delivered %llu\n", format, count, seconds,
                count / seconds, seconds * 1e9 / count, static_cast<unsigned long long>(delivered));
}

// A plain counter is enough because the callbacks arrive on the main thread, which also reads it.
struct CountingDelegate : NetworkGPSReceiverDelegate {
    quint64 delivered = 0;
    void networkGPSDidUpdateLocation(const LocationFix &, double) override { ++delivered; }
};

// The same lines through the receiver, with the hand-over of every fix to the main thread.
void benchReceiver(const char *format, int count)
{
    const std::vector<QByteArray> lines = makeLines(format, count);
    QTemporaryDir dir;
    Paths paths(dir.path() + "/config", dir.path() + "/caches", dir.path() + "/tmp");
    UserDefaults defaults(dir.path() + "/defaults.json");
    FakeClock clock;
    NotificationCenter notifications;
    DeploymentConfig deployment;
    deployment.wifiInterface = QStringLiteral("lo");
    NetworkGPSReceiver receiver(ServiceEnv{&defaults, &clock, &paths, &deployment, &notifications});
    CountingDelegate delegate;
    receiver.setDelegate(&delegate);
    const QString sender = QStringLiteral("192.0.2.10");
    const QString stream = QStringLiteral("UDP");
    QElapsedTimer timer;
    timer.start();
    for (size_t i = 0; i < lines.size(); ++i) {
        clock.advance(0.5);
        receiver.processReceivedPayload(lines[i], sender, stream);
        if (i % 4096 == 4095)
            QCoreApplication::processEvents();
    }
    // Delivers the remainder before the timer is read, so the figure includes the hand-over of the
    // last fixes.
    QCoreApplication::processEvents();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("receiver %-4s  %8d lines  %7.3f s  %10.0f lines/s  %6.0f ns/line  delivered on the main thread %llu\n",
                format, count, seconds, count / seconds, seconds * 1e9 / count,
                static_cast<unsigned long long>(delegate.delivered));
}

// Resident memory of this process, or -1 when the file can't be opened or has no such line. From
// "VmRSS:   12345 kB" it cuts the six-character label, trims, and takes 12345.
long rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // Files in /proc report a size of 0, so a loop that relies on atEnd() would stop at once;
    // readAll() still gets the text.
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Checks the order by latitude, since the stress route runs due north. A repeated position counts
// as out of order too, while a lost datagram leaves only a larger step and isn't counted.
struct OrderChecker : NetworkGPSReceiverDelegate {
    quint64 delivered = 0;
    quint64 outOfOrder = 0;
    // Below every valid latitude, so the first fix never counts as out of order.
    double lastLatitude = -91.0;
    void networkGPSDidUpdateLocation(const LocationFix &fix, double) override
    {
        ++delivered;
        if (fix.coordinate.latitude <= lastLatitude)
            ++outOfOrder;
        // Follows the latest fix, not the highest: positions arriving as 1, 3, 2, 4 count one
        // error, because 4 is compared with 2.
        lastLatitude = fix.coordinate.latitude;
    }
};

// A second thread sends at the given rate while this one runs the event loop, prints a row each
// second and takes the fixes.
void stressRun(int seconds, int rate)
{
    QTemporaryDir dir;
    Paths paths(dir.path() + "/config", dir.path() + "/caches", dir.path() + "/tmp");
    UserDefaults defaults(dir.path() + "/defaults.json");
    // The virtual clock moves one second per datagram, so the filters pass every report and
    // the figures show the transport, the pipeline and the hand-over, not the filter rules.
    FakeClock clock;
    NotificationCenter notifications;
    DeploymentConfig deployment;
    deployment.wifiInterface = QStringLiteral("lo");
    NetworkGPSReceiver receiver(ServiceEnv{&defaults, &clock, &paths, &deployment, &notifications});
    OrderChecker checker;
    receiver.setDelegate(&checker);
    quint16 port;
    {
        // Binding to port 0 makes the system choose a free port. The probe must close at the end
        // of this block, before the receiver binds the same number.
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        port = probe.localPort();
    }
    // Listening starts before the sender thread exists, so the first datagrams find an open
    // socket.
    receiver.startListeningOnPort(port);

    // The defaults give 200,000 reports, 3000 km of road ending near 72 degrees north. Beyond
    // roughly 333,000 the line would cross the pole, latitude would fall and the order check would
    // no longer hold.
    const int total = seconds * rate;
    std::vector<QByteArray> lines;
    lines.reserve(size_t(total));
    for (int i = 0; i < total; ++i) {
        const Coordinate c = along(i, 15.0);
        lines.push_back(QByteArray::number(c.latitude, 'f', 8) + ',' + QByteArray::number(c.longitude, 'f', 8) + ",54,0\n");
    }

    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto start = std::chrono::steady_clock::now();
        // 20,000 per second gives bursts of 20. Rates below 1000 send one at a time and leave the
        // spacing to the sleep.
        const int perMs = std::max(1, rate / 1000);
        for (int i = 0; i < total;) {
            for (int k = 0; k < perMs && i < total; ++k, ++i) {
                clock.advance(1.0);
                ::sendto(s, lines[size_t(i)].constData(), size_t(lines[size_t(i)].size()), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to);
                sent.store(i + 1);
            }
            // The deadline is counted from the start, so oversleeping doesn't add up: after 20
            // datagrams at 20,000 per second it is 1000 us, and a late sender catches up without
            // waiting. The qint64 matters, since i * 1000000 overflows an int from i = 2148.
            std::this_thread::sleep_until(start + std::chrono::microseconds(qint64(i) * 1000000 / rate));
        }
        ::close(s);
        // Set after the last store to sent, so whoever sees done also reads the final count.
        done.store(true);
    });

    std::printf("stress: %d datagrams/s to 127.0.0.1:%u for %d s\n", rate, port, seconds);
    std::printf("  %5s %10s %10s %10s %9s\n", "t (s)", "sent", "counted", "delivered", "RSS KiB");
    QElapsedTimer timer;
    timer.start();
    qint64 nextReport = 0;
    long firstRss = -1;
    long maxRss = 0;
    while (!done.load() || timer.elapsed() < qint64(seconds) * 1000 + 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (timer.elapsed() >= nextReport) {
            const long rss = rssKiB();
            // The baseline is taken at the row due after one second, leaving start-up allocations
            // out of the comparison.
            if (firstRss < 0 && nextReport >= 1000)
                firstRss = rss;
            maxRss = std::max(maxRss, rss);
            std::printf("  %5.1f %10d %10u %10llu %9ld\n", timer.elapsed() / 1000.0, sent.load(), receiver.packetsReceivedCount(),
                        static_cast<unsigned long long>(checker.delivered), rss);
            nextReport += 1000;
        }
        // Ends early once everything sent has been counted and handed over. If the kernel dropped
        // datagrams this can't become true, and the loop's time limit ends the run.
        if (done.load() && checker.delivered >= quint64(receiver.counters().deliveredCount)
            && receiver.packetsReceivedCount() >= quint32(sent.load()))
            break;
    }
    // The thread uses locals of this function by reference, and destroying a joinable std::thread
    // terminates the program.
    sender.join();
    // Whatever is still queued for the main thread.
    for (int i = 0; i < 100 && checker.delivered < receiver.counters().deliveredCount; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const long endRss = rssKiB();
    receiver.stopListening();
    const NetworkGPSCounters c = receiver.counters();
    // The loss is measured against what was sent: 200,000 sent and 199,000 counted print 0.50%.
    // The max() keeps a run that sent nothing from dividing by zero.
    std::printf("  sent %d, counted %u (%.2f%% lost in the kernel), delivered %llu, out of order %llu\n", sent.load(),
                c.packetsReceivedCount, 100.0 * (sent.load() - int(c.packetsReceivedCount)) / std::max(1, sent.load()),
                static_cast<unsigned long long>(checker.delivered), static_cast<unsigned long long>(checker.outOfOrder));
    std::printf("  RSS after 1 s %ld KiB, at the end %ld KiB, highest %ld KiB\n", firstRss, endRss, maxRss);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int lines = 1000000;
    int stressSeconds = 10;
    int rate = 20000;
    bool stress = true;
    const QStringList args = app.arguments();
    // Unknown arguments are ignored, and so is an option whose value is missing at the end. Text
    // that isn't a number becomes 0 through toInt().
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--lines" && i + 1 < args.size())
            lines = args[++i].toInt();
        else if (args[i] == "--stress-seconds" && i + 1 < args.size())
            stressSeconds = args[++i].toInt();
        else if (args[i] == "--rate" && i + 1 < args.size())
            rate = args[++i].toInt();
        else if (args[i] == "--no-stress")
            stress = false;
    }
    Log::setSink([](const QString &) {}); // teleport lines would measure stderr
    benchPipeline("nmea", lines);
    benchPipeline("json", lines / 4);
    benchPipeline("csv", lines);
    benchReceiver("nmea", lines);
    if (stress)
        stressRun(stressSeconds, rate);
    return 0;
}
