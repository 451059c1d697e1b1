/*
 * Runs the registered QTest classes one after another in one process and turns their summed
 * failures into the exit code. Registrars append to the list during static initialization, so it
 * is filled before main walks it.
 */
#include "common/testregistry.h"

#include "platform/paths.h"

#include <QApplication>
#include <QTest>
#include <cstring>

std::vector<TestRegistry::Entry> &TestRegistry::entries()
{
    // Built on first use, so a registrar in another translation unit can append whatever the order
    // of static initialization.
    static std::vector<Entry> list;
    return list;
}

int main(int argc, char **argv)
{
    // Must be set before QApplication is constructed, which is when Qt picks its platform plugin;
    // a value from outside wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Paths::ensureRuntimeDir();
    QApplication app(argc, argv);

    // "-class Name" (repeatable) picks test classes; everything else is for QTest.
    std::vector<std::string> only;
    QStringList qtestArgs{QString::fromLocal8Bit(argv[0])};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-class") == 0 && i + 1 < argc)
            only.emplace_back(argv[++i]);
        else
            qtestArgs << QString::fromLocal8Bit(argv[i]);
    }
    int failures = 0;
    for (const auto &entry : TestRegistry::entries()) {
        if (!only.empty() && std::find(only.begin(), only.end(), entry.name) == only.end())
            continue;
        auto test = entry.make();
        failures += QTest::qExec(test.get(), qtestArgs);
    }
    return failures == 0 ? 0 : 1;
}
