#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "routing/routefile.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <deque>
#include <memory>

namespace {
struct Shot {
    const char *name;
    QSize size; // logical size of the picture; invalid when it follows its content
};

// An empty {} makes an invalid QSize, so fuel-marker skips the fixed size check. It is still held
// to the rule that its 2× picture is twice its 1× picture.
const Shot kShots[] = {
    {"maneuver", {420, 148}},       {"maneuver-hint", {420, 148}},     {"maneuver-idle", {420, 148}},
    {"tripbar", {480, 108}},        {"speedometer", {136, 136}},       {"speedometer-limit", {136, 136}},
    {"speedometer-overspeed", {136, 136}}, {"route-selector", {1024, 270}}, {"route-selector-one", {1024, 270}},
    {"route-summary", {1024, 768}}, {"camera-marker", {228, 72}},      {"fuel-marker", {}},
};

// Pixels of the views themselves, not of the pale map stage under them: dark surfaces, the
// green maneuver card, blue and red buttons.
double inkShare(const QImage &image)
{
    qint64 ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            const int r = qRed(c), g = qGreen(c), b = qBlue(c);
            // The four conditions join into one bool, so a pixel adds 1 at most even when several
            // hold. A dark (30, 30, 30) counts through the first; a pale (200, 220, 200) meets
            // none, as its maximum is 220 and green leads red by only 20.
            ink += std::max({r, g, b}) < 110 || g - r > 60 || b - r > 100 || (r - g > 120 && r - b > 120);
        }
    // One side is widened before the product so that it is computed in 64 bits. An image without
    // pixels would give 0/0, so callers must rule out a null image first.
    return double(ink) / (qint64(image.width()) * image.height());
}

int distinctColours(const QImage &image)
{
    QSet<QRgb> seen;
    // Skipping every second row halves the work. The result can only be too low, which is harmless
    // for a "more than" check.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); ++x)
            seen.insert(image.pixel(x, y));
    return int(seen.size());
}
} // namespace

