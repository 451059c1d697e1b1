#pragma once

#include "gpx/gpxreader.h"
#include "platform/coordinate.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Paths;
class UserDefaults;

// Free driving is recorded too when this is on (off when absent); navigations always are.
inline constexpr const char *kPrefRecordTrips = "RecordTrips";

// Writes the driven trips as GPX 1.1 tracks, one file per trip named after its start
// ("YYYY-MM-DD_HH-MM-SS.gpx", local time), each accepted fix appended at once with its time,
// speed and course. After every fix the file ends with its closing tags, so it is valid XML even
// when the program is killed; what was written is synced to the disk at least every 10 s of
// driving, and a file cut by a crash is repaired in place when the next recorder starts. A write
// that fails (a full disk) closes the file after its last whole point and stops the recording
// until a navigation starts or "record trips" is turned off and on. The files are the user's
// only (0600, in a 0700 folder). Beyond 100 trips or 500 MB the oldest trips (by the time they
// were recorded) are removed. The main screen feeds it on the main thread.
class TripRecorder {
public:
    static constexpr int kMaxTrips = 100;
    static constexpr qint64 kMaxTotalBytes = 500LL * 1024 * 1024;
    static constexpr double kSyncSeconds = 10.0;

    // Repairs cut trips and removes the oldest beyond the limits in `directory` (created on demand).
    TripRecorder(QString directory, UserDefaults &defaults, Clock &clock);
    ~TripRecorder();
    TripRecorder(const TripRecorder &) = delete;
    TripRecorder &operator=(const TripRecorder &) = delete;

    // "trips" in the data dir.
    static QString defaultDirectory(const Paths &paths);

    // Told once when a failed write stops the recording, with the reason (Italian, for the log).
    void setStopObserver(std::function<void(const QString &reason)> observer) { m_stopObserver = std::move(observer); }

    // A navigation begins: a trip of its own (a free-driving trip open until now is closed).
    void startTrip(const QString &destinationTitle);
    // The navigation ended (arrival or cancel): its trip is closed.
    void stopTrip();
    // An accepted fix. Outside a navigation it opens a free-driving trip while "record trips" is
    // on, and closes one when the setting was turned off.
    void addFix(const LocationFix &fix);

    bool isRecording() const { return m_file != nullptr; }
    // The open trip's file; empty when none is open.
    QString currentFile() const;
    QString directory() const { return m_directory; }
    // Points of the open trip known to be on the disk; a power cut may take the others.
    qint64 pointsOnDisk() const { return m_syncedPoints; }

    // The trip files of a folder, newest first by when they were recorded.
    static QStringList tripFiles(const QString &directory);
    // When a trip was recorded: the time of its first point, else of its header, else its name's.
    static QDateTime recordedStart(const QString &path);
    // Closes a file cut in the middle after its last whole point, in place (removing one with no
    // point); true when the file is (now) whole.
    static bool repairFile(const QString &path);

private:
    bool makeDirectory();
    void open(const QString &trackName, bool navigation);
    void close();
    void fail(const QString &what, int error, qint64 wholeSize);
    void sync();
    void prune();

    QString m_directory;
    UserDefaults &m_defaults;
    Clock &m_clock;
    std::unique_ptr<QFile> m_file;
    bool m_navigation = false;
    bool m_stopped = false; // a write failed: no free-driving trip until the setting is turned on again
    qint64 m_points = 0;
    qint64 m_syncedPoints = 0;
    double m_lastSync = 0;  // media time
    std::function<void(const QString &)> m_stopObserver;
    // When each trip file was recorded (ms since the epoch, the lowest value when unknown), read
    // once per file: prune runs at every trip's start and must not read every trip again.
    QHash<QString, qint64> m_starts;
};

// What `trevalo-cli trips show` prints of a trip.
struct TripSummary {
    QString name;
    QDateTime start;
    QDateTime end;
    double distance = 0;       // metres
    double duration = 0;       // seconds
    double topSpeed = 0;       // m/s
    std::size_t points = 0;
};
TripSummary summarizeTrip(const GpxDocument &doc);
