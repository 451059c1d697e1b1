// Every screenshot state in English shows no Italian word and in Italian no English one, read
// from `trevalo-cli screenshot --texts`; and the shape of that JSON.
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "routing/instructiontext.h"
#include "routing/routefile.h"
#include "routing/routewords.h"
#include "speech/localizationmanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Words of three letters or more, lower case: shorter ones ("a", "e", "in", "di") belong to both
// languages too often to tell them apart.
QSet<QString> wordsOf(const QString &text)
{
    static const QRegularExpression identifier(QStringLiteral("\\b[A-Z0-9]+(?:_[A-Z0-9]+)+\\b")); // OPENAI_API_KEY: a name
    static const QRegularExpression split(QStringLiteral("[^\\p{L}]+"));
    QSet<QString> words;
    for (const QString &w : QString(text).remove(identifier).split(split, Qt::SkipEmptyParts))
        if (w.size() >= 3)
            words.insert(w.toLower());
    return words;
}

QSet<QString> wordsOf(const QStringList &texts)
{
    QSet<QString> words;
    for (const QString &t : texts)
        words |= wordsOf(t);
    return words;
}

template<std::size_t N>
QSet<QString> wordsOf(const char *const (&texts)[N])
{
    QSet<QString> words;
    for (const char *t : texts)
        words |= wordsOf(QString::fromUtf8(t));
    return words;
}

// Words of the texts the services choose by language themselves (not in the table).
const char *const kItalianTexts[] = {
    "Scorrevole Rallentamenti Traffico intenso", "Benzina Gasolio Distributore di carburante servito",
    "Limite di velocità Controllo elettronico della velocità", "Autovelox Fisso Tutor Velocità Media Telecamera Semaforica Postazione Mobile",
    "Percorso principale Alternativa Percorso Autostradale Percorso Statale Destinazione",
    "Parti verso Svolta a destra a sinistra leggermente decisamente Mantieni la destra Prendi la rampa Esci verso uscita rotonda inversione",
    "Inglese Italiano Femminile Maschile Neutro Espressivo Profondo Morbido", "Stesso tempo Stessa dist", "Mostra chiave",
};
const char *const kEnglishTexts[] = {
    "Smooth Flow Slowdowns Heavy Traffic", "Petrol Diesel served Fuel station",
    "Speed limit Automatic speed check", "Fixed Speed Camera Average Speed Check Red Light Camera Mobile Camera",
    "Main route Alternative Motorway route Main road route Destination",
    "Head towards Turn right left slight sharp Keep right Take the ramp Take the exit towards roundabout U-turn",
    "English Italian Female Male Neutral Expressive Deep Soft", "Same time Same dist", "Show key",
};
// Words that are of one language only, whatever the dictionaries hold: the words the issue found
// untranslated and their English ones.
const char *const kKnownItalian[] = {
    "risultati passaggi benzina opzionale duale dettatura neurale timbro prova chiave stato configurato stima agg",
    "ottimale scorrevole regolare limite nessun risultato ascoltando microfono distributore interesse punto",
};
const char *const kKnownEnglish[] = {
    "results steps petrol optional dual dictation neural key status configured estimate updated",
    "optimal smooth flow limit listening microphone station interest point",
};
// Words both interfaces rightly show: names, units, formats and the places of the shots' data.
const char *const kEitherLanguage[] = {
    "via",   "build", "debian", "gnu", "linux", "bit", "stable", "main", "deb", "net", "trevalo",
    // Places and names in the shots' own data.
    "porta", "palazzo", "centrale", "stazione", "servizio", "roma", "casa", "piazza", "repubblica", "farmacia",
    "comunale", "quartiere", "barriera", "milano", "corso", "angolo", "nizza", "salvario", "aeroporto", "genova",
    "cristoforo", "colombo", "liguria", "della", "piemonte", "torino", "collegno", "rivoli", "casino", "place", "monte",
    "carlo", "dante", "viale", "monza", "verdi", "como", "magenta", "eni", "tamoil", "italia", "alloy", "echo",
    "fable", "onyx", "nova", "shimmer", "elsa", "isabella", "diego", "giuseppe",
    // Makers named in the map's credits.
    "esri", "here", "garmin", "tomtom",
};

