/*
 * Checks how the internal position source chooses between gpsd and the system's location service,
 * and how its fixes compete with those of the phone. A fake gpsd server talks over a real local
 * connection, while a fake system service records what it is asked and delivers fixes on command.
 * One test runs the full navigation controller; the others use a small rig that stores a choice,
 * builds the source with a factory for the fake service and collects fixes and failures. Since
 * gpsd answers through the event loop, the tests wait for its effects, whereas fixes and choices
 * handed over directly are checked at once.
 */
#include "navigationrig.h"

#include "common/fakegpsd.h"
#include "common/testregistry.h"
#include "positioning/gpstesthelpers.h"

#include "navigation/systemlocationmanager.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "positioning/gpsdlocationsource.h"


namespace {

// Stands for the system's location service: counts what it is asked, delivers when told.
class FakeSystemSource : public LocationSource {
public:
    // Kept outside the fake so that the counts survive when a source is destroyed or replaced. The
    // log must outlive each fake that holds a reference to it.
    struct Log {
        int made = 0, requests = 0, starts = 0, stops = 0;
        bool running = false;
        FakeSystemSource *live = nullptr;
    };
    FakeSystemSource(Callbacks callbacks, Log &log) : LocationSource(std::move(callbacks)), m_log(log)
    {
        ++m_log.made;
        m_log.live = this;
    }
    // Clears the pointer only if it still refers to this object, so a newer fake registered before
    // the old one dies is not lost.
    ~FakeSystemSource() override
    {
        if (m_log.live == this)
            m_log.live = nullptr;
    }
    // Grants at once and counts the request, which lets tests see whether the user would have been
    // asked, and how often.
    bool requestWhenInUseAuthorization() override
    {
        ++m_log.requests;
        return true;
    }
    void startUpdatingLocation() override
    {
        ++m_log.starts;
        m_log.running = true;
    }
    // Records the stop but does not block later deliveries, so a test can imitate a fix that
    // arrives after the service was told to stop.
    void stopUpdatingLocation() override
    {
        ++m_log.stops;
        m_log.running = false;
    }
    QString gpsLabelText() const override { return QStringLiteral("GPS: Interno/Hotspot"); }
    GPSSourceChoice activeSource() const override { return GPSSourceChoice::System; }
    // Delivers straight to the callbacks whether running or not. The accuracy of 8 m is well
    // inside the 65 m the controller accepts.
    void fix(double lat)
    {
        LocationFix f;
        f.coordinate = Coordinate(lat, 9.0);
        f.horizontalAccuracy = 8.0;
        deliver(f);
    }

private:
    Log &m_log;
};

// An internal source on the test's settings, its system service a fake.
struct SourceRig {
    TestEnv env;
    FakeSystemSource::Log system;
    std::vector<LocationFix> fixes;
    int failures = 0;
    // Declared last and so destroyed first: its callbacks and its factory refer to the members
    // above, which must still exist while it goes away.
    std::unique_ptr<InternalLocationSource> source;

    SourceRig(GPSSourceChoice choice, const GPSDEndpoint &endpoint)
    {
        // The choice and the endpoint are stored before the source is built, so it finds them in
        // the settings from the beginning.
        GPSSourceSetting::setChoice(env.defaults(), choice);
        GPSSourceSetting::setEndpoint(env.defaults(), endpoint);
        LocationSource::Callbacks c;
        c.locationsUpdated = [this](const std::vector<LocationFix> &f) { fixes.insert(fixes.end(), f.begin(), f.end()); };
        c.failed = [this](bool) { ++failures; };
        source = std::make_unique<InternalLocationSource>(
            env.env(), c, [this](LocationSource::Callbacks cb) { return std::make_unique<FakeSystemSource>(std::move(cb), system); });
    }
    // Asks for permission first and starts only if that succeeds. The result is false when the
    // choice allows no internal source, and nothing is started then.
    bool start()
    {
        const bool ok = source->requestWhenInUseAuthorization();
        if (ok)
            source->startUpdatingLocation();
        return ok;
    }
    // The settings screen stored another choice.
    void choose(GPSSourceChoice choice, const std::optional<GPSDEndpoint> &endpoint = std::nullopt)
    {
        GPSSourceSetting::setChoice(env.defaults(), choice);
        if (endpoint)
            GPSSourceSetting::setEndpoint(env.defaults(), *endpoint);
        // Posted after both values are stored, because the source reacts to the notification and
        // must find the complete new choice when it does.
        env.notifications().post(QString::fromLatin1(kGPSSourceChangedNotification));
    }
};

// Takes a port that was free a moment ago and leaves it without a listener, so a connection to it
// fails quickly instead of timing out.
GPSDEndpoint closedEndpoint()
{
    GPSDEndpoint e;
    e.port = gpstest::freeTcpPort();
    return e;
}

} // namespace

