#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

// Several QTest classes per executable: each test file registers its class with
// TREVALO_TEST(ClassName); the shared main runs them all (or those named in argv[1..]
// as -class Name; other arguments go to QTest).
namespace TestRegistry {
struct Entry {
    const char *name;
    std::function<std::unique_ptr<QObject>()> make;
};
std::vector<Entry> &entries();
struct Registrar {
    Registrar(const char *name, std::function<std::unique_ptr<QObject>()> make)
    {
        entries().push_back({name, std::move(make)});
    }
};
} // namespace TestRegistry

#define TREVALO_TEST(Class) \
    static TestRegistry::Registrar trevaloRegistrar_##Class(#Class, [] { return std::make_unique<Class>(); });
