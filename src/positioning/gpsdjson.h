#pragma once

#include "platform/coordinate.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <vector>

// gpsd's JSON protocol (gpsd_json(5)): one object per line, told apart by "class". Pure
// functions from one line to a record, no socket and no state.
namespace gpsdjson {

struct Device {
    QString path;
    QString driver;
    QString subtype;
    bool active = true; // "activated" is 0 when gpsd lets the receiver go
};

struct Report {
    enum class Kind { Version, Devices, Device, TPV, SKY, Error, Other };
    Kind kind = Kind::Other;
    QString className;

    QString release;             // VERSION
    std::vector<Device> devices; // DEVICES (all of them), DEVICE (the one)

    // TPV: a fix only for mode 2 (2-D) and 3 (3-D) with a valid position.
    QString device;
    int mode = 0;
    std::optional<LocationFix> fix;
    double magneticTrack = -1.0;

    // SKY: satellites used in the solution and seen; -1 when not told.
    int satellitesUsed = -1;
    int satellitesVisible = -1;

    QString message; // ERROR
};

// One line of gpsd's output; none when it is no JSON object with a class. `now` (seconds since
// 1970) stamps a fix whose report carries no time.
std::optional<Report> parseLine(QByteArrayView line, double now);

// The command that starts the stream of JSON reports.
QByteArray watchCommand();

} // namespace gpsdjson
