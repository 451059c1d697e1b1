// Reading and checking a long GPX track: a 1,000,000-point track (8,000 km of road-like line,
// about 42 MB without times, 80 MB with them) read from bytes, planned, and compared with a
// route that follows every eighth point and leaves it for a 10 % detour. Prints the time of each
// stage; `route --gpx` on a file adds the start of the program and the request.
//
//     bench_gpx [POINTS]
#include "benchsupport.h"

#include "gpx/gpxreader.h"
#include "gpx/gpxroute.h"

#include <QByteArray>
#include <cstdio>
#include <cstdlib>

namespace {

QByteArray gpxText(const std::vector<Coordinate> &line, bool times)
{
    QByteArray text;
    text.reserve(qsizetype(line.size()) * (times ? 80 : 42) + 256);
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"bench\" xmlns=\"";
    text += GpxReader::kNamespace11;
    text += "\">\n<trk><name>Long track</name><trkseg>\n";
    const QDateTime start(QDate(2026, 6, 1), QTime(9, 0), Qt::UTC);
    for (std::size_t i = 0; i < line.size(); ++i) {
        text += "  <trkpt lat=\"" + QByteArray::number(line[i].latitude, 'f', 6) + "\" lon=\""
            + QByteArray::number(line[i].longitude, 'f', 6) + "\"";
        if (times)
            text += "><time>" + start.addSecs(qint64(i)).toString(Qt::ISODate).toLatin1() + "</time></trkpt>\n";
        else
            text += "/>\n";
    }
    text += "</trkseg></trk>\n</gpx>\n";
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    const int points = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const std::vector<Coordinate> track = bench::makeRoute(Coordinate(45.4642, 9.19), points, 7);
    // The route: every eighth point, 400 m beside the track for a tenth of its length.
    std::vector<Coordinate> route;
    for (std::size_t i = 0; i < track.size(); i += 8) {
        const bool detour = i > track.size() * 4 / 10 && i < track.size() / 2;
        route.push_back(detour ? geo::destinationPoint(track[i], 0, 400) : track[i]);
    }

    for (const bool times : {false, true}) {
        const QByteArray text = gpxText(track, times);
        if (text.size() > GpxReader::kMaxFileBytes) {
            std::printf("%d points %s: %.1f MB, over the reader's limit\n", points, times ? "with times" : "without times", text.size() / 1e6);
            continue;
        }
        Error error;
        double t0 = bench::wallMs();
        const auto doc = GpxReader::readData(text, QStringLiteral("bench.gpx"), &error);
        const double read = bench::wallMs() - t0;
        if (!doc) {
            std::printf("not read: %s\n", qPrintable(error.localizedDescription));
            return 1;
        }
        t0 = bench::wallMs();
        const auto plan = GpxRoutePlan::planFor(*doc, QStringLiteral("bench.gpx"), &error);
        const double planned = bench::wallMs() - t0;
        t0 = bench::wallMs();
        const double share = GpxRoutePlan::strayShare(route, plan->line);
        const double stray = bench::wallMs() - t0;
        std::printf("%d points %s: %.1f MB read in %.0f ms (%.0f MB/s), planned in %.0f ms, stray check of a "
                    "%zu-point route in %.0f ms (%.1f %% strays)\n",
                    points, times ? "with times" : "without times", text.size() / 1e6, read, text.size() / 1e3 / read,
                    planned, route.size(), stray, share * 100);
    }
    return 0;
}
