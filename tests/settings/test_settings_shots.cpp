/*
 * Runs the command-line program once per settings state and language, then checks the PNG files it
 * wrote. All captures finish before the first image is read, so the checks depend only on the job
 * list's order: each Italian picture comes right before the English one of the same state. That
 * order lets two remembered images serve every comparison.
 */
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

// trevalo-cli screenshot settings-N: the sheet over the window, scrolled to each section,
// in both languages.
class SettingsScreenshotsTest : public QObject {
    Q_OBJECT
private slots:
    void everySectionRendersInBothLanguages()
    {
        TestEnv env;
        QTemporaryDir out;
        struct Job {
            QString name, lang, file;
            std::unique_ptr<QProcess> process;
        };
        // Declared after the temporary directory, so an early return destroys the processes,
        // killing those still running, before their output folder is removed.
        std::vector<Job> jobs;
        QStringList names;
        for (int n = 0; n <= 8; ++n)
            names << QStringLiteral("settings-%1").arg(n);
        names << QStringLiteral("settings-copied") << QStringLiteral("settings-voices");
        for (const QString &name : names)
            for (const char *lang : {"it", "en"})
                jobs.push_back({name, QString::fromLatin1(lang), out.filePath(name + QLatin1Char('-') + QLatin1String(lang) + ".png"), nullptr});
        // Four at a time.
        const QProcessEnvironment environment = cliEnvironment(env);
        for (size_t first = 0; first < jobs.size(); first += 4) {
            // Eleven names in two languages make 22 jobs; the sixth batch starts at 20 and is
            // capped at 22, not 24.
            const size_t last = std::min(jobs.size(), first + 4);
            for (size_t i = first; i < last; ++i) {
                jobs[i].process = std::make_unique<QProcess>();
                jobs[i].process->setProcessEnvironment(environment);
                jobs[i].process->start(QStringLiteral(TREVALO_CLI_PATH),
                                       {QStringLiteral("--lang"), jobs[i].lang, QStringLiteral("screenshot"), jobs[i].name,
                                        QStringLiteral("--out"), jobs[i].file});
            }
            for (size_t i = first; i < last; ++i) {
                // A program that could not be started also fails here, since the wait returns
                // false.
                QVERIFY(jobs[i].process->waitForFinished(60000));
                QVERIFY2(jobs[i].process->exitCode() == 0, jobs[i].process->readAllStandardError().constData());
            }
        }
        QImage previousItalian, italian;
        for (const Job &job : jobs) {
            const QImage image(job.file);
            // A missing or unreadable file loads as a null image of size 0x0 and stops here,
            // before any pixel is read.
            QCOMPARE(image.size(), QSize(1024, 768));
            // The window around the sheet is dimmed, the sheet's left margin dark.
            QVERIFY2(qGray(image.pixel(30, 400)) < 200, qPrintable(job.file));
            QVERIFY2(qGray(image.pixel(250, 400)) < 90, qPrintable(job.file));
            if (job.lang == QLatin1String("it")) {
                // Each state is another picture, but the last sections share the end of the list.
                if (job.name != QLatin1String("settings-7") && job.name != QLatin1String("settings-8"))
                    QVERIFY2(image != previousItalian, qPrintable(job.file));
                // The next state compares with this one, and settings-copied with settings-8. The
                // first comparison is against a null image, so it passes.
                previousItalian = italian = image;
            } else {
                QVERIFY2(image != italian, qPrintable(job.file)); // and each language
            }
        }
    }
};

TREVALO_TEST(SettingsScreenshotsTest)
#include "test_settings_shots.moc"