struct Vocabulary {
    QSet<QString> italianOnly;
    QSet<QString> englishOnly;
    QSet<QString> italianTexts; // whole table texts of one language only ("Bar")
    QSet<QString> englishTexts;
};

Vocabulary vocabulary()
{
    const LocalizationManager::Dictionary it = LocalizationManager::sharedManager().translations().value(QStringLiteral("it"));
    const LocalizationManager::Dictionary en = LocalizationManager::sharedManager().translations().value(QStringLiteral("en"));
    const QSet<QString> italian = wordsOf(it.values()) | wordsOf(kItalianTexts);
    const QSet<QString> english = wordsOf(en.values()) | wordsOf(kEnglishTexts);
    const QSet<QString> either = wordsOf(kEitherLanguage);
    Vocabulary v;
    v.italianOnly = (italian - english - either) | wordsOf(kKnownItalian);
    v.englishOnly = (english - italian - either) | wordsOf(kKnownEnglish);
    for (auto i = it.constBegin(); i != it.constEnd(); ++i) {
        const QString other = en.value(i.key());
        if (i.value() != other) {
            v.italianTexts.insert(i.value().trimmed());
            v.englishTexts.insert(other.trimmed());
        }
    }
    v.italianTexts -= v.englishTexts;
    v.englishTexts -= v.italianTexts;
    return v;
}

// A route file of the fixture's routes whose instructions are in `language` (as a server
// asked in it writes them) and whose badges and traffic were written in the other one.
QString routesIn(const QString &language, const QString &dir)
{
    const bool italian = language == QLatin1String("it");
    RouteList routes;
    QString error;
    if (!routefile::readFile(fixturePath(QStringLiteral("routes/city-four-turns.json")), &routes, &error))
        qFatal("%s", qPrintable(error));
    for (const auto &route : routes) {
        auto steps = std::make_shared<ManeuverStepList>();
        for (const auto &step : *route->steps) {
            auto copy = std::make_shared<ManeuverStep>(*step);
            copy->instruction = RouteText::osrmInstruction(copy->type, copy->modifier, copy->streetName, italian);
            steps->push_back(copy);
        }
        route->steps = steps;
        route->badge = RouteBadge::Fastest;
        route->badgeTitle = RouteWords::badgeTitle(route->badge, !italian);
        route->traffic = RouteTraffic::Slowdowns;
        route->trafficDescription = RouteWords::trafficText(route->traffic, !italian);
    }
    const QString file = dir + QStringLiteral("/routes-") + language + QStringLiteral(".json");
    if (!routefile::writeFile(file, routes, &error))
        qFatal("%s", qPrintable(error));
    return file;
}

