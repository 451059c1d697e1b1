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
    // Named after the target, so that scripts/fuzz.sh can remove what a crashed run left behind.
    const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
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
