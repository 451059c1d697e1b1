#pragma once

#include "platform/coordinate.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class UserDefaults;

// Which receiver feeds the main screen beside the phone: "auto", "gpsd", "system" or "phone".
inline constexpr char kPrefGPSSource[] = "GPS_Source";
inline constexpr char kPrefGPSDHost[] = "GPS_GPSD_Host";
inline constexpr char kPrefGPSDPort[] = "GPS_GPSD_Port";
// Posted by the settings screen after it stored another source or gpsd address.
inline constexpr char kGPSSourceChangedNotification[] = "GPSSourceChangedNotification";

enum class GPSSourceChoice {
    Automatic, // gpsd at the stored address (127.0.0.1:2947) while it serves a receiver, else the system service
    GPSD,      // gpsd at the stored address only
    System,    // the system's location service only
    PhoneOnly, // no internal source: the phone alone
};

// An address of gpsd: an IP literal (or "localhost") and a port.
struct GPSDEndpoint {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 2947;

    QString text() const;
    // "HOST", "HOST:PORT" or "[V6]:PORT"; none for a name that would need a lookup or a bad port.
    static std::optional<GPSDEndpoint> parse(const QString &text);
    friend bool operator==(const GPSDEndpoint &, const GPSDEndpoint &) = default;
};

namespace GPSSourceSetting {
GPSSourceChoice choice(const UserDefaults &defaults);
void setChoice(UserDefaults &defaults, GPSSourceChoice choice);
QString keyOf(GPSSourceChoice choice);
// The stored gpsd address; 127.0.0.1:2947 when nothing (or nothing usable) is stored.
GPSDEndpoint endpoint(const UserDefaults &defaults);
void setEndpoint(UserDefaults &defaults, const GPSDEndpoint &endpoint);
} // namespace GPSSourceSetting

// What a gpsd source sees, for the GPS label and the settings diagnostics.
struct GPSDStatus {
    enum class State { Stopped, Connecting, Connected, Unreachable };
    State state = State::Stopped;
    QString endpoint;      // "127.0.0.1:2947"
    QString release;       // gpsd's version, from its greeting
    QString devicePath;    // the receiver of the last report, else the first active one
    QString driver;        // its gpsd driver ("u-blox", "NMEA0183"...)
    int deviceCount = 0;   // receivers gpsd has active
    bool devicesKnown = false; // gpsd has listed its receivers on this connection
    int mode = 0;          // 0 unknown, 1 no fix, 2 2-D, 3 3-D
    int satellitesUsed = -1;
    int satellitesVisible = -1;
    quint32 fixCount = 0;
    quint32 skippedLines = 0; // lines that were no JSON report
};

// The main screen's own position source (as opposed to the phone): the system's location
// service, gpsd, or a choice between them. Fixes and failures arrive through the callbacks, on
// the main thread.
class LocationSource : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(int status)> authorizationChanged; // 4 = authorized when in use, 2 = denied
        std::function<void(const std::vector<LocationFix> &)> locationsUpdated;
        std::function<void(bool accessDenied)> failed;         // no source, or access refused
        // The direction of travel when the source knows one (a receiver's course while moving).
        std::function<void(double trueHeading, double magneticHeading)> headingUpdated;
    };

    explicit LocationSource(Callbacks callbacks, QObject *parent = nullptr)
        : QObject(parent), m_callbacks(std::move(callbacks))
    {
    }

    // Prepares the source; false (and, where it applies, `failed`) when there is none.
    virtual bool requestWhenInUseAuthorization() = 0;
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
    // The GPS label's text while this source's fixes are on the map.
    virtual QString gpsLabelText() const = 0;
    // The source that delivers now (Automatic tells which one it picked).
    virtual GPSSourceChoice activeSource() const = 0;
    virtual std::optional<GPSDStatus> gpsdStatus() const { return std::nullopt; }

    // A course is a direction of travel only while moving; below this speed it is noise.
    static constexpr double kCourseMinimumSpeed = 1.4; // m/s
    // The course of a moving fix, else -1.
    static double headingOf(const LocationFix &fix);

signals:
    // The source's state changed (connected, lost, another receiver or fix mode).
    void statusChanged();

protected:
    void deliver(const LocationFix &fix, double magneticCourse = -1.0);
    Callbacks m_callbacks;
};
