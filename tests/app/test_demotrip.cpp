// The demo trip played by itself, as `trevalo --demo --demo-trip` does: the recorded destination
// chosen on the search page, the first route started, the drive with its detour, the reroute
// answered from the recorded route it follows, the arrival; checked by the trip journal.
#include "apptesthelpers.h"
#include "common/jsonlines.h"
#include "common/testregistry.h"

#include "app/appdelegate.h"
#include "app/demomode.h"
#include "app/mainwindow.h"
#include "navigation/attributionview.h"
#include "navigation/navigationviewcontroller.h"
#include "searchui/searchviewcontroller.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTest>


class DemoTripTest : public QObject {
    Q_OBJECT
private slots:
    void wholeDemoTrip()
    {
        DemoMode demo;
        QString error;
        QVERIFY2(demo.load(&error) && demo.startServer(&error), qPrintable(error));

        TestEnv testEnv;
        testEnv.deployment() = demo.server()->deployment();
        AppServices rig(testEnv, 6.0); // the drive and the program's clock six times faster

        const QString journalPath = testEnv.dir() + QStringLiteral("/journal.jsonl");
        const QString shots = QStringLiteral(TREVALO_TEST_OUTPUT) + QStringLiteral("/demotrip");
        QDir().mkpath(shots);
        AppDelegate::LaunchOptions options;
        options.journalPath = journalPath;
        options.demo = &demo;
        options.demoTrip = true;
        options.speed = 6.0;
        AppDelegate app;
        QVERIFY2(app.applicationDidFinishLaunchingWithOptions(options, rig.services(), &error), qPrintable(error));
        NavigationViewController *c = app.window()->navigationViewController();
        const auto shot = [&](const QString &name) { app.window()->grab().save(shots + QLatin1Char('/') + name + ".png"); };

        // The demo says what it is, and its destinations are the search page's recent ones.
        const auto *badge = c->findChild<QLabel *>(QStringLiteral("demoBadge"));
        QVERIFY(badge && badge->isVisible());
        QCOMPARE(badge->text(), QStringLiteral("Demo"));
        QCOMPARE(c->findChild<AttributionView *>(QStringLiteral("mapAttribution"))->text(), QStringLiteral("© OpenStreetMap contributors"));
        QCOMPARE(SearchViewController::recentDestinations(testEnv.defaults()).size(), qsizetype(demo.data().destinations().size()));

        QTRY_VERIFY_WITH_TIMEOUT(c->isNavigating(), 20000);
        QTest::qWait(3000);
        shot(QStringLiteral("1-navigating"));
        bool shotReroute = false;
        QElapsedTimer waited;
        waited.start();
        while (events(readJournal(journalPath), QStringLiteral("navigationEnded")).isEmpty() && waited.elapsed() < 240000) {
            QTest::qWait(200);
            if (!shotReroute && !events(readJournal(journalPath), QStringLiteral("rerouteApplied")).isEmpty()) {
                QTest::qWait(1500);
                shot(QStringLiteral("2-rerouted"));
                shotReroute = true;
            }
        }
        // The arrival is handed to the voice as the trip ends; it starts a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(journalSays(readJournal(journalPath), QStringLiteral("Sei arrivato a destinazione.")), 5000);
        shot(QStringLiteral("3-arrived"));

        QFile::remove(shots + QStringLiteral("/journal.jsonl"));
        QFile::copy(journalPath, shots + QStringLiteral("/journal.jsonl"));
        const QList<QJsonObject> journal = readJournal(journalPath);
        QStringList names;
        for (const auto &e : journal)
            names << e.value(QStringLiteral("event")).toString();
        const auto index = [&](const QString &name) { return names.indexOf(name); };
        const auto offered = events(journal, QStringLiteral("routesOffered"));
        QCOMPARE(offered.size(), 1);
        QCOMPARE(offered.first().value(QStringLiteral("count")).toInt(), 1);
        QCOMPARE(events(journal, QStringLiteral("navigationStarted")).size(), 1);
        const auto applied = events(journal, QStringLiteral("rerouteApplied"));
        QVERIFY(!applied.isEmpty());
        QCOMPARE(events(journal, QStringLiteral("arrived")).size(), 1);
        QVERIFY(index(QStringLiteral("routesOffered")) < index(QStringLiteral("navigationStarted")));
        QVERIFY(index(QStringLiteral("navigationStarted")) < index(QStringLiteral("rerouteApplied")));
        QVERIFY(index(QStringLiteral("rerouteApplied")) < index(QStringLiteral("arrived")));
        QStringList spoken;
        for (const auto &e : events(journal, QStringLiteral("spoken")))
            spoken << e.value(QStringLiteral("text")).toString();
        QVERIFY2(spoken.contains(QStringLiteral("Inizia a guidare verso Avenue Princesse Grace, Monaco.")), qPrintable(spoken.join(" | ")));
        QVERIFY2(spoken.contains(QStringLiteral("Sei arrivato a destinazione.")), qPrintable(spoken.join(" | ")));
        // Every request went to the demo's own server.
        QVERIFY(demo.server()->requestCount() > 10);
        QVERIFY(!c->isNavigating());
    }
};

TREVALO_TEST(DemoTripTest)
#include "test_demotrip.moc"
