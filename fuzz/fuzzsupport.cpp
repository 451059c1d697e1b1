#include "fuzzsupport.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace fuzz {

const QString &scratchDir()
{
    // scripts/fuzz.sh gives each run a folder of its own and removes it afterwards, even after a
    // crash; run by hand, a folder named after the target in shared memory or the temp dir.
    const QString given = qEnvironmentVariable("TREVALO_FUZZ_SCRATCH");
    const QString base = !given.isEmpty() ? given
                         : QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm")
                                                                              : QDir::tempPath();
    static QTemporaryDir dir(base + QLatin1Char('/') + QCoreApplication::applicationName() + QStringLiteral("-XXXXXX"));
    static const QString path = dir.path();
    return path;
}

QString writeScratch(const QString &name, const QByteArray &data)
{
    const QString path = scratchDir() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        std::fprintf(stderr, "impossibile scrivere %s\n", qPrintable(path));
        std::abort();
    }
    return path;
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Some Qt classes want an application object; a log line per input would slow the run down.
    static QCoreApplication app(*argc, *argv);
    Log::setSink([](const QString &) {});
    return 0;
}
