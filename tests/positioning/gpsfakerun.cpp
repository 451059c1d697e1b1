/*
 * Runs a real gpsd under gpsfake, which replays an NMEA log through a pseudo-terminal, and reads
 * gpsd's JSON reports back through gpspipe. The order is start(), then startPipe() if reports are
 * wanted, then feed() or feedAll(), then waitFinished(); killGpsd() stands for a daemon that dies
 * midway. Output is gathered by signal handlers, so the waits run the event loop. The remaining
 * methods look at the running gpsd through /proc, and the shared memory segment that gpsd leaves
 * is removed at each way out.
 */
#include "gpsfakerun.h"

#include <QDir>
#include <QHostAddress>
#include <QtEndian>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>
#include <csignal>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {
// Looks in these directories and not in PATH, since sbin is often absent from a user's PATH. An
// empty string means not found.
QString findProgram(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"),
                                                 QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/local/sbin")});
}
} // namespace

// An empty result means that all the tools are there; otherwise the text names the missing ones,
// for use as a skip message.
QString GpsfakeRun::missingTools()
{
    QStringList missing;
    for (const char *tool : {"gpsd", "gpsfake", "gpspipe"}) {
        if (findProgram(QString::fromLatin1(tool)).isEmpty())
            missing << QString::fromLatin1(tool);
    }
    return missing.isEmpty() ? QString()
                             : QStringLiteral("%1 non installati (scripts/deps.sh installa gpsd e gpsd-clients)")
                                   .arg(missing.join(QStringLiteral(", ")));
}

GpsfakeRun::GpsfakeRun(QString workDir) : m_dir(std::move(workDir)) {}

GpsfakeRun::~GpsfakeRun()
{
    stopAll();
}

bool GpsfakeRun::start(const QByteArray &log, quint16 port)
{
    m_port = port;
    const QString copy = QStringLiteral("%1/replay-%2.nmea").arg(m_dir).arg(port);
    QFile file(copy);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A text sentence goes ahead of the log, so it takes the first line fed.
    file.write("$GPTXT,01,01,02,replay*5E\r\n");
    file.write(log);
    file.close();
    // Counts the log's sentences by their newlines, plus the leading one and one to spare: a log
    // with 10 newlines gives 12.
    m_lines = int(log.count('\n')) + 2;

    m_gpsfake = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_dir); // gpsfake's control socket
    m_gpsfake->setProcessEnvironment(env);
    // Keeps errors out of m_fakeOut, where the prompt is looked for, and leaves them for
    // gpsfakeErrors().
    m_gpsfake->setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(m_gpsfake.get(), &QProcess::readyReadStandardOutput, m_gpsfake.get(),
                     [this] { m_fakeOut += m_gpsfake->readAllStandardOutput(); });
    // -1: the log once; -i: one sentence per line on standard input; -W 1: end a second after it.
    m_gpsfake->start(findProgram(QStringLiteral("gpsfake")),
                     {QStringLiteral("-1"), QStringLiteral("-i"), QStringLiteral("-q"), QStringLiteral("-W"),
                      QStringLiteral("1"), QStringLiteral("-P"), QString::number(port), copy});
    if (!m_gpsfake->waitForStarted(10000))
        return false;
    // Its first prompt comes once gpsd runs and has the pseudo-terminal.
    return QTest::qWaitFor([this] { return m_fakeOut.contains("? ") || m_gpsfake->state() == QProcess::NotRunning; }, 20000)
        && m_gpsfake->state() == QProcess::Running;
}

// Needs the port that start() stored. Call it before feeding, or the first reports pass before
// anyone listens.
bool GpsfakeRun::startPipe()
{
    m_pipe = std::make_unique<QProcess>();
    QObject::connect(m_pipe.get(), &QProcess::readyReadStandardOutput, m_pipe.get(),
                     [this] { m_pipeOut += m_pipe->readAllStandardOutput(); });
    m_pipe->start(findProgram(QStringLiteral("gpspipe")), {QStringLiteral("-w"), QStringLiteral("127.0.0.1:%1").arg(m_port)});
    if (!m_pipe->waitForStarted(10000))
        return false;
    // The WATCH report is gpsd's reply to the subscription, so from here on reports do arrive.
    return QTest::qWaitFor([this] { return m_pipeOut.contains("\"class\":\"WATCH\"") || m_pipe->state() == QProcess::NotRunning; },
                           20000)
        && m_pipe->state() == QProcess::Running;
}

// Each newline answers one gpsfake prompt and lets one sentence through. Before start(), or with a
// count of zero or less, it does nothing.
void GpsfakeRun::feed(int lines)
{
    if (m_gpsfake && lines > 0)
        m_gpsfake->write(QByteArray(lines, '\n'));
}

void GpsfakeRun::feedAll()
{
    feed(m_lines);
}