class InternalSourceTest : public QObject {
    Q_OBJECT
private slots:
    // gpsd as the internal source under the 5-s rule: the phone wins while its last packet is
    // fresh; then gpsd's fixes move the map again and the label names gpsd's receiver.
    void gpsdAgainstThePhone_data()
    {
        QTest::addColumn<double>("packetAge");
        QTest::addColumn<double>("eph");
        QTest::addColumn<bool>("accepted");
        // At 4.9 s the phone's packet still counts as fresh and gpsd's fix is refused; at exactly
        // 5.0 s it no longer does.
        QTest::newRow("phone 4.9 s old") << 4.9 << 4.2 << false;
        QTest::newRow("phone 5.0 s old") << 5.0 << 4.2 << true;
        QTest::newRow("phone 60 s old") << 60.0 << 4.2 << true;
        // The age alone would let gpsd win here, but 65.1 m is beyond the 65 m limit, so the
        // phone's old position stays.
        QTest::newRow("phone stale, gpsd 65.1 m") << 60.0 << 65.1 << false;
    }
    void gpsdAgainstThePhone()
    {
        QFETCH(double, packetAge);
        QFETCH(double, eph);
        QFETCH(bool, accepted);
        // Declared before the rig, so the server is still there while the controller and its
        // connection are torn down.
        FakeGPSD gpsd;
        NavigationRig rig(true, [&](UserDefaults &d) {
            GPSSourceSetting::setChoice(d, GPSSourceChoice::GPSD);
            GPSSourceSetting::setEndpoint(d, gpsd.endpoint());
        });
        auto *source = qobject_cast<InternalLocationSource *>(rig.c().locationPipeline().internalSource());
        QVERIFY(source);
        QVERIFY(source->gpsd());
        QVERIFY(!source->system());
        // Waits until gpsd has a watching client; a report sent earlier would have nobody to
        // receive it.
        QTRY_COMPARE_WITH_TIMEOUT(gpsd.watcherCount(), 1, 5000);
        const QString gpsdLabel = QStringLiteral("GPS: gpsd (u-blox)");

        gpsd.send(FakeGPSD::tpv(45.0, 9.0, 12.0, 30.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.c().gpsSourceLabel()->text(), gpsdLabel, 5000);
        QCOMPARE(rig.c().currentLocation()->coordinate.latitude, 45.0);
        QCOMPARE(rig.c().currentHeading(), 30.0); // gpsd's course while moving

        // The phone speaks: its fix wins at once.
        rig.network.isRunning = true;
        rig.network.lastStreamType = QStringLiteral("UDP");
        rig.network.lastSenderIP = QStringLiteral("127.0.0.1");
        // Taken from the fake clock, so that advancing it later by the row's value gives the
        // packet exactly that age.
        rig.network.lastPacketTimestamp = rig.env.clock().now();
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(45.1, 9.0), 90.0);
        QCOMPARE(rig.c().gpsSourceLabel()->text(), QStringLiteral("GPS: Android (UDP 127.0.0.1)"));

        rig.env.clock().advance(packetAge);
        QByteArray report = FakeGPSD::tpv(45.2, 9.0, 12.0, 200.0);
        // Swaps the accuracy in the ready-made report for the row's value. Rows with 4.2 leave the
        // text as it was.
        report.replace("\"eph\":4.2", "\"eph\":" + QByteArray::number(eph));
        gpsd.send(report);
        // Waiting for the second fix to be counted proves that the report was read. Without it, a
        // refused fix could not be told from one that had not arrived yet.
        QTRY_COMPARE_WITH_TIMEOUT(source->gpsd()->status().fixCount, 2u, 5000);
        QCOMPARE(rig.c().currentLocation()->coordinate.latitude, accepted ? 45.2 : 45.1);
        QCOMPARE(rig.c().gpsSourceLabel()->text(), accepted ? gpsdLabel : QStringLiteral("GPS: Android (UDP 127.0.0.1)"));
    }

