/*
 * Checks LocalizationManager from three sides: the Italian and English text table, the choice of
 * the current language, and the filling of placeholders. Tests that need a manager build a
 * Fixture, set its system languages or stored preference, and only then call make(), so the
 * manager starts from that state. Language changes then go through setSelectedLanguagePreference()
 * or setLanguageOverride(), and the tests look at the language, the stored setting and the
 * notifications that follow. Table checks read translations() directly, with placeholders()
 * pulling the format markers out of each text.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "speech/localizationmanager.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {
QStringList placeholders(const QString &text)
{
    // The %% alternative makes an escaped percent sign match as a pair. Without it, "%%d" would
    // match from its second percent sign and be taken for a %d placeholder.
    static const QRegularExpression re(QStringLiteral("%(?:%|lu|ld|@|d|s|\\.?\\d*f)"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QString p = it.next().captured();
        if (p != QLatin1String("%%"))
            found << p;
    }
    // Markers stay in text order and repeats are kept, so "%@ %lu %@" gives three entries. Callers
    // compare these lists position by position.
    return found;
}

// A manager over a fresh environment whose system languages are `system`.
struct Fixture {
    // The provider lambda in make() captures this, so a Fixture has to stay in place and outlive
    // its manager. Tests declare the fixture first and the manager second, which destroys them in
    // the right order.
    TestEnv env;
    // Read again at every call of the provider, so a test can change the list after make() and see
    // when the manager next asks for it.
    QStringList system;
    std::unique_ptr<LocalizationManager> make()
    {
        return std::make_unique<LocalizationManager>(env.env(), [this] { return system; });
    }
};
} // namespace

// Qt Test runs the private slots as tests, and a slot named with _data fills the rows for the slot
// of the same name. The class has no fields: every test sets up its own state and none depends on
// another having run.
class LocalizationTest : public QObject {
    Q_OBJECT
private slots:
    void tableHasSameKeysAndPlaceholdersInBothLanguages()
    {
        Fixture f;
        auto manager = f.make();
        const auto &table = manager->translations();
        QCOMPARE(table.size(), 2);
        const auto it = table.value(QStringLiteral("it"));
        const auto en = table.value(QStringLiteral("en"));
        QVERIFY(it.size() >= 140); // no key lost
        QCOMPARE(en.size(), it.size());
        // Equal sizes would not notice a key that is spelled differently in one language, so the
        // key sets are compared as well.
        QCOMPARE(QSet<QString>(it.keyBegin(), it.keyEnd()), QSet<QString>(en.keyBegin(), en.keyEnd()));

        // Groups of capitals and digits joined by single underscores: VOICE_1000M passes, while a
        // lower-case letter, a leading underscore or a double one fails.
        static const QRegularExpression keyShape(QStringLiteral("^[A-Z0-9]+(?:_[A-Z0-9]+)*$"));
        QHash<QString, QStringList> withPlaceholders;
        for (auto k = it.constBegin(); k != it.constEnd(); ++k) {
            QVERIFY2(keyShape.match(k.key()).hasMatch(), qPrintable(k.key()));
            QVERIFY2(!k.value().trimmed().isEmpty() && !en.value(k.key()).trimmed().isEmpty(), qPrintable(k.key()));
            const QStringList pi = placeholders(k.value());
            // Order counts, not just the number of markers: arguments are filled in by position,
            // so a translation that turned "%lu %@" into "%@ %lu" would show the count where the
            // name belongs.
            QCOMPARE(placeholders(en.value(k.key())), pi);
            if (!pi.isEmpty())
                withPlaceholders.insert(k.key(), pi);
        }
        const QString at = QStringLiteral("%@");
        const QString lu = QStringLiteral("%lu");
        const QString d = QStringLiteral("%d");
        // The complete list of keys whose text takes arguments, with the markers in the order
        // callers must supply them. Adding, dropping or reordering a marker in the table needs the
        // same change here, and in the code that passes the arguments.
        const QHash<QString, QStringList> expected{
            {QStringLiteral("FOUND_ROUTES_VOICE"), {lu}},
            {QStringLiteral("SEARCHING_POI"), {at}},
            {QStringLiteral("THEN_STREET"), {at, at}},
            {QStringLiteral("POI_NEARBY"), {at, lu}},
            {QStringLiteral("SHOW_ALL_MAP"), {lu}},
            {QStringLiteral("VOICE_1000M"), {at}},
            {QStringLiteral("VOICE_500M"), {at}},
            {QStringLiteral("VOICE_200M"), {at}},
            {QStringLiteral("VOICE_NOW"), {at}},
            {QStringLiteral("VOICE_IN_METERS"), {at, at}},
            {QStringLiteral("VOICE_IN_KILOMETERS"), {at, at}},
            {QStringLiteral("VOICE_THEN"), {at, at}},
            {QStringLiteral("STEP_HEADER"), {lu, lu}},
            {QStringLiteral("TOTAL_REMAINING"), {at, at}},
            {QStringLiteral("POI_FOUND_VOICE"), {lu, at}},
            {QStringLiteral("START_DRIVING_TOWARDS"), {at}},
            {QStringLiteral("DEMO_NEAREST_DESTINATION"), {at}},
            {QStringLiteral("CAMERA_WARNING"), {d}},
            {QStringLiteral("CAMERA_WARNING_LIMIT"), {d, d}},
            {QStringLiteral("CAMERA_BANNER"), {at, at, at}},
            {QStringLiteral("CAMERA_BANNER_LIMIT"), {d}},
            {QStringLiteral("TOLLGURU_ACTIVE_FMT"), {lu}},
            {QStringLiteral("PRICES_UPDATED_AT"), {at}},
            {QStringLiteral("RECEIVER_STATUS_LINE"), {at, at, lu}},
            {QStringLiteral("COST_TOTAL"), {at}},
            {QStringLiteral("COST_TOTAL_SHORT"), {at}},
            {QStringLiteral("ROUTE_NUMBER_CAPS"), {lu}},
            {QStringLiteral("ALL_RESULTS_ON_MAP_VOICE"), {lu, at}},
            {QStringLiteral("SEARCH_RESULTS_FOR"), {at}},
            {QStringLiteral("NO_RESULTS_FOR"), {at}},
            {QStringLiteral("SETTINGS_SAVE_FAILED"), {at}},
            {QStringLiteral("GPSD_CONNECTING"), {at}},
            {QStringLiteral("GPSD_UNREACHABLE"), {at}},
            {QStringLiteral("GPSD_NO_DEVICE"), {at}},
            {QStringLiteral("SERVICE_BUSY_RETRY"), {at}},
            {QStringLiteral("ATTRIBUTION_OSM_COPYRIGHT"), {at}},
            {QStringLiteral("SUMMARY_OF_TOTAL"), {at}},
        };
        // Only the Italian texts were collected, but the loop has already shown that the English
        // ones carry the same markers. The comparison fails both for a listed key that lost its
        // markers and for an unlisted key that gained some.
        QCOMPARE(withPlaceholders, expected);
    }

    void textsKeepTheirSpecialCharacters()
    {
        Fixture f;
        auto manager = f.make();
        const auto it = manager->translations().value(QStringLiteral("it"));
        const auto en = manager->translations().value(QStringLiteral("en"));
        // Gear + variation selector, as the settings title is drawn with it.
        QCOMPARE(it.value(QStringLiteral("SETTINGS_TITLE")), QString::fromUtf8("\u2699\uFE0F Impostazioni"));
        // The two leading spaces are part of the text, so trimming the table on load or while
        // editing would break this.
        QVERIFY(en.value(QStringLiteral("SEARCH_PLACEHOLDER")).startsWith(QLatin1String("  ")));
        // Exactly one blank line separates the paragraphs in each language. QString::count()
        // counts overlapping matches, so three newlines in a row would give 2 and fail too.
        for (const char *key : {"COPIED_CYDIA_MSG", "TRAFFIC_KEY_MSG"}) {
            QCOMPARE(it.value(QLatin1String(key)).count(QStringLiteral("\n\n")), 1);
            QCOMPARE(en.value(QLatin1String(key)).count(QStringLiteral("\n\n")), 1);
        }
        // Every text has a translation of its own; only names are the same in both languages.
        for (auto i = it.constBegin(); i != it.constEnd(); ++i) {
            // Keys excused from the check, not required to be equal. A new text that reads the
            // same in both languages has to be added here.
            static const QStringList sameInBoth{"MAP_SAT", "FUEL_DIESEL", "SPEED_KMH", "LANG_EN", "LANG_IT", "GPS_SOURCE_AUTO"};
            if (!sameInBoth.contains(i.key()))
                QVERIFY2(i.value() != en.value(i.key()), qPrintable(i.key()));
        }
        // Keys the callers long had only an Italian fallback for: both languages now, each its own.
        for (const char *key : {"BADGE_NO_TOLLS", "STEPS", "VOICE_STT_TITLE", "TOLLGURU_STATUS", "CONNECTED_DUAL"}) {
            // Presence is checked first because value() gives an empty string for a missing key,
            // and a key missing from just one language would then pass the "different texts" check
            // below.
            QVERIFY2(it.contains(QLatin1String(key)) && en.contains(QLatin1String(key)), key);
            QVERIFY2(it.value(QLatin1String(key)) != en.value(QLatin1String(key)), key);
        }
    }

    void languageResolution_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid = nothing stored
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("voice");
        const QVariant none;
        QTest::newRow("none, it-IT first") << none << QStringList{"it-IT", "en-US"} << "it" << "it-IT";
        // Italian in second place does not help: the first entry, de-DE, is not Italian, so the
        // result is English with the en-US voice.
        QTest::newRow("auto, only first counts") << QVariant("auto") << QStringList{"de-DE", "it-IT"} << "en" << "en-US";
        QTest::newRow("auto, empty system list") << QVariant("auto") << QStringList{} << "en" << "en-US";
        QTest::newRow("auto, it-CH") << QVariant("auto") << QStringList{"it-CH"} << "it" << "it-IT";
        QTest::newRow("auto, plain it") << QVariant("auto") << QStringList{"it"} << "it" << "it-IT";
        QTest::newRow("empty stored = auto") << QVariant("") << QStringList{"it-IT"} << "it" << "it-IT";
        QTest::newRow("en beats system") << QVariant("en") << QStringList{"it-IT"} << "en" << "en-US";
        QTest::newRow("it beats system") << QVariant("it") << QStringList{"en-GB"} << "it" << "it-IT";
        // A stored value that is not recognised gives English and does not fall back to the system
        // list, which here would have given Italian.
        QTest::newRow("unknown value = en") << QVariant("fr") << QStringList{"it-IT"} << "en" << "en-US";
        // Stored values must match exactly, whereas system entries such as it-CH count as Italian
        // with their region attached.
        QTest::newRow("it-IT stored is not it") << QVariant("it-IT") << QStringList{"it-IT"} << "en" << "en-US";
    }
    void languageResolution()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, system);
        QFETCH(QString, language);
        QFETCH(QString, voice);
        Fixture f;
        f.system = system;
        // An invalid variant leaves the key absent, while the empty-string row really stores an
        // empty value. Both cases follow the system language, but they are different states of the
        // settings.
        if (stored.isValid())
            f.env.defaults().setString(QString::fromLatin1(kPrefAppLanguagePreference), stored.toString());
        auto manager = f.make();
        QCOMPARE(manager->currentLanguage(), language);
        QCOMPARE(manager->isItalian(), language == QLatin1String("it"));
        QCOMPARE(manager->speechVoiceLanguage(), voice);
        // The preference is handed back as stored, even "fr" or an empty string, and not as the
        // language it led to. Only an absent key reads as "auto".
        QCOMPARE(manager->selectedLanguagePreference(), stored.isValid() ? stored.toString() : QStringLiteral("auto"));
    }

    void systemLanguageIsReadOnlyOnRefresh()
    {
        Fixture f;
        f.system = {QStringLiteral("it-IT")};
        auto manager = f.make();
        f.system = {QStringLiteral("en-US")};
        // The provider would already answer en-US, so a manager that is still Italian shows it
        // kept the earlier answer and does not ask on each lookup.
        QVERIFY(manager->isItalian());
        // Choosing "auto" again is enough to re-read the system list, although the preference in
        // effect was "auto" before.
        manager->setSelectedLanguagePreference(QStringLiteral("auto"));
        QVERIFY(!manager->isItalian());
    }

    void lookup_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en table text") << "en" << "ARRIVED" << "Sei arrivato a destinazione."
                                       << "You have arrived at your destination.";
        QTest::newRow("it table text") << "it" << "ARRIVED" << "x" << "Sei arrivato a destinazione.";
        // The fallback is used only when the key is missing from the table. Wording that differs
        // at the call site has no effect on a key that exists.
        QTest::newRow("table wins over a different fallback")
            << "it" << "NO_ROUTE_FOUND" << "Nessun percorso stradale trovato per questa destinazione."
            << "Impossibile trovare un percorso per questa destinazione.";
        QTest::newRow("missing key shows fallback in en") << "en" << "NOT_IN_THE_TABLE" << "Dettatura Vocale (STT)"
                                                          << "Dettatura Vocale (STT)";
        QTest::newRow("a formerly Italian-only key in en") << "en" << "VOICE_STT_TITLE" << "Dettatura Vocale (STT)"
                                                           << "Voice Dictation (STT)";
        QTest::newRow("unknown key, no fallback") << "en" << "NO_SUCH_KEY" << QString() << "NO_SUCH_KEY";
        // The key here is a null QString, while "empty key is a key" below passes an empty but
        // non-null one. With no fallback, both must give an empty text.
        QTest::newRow("no key, no fallback") << "it" << QString() << QString() << "";
        QTest::newRow("no key, fallback") << "en" << QString() << "Annulla" << "Annulla";
        QTest::newRow("empty key is a key") << "en" << "" << QString() << "";
        // Lookup returns the marker untouched; putting the argument in is the separate job of
        // formatText().
        QTest::newRow("badge voice text") << "en" << "VOICE_NOW" << "Ora, %@" << "Now, %@";
    }
    void lookup()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);
        Fixture f;
        f.env.defaults().setString(QString::fromLatin1(kPrefAppLanguagePreference), language);
        auto manager = f.make();
        const QString text = manager->localizedStringForKey(key, fallback);
        QCOMPARE(text, expected);
        // QString treats null and empty as equal, so the comparison above would accept a null
        // result. This check holds the lookup to a non-null string even when there is nothing to
        // show.
        QVERIFY(!text.isNull());
    }

    void settingPreferenceNotifiesOnceWithTheNewLanguage()
    {
        Fixture f;
        f.system = {QStringLiteral("it-IT")};
        auto manager = f.make();
        QVERIFY(manager->isItalian());

        QObject context;
        QStringList seen;
        f.env.notifications().addObserver(&context, QString::fromLatin1(kAppLanguagePreferenceChangedNotification),
                                          [&](const Notification &n) {
                                              // The notification carries neither sender nor data,
                                              // so observers have to ask the manager for the new
                                              // language.
                                              QVERIFY(n.object == nullptr);
                                              QVERIFY(n.userInfo.isEmpty());
                                              // Asking the manager from inside the callback proves
                                              // that it switches before it posts. Posting first
                                              // would record "it" here, the old language.
                                              seen << manager->currentLanguage();
                                          });
        manager->setSelectedLanguagePreference(QStringLiteral("en"));
        // Compared right after the call with no event loop in between, so delivery must be
        // synchronous, and exactly one entry means one post per change.
        QCOMPARE(seen, QStringList{QStringLiteral("en")});
        QCOMPARE(manager->localizedStringForKey(QStringLiteral("CANCEL"), QStringLiteral("Annulla")),
                 QStringLiteral("Cancel"));

        // Flushed at once: a restarted program reads it back.
        const UserDefaults onDisk(f.env.defaults().filePath());
        QCOMPARE(onDisk.stringForKey(QString::fromLatin1(kPrefAppLanguagePreference)), QStringLiteral("en"));

        // A null string stands for "auto": the language returns to the system's Italian, and the
        // settings hold the word "auto" rather than an empty value, as the checks below show.
        manager->setSelectedLanguagePreference(QString());
        QCOMPARE(seen, (QStringList{QStringLiteral("en"), QStringLiteral("it")}));
        QCOMPARE(manager->selectedLanguagePreference(), QStringLiteral("auto"));
        QCOMPARE(f.env.defaults().stringForKey(QString::fromLatin1(kPrefAppLanguagePreference)), QStringLiteral("auto"));
    }

    void overrideForcesLanguageWithoutTouchingSettings()
    {
        Fixture f;
        f.system = {QStringLiteral("it-IT")};
        auto manager = f.make();
        QObject context;
        int posts = 0;
        f.env.notifications().addObserver(&context, QString::fromLatin1(kAppLanguagePreferenceChangedNotification),
                                          [&](const Notification &) { ++posts; });
        manager->setLanguageOverride(QStringLiteral("en"));
        QVERIFY(!manager->isItalian());
        // The override lives in the manager alone. The preference key is not even created, so a
        // forced language does not carry over to the next start.
        QVERIFY(!f.env.defaults().contains(QString::fromLatin1(kPrefAppLanguagePreference)));
        // A null string lifts the override and the system's Italian applies again. Neither setting
        // nor lifting it posts the notification, so observers are not told of the switch.
        manager->setLanguageOverride(QString());
        QVERIFY(manager->isItalian());
        QCOMPARE(posts, 0);
    }

    // trevalo --lang en, then Italian chosen in the settings: the choice shows at once.
    void choosingALanguageEndsTheOverride()
    {
        Fixture f;
        f.system = {QStringLiteral("en-US")};
        auto manager = f.make();
        manager->setLanguageOverride(QStringLiteral("en"));
        manager->setSelectedLanguagePreference(QStringLiteral("it"));
        // Both the override and the system list say English, so Italian can only come from the
        // preference just chosen.
        QVERIFY(manager->isItalian());
        manager->setSelectedLanguagePreference(QStringLiteral("auto"));
        QVERIFY(!manager->isItalian());
    }

    void formatText_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        // Arguments arrive as ready-made strings and fill the markers from left to right. The type
        // in the marker does not convert anything: %lu in the next row simply takes "3".
        QTest::newRow("two strings") << "Then %@ onto %@" << QStringList{"↱", "Via Roma"} << "Then ↱ onto Via Roma";
        QTest::newRow("number then string") << "Trovati %lu %@ nelle vicinanze." << QStringList{"3", "Bar"}
                                            << "Trovati 3 Bar nelle vicinanze.";
        // %% becomes a single percent sign and uses up no argument, so "a" goes to %@. Nothing is
        // left for %lu, which turns into empty text and leaves the space before it: "100% a ".
        QTest::newRow("percent sign and missing arg") << "100%% %@ %lu" << QStringList{"a"} << "100% a ";
        // The format must be walked once. Replacing the first marker again and again would find
        // the %@ that came in with the first argument and give "b %@".
        QTest::newRow("argument text is not re-scanned") << "%@ %@" << QStringList{"%@", "b"} << "%@ b";
        // A percent sign with nothing after it is kept as plain text, and the scan must not read
        // past the end of the string.
        QTest::newRow("trailing percent") << "50%" << QStringList{} << "50%";
    }
    void formatText()
    {
        QFETCH(QString, format);
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QCOMPARE(LocalizationManager::formatText(format, args), expected);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its moc output has to be included after the
// definition. Qt Test finds the slots through the meta-object defined there.
TREVALO_TEST(LocalizationTest)
#include "test_localization.moc"
