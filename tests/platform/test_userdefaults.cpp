/*
 * Checks that UserDefaults keeps typed settings in a JSON file, and that damage to the file,
 * failed writes and other writers cost no settings. Setters change the object in memory and
 * synchronize() puts the changes on disk, so tests open a second UserDefaults on the same path to
 * see what was really written. Each test works in a temporary directory of its own.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/log.h"
#include "platform/userdefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <thread>

namespace {
// Plants a file for a test to load. The file is closed on return, so its content is on disk before
// a UserDefaults opens it.
QString writeDefaultsFile(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    QFile f(path);
    // QVERIFY returns without a value and can't be used in a function that returns one, so a
    // failure here ends the program.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}
} // namespace

class UserDefaultsTest : public QObject {
    Q_OBJECT
private slots:
    void typedValuesSurviveReload()
    {
        QTemporaryDir dir;
        // The directory sub doesn't exist yet, so synchronize() has to create it.
        const QString path = dir.filePath(QStringLiteral("sub/defaults.json"));
        // The 250 milliseconds are there to catch a date format that stops at whole seconds.
        const QDateTime when = QDateTime(QDate(2026, 12, 18), QTime(10, 15, 30, 250), Qt::UTC);
        const QVariantList recents{QVariantMap{{QStringLiteral("title"), QStringLiteral("Duomo")},
                                               {QStringLiteral("lat"), 45.4642},
                                               {QStringLiteral("lon"), 9.19}},
                                   QVariantMap{{QStringLiteral("title"), QStringLiteral("Casa")}}};
        {
            // This object is gone before the next one opens the file, so the values below can come
            // from disk alone.
            UserDefaults d(path);
            d.setBool(QStringLiteral("b"), true);
            d.setInteger(QStringLiteral("i"), 8888);
            d.setDouble(QStringLiteral("x"), 1.829);
            // A double without a fraction may be written like an integer; it must still be
            // readable as a double.
            d.setDouble(QStringLiteral("whole"), 2.0);
            d.setString(QStringLiteral("s"), QStringLiteral("città"));
            d.setDate(QStringLiteral("when"), when);
            d.setObject(QStringLiteral("recents"), recents);
            QVERIFY(d.synchronize());
        }
        UserDefaults d(path);
        QCOMPARE(d.boolForKey(QStringLiteral("b")), true);
        QCOMPARE(d.integerForKey(QStringLiteral("i")), 8888);
        QCOMPARE(d.doubleForKey(QStringLiteral("x")), 1.829);
        QCOMPARE(d.doubleForKey(QStringLiteral("whole")), 2.0);
        QCOMPARE(d.stringForKey(QStringLiteral("s")), QStringLiteral("città"));
        QCOMPARE(d.dateForKey(QStringLiteral("when")), when);
        QCOMPARE(d.arrayForKey(QStringLiteral("recents")), recents);
        // Absent or mistyped values fall back.
        QCOMPARE(d.integerForKey(QStringLiteral("s"), 7), 7);
        QCOMPARE(d.stringForKey(QStringLiteral("i"), QStringLiteral("f")), QStringLiteral("f"));
        QVERIFY(!d.dateForKey(QStringLiteral("s")).isValid());
        QVERIFY(!d.contains(QStringLiteral("missing")));
        d.removeObjectForKey(QStringLiteral("b"));
        QVERIFY(!d.contains(QStringLiteral("b")));
    }

    void fileIsPrivateAndWrittenOnlyOnSynchronize()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        UserDefaults d(path);
        d.setString(QStringLiteral("TrafficApiKey"), QStringLiteral("secret"));
        // Setting a value alone must not touch the disk.
        QVERIFY(!QFile::exists(path));
        QVERIFY(d.synchronize());
        QVERIFY(QFile::exists(path));
        // Keeps the read and write bits of group and others and expects none of them, because the
        // file can hold keys.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                                   | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        // reload() goes back to what is on disk.
        d.setString(QStringLiteral("unsaved"), QStringLiteral("x"));
        d.reload();
        QVERIFY(!d.contains(QStringLiteral("unsaved")));
        QCOMPARE(d.stringForKey(QStringLiteral("TrafficApiKey")), QStringLiteral("secret"));
    }

    void corruptFileIsMovedAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("truncated") << QByteArray("{\"GPS_Port\": 88");
        // Valid JSON but an array at the top, where settings need an object; it counts as corrupt
        // too.
        QTest::newRow("not-an-object") << QByteArray("[1, 2, 3]");
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 12);
    }
    void corruptFileIsMovedAside()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = writeDefaultsFile(dir, content);
        // Capturing starts before the UserDefaults exists, so a message logged while loading isn't
        // missed.
        LogCapture log;
        UserDefaults d(path);
        QVERIFY(!d.contains(QStringLiteral("GPS_Port")));
        // The damaged content is kept under another name, not deleted, and the original path is
        // left free for the next write.
        QVERIFY(QFile::exists(path + QStringLiteral(".corrupt")));
        QVERIFY(!QFile::exists(path));
        QVERIFY(log.contains(QStringLiteral("[UserDefaults]")));
        // The program goes on: new settings are saved normally.
        d.setInteger(QStringLiteral("GPS_Port"), 9999);
        QVERIFY(d.synchronize());
        // A fresh object reads the path again, which shows that the new file is well formed.
        QCOMPARE(UserDefaults(path).integerForKey(QStringLiteral("GPS_Port")), 9999);
    }

    // Numbers beyond what a 64-bit integer holds stay doubles (and must not be converted first).
    void largeNumbersReadAsDoubles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QVariant>("expected");
        // The largest 64-bit signed integer is 9223372036854775807, so this number is one too
        // large and must stay a double.
        QTest::newRow("2^63") << QByteArray("{\"\":[9223372036854775808]}") << QVariant(9223372036854775808.0);
        QTest::newRow("-1e300") << QByteArray("{\"\":[-1e300]}") << QVariant(-1e300);
        // A whole number within range comes back as an integer, not as 4096.0.
        QTest::newRow("whole") << QByteArray("{\"\":[4096]}") << QVariant(qlonglong(4096));
        QTest::newRow("fraction") << QByteArray("{\"\":[2.5]}") << QVariant(2.5);
    }
    void largeNumbersReadAsDoubles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QVariant, expected);
        QTemporaryDir dir;
        const QString path = writeDefaultsFile(dir, content);
        UserDefaults d(path);
        const QVariantList list = d.arrayForKey(QString());
        QCOMPARE(list.size(), 1);
        // The types are compared on their own because QVariant treats an integer and a double of
        // equal value as equal, which would hide a wrong type.
        QCOMPARE(list.first().typeId(), expected.typeId());
        QCOMPARE(list.first(), expected);
    }

    void integerOfAHugeNumberIsTheFallback()
    {
        QTemporaryDir dir;
        // 1.7e117 and -1e19 lie outside the 64-bit range, whose lower end is about -9.22e18, and
        // so give the fallback. -2.9 is in range and loses its fraction toward zero, giving -2 and
        // not -3.
        UserDefaults d(writeDefaultsFile(dir, R"({"FuelTypePreference":1.7e117,"low":-1e19,"top":9223372036854775807,"x":-2.9})"));
        QCOMPARE(d.integerForKey(QStringLiteral("FuelTypePreference"), 7), 7);
        QCOMPARE(d.integerForKey(QStringLiteral("low"), 7), 7);
        QCOMPARE(d.integerForKey(QStringLiteral("top"), 7), 7); // reads as 2^63, one past the range
        QCOMPARE(d.integerForKey(QStringLiteral("x"), 7), -2);
        // NaN is neither above nor below any limit, so a range check written as two rejections
        // would let it through to the conversion.
        d.setDouble(QStringLiteral("nan"), std::nan(""));
        QCOMPARE(d.integerForKey(QStringLiteral("nan"), 7), 7);
    }

    void unreadableDirectoryDoesNotStopTheProgram()
    {
        QTemporaryDir dir;
        // A path whose parent is a regular file cannot be written.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        // Opening for writing creates the file, which then stands where the settings' directory
        // would have to be.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        LogCapture log;
        UserDefaults d(dir.filePath(QStringLiteral("file/defaults.json")));
        d.setBool(QStringLiteral("x"), true);
        QString why;
        // The write fails and says why, but the value set above stays readable in memory.
        QVERIFY(!d.synchronize(&why));
        QVERIFY(!why.isEmpty());
        QVERIFY(d.boolForKey(QStringLiteral("x")));
        QVERIFY(log.contains(QStringLiteral("[UserDefaults]")));
        // The change waits for the next write that can be made.
        QVERIFY(QFile::remove(blocker.fileName()));
        // Nothing was set since the failure: the earlier change is still pending and is written
        // now that the directory can be made.
        QVERIFY(d.synchronize());
        QVERIFY(UserDefaults(dir.filePath(QStringLiteral("file/defaults.json"))).boolForKey(QStringLiteral("x")));
    }

    // The program and trevalo-cli keep the same file: each write keeps what the other wrote
    // meanwhile, its own sets and removals put over it.
    void twoWritersLoseNoChange()
    {
        QTemporaryDir dir;
        const QString path = writeDefaultsFile(dir, R"({"old": 1, "shared": "first"})");
        UserDefaults program(path);
        // Both objects load the same starting content, so each holds an outdated copy once the
        // other has written.
        UserDefaults cli(path);
        program.setString(QStringLiteral("MapThemeIndex"), QStringLiteral("night"));
        program.removeObjectForKey(QStringLiteral("old"));
        cli.setInteger(QStringLiteral("TollGuruDailyCount"), 3);
        cli.setString(QStringLiteral("shared"), QStringLiteral("cli"));
        QVERIFY(program.synchronize());
        // The second write has to take in what the first put on disk. Writing out its own copy
        // whole would drop MapThemeIndex and bring old back.
        QVERIFY(cli.synchronize());
        UserDefaults after(path);
        QCOMPARE(after.stringForKey(QStringLiteral("MapThemeIndex")), QStringLiteral("night"));
        QCOMPARE(after.integerForKey(QStringLiteral("TollGuruDailyCount")), 3);
        // The first writer didn't change this key, so the second one's value stands in place of
        // the "first" from the file.
        QCOMPARE(after.stringForKey(QStringLiteral("shared")), QStringLiteral("cli"));
        QVERIFY(!after.contains(QStringLiteral("old")));
        // The later writer now sees the other's change too.
        QCOMPARE(cli.stringForKey(QStringLiteral("MapThemeIndex")), QStringLiteral("night"));
    }

    // Writers at the same moment (two threads, as two processes would be) wait for each other.
    void simultaneousWritersLoseNoChange()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        constexpr int kWrites = 40;
        // Each thread has a UserDefaults of its own, so the two meet only at the file, as separate
        // processes do.
        auto writer = [&](const QString &name) {
            UserDefaults d(path);
            for (int i = 0; i < kWrites; ++i) {
                // The names differ by thread and by round, giving 80 keys in all. None overwrites
                // another, so a missing one means that a write was lost.
                d.setInteger(QStringLiteral("%1-%2").arg(name).arg(i), i);
                // Written after each change to make the two threads collide as often as possible.
                d.synchronize();
            }
        };
        std::thread a(writer, QStringLiteral("a")), b(writer, QStringLiteral("b"));
        a.join();
        b.join();
        UserDefaults after(path);
        for (int i = 0; i < kWrites; ++i) {
            // The message names the round, so a failure shows which write went missing.
            QVERIFY2(after.contains(QStringLiteral("a-%1").arg(i)), qPrintable(QString::number(i)));
            QVERIFY2(after.contains(QStringLiteral("b-%1").arg(i)), qPrintable(QString::number(i)));
        }
    }
};

TREVALO_TEST(UserDefaultsTest)
#include "test_userdefaults.moc"