    void automaticPrefersGpsdWithAReceiver()
    {
        FakeGPSD gpsd;
        SourceRig rig(GPSSourceChoice::Automatic, gpsd.endpoint());
        QVERIFY(rig.start());
        QTRY_VERIFY_WITH_TIMEOUT(rig.source->gpsd()->servesReceiver(), 5000);
        QCOMPARE(rig.source->activeSource(), GPSSourceChoice::GPSD);
        // Existing counts in the log stay at zero because the service object itself is not created
        // while gpsd has a receiver.
        QCOMPARE(rig.system.made, 0); // never asked: no permission prompt, no second receiver
        gpsd.send(FakeGPSD::tpv(45.0, 9.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.fixes.size(), size_t(1), 5000);
        QCOMPARE(rig.source->gpsLabelText(), QStringLiteral("GPS: gpsd (u-blox)"));
        QCOMPARE(rig.source->gpsdStatus()->release, QStringLiteral("3.22"));
        QCOMPARE(rig.failures, 0);
    }

    void automaticFollowsTheReceiver()
    {
        LogCapture log;
        FakeGPSD gpsd;
        // An empty device list makes gpsd reachable but without a receiver, which is a different
        // case from no gpsd at all.
        gpsd.devicesLine = "{\"class\":\"DEVICES\",\"devices\":[]}";
        SourceRig rig(GPSSourceChoice::Automatic, gpsd.endpoint());
        QVERIFY(rig.start());
        // gpsd answers without a receiver: the system service delivers.
        QTRY_VERIFY_WITH_TIMEOUT(rig.system.running, 5000);
        QCOMPARE(rig.source->activeSource(), GPSSourceChoice::System);
        QCOMPARE(rig.system.requests, 1);
        QCOMPARE(rig.source->gpsLabelText(), QStringLiteral("GPS: Interno/Hotspot"));
        rig.system.live->fix(44.0);
        QCOMPARE(rig.fixes.size(), size_t(1));

        // A receiver is plugged in: gpsd takes over, the system service stops.
        gpsd.send(FakeGPSD::deviceLine("/dev/ttyUSB0", "SiRF"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.source->activeSource(), GPSSourceChoice::GPSD, 5000);
        QVERIFY(!rig.system.running);
        QVERIFY(log.contains(QStringLiteral("[InternalLocationSource] gpsd serve un ricevitore: uso gpsd")));
        // This fix must be dropped. The count below reaches two from the first system fix and
        // gpsd's fix; a third entry or a latitude of 44.1 would show that the stopped service
        // still got through.
        rig.system.live->fix(44.1); // a late one from the stopped service
        gpsd.send(FakeGPSD::tpv(45.0, 9.0, 1.0, 0.0, 3, "/dev/ttyUSB0"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.fixes.size(), size_t(2), 5000);
        QCOMPARE(rig.fixes.back().coordinate.latitude, 45.0);
        QCOMPARE(rig.source->gpsLabelText(), QStringLiteral("GPS: gpsd (SiRF)"));

        // gpsd goes away: back to the same system source, asked once only.
        gpsd.stop();
        QTRY_VERIFY_WITH_TIMEOUT(rig.system.running, 5000);
        QCOMPARE(rig.source->activeSource(), GPSSourceChoice::System);
        // The first service object was stopped and kept, so falling back starts it again without
        // creating another or repeating the permission request.
        QCOMPARE(rig.system.made, 1);
        QCOMPARE(rig.system.requests, 1);
        QCOMPARE(rig.failures, 0); // gpsd's failure is the fallback's business, not the screen's
    }

    void automaticWithoutGpsd()
    {
        SourceRig rig(GPSSourceChoice::Automatic, closedEndpoint());
        QVERIFY(rig.start());
        QTRY_VERIFY_WITH_TIMEOUT(rig.system.running, 5000);
        QCOMPARE(rig.source->activeSource(), GPSSourceChoice::System);
        QCOMPARE(rig.source->gpsdStatus()->state, GPSDStatus::State::Unreachable);
        QCOMPARE(rig.failures, 0);
        // Stopping the internal source has to reach the service it fell back to, or that would
        // keep running.
        rig.source->stopUpdatingLocation();
        QVERIFY(!rig.system.running);
    }

    void fixedChoices()
    {
        // gpsd only: its failures reach the screen, the system service is never made.
        SourceRig gpsdOnly(GPSSourceChoice::GPSD, closedEndpoint());
        QVERIFY(gpsdOnly.start());
        // With no fallback allowed, the refused connection is passed on as a failure, in contrast
        // to the automatic choice, where the count stays at zero.
        QTRY_COMPARE_WITH_TIMEOUT(gpsdOnly.failures, 1, 5000);
        QCOMPARE(gpsdOnly.system.made, 0);
        QCOMPARE(gpsdOnly.source->activeSource(), GPSSourceChoice::GPSD);

        // The system service only.
        SourceRig system(GPSSourceChoice::System, GPSDEndpoint());
        QVERIFY(system.start());
        QVERIFY(system.system.running);
        QVERIFY(!system.source->gpsd());
        QVERIFY(!system.source->gpsdStatus());

        // The phone only: no internal source at all.
        SourceRig phone(GPSSourceChoice::PhoneOnly, GPSDEndpoint());
        // Permission is refused by the choice itself, so there is neither a source nor a failure
        // to report.
        QVERIFY(!phone.start());
        QCOMPARE(phone.system.made, 0);
        QVERIFY(!phone.source->gpsd());
        QCOMPARE(phone.failures, 0);
    }

    void aNewChoiceTakesEffectAtOnce()
    {
        FakeGPSD gpsd;
        SourceRig rig(GPSSourceChoice::System, gpsd.endpoint());
        QVERIFY(rig.start());
        QVERIFY(rig.system.running);
        rig.choose(GPSSourceChoice::GPSD);
        // The fake clears this pointer in its destructor, so null shows that the object was
        // destroyed and not merely stopped.
        QCOMPARE(rig.system.live, nullptr); // the system service is let go
        QTRY_COMPARE_WITH_TIMEOUT(gpsd.watcherCount(), 1, 5000);
        gpsd.send(FakeGPSD::tpv(45.0, 9.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.fixes.size(), size_t(1), 5000);

        // The same choice again changes nothing; another address reconnects.
        rig.choose(GPSSourceChoice::GPSD);
        QCOMPARE(gpsd.connectionCount(), 1);
        FakeGPSD other;
        rig.choose(GPSSourceChoice::GPSD, other.endpoint());
        // The new address gains a watcher and the old server loses its own, so the source never
        // ends up holding on to both.
        QTRY_COMPARE_WITH_TIMEOUT(other.watcherCount(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(gpsd.watcherCount(), 0, 5000);

        rig.choose(GPSSourceChoice::PhoneOnly);
        QVERIFY(!rig.source->gpsd());
        QTRY_COMPARE_WITH_TIMEOUT(other.watcherCount(), 0, 5000);
        rig.choose(GPSSourceChoice::System);
        QVERIFY(rig.system.running);
        // The first system service was destroyed with the change to gpsd. Choosing it again
        // creates a new one, which has to ask for permission a second time.
        QCOMPARE(rig.system.requests, 2);
    }
};

TREVALO_TEST(InternalSourceTest)

#include "test_internalsource.moc"
