#pragma once

#include "platform/coordinate.h"

#include <QByteArrayView>
#include <QMutex>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class Clock;

// One fix handed to the map screen, with where it came from.
struct NetworkGPSFix {
    LocationFix location;
    double heading = -1.0; // degrees; negative when unknown
    QString senderIP;
    QString streamType;
};

// What the settings screen's diagnostics rows show, read in one consistent snapshot.
struct NetworkGPSCounters {
    quint32 packetsReceivedCount = 0;
    std::optional<double> lastPacketTimestamp; // seconds since 1970
    QString lastSenderIP = QStringLiteral("N/D");
    QString lastStreamType = QStringLiteral("N/D");
    std::optional<LocationFix> lastLocation;
    // Counted lines that did not reach the map, by reason.
    quint32 inaccurateCount = 0;
    quint32 duplicateCount = 0;
    quint32 teleportCount = 0;
    quint32 deliveredCount = 0;
};

// The line pipeline of the network GPS receiver: format detection, the NMEA, JSON and CSV
// parsers, the accuracy, duplicate and teleport filters and the speed and heading smoothing.
// Both transports call it from their own threads at once, so its state sits behind one lock;
// accepted fixes go to the sink under that lock, so the sink sees them in acceptance order.
class GPSPayloadPipeline {
public:
    using Sink = std::function<void(const NetworkGPSFix &)>;

    explicit GPSPayloadPipeline(Clock &clock);
    GPSPayloadPipeline(const GPSPayloadPipeline &) = delete;
    GPSPayloadPipeline &operator=(const GPSPayloadPipeline &) = delete;

    // Set before any line arrives. Called on the calling thread, with the pipeline locked:
    // it must only hand the fix on (never call back into the pipeline).
    void setSink(Sink sink);

    // One received line as UTF-8; an empty sender counts as "127.0.0.1", an empty stream as "NET".
    void processReceivedPayload(QByteArrayView line, const QString &senderIP = QString(),
                                const QString &streamType = QString());

    // The parsers; each writes the heading (negative when unknown) into outHeading with a fix.
    // The NMEA parser also updates the remembered RMC speed and course.
    std::optional<LocationFix> parseNMEASentence(QByteArrayView line, double *outHeading);
    std::optional<LocationFix> parseJSONPayload(QByteArrayView line, double *outHeading) const;
    std::optional<LocationFix> parseCSVPayload(QByteArrayView line, double *outHeading) const;

    // Initial great-circle bearing, 0 <= value < 360.
    static double calculateHeadingFrom(const Coordinate &from, const Coordinate &to);
    // ddmm.mmmm (or dddmm.mmmm) with its hemisphere to signed degrees; NaN for an infinite or
    // NaN value, so that the coordinate check refuses it.
    static double nmeaCoordinate(QByteArrayView value, QByteArrayView hemisphere);

    NetworkGPSCounters counters() const;
    quint32 packetsReceivedCount() const;
    std::optional<LocationFix> lastLocation() const;

private:
    struct Candidate {
        Coordinate coordinate;
        double time = 0.0;
        double speed = -1.0;
    };

    std::optional<LocationFix> parseNMEALocked(QByteArrayView line, double *outHeading, double now);
    std::optional<LocationFix> parseJSONAt(QByteArrayView line, double *outHeading, double now) const;
    std::optional<LocationFix> parseCSVAt(QByteArrayView line, double *outHeading, double now) const;
    // Tracks the run of consecutive teleports; true when this one completes a consistent run
    // of three and is to be delivered, measured against *reference.
    bool teleportRecovers(const LocationFix &fix, double mono, double dt, double d, Candidate *reference);

    Clock &m_clock;
    mutable QMutex m_mutex;
    Sink m_sink;

    double m_lastValidSpeed = -1.0;
    double m_lastValidCourse = -1.0;
    double m_lastValidSpeedTime = -1.0e300; // media time, like the dispatch and teleport times
    std::optional<LocationFix> m_lastDispatched;
    double m_lastDispatchTime = 0.0;
    std::vector<Candidate> m_teleportRun;

    NetworkGPSCounters m_counters;
};
