/*
 * Gives a test its own small world: config, cache and temporary directories, stored defaults, and
 * a deployment whose service URLs all share one base, loopback unless the test says otherwise.
 * env() hands these to services as plain pointers, so the TestEnv must outlive what is built on
 * it. LogCapture collects log lines while it exists, and the free functions find fixture and
 * shared files.
 */
#include "common/testenv.h"

#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>

TestEnv::TestEnv(const QString &baseUrl)
{
    m_paths = std::make_unique<Paths>(m_dir.path() + QStringLiteral("/config"), m_dir.path() + QStringLiteral("/caches"),
                                      m_dir.path() + QStringLiteral("/tmp"));
    QDir().mkpath(m_paths->configDir());
    QDir().mkpath(m_paths->cachesDir());
    QDir().mkpath(m_paths->tempDir());
    m_defaults = std::make_unique<UserDefaults>(m_paths->defaultsFile());
    // Port 9 on loopback is closed: an unconfigured client fails at once, and stays on this host.
    m_deployment = loopbackDeployment(baseUrl.isEmpty() ? QStringLiteral("http://127.0.0.1:9") : baseUrl);
}

ServiceEnv TestEnv::env()
{
    return ServiceEnv{m_defaults.get(), &m_clock, m_paths.get(), &m_deployment, &m_notifications, &m_hostLimiter};
}

void TestEnv::reloadDefaults()
{
    // In place: services built earlier keep their pointer to it.
    m_defaults->synchronize();
    m_defaults->reload();
}

DeploymentConfig TestEnv::loopbackDeployment(const QString &baseUrl)
{
    DeploymentConfig d;
    d.osrmPrimaryURL = baseUrl;
    d.osrmSecondaryURL = baseUrl;
    d.valhallaURL = baseUrl;
    d.photonURL = baseUrl;
    d.nominatimURL = baseUrl;
    d.overpassURL = baseUrl;
    d.mimitURL = baseUrl;
    // A bare host, unlike the URLs around it.
    d.mimitDomain = QStringLiteral("127.0.0.1");
    d.tollGuruURL = baseUrl;
    d.osmTileURL = baseUrl;
    d.esriTileURL = baseUrl;
    d.esriImageryURL = baseUrl;
    d.tomTomTrafficURL = baseUrl;
    d.speechDefaultURL = baseUrl;
    d.speechOwnDomain = QString();
    d.speechDefaultKey = QString();
    d.updateRepositoryURL = baseUrl;
    d.wifiInterface = QStringLiteral("lo");
    return d;
}

QString TestEnv::writeDeploymentFile() const
{
    // Holds the deployment as it is now: after a change through deployment(), the file must be
    // written again.
    return writeFile(QStringLiteral("deployment.json"), QJsonDocument(m_deployment.toJson(false)).toJson());
}

QString TestEnv::writeFile(const QString &name, const QByteArray &content) const
{
    const QString path = m_dir.path() + QLatin1Char('/') + name;
    QFile file(path);
    // A short write is as fatal as a failed open, so a test never runs on half a file.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Shared between the capture and the sink it installs, so a log call still running on another
// thread when the capture goes away writes to live memory.
struct LogCapture::State {
    QMutex mutex;
    QStringList lines;
};

LogCapture::LogCapture() : m_state(std::make_shared<State>())
{
    auto state = m_state;
    Log::setSink([state](const QString &line) {
        QMutexLocker lock(&state->mutex);
        state->lines << line;
    });
}

LogCapture::~LogCapture()
{
    // Removes the sink without restoring an earlier one, so captures do not nest.
    Log::setSink(nullptr);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->lines;
}

bool LogCapture::contains(const QString &fragment) const
{
    for (const QString &line : lines()) {
        if (line.contains(fragment))
            return true;
    }
    return false;
}

QString fixturePath(const QString &relative)
{
    return QStringLiteral(TREVALO_TEST_FIXTURES) + QLatin1Char('/') + relative;
}

QByteArray readFixture(const QString &relative)
{
    QFile f(fixturePath(relative));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(relative));
    return f.readAll();
}

QString sharedPath(const QString &relative)
{
    const QString path = QDir::cleanPath(QStringLiteral(TREVALO_SHARED_DIR) + QLatin1Char('/') + relative);
    // A missing file gives a null string here, where readFixture() ends the run; the caller must
    // check.
    return QFileInfo::exists(path) ? path : QString();
}