class HeadsUpScreenshotsTest : public QObject {
    Q_OBJECT
private slots:
    void listNamesEveryState()
    {
        TestEnv env;
        const CliRun r = runCli(env, {QStringLiteral("screenshot"), QStringLiteral("--list")});
        QCOMPARE(r.status, 0);
        // Splitting into whole lines matters: a plain substring search for "maneuver" would be
        // satisfied by "maneuver-hint" alone.
        const QStringList names = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const Shot &shot : kShots)
            QVERIFY2(names.contains(QString::fromLatin1(shot.name)), shot.name);
    }

    // Every state in both languages at 1× and 2×: the expected size, and a picture of the view.
    void everyStateRenders()
    {
        TestEnv env;
        QTemporaryDir out;
        struct Job {
            QString name, lang;
            int scale;
            QString file;
            std::unique_ptr<QProcess> process;
        };
        // A job moves from waiting to running to done and takes its process along, since the
        // unique_ptr makes Job movable but not copyable. Twelve shots, two languages and two
        // scales give 48 jobs. The queues are declared after the temporary directory, so an early
        // return destroys the processes before the directory is removed.
        std::deque<Job> waiting, running, done;
        for (const Shot &shot : kShots)
            for (const char *lang : {"it", "en"})
                for (int scale : {1, 2}) {
                    const QString name = QString::fromLatin1(shot.name);
                    // Name, language and scale all go into the file name, as in maneuver-it-2.png,
                    // so children running side by side never write to the same file.
                    waiting.push_back({name, QString::fromLatin1(lang), scale,
                                       out.filePath(QStringLiteral("%1-%2-%3.png").arg(name, QString::fromLatin1(lang)).arg(scale)), nullptr});
                }
        const QProcessEnvironment environment = cliEnvironment(env);
        // A few children at a time: each is a whole program start.
        while (!waiting.empty() || !running.empty()) {
            while (!waiting.empty() && running.size() < 4) {
                Job job = std::move(waiting.front());
                waiting.pop_front();
                job.process = std::make_unique<QProcess>();
                job.process->setProcessEnvironment(environment);
                job.process->start(QStringLiteral(TREVALO_CLI_PATH),
                                   {QStringLiteral("--lang"), job.lang, QStringLiteral("screenshot"), job.name, QStringLiteral("--out"),
                                    job.file, QStringLiteral("--scale"), QString::number(job.scale)});
                running.push_back(std::move(job));
            }
            // Only the oldest child is waited for; one that ends earlier keeps its slot until its
            // turn comes. The reference stays usable until pop_front, so the move into done has to
            // come before it.
            Job &first = running.front();
            QVERIFY2(first.process->waitForFinished(60000), qPrintable(first.name));
            // The exit status is tested first because the exit code means nothing after a crash.
            QVERIFY2(first.process->exitStatus() == QProcess::NormalExit && first.process->exitCode() == 0,
                     qPrintable(first.name + QLatin1Char(' ') + QString::fromUtf8(first.process->readAllStandardError())));
            done.push_back(std::move(first));
            running.pop_front();
        }
        QHash<QString, QSize> oneX;
        for (const Job &job : done) {
            const QString what = QStringLiteral("%1 %2 %3×").arg(job.name, job.lang).arg(job.scale);
            QImage image(job.file);
            QVERIFY2(!image.isNull(), qPrintable(what));
            // The table holds logical sizes, so tripbar must be 480×108 at 1× and 960×216 at 2×.
            for (const Shot &shot : kShots)
                if (job.name == QLatin1String(shot.name) && shot.size.isValid())
                    QCOMPARE(image.size(), shot.size * job.scale);
            // The scale is left out of the key so that the 2× job can find the size of its 1×
            // twin.
            const QString key = job.name + job.lang;
            if (job.scale == 1)
                oneX.insert(key, image.size());
            // For a 420×148 picture, 3% means at least 1865 of its 62160 pixels.
            QVERIFY2(inkShare(image) > 0.03, qPrintable(what + QStringLiteral(" looks blank")));
            QVERIFY2(distinctColours(image) > 64, qPrintable(what + QStringLiteral(" has no text")));
        }
        // A separate pass, so that the 1× sizes are all known whatever order the jobs finished in.
        for (const Job &job : done)
            if (job.scale == 2)
                QCOMPARE(QImage(job.file).size(), oneX.value(job.name + job.lang) * 2);
    }

    void routesFromAFileAndErrors()
    {
        TestEnv env;
        QTemporaryDir dir;
        auto r = std::make_shared<RouteInfo>();
        r->totalDistance = 4200;
        r->totalDuration = 600;
        r->badgeTitle = QStringLiteral("⚡ Più veloce");
        const QString file = dir.filePath(QStringLiteral("routes.json"));
        QString error;
        QVERIFY(routefile::writeFile(file, {r, r}, &error));
        const QString png = dir.filePath(QStringLiteral("selector.png"));
        CliRun run = runCli(env, {QStringLiteral("screenshot"), QStringLiteral("route-selector"), QStringLiteral("--routes"), file,
                                  QStringLiteral("--out"), png, QStringLiteral("--size"), QStringLiteral("700x230")});
        QCOMPARE(run.status, 0);
        QCOMPARE(QImage(png).size(), QSize(740, 270));
        QFile empty(dir.filePath(QStringLiteral("empty.json")));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.write("{\"routes\": []}");
        empty.close();
        run = runCli(env, {QStringLiteral("screenshot"), QStringLiteral("route-summary"), QStringLiteral("--routes"), empty.fileName(),
                           QStringLiteral("--out"), png});
        QCOMPARE(run.status, 1);
        QVERIFY(run.err.contains("no route"));
        run = runCli(env, {QStringLiteral("screenshot"), QStringLiteral("route-summary"), QStringLiteral("--routes"),
                           dir.filePath(QStringLiteral("missing.json")), QStringLiteral("--out"), png});
        QCOMPARE(run.status, 1);
    }
};

TREVALO_TEST(HeadsUpScreenshotsTest)
#include "test_screenshots_headsup.moc"
