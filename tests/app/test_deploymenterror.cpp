// A deployment file that cannot be used opens a window that says why and offers the demo.
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "app/deploymenterrorwindow.h"
#include "platform/deploymentconfig.h"
#include "speech/localizationmanager.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

// Gives a deployment file that fails to load to two readers: first DeploymentErrorWindow alone,
// then the whole program as a child process. The window test runs once for each row of its _data
// slot, and what loadFile reports in `problem` is what the window is built from. The program test
// looks only at what a caller of the process sees, its standard error and its exit code, so the
// file is broken in a different way there.
class DeploymentErrorTest : public QObject {
    Q_OBJECT
private slots:
    void windowSaysWhatIsWrongAndOffersTheDemo_data()
    {
        // The column names are the keys QFETCH looks up, so a name or type changed here has to
        // change in the test as well.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("demo");
        QTest::newRow("it") << "it" << "⚠️ Il file di configurazione dei servizi non si può usare" << "▶ Avvia la demo";
        QTest::newRow("en") << "en" << "⚠️ The service configuration file cannot be used" << "▶ Start the demo";
    }
    void windowSaysWhatIsWrongAndOffersTheDemo()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, demo);
        TestEnv env;
        // Well-formed JSON with a number where a text belongs, so the message can name the member
        // at fault and not only the file.
        const QString file = env.writeFile(QStringLiteral("broken.json"), R"({"osrmPrimaryURL": 5})");
        QString message;
        DeploymentProblem problem;
        QVERIFY(!DeploymentConfig::loadFile(file, &message, &problem));
        QCOMPARE(problem.text(true), message); // the loader's Italian words are the problem's
        LocalizationManager localization(env.env());
        localization.setLanguageOverride(language);
        int demoStarts = 0;
        // The window gets the demo as a callback, so the click below raises a counter and starts
        // no real demo.
        DeploymentErrorWindow window(problem, localization, [&demoStarts] { ++demoStarts; });
        window.resize(800, 480);
        window.show();
        QCOMPARE(window.titleLabel()->text(), title);
        // The loader's own words: which file, which member.
        QVERIFY2(window.problemLabel()->text().contains(file), qPrintable(window.problemLabel()->text()));
        QVERIFY(window.problemLabel()->text().contains(QStringLiteral("osrmPrimaryURL")));
        QVERIFY(window.problemLabel()->text().contains(language == QLatin1String("it") ? QStringLiteral("deve essere un testo")
                                                                                        : QStringLiteral("must be a text")));
        QVERIFY(window.adviceLabel()->text().contains(QStringLiteral("trevalo --demo")));
        QCOMPARE(window.demoButton()->text(), demo);
        QVERIFY(window.rect().contains(window.demoButton()->geometry()));
        QTest::mouseClick(window.demoButton(), Qt::LeftButton);
        QCOMPARE(demoStarts, 1);
        QTest::mouseClick(window.closeButton(), Qt::LeftButton);
        QVERIFY(!window.isVisible());
    }

    // The program itself: the line on standard error stays, the window opens, the status says
    // the start failed.
    void programOpensTheWindowAndFails()
    {
        TestEnv env;
        const QString file = env.writeFile(QStringLiteral("broken.json"), "{ not json");
        QProcess p;
        p.setProcessEnvironment(cliEnvironment(env));
        // In each language: the line names the file and what is wrong with it.
        for (const auto &[lang, line] : {std::pair{"it", "trevalo: configurazione non valida: "},
                                         std::pair{"en", "trevalo: invalid configuration: "}}) {
            p.start(QStringLiteral(TREVALO_APP_PATH), {QStringLiteral("--lang"), QString::fromLatin1(lang), QStringLiteral("--deployment"),
                                                       file, QStringLiteral("--quit-after"), QStringLiteral("300")});
            // One QProcess serves both languages and can run only one program at a time, so the
            // first run must end before the loop starts the second.
            QVERIFY(p.waitForFinished(60000));
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            // The exit code means something only after a normal exit, which is why the status is
            // compared first.
            QCOMPARE(p.exitCode(), 1);
            const QString err = QString::fromUtf8(p.readAllStandardError());
            // The path must follow the colon and space directly, so the prefix and the file are
            // searched for as one string.
            QVERIFY2(err.contains(QString::fromUtf8(line) + file), qPrintable(err));
        }
    }
};

TREVALO_TEST(DeploymentErrorTest)
#include "test_deploymenterror.moc"
