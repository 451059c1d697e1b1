// Every value of a settings file that reads, set again and written, reads back equal.
#include "fuzzsupport.h"

#include "platform/userdefaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = fuzz::bytes(data, size);
    const QString path = fuzz::writeScratch(QStringLiteral("defaults.json"), text);
    const QString copyPath = fuzz::scratchDir() + QStringLiteral("/copy.json");
    // The scratch directory lasts for the whole process, so a copy left by the input before would
    // be read in here and mix its values with the new ones.
    QFile::remove(copyPath);
    UserDefaults defaults(path);
    if (!QFile::exists(path)) { // refused and set aside
        QFile::remove(path + QStringLiteral(".corrupt"));
        return 0;
    }
    // The keys come from the text itself, parsed apart from UserDefaults. Text that is not a JSON
    // object gives an empty list, and the loops below do nothing.
    const QStringList keys = QJsonDocument::fromJson(text).object().keys();
    {
        // In a scope of its own, so that this object is gone before `again` opens the same file.
        UserDefaults copy(copyPath);
        for (const QString &key : keys)
            copy.setObject(key, defaults.objectForKey(key));
        FUZZ_CHECK(copy.synchronize());
    }
    UserDefaults again(copyPath);
    FUZZ_CHECK(keys.isEmpty() || QFile::exists(copyPath)); // nothing set, nothing written
    for (const QString &key : keys) {
        const bool same = again.objectForKey(key) == defaults.objectForKey(key);
        if (!same)
            std::fprintf(stderr, "valore diverso dopo la rilettura: \"%s\"\n", qPrintable(key));
        FUZZ_CHECK(same);
    }
    return 0;
}
