/*
 * Runs the command-line program's screenshot command for each picture name in Italian and English
 * and checks the PNG files it writes. A data row gives a name with its size at scale 1, and the
 * test body requests scale 2 and reads the file back from the test directory. Size and colour
 * variety are checked per language, and the two pictures are compared once both are in the map.
 */
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include <QImage>
#include <QSet>
#include <QTest>

class SearchScreenshotTest : public QObject {
    Q_OBJECT
private slots:
    void everyNameInBothLanguages_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::newRow("search-recents") << "search-recents" << QSize(1024, 768);
        QTest::newRow("search-results") << "search-results" << QSize(1024, 768);
        QTest::newRow("search-listening") << "search-listening" << QSize(1024, 768);
        QTest::newRow("poi-shelf") << "poi-shelf" << QSize(468, 100);
        QTest::newRow("poi-card") << "poi-card" << QSize(1024, 200);
    }
    void everyNameInBothLanguages()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        TestEnv env;
        QHash<QString, QImage> images;
        for (const QString &lang : {QStringLiteral("it"), QStringLiteral("en")}) {
            const QString out = env.dir() + QStringLiteral("/%1.%2.png").arg(name, lang);
            const CliRun r = runCli(env, {QStringLiteral("--lang"), lang, QStringLiteral("screenshot"), name,
                                          QStringLiteral("--out"), out, QStringLiteral("--scale"), QStringLiteral("2")});
            QVERIFY2(r.status == 0, r.err.constData());
            const QImage image(out);
            // The rows hold sizes at scale 1, so poi-shelf at 468x100 must come out as 936x200. A
            // file that did not load gives a null image and fails here.
            QCOMPARE(image.size(), size * 2);
            QSet<QRgb> colours;
            // Sampling every seventh pixel both ways is enough to tell a drawn screen from a blank
            // or nearly flat one.
            for (int y = 0; y < image.height(); y += 7)
                for (int x = 0; x < image.width(); x += 7)
                    colours.insert(image.pixel(x, y));
            QVERIFY2(colours.size() > 20, qPrintable(QStringLiteral("%1 colours").arg(colours.size())));
            images.insert(lang, image);
        }
        QVERIFY(images.value("it") != images.value("en")); // the texts are the language's
    }
};

TREVALO_TEST(SearchScreenshotTest)
#include "test_searchshots.moc"
