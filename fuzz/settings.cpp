// The settings file, read as the program reads it at start (a bad one is set aside).
#include "fuzzsupport.h"

#include "platform/userdefaults.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = fuzz::writeScratch(QStringLiteral("defaults.json"), fuzz::bytes(data, size));
    {
        UserDefaults defaults(path);
        defaults.objectForKey(QString());
        defaults.doubleForKey(QStringLiteral("FuelCustomPrice_0"));
        defaults.integerForKey(QStringLiteral("FuelTypePreference"));
    }
    QFile::remove(path + QStringLiteral(".corrupt"));
    return 0;
}
