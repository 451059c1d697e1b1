#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

class FakeClock;
class GPSPayloadPipeline;

// A recorded phone stream cut into epochs: what the phone sends at one moment. It feeds the
// phone simulator (one epoch per tick) and the replay on a virtual clock.
enum class GPSLineFormat { NMEA, JSON, CSV };

struct GPSEpoch {
    double time = 0.0; // seconds from the start of the recording
    QList<QByteArray> lines;
};

struct GPSStream {
    enum class Kind { NMEA, JSONLines, CSV, DriveTrack };
    Kind kind = Kind::CSV;
    std::vector<GPSEpoch> epochs;
};

namespace GPSStreamFile {

// NMEA: an epoch is the run of sentences sharing one RMC/GGA time stamp (a line without one
// joins the current epoch). JSON lines and CSV: one line per epoch, one second apart. A track
// of `trevalo-cli drive` (header "time,lat,lon,speed,course,accuracy") is converted into
// `driveFormat`. Lines starting with "#" are comments.
std::optional<GPSStream> parse(const QByteArray &data, GPSLineFormat driveFormat, QString *error);
std::optional<GPSStream> load(const QString &path, GPSLineFormat driveFormat, QString *error);

// "hhmmss[.sss]" of an RMC or GGA sentence, in seconds of the day.
std::optional<double> nmeaTime(QByteArrayView sentence);
// "$" + body + "*" + checksum.
QByteArray nmeaSentence(const QByteArray &body);

// Feeds every line through the pipeline, the clock set to base + the line's epoch time.
void replay(const GPSStream &stream, GPSPayloadPipeline &pipeline, FakeClock &clock, double base = 1.8e9);

} // namespace GPSStreamFile