QStringList stateNames(const TestEnv &env)
{
    const CliRun list = runCli(env, {QStringLiteral("screenshot"), QStringLiteral("--list")});
    return QString::fromUtf8(list.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
} // namespace

class ScreenTextsTest : public QObject {
    Q_OBJECT
private slots:
    void everyStateSpeaksOneLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << "en";
        QTest::newRow("Italian") << "it";
    }

    // One program per language renders every state; each visible text is read word by word.
    void everyStateSpeaksOneLanguage()
    {
        QFETCH(QString, language);
        TestEnv env;
        QTemporaryDir dir;
        const QStringList names = stateNames(env);
        QVERIFY(names.size() > 30);
        QStringList args{QStringLiteral("--lang"), language, QStringLiteral("screenshot")};
        args << names << QStringLiteral("--texts") << QStringLiteral("--routes") << routesIn(language, dir.path());
        const CliRun run = runCli(env, args, 300000);
        QVERIFY2(run.status == 0, run.err.constData());

        const Vocabulary v = vocabulary();
        const bool english = language == QLatin1String("en");
        const QSet<QString> &foreignWords = english ? v.italianOnly : v.englishOnly;
        const QSet<QString> &foreignTexts = english ? v.italianTexts : v.englishTexts;
        QStringList seen, wrong;
        for (const QByteArray &line : run.out.split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject state = QJsonDocument::fromJson(line).object();
            const QString name = state.value(QStringLiteral("name")).toString();
            seen << name;
            for (const QJsonValue &t : state.value(QStringLiteral("texts")).toArray()) {
                const QString text = t.toObject().value(QStringLiteral("text")).toString();
                const QSet<QString> foreign = wordsOf(text) & foreignWords;
                if (!foreign.isEmpty() || foreignTexts.contains(text))
                    wrong << QStringLiteral("%1: \"%2\" (%3)").arg(name, text, QStringList(foreign.begin(), foreign.end()).join(u','));
            }
        }
        QCOMPARE(seen, names);
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("\n") + wrong.join(u'\n')));
    }

    // The documented object: size, texts and controls with rectangles inside the picture, and
    // the vehicle puck while it is shown.
    void textsJsonDescribesTheState()
    {
        TestEnv env;
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("nav.png"));
        const CliRun run = runCli(env, {QStringLiteral("--lang"), QStringLiteral("en"), QStringLiteral("screenshot"),
                                        QStringLiteral("main-navigating-2d"), QStringLiteral("--routes"),
                                        routesIn(QStringLiteral("en"), dir.path()), QStringLiteral("--size"),
                                        QStringLiteral("800x480"), QStringLiteral("--out"), png, QStringLiteral("--texts")});
        QVERIFY2(run.status == 0, run.err.constData());
        QVERIFY(QFile::exists(png));
        const QJsonObject shown = run.json();
        QCOMPARE(shown.value(QStringLiteral("size")).toArray(), (QJsonArray{800, 480}));
        const auto rectOf = [](const QJsonValue &v) {
            const QJsonArray a = v.toArray();
            return a.size() == 4 ? QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()) : QRect();
        };
        QStringList texts;
        for (const QJsonValue &t : shown.value(QStringLiteral("texts")).toArray()) {
            texts << t.toObject().value(QStringLiteral("text")).toString();
            QVERIFY(!rectOf(t.toObject().value(QStringLiteral("rect"))).isEmpty());
        }
        QVERIFY2(texts.contains(QStringLiteral("KM/H")), qPrintable(texts.join(u'|')));
        QVERIFY2(std::any_of(texts.begin(), texts.end(), [](const QString &t) { return t.startsWith(QLatin1String("Then ")); }),
                 qPrintable(texts.join(u'|')));
        QStringList controls;
        for (const QJsonValue &c : shown.value(QStringLiteral("controls")).toArray()) {
            controls << c.toObject().value(QStringLiteral("name")).toString();
            QVERIFY(!rectOf(c.toObject().value(QStringLiteral("rect"))).isEmpty());
        }
        QVERIFY2(controls.size() >= 4, qPrintable(controls.join(u'|')));
        const QRect vehicle = rectOf(shown.value(QStringLiteral("vehicle")));
        QVERIFY(QRect(0, 0, 800, 480).contains(vehicle));
        QVERIFY(!vehicle.isEmpty());

        // A view without the map has no puck.
        const CliRun idle = runCli(env, {QStringLiteral("--lang"), QStringLiteral("en"), QStringLiteral("screenshot"),
                                         QStringLiteral("maneuver"), QStringLiteral("--texts")});
        QVERIFY2(idle.status == 0, idle.err.constData());
        QVERIFY(!idle.json().contains(QStringLiteral("vehicle")));
        QVERIFY(idle.json().value(QStringLiteral("texts")).toArray().size() >= 2);
    }
};

TREVALO_TEST(ScreenTextsTest)
#include "test_screentexts.moc"
