/*
 * Checks that Paths::ensureRuntimeDir keeps an XDG_RUNTIME_DIR that is already set, and otherwise
 * creates a directory under the temp dir that its owner alone can use, then exports it. Tests
 * change the process environment through ScopedVariables, which restores it on leaving the test,
 * also when a check fails and returns early.
 */
#include "common/testregistry.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Sets the variables for one test and puts the old values back after it.
class ScopedVariables {
public:
    // A null value unsets the variable for the test; any other value, even an empty one, sets it.
    ScopedVariables(std::initializer_list<std::pair<const char *, QByteArray>> values)
    {
        for (const auto &[name, value] : values) {
            // Whether it was set is saved apart from its value, so a variable that was set but
            // empty comes back as set.
            m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    ~ScopedVariables()
    {
        for (const auto &s : m_saved) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }

private:
    struct Saved {
        // The pointer is kept as it is, so names must outlive the object, as string literals do.
        const char *name;
        QByteArray value;
        bool set;
    };
    QList<Saved> m_saved;
};

// Gives the permission bits of the path itself, as lstat doesn't follow a link, or -1 if it can't
// be examined.
int mode(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

bool sessionDirectoryExists()
{
    return QFileInfo(QStringLiteral("/run/user/%1").arg(::geteuid())).isDir();
}
} // namespace

class PathsTest : public QObject {
    Q_OBJECT
private slots:
    void runtimeDirSetIsKept()
    {
        ScopedVariables vars{{"XDG_RUNTIME_DIR", QByteArray("/somewhere/else")}};
        QCOMPARE(Paths::ensureRuntimeDir(), QStringLiteral("/somewhere/else"));
        QCOMPARE(qgetenv("XDG_RUNTIME_DIR"), QByteArray("/somewhere/else"));
    }

    // What is left under the temp dir: nothing, a directory too open, a link, a file.
    void runtimeDirIsPrivate_data()
    {
        QTest::addColumn<int>("planted"); // 0 nothing, 1 open dir, 2 link to a dir, 3 file
        QTest::addColumn<bool>("sameName");
        QTest::newRow("nothing there") << 0 << true;
        QTest::newRow("open directory of ours is tightened") << 1 << true;
        QTest::newRow("a link is not followed") << 2 << false;
        QTest::newRow("a file is not a directory") << 3 << false;
    }
    void runtimeDirIsPrivate()
    {
        QFETCH(int, planted);
        QFETCH(bool, sameName);
        if (sessionDirectoryExists())
            QSKIP("this machine's session directory /run/user/UID is taken first");
        QTemporaryDir temp;
        ScopedVariables vars{{"XDG_RUNTIME_DIR", QByteArray()}, {"TMPDIR", QFile::encodeName(temp.path())}};
        const QString fixed = temp.filePath(QStringLiteral("trevalo-runtime-%1").arg(::geteuid()));
        const QString elsewhere = temp.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        if (planted == 1) {
            QVERIFY(QDir().mkpath(fixed));
            // The mode mkpath gives depends on the umask, so it is set explicitly to one that
            // others can read.
            QVERIFY(::chmod(QFile::encodeName(fixed).constData(), 0755) == 0);
        } else if (planted == 2) {
            QVERIFY(QFile::link(elsewhere, fixed));
        } else if (planted == 3) {
            QFile file(fixed);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        const QString dir = Paths::ensureRuntimeDir();
        QCOMPARE(qgetenv("XDG_RUNTIME_DIR"), QFile::encodeName(dir));
        // A link or a file in the place of the fixed name must lead to a directory of another
        // name.
        QCOMPARE(dir == fixed, sameName);
        QVERIFY(dir.startsWith(temp.path()));
        QVERIFY(QFileInfo(dir).isDir() && !QFileInfo(dir).isSymLink());
        QCOMPARE(mode(dir), 0700);
        // mkpath creates it as 0777 less the umask, so 0755 under 022. A chmod that went through
        // the link would leave 0700 here.
        QCOMPARE(mode(elsewhere), 0755); // what a link pointed at is left alone
    }
};

TREVALO_TEST(PathsTest)
#include "test_paths.moc"