// A process that was never started counts as finished, so this also works without startPipe().
bool GpsfakeRun::waitFinished(int timeoutMs)
{
    const bool done = QTest::qWaitFor(
        [this] {
            return (!m_gpsfake || m_gpsfake->state() == QProcess::NotRunning)
                && (!m_pipe || m_pipe->state() == QProcess::NotRunning);
        },
        timeoutMs);
    // Collects what arrived after the last readyRead signal was handled.
    if (m_pipe)
        m_pipeOut += m_pipe->readAllStandardOutput();
    // Only after a finished run: on a timeout gpsd may still be using the segment.
    if (done)
        removeSharedMemory();
    return done;
}

qint64 GpsfakeRun::gpsdPid() const
{
    if (!m_gpsfake)
        return -1;
    const qint64 parent = m_gpsfake->processId();
    // The gpsd whose parent is our gpsfake.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process can end between the listing and this read, so a failed open is passed over.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The line reads like "812 (gpsd) S 790 ...". The name may itself contain brackets, so its
        // end is the last one. After it, fields[0] is the state S and fields[1] the parent, 790.
        const qsizetype close = text.lastIndexOf(')');
        const QByteArray name = text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1);
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (name == "gpsd" && fields.size() > 1 && fields[1].toLongLong() == parent)
            return pid;
    }
    return -1;
}

bool GpsfakeRun::killGpsd()
{
    // Looked up before gpsfake is killed, because the search goes by gpsd's parent.
    const qint64 pid = gpsdPid();
    if (pid <= 0)
        return false;
    ::kill(pid_t(pid), SIGKILL);
    // gpsfake waits at its prompt, where a terminate only makes it end gpsd: it is killed too.
    if (m_gpsfake) {
        m_gpsfake->kill();
        m_gpsfake->waitForFinished(5000);
    }
    // The /proc entry lasts until the dead process has been reaped, which is why gpsfake, its
    // parent, goes first.
    QTest::qWaitFor([pid] { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }, 5000);
    removeSharedMemory();
    return true;
}

// Returns the local addresses on which any process listens at this port, IPv4 before IPv6.
QStringList GpsfakeRun::listeningAddresses(quint16 port)
{
    QStringList addresses;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // local address "HEX:PORT", state 0A = listening
            if (fields.size() < 4 || fields[3] != "0A")
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            // The port is in hexadecimal: 2947 appears as 0B83.
            if (local.size() != 2 || local[1].toUInt(nullptr, 16) != port)
                continue;
            const QByteArray hex = local[0];
            if (hex.size() == 8) {
                addresses << QHostAddress(qFromLittleEndian<quint32>(QByteArray::fromHex(hex).constData())).toString();
            } else if (hex.size() == 32) {
                // Four 32-bit words, each in the machine's order.
                QByteArray raw = QByteArray::fromHex(hex);
                Q_IPV6ADDR v6;
                // Turns the bytes around within each word. For ::1 the last word is 01000000, so
                // raw[12] is 1 and lands in v6[15].
                for (int w = 0; w < 4; ++w)
                    for (int b = 0; b < 4; ++b)
                        v6[w * 4 + b] = quint8(raw[w * 4 + 3 - b]);
                addresses << QHostAddress(v6).toString();
            }
        }
    }
    return addresses;
}

// Lists what gpsd has open under /dev, found by following its descriptors. A device open on two
// descriptors appears twice.
QStringList GpsfakeRun::gpsdDevices() const
{
    QStringList devices;
    const qint64 pid = gpsdPid();
    if (pid <= 0)
        return devices;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fdDir + QLatin1Char('/') + fd);
        if (target.startsWith(QLatin1String("/dev/")))
            devices << target;
    }
    return devices;
}

QList<QJsonObject> GpsfakeRun::pipeReports() const
{
    QList<QJsonObject> reports;
    for (const QByteArray &line : m_pipeOut.split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line.trimmed());
        // Blank lines and a last line that has only partly arrived don't parse as an object and
        // are left out.
        if (doc.isObject())
            reports << doc.object();
    }
    return reports;
}

// Reading empties the buffer, so a second call returns only what was written since.
QString GpsfakeRun::gpsfakeErrors() const
{
    return m_gpsfake ? QString::fromUtf8(m_gpsfake->readAllStandardError()) : QString();
}

void GpsfakeRun::stopAll()
{
    // gpsfake ends its gpsd on a terminate, and then still waits at its prompt.
    for (QProcess *p : {m_pipe.get(), m_gpsfake.get()}) {
        if (!p || p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        // gpsfake gets 1 second, enough to end its gpsd, because it isn't expected to exit by
        // itself; gpspipe gets 5.
        if (!p->waitForFinished(p == m_gpsfake.get() ? 1000 : 5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    removeSharedMemory();
}

// Can be called again for the same run: once the segment is gone, the lookup finds nothing.
void GpsfakeRun::removeSharedMemory()
{
    // gpsd exports its state in a segment keyed by its port ("Gp" and the port); it outlives gpsd.
    if (m_port == 0)
        return;
    // Size 0 and no flags look up an existing segment without creating one. For port 2947 the key
    // is 0x47700B83.
    const int id = ::shmget(key_t(0x47700000 + m_port), 0, 0);
    if (id >= 0)
        ::shmctl(id, IPC_RMID, nullptr);
}
