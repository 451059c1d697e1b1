/*
 * Drives the settings screen over a real window with synthetic mouse and key events, then checks
 * the services, the stored defaults and the rows' texts. Each test builds its own SettingsRig,
 * which holds a local HTTP server, a test environment and the services given to the screen. The
 * usual path is to open the screen, scroll a section into view so that its controls exist, operate
 * them, close or refresh, and read the result back. Checks of what was saved reload the defaults
 * first. Log lines gather in one list for the whole run and are searched for typed keys at the
 * end.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "common/touchtargets.h"
#include "positioning/gpstesthelpers.h"
#include "speech/speechfakes.h"

#include "guidance/voiceguidanceservice.h"
#include "platform/log.h"
#include "platform/userdefaults.h"
#include "platform/networkinterfaces.h"
#include "positioning/locationsource.h"
#include "positioning/networkgpsreceiver.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "settings/settingsviewcontroller.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "tiles/traffictileoverlay.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

// Every log line and Qt message of the whole run, to show that no typed key reaches them.
QStringList &runLog()
{
    // Made at first use and kept until the process ends, so the message handler and the log sink
    // can both append to it from whichever test is running.
    static QStringList lines;
    return lines;
}
// The handler that was in place before the run. recordMessage passes each message on to it, so
// normal test output still appears, and cleanupTestCase puts it back.
QtMessageHandler previousHandler = nullptr;
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    runLog() << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// Keys typed in the tests; none may appear in the run's log.
const QString kTollGuruKey = QStringLiteral("tg-SECRET-4f1c9a77e2");
const QString kTomTomKey = QStringLiteral("tt-SECRET-b83d20aa61");
const QString kSpeechKey = QStringLiteral("sk-SECRET-0d7e55c3f9");

// The main screen's internal source as the diagnostics row sees it.
class StubSource : public LocationSource {
public:
    StubSource() : LocationSource({}) {}
    // Tests write this field and gpsd directly, while the screen reads them through activeSource()
    // and gpsdStatus(). A change made after opening therefore shows at the next refresh of the
    // diagnostics, not at once.
    GPSSourceChoice active = GPSSourceChoice::System;
    // Empty means that no gpsd is in use, which is a different state from a gpsd that is filled in
    // but unreachable.
    std::optional<GPSDStatus> gpsd;
    bool requestWhenInUseAuthorization() override { return true; }
    void startUpdatingLocation() override {}
    void stopUpdatingLocation() override {}
    QString gpsLabelText() const override { return QString(); }
    GPSSourceChoice activeSource() const override { return active; }
    std::optional<GPSDStatus> gpsdStatus() const override { return gpsd; }
};

// Counts the screen's update calls, so a test can tell a close that saved from one that did not.
// The pointer in last is not cleared when the screen is deleted: compare it, but do not follow it
// later.
class RecordingDelegate : public SettingsViewControllerDelegate {
public:
    bool settingsViewControllerDidUpdateSettings(SettingsViewController *screen) override
    {
        ++calls;
        last = screen;
        return true;
    }
    int calls = 0;
    SettingsViewController *last = nullptr;
};

// The screen over a window, with every service of its own on a fixture server.
struct SettingsRig {
    // Members are built in the order they are declared, and later ones need earlier ones: env
    // takes the server's address, localization runs prepared(), which needs env and port, and the
    // tolls, speech and voice services take references to the services above them. Keep this order
    // when adding a member.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    int port = gpstest::freeTcpPort(); // parallel tests do not meet on 8888
    LocalizationManager localization{prepared(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FuelPriceService fuel{env.env()};
    TollGuruService tolls{env.env(), localization, fuel};
    // Stays null until services() runs, so a test can store GPS defaults after making the rig and
    // still have the receiver start from them.
    std::unique_ptr<NetworkGPSReceiver> receiver;
    std::shared_ptr<TrafficTileOverlay> traffic = std::make_shared<TrafficTileOverlay>(env.env());
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    AISpeechService speech{env.env(), localization, recorders, players};
    VoiceGuidanceService voice{env.env(), localization, speech, std::make_unique<FakeSynthesizer>()};
    QWidget window;
    // The screen is deleted by itself after it has been dismissed, and this pointer then turns
    // null. The helpers below use it without a check, so they need a preceding open() and a screen
    // that is still there.
    QPointer<SettingsViewController> screen;
    RecordingDelegate delegate;
    // Handed over by services(), so it has to be set before open(). The rig does not own it: the
    // source must outlive the rig.
    const LocationSource *internalSource = nullptr;

    // Italian is the default language of the tests, which is why most expected texts are Italian.
    // The window gets its size here but is shown only in open(), so a test can still resize it
    // first.
    explicit SettingsRig(const QString &language = QStringLiteral("it"))
    {
        localization.setLanguageOverride(language);
        // The language is asked for at every call and not fixed here, so the fuel service follows
        // a language change made later in the test.
        fuel.setIsItalianFunction([this] { return localization.isItalian(); });
        window.resize(1024, 768);
    }
    // The defaults the receiver reads when made: a private port.
    ServiceEnv prepared()
    {
        // Runs while the localization member is being built, that is, before the body of the
        // constructor and before the receiver is made. It may only touch env and port, the members
        // that are ready by then.
        env.defaults().setInteger(QString::fromLatin1(kPrefGPSPort), port);
        return env.env();
    }
    // Can be called more than once: the receiver is made at the first call and reused afterwards.
    // One test calls it just for that effect, to feed a position to the receiver before the screen
    // is open.
    SettingsServices services()
    {
        SettingsServices s;
        s.env = env.env();
        s.localization = &localization;
        s.fuel = &fuel;
        s.tollGuru = &tolls;
        if (!receiver)
            receiver = std::make_unique<NetworkGPSReceiver>(env.env());
        s.receiver = receiver.get();
        s.traffic = traffic;
        s.speech = &speech;
        s.voice = &voice;
        s.offersSatellite = offersSatellite;
        s.internalSource = internalSource;
        return s;
    }
    // Read by services(), so a test that wants no satellite style sets it to false before open().
    bool offersSatellite = true;
    // Builds the screen from the present state of the rig, so everything the test wants in force
    // at opening must be set before this call. The screen is made without a parent, and is a
    // descendant of the window once it has been presented.
    SettingsViewController *open()
    {
        screen = new SettingsViewController(services());
        screen->setDelegate(&delegate);
        screen->presentOver(&window, false);
        window.show();
        window.activateWindow();
        // Qt gives keyboard focus only within the active window, and type() checks for focus. A
        // window that does not become active is only warned about here, since tests that just tap
        // or read rows can do without.
        if (!QTest::qWaitForWindowActive(&window))
            qWarning("window not active");
        QCoreApplication::processEvents();
        return screen;
    }
    void showSection(int section)
    {
        // Controls are made with their rows, and rows only when they come into view. The events
        // are processed after the scroll so that the section's controls can be asked for as soon
        // as this returns.
        screen->tableView()->scrollToSection(section);
        QCoreApplication::processEvents();
    }
    TableCell *cell(int section, int row)
    {
        // A row outside the view has no cell, hence the scroll before the lookup. This moves the
        // table on every call, so a cell fetched earlier may belong to a row that is no longer in
        // view.
        screen->tableView()->scrollToRowAtIndexPath({section, row});
        QCoreApplication::processEvents();
        return screen->tableView()->cellForRowAtIndexPath({section, row});
    }
    void tap(int section, int row)
    {
        TableCell *c = cell(section, row);
        // A failed QVERIFY returns from the function it stands in. In this and the other helpers
        // that is the helper alone: the test is marked as failed but goes on with its next line.
        QVERIFY(c);
        QTest::mouseClick(c, Qt::LeftButton, {}, QPoint(40, c->height() / 2));
    }
    // Replaces a field's text as a user does: focus, select all, type.
    void type(QLineEdit *field, const QString &text)
    {
        QVERIFY(field);
        field->setFocus(Qt::MouseFocusReason);
        QVERIFY(field->hasFocus());
        field->selectAll();
        // Backspace removes the selected text even when there is nothing to type afterwards. With
        // an empty text the field thus ends up empty and counts as edited by the user.
        QTest::keyClick(field, Qt::Key_Backspace);
        // A line break cannot be typed into a one-line field as a character, so such a text goes
        // in whole. The host with a space in front and a line break behind, in the receiver data,
        // takes this path.
        if (text.contains(QLatin1Char('\n')))
            field->insert(text); // as pasted
        else
            QTest::keyClicks(field, text);
    }
    // Clicks the middle of the segment as the control itself lays it out, so the tests do not
    // depend on the segments' widths. The index counts from 0.
    void tapSegment(SegmentedControl *segment, int index)
    {
        QVERIFY(segment);
        QTest::mouseClick(segment, Qt::LeftButton, {}, segment->segmentRect(index).center());
    }
    // Inverts whatever state the switch is in. A test that expects a certain state afterwards
    // relies on the state at opening.
    void flip(ToggleSwitch *sw)
    {
        QVERIFY(sw);
        QTest::mouseClick(sw, Qt::LeftButton, {}, sw->rect().center());
    }
    // Clicks the real button, so the whole closing path runs: the receiver fields are taken, the
    // settings saved and the delegate told. The sheet then slides away, and the screen object
    // still exists right after this call.
    void close()
    {
        QTest::mouseClick(screen->closeButton(), Qt::LeftButton, {}, screen->closeButton()->rect().center());
    }
    // Tells whether the key exists at all, which a read with a fallback value could not show. Call
    // reloadDefaults() first when the question is what reached the file.
    bool stored(const char *key) { return env.defaults().contains(QString::fromLatin1(key)); }
};

// A successful answer with a single station. It lies 0.0058 degrees north of the centre, which is
// about 0.6 km, and sells petrol at 1.799 and diesel at 1.699, both self-service.
QByteArray mimitAnswer()
{
    return R"({"success":true,"center":{"lat":45.4642,"lng":9.19},"results":[
        {"id":1,"name":"A","brand":"Agip","address":"Via 1","location":{"lat":45.47,"lng":9.19},
         "fuels":[{"id":1,"price":1.799,"name":"Benzina","fuelId":1,"isSelf":true},
                  {"id":2,"price":1.699,"name":"Gasolio","fuelId":2,"isSelf":true}]}]})";
}

} // namespace

// Qt Test runs each private slot as a test. initTestCase comes first and cleanupTestCase last,
// cleanup follows every test and every data row, and a slot ending in _data supplies the rows for
// the slot of the same name.
class SettingsScreenTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Both channels are needed: Qt's own messages come through the handler, and the lines of
        // the application's Log through the sink. The sink also prints to stderr, so the lines
        // stay visible while the tests run.
        previousHandler = qInstallMessageHandler(recordMessage);
        Log::setSink([](const QString &line) {
            runLog() << line;
            fprintf(stderr, "%s\n", qPrintable(line));
        });
    }

    // The provider is process-wide. Resetting it here rather than at the end of the test that
    // installs one also covers the case where that test fails and returns early.
    void cleanup() { NetworkInterfaces::setProvider(nullptr); }

    void cleanupTestCase()
    {
        // Recording stops before the search, so nothing can be appended to the list while the loop
        // walks through it.
        Log::setSink({});
        qInstallMessageHandler(previousHandler);
        // An empty list would let the search below succeed without having looked at anything.
        QVERIFY(!runLog().isEmpty()); // the capture did see the run
        for (const QString &line : runLog())
            for (const QString &secret : {kTollGuruKey, kTomTomKey, kSpeechKey})
                QVERIFY2(!line.contains(secret), qPrintable(line));
    }

    void structureAndLazyControls()
    {
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        QVERIFY(!s->isWindow());
        QVERIFY(rig.window.isAncestorOf(s));
        GroupedTableView *table = s->tableView();
        QCOMPARE(s->numberOfSectionsInTableView(table), 9);
        QList<int> rows;
        // Goes one past the last section on purpose: the screen has to answer 0 rows for an index
        // it does not have. The nine real sections hold 33 rows together.
        for (int section = 0; section <= 9; ++section)
            rows << s->tableViewNumberOfRowsInSection(table, section);
        QCOMPARE(rows, (QList<int>{3, 1, 7, 7, 3, 2, 7, 2, 1, 0}));
        QCOMPARE(s->tableViewTitleForHeaderInSection(table, 8), QString());
        QCOMPARE(s->navigationTitle(), QString::fromUtf8("⚙️ Impostazioni"));
        QCOMPARE(s->closeButtonTitle(), QString::fromUtf8("✕ Chiudi"));
        // Only what is in view exists.
        QVERIFY(s->languageSegment());
        // After opening, the table shows its first sections only. The accessors of the later
        // sections return null because a control is made together with its row, and closing relies
        // on that to tell which settings it may write.
        QVERIFY(!s->voiceModeSegment());
        QVERIFY(!s->themeSegment());
        QVERIFY(!s->trafficSwitch());
        QVERIFY(!s->diagStatusLabel());
        QVERIFY(!table->cellForRowAtIndexPath({7, 0}));
        rig.showSection(6);
        QVERIFY(s->voiceModeSegment());
        QVERIFY(s->aiSpeechApiKeyTextField());
        // A control made once is kept when its row leaves the view and comes back.
        QPointer<SegmentedControl> language = s->languageSegment();
        rig.showSection(1);
        QCOMPARE(s->languageSegment(), language.data());
        // The identifier is made of section and row, so a cell belongs to one row and keeps that
        // row's control with it.
        QCOMPARE(table->cellForRowAtIndexPath({1, 0})->reuseIdentifier(), QStringLiteral("Cell_1_0"));
        // The sheet sits inside the window with a dimmed backdrop around it.
        const QRect sheet(s->mapTo(&rig.window, QPoint(0, 0)), s->size());
        QCOMPARE(sheet.size(), SettingsViewController::kSheetSize);
        QVERIFY(rig.window.rect().contains(sheet));
        // The picture starts out white, and the pixel near the corner is meant to lie in the
        // backdrop beside the sheet. A grey value under 200 shows that something darkened it.
        QImage picture(rig.window.size(), QImage::Format_ARGB32);
        picture.fill(Qt::white);
        rig.window.render(&picture);
        QVERIFY(qGray(picture.pixel(20, 20)) < 200); // dimmed white
    }

    void defaultsWhenNothingIsStored()
    {
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        rig.showSection(2);
        QVERIFY(s->showFuelStationsSwitch()->isOn());
        QCOMPARE(rig.cell(2, 3)->detail(), QStringLiteral("Tocca per aggiornare"));
        rig.showSection(4);
        QVERIFY(s->speedCameraAlertSwitch()->isOn());
        rig.showSection(7);
        QVERIFY(!s->show3DBuildingsSwitch()->isOn());
        QCOMPARE(s->themeSegment()->selectedSegmentIndex(), 0);
        // There is no scroll to section 6 before this. The test relies on the row of the voice
        // mode having been made by the scroll to section 7.
        QCOMPARE(s->voiceModeSegment()->selectedSegmentIndex(), 0);
    }

    void languageSegmentSelection_data()
    {
        QTest::addColumn<QString>("stored"); // null = nothing stored
        QTest::addColumn<int>("index");
        // The first row leaves the key out altogether. A stored language that has no segment of
        // its own, such as "fr", selects the automatic segment just as "auto" does.
        QTest::newRow("none") << QString() << 0;
        QTest::newRow("auto") << "auto" << 0;
        QTest::newRow("fr") << "fr" << 0;
        QTest::newRow("en") << "en" << 1;
        QTest::newRow("it") << "it" << 2;
    }
    void languageSegmentSelection()
    {
        QFETCH(QString, stored);
        QFETCH(int, index);
        SettingsRig rig;
        // The rig has the Italian override on in every row, and yet the row with nothing stored
        // expects segment 0. The segment shows the stored preference and not the language in use.
        if (!stored.isNull())
            rig.env.defaults().setString(QString::fromLatin1(kPrefAppLanguagePreference), stored);
        QCOMPARE(rig.open()->languageSegment()->selectedSegmentIndex(), index);
    }

    void languageChangeRetitlesTheScreen()
    {
        SettingsRig rig;
        // The override is taken off so that the choice made in the segment decides the language of
        // the texts. With it in place the titles would not show what the tap did.
        rig.localization.setLanguageOverride(QString());
        SettingsViewController *s = rig.open();
        rig.tapSegment(s->languageSegment(), 1);
        QCOMPARE(rig.localization.selectedLanguagePreference(), QStringLiteral("en"));
        QCOMPARE(s->navigationTitle(), QString::fromUtf8("⚙️ Settings"));
        QCOMPARE(s->closeButtonTitle(), QString::fromUtf8("✕ Close"));
        QCOMPARE(rig.cell(0, 0)->title(), QStringLiteral("Application Version"));
        // Going back to segment 0 stores "auto" as a preference of its own; it does not remove the
        // key's meaning by leaving it empty.
        rig.tapSegment(s->languageSegment(), 0);
        QCOMPARE(rig.localization.selectedLanguagePreference(), QStringLiteral("auto"));
    }

    void englishTexts()
    {
        SettingsRig rig(QStringLiteral("en"));
        SettingsViewController *s = rig.open();
        QCOMPARE(s->tableViewTitleForHeaderInSection(s->tableView(), 6), QString::fromUtf8("🔊 VOICE GUIDANCE"));
        QCOMPARE(s->tableViewTitleForHeaderInSection(s->tableView(), 5), QString::fromUtf8("📲 UPDATES (APT REPOSITORY)"));
        // The speech rows, long Italian only, speak English too.
        QCOMPARE(rig.cell(6, 1)->title(), QStringLiteral("Voice Dictation (STT)"));
        QCOMPARE(rig.cell(6, 6)->title(), QString::fromUtf8("▶️ Test Voice & Connection"));
        QCOMPARE(rig.cell(2, 0)->title(), QStringLiteral("Fuel Type"));
        QCOMPARE(rig.cell(2, 3)->detail(), QStringLiteral("Tap to update now"));
    }

    void versionAndPlatformRows()
    {
        SettingsRig rig;
        rig.open();
        // The single argument fills both places marked %1, so the version and the build show the
        // same text.
        QCOMPARE(rig.cell(0, 0)->detail(), QStringLiteral("v%1 (Build %1)").arg(QStringLiteral(TREVALO_VERSION)));
        // The architecture and the Qt version are escaped for the pattern below, because a dot in
        // the version would otherwise match any character. The two-argument arg fills both places
        // in one pass, so a percent sign in a value would not be taken for a placeholder.
        const QString platform = rig.cell(0, 2)->detail();
        // Architecture, word size, this system's name, Qt: nothing but this machine's own words.
        const QRegularExpression form(QStringLiteral("^%1 \\((32|64)-bit\\) • [^•]+ • Qt %2$")
                                          .arg(QRegularExpression::escape(QSysInfo::currentCpuArchitecture()),
                                               QRegularExpression::escape(QString::fromLatin1(qVersion()))));
        QVERIFY2(form.match(platform).hasMatch(), qPrintable(platform));
        // The whole line fits its row.
        QCOMPARE(rig.cell(0, 2)->shownDetail(), platform);
        // This is the form of the standard __DATE__ and __TIME__ macros joined by a space. A
        // one-digit day has a space in front instead of a zero, which is why the pattern allows a
        // space at that place.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d$"))
                    .match(rig.cell(0, 1)->detail()).hasMatch());
    }

    void electricUnits()
    {
        SettingsRig rig;
        rig.fuel.setSelectedFuelType(FuelTypeElectric);
        rig.open();
        // Only the end of the title is compared, where the unit stands. The fuel type was set
        // before opening, so the rows get their electric units when they are first configured.
        QVERIFY(rig.cell(2, 1)->title().endsWith(QStringLiteral("(kWh/100km)")));
        QVERIFY(rig.cell(2, 2)->title().endsWith(QString::fromUtf8("(€/kWh)")));
    }

    void consumptionInput_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("override");
        QTest::addColumn<double>("effective");
        // Comma and point both count as the decimal sign, and text after the number is ignored:
        // "5,5 l" gives 5.5. The last four rows give no usable number, 0.05 being still too small,
        // and fall back to 6.5, the value for petrol without an override.
        QTest::newRow("comma") << "6,8" << true << 6.8;
        QTest::newRow("point") << "7.25" << true << 7.25;
        QTest::newRow("trailing text") << "5,5 l" << true << 5.5;
        QTest::newRow("zero removes") << "0" << false << 6.5;
        QTest::newRow("threshold removes") << "0,05" << false << 6.5;
        QTest::newRow("text removes") << "abc" << false << 6.5;
        QTest::newRow("empty removes") << "" << false << 6.5;
    }
    void consumptionInput()
    {
        QFETCH(QString, typed);
        QFETCH(bool, override);
        QFETCH(double, effective);
        SettingsRig rig;
        // An override exists before each row is typed. A refused input must therefore really
        // remove it: if the input were merely ignored, 9.9 would stay in force and both
        // comparisons would fail.
        rig.fuel.setCustomConsumption(9.9, FuelTypePetrol);
        SettingsViewController *s = rig.open();
        rig.showSection(2);
        rig.type(s->consumptionTextField(), typed);
        rig.tap(2, 0); // a tap elsewhere in the table ends the edit
        QVERIFY(!s->consumptionTextField()->hasFocus());
        QCOMPARE(rig.fuel.hasCustomConsumptionForFuelType(FuelTypePetrol), override);
        QCOMPARE(rig.fuel.effectiveConsumptionForFuelType(FuelTypePetrol), effective);
        // The field shows the value in force the next time its row is configured.
        s->tableView()->reloadData();
        // The expected text is formatted from the number and not written out, because the field
        // shows one decimal only. 7.25 lies exactly between 7.2 and 7.3, and the service still
        // holds it unrounded, as the check above shows.
        QCOMPARE(s->consumptionTextField()->text(), QString::asprintf("%.1f", effective));
    }

    void fuelTypeChangeWhileEditingStoresThePriceForTheOldType()
    {
        SettingsRig rig;
        int posted = 0;
        QObject context;
        rig.env.notifications().addObserver(&context, QString::fromLatin1(kFuelPricesUpdatedNotification),
                                            [&](const Notification &) { ++posted; });
        SettingsViewController *s = rig.open();
        rig.showSection(2);
        rig.type(s->priceTextField(), QStringLiteral("2,149"));
        // The tap arrives while the price is still being edited. The edit has to end first, under
        // petrol, and only then may the type change; in the other order 2.149 would be stored as
        // the price of diesel. The enum value serves as the segment's index, so the segments
        // follow the order of the fuel types.
        rig.tapSegment(s->fuelTypeSegment(), FuelTypeDiesel);
        QCOMPARE(rig.fuel.selectedFuelType(), int(FuelTypeDiesel));
        QCOMPARE(rig.fuel.effectivePriceForFuelType(FuelTypePetrol), 2.149);
        QVERIFY(!rig.fuel.hasCustomPriceForFuelType(FuelTypeDiesel));
        // After the switch both fields show diesel's own defaults, the price with three decimals
        // and the consumption with one. The text typed for petrol must not remain in the field.
        QCOMPARE(s->priceTextField()->text(), QString::asprintf("%.3f", FuelPriceService::defaultPriceForFuelType(FuelTypeDiesel)));
        QCOMPARE(s->consumptionTextField()->text(),
                 QString::asprintf("%.1f", FuelPriceService::defaultConsumptionForFuelType(FuelTypeDiesel)));
        QVERIFY(posted >= 2); // the price, then the type switch
        // The segment follows the stored type at every configuration.
        rig.fuel.setSelectedFuelType(FuelTypeLPG);
        s->tableView()->reloadData();
        QCOMPARE(s->fuelTypeSegment()->selectedSegmentIndex(), int(FuelTypeLPG));
    }

    void immediateAppliesOfTheKeyAndServerFields()
    {
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        rig.showSection(2);
        // The test ends an edit in three ways: by dismissing the keyboard, with Enter, and by
        // moving the focus to another field. Each has to apply the value at once, so the services
        // are asked without the screen being closed.
        rig.type(s->tollGuruApiKeyTextField(), kTollGuruKey);
        s->dismissKeyboard();
        QCOMPARE(rig.tolls.apiKey(), kTollGuruKey);
        rig.showSection(4);
        rig.type(s->trafficApiKeyTextField(), kTomTomKey);
        QTest::keyClick(s->trafficApiKeyTextField(), Qt::Key_Return); // Enter ends the edit too
        QCOMPARE(rig.traffic->apiKey(), kTomTomKey);
        rig.showSection(6);
        rig.type(s->aiSpeechBaseURLTextField(), QStringLiteral("http://127.0.0.1:1"));
        rig.type(s->aiSpeechApiKeyTextField(), kSpeechKey); // focus moving on ends the URL edit
        s->dismissKeyboard();
        QCOMPARE(rig.speech.baseURL(), QStringLiteral("http://127.0.0.1:1"));
        QCOMPARE(rig.speech.apiKey(), kSpeechKey);
        // The receiver fields are taken on close only.
        rig.showSection(3);
        rig.type(s->portTextField(), QStringLiteral("4321"));
        s->dismissKeyboard();
        // The edit is over, but the receiver still has the port it was made with, because a port
        // and a host are taken together when the screen closes.
        QCOMPARE(rig.receiver->port(), rig.port);
    }

    void keyFieldsAreMaskedWithAShowToggle()
    {
        SettingsRig rig;
        rig.tolls.setApiKey(kTollGuruKey);
        SettingsViewController *s = rig.open();
        // The three visits make the three key fields exist. They are kept after their sections
        // leave the view, so the loop can go through all of them, and the toggles are clicked
        // through their own method because some are out of sight by then.
        rig.showSection(6);
        rig.showSection(4);
        rig.showSection(2);
        for (QLineEdit *field : {s->tollGuruApiKeyTextField(), s->trafficApiKeyTextField(), s->aiSpeechApiKeyTextField()}) {
            QVERIFY(field);
            QCOMPARE(field->echoMode(), QLineEdit::Password);
            QAbstractButton *toggle = SettingsControls::secretToggle(field);
            QVERIFY(toggle);
            toggle->click();
            QCOMPARE(field->echoMode(), QLineEdit::Normal);
            toggle->click();
            QCOMPARE(field->echoMode(), QLineEdit::Password);
        }
        QCOMPARE(s->tollGuruApiKeyTextField()->text(), kTollGuruKey);
        QCOMPARE(s->tollGuruApiKeyTextField()->placeholderText(), QStringLiteral("Opzionale"));
        rig.close();
        // Closing has written the file that holds the keys. Only its owner may read and write it,
        // so the flags for the group and for others must all be off.
        const QFile::Permissions mode = QFile::permissions(rig.env.defaults().filePath());
        QVERIFY(mode.testFlags(QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(!(mode & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)));
    }

    void receiverFieldsOnClose_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("host");
        // The rig picks a free port at run time, so the table cannot name it. It holds a distance
        // from that port instead, and "+1" stands for the text of the next port.
        QTest::addColumn<int>("expectedPortShift"); // 0 = unchanged, else the typed port is port + shift
        QTest::addColumn<QString>("expectedHost");
        // Refused input leaves the value that was there: 0, a negative number, a text, an empty
        // field and anything above 65535 are no ports, and a host of blanks counts as empty. Port
        // and host are judged separately.
        QTest::newRow("zero, blank") << "0" << "   " << 0 << "127.0.0.1";
        QTest::newRow("text") << "porta" << "" << 0 << "127.0.0.1";
        QTest::newRow("empty") << "" << "127.0.0.1" << 0 << "127.0.0.1";
        QTest::newRow("too large") << "70000" << "127.0.0.1" << 0 << "127.0.0.1";
        QTest::newRow("negative") << "-5" << "127.0.0.1" << 0 << "127.0.0.1";
        QTest::newRow("valid, trimmed host") << "+1" << " 127.0.0.9\n" << 1 << "127.0.0.9";
    }
    void receiverFieldsOnClose()
    {
        QFETCH(QString, port);
        QFETCH(QString, host);
        QFETCH(int, expectedPortShift);
        QFETCH(QString, expectedHost);
        SettingsRig rig;
        rig.env.defaults().setString(QString::fromLatin1(kPrefGPSTCPHost), QStringLiteral("127.0.0.1"));
        // Stored as false so that the check after closing can show that the close itself turns
        // dual mode on. Both values must be written before open(), because the receiver reads them
        // when it is made.
        rig.env.defaults().setBool(QString::fromLatin1(kPrefGPSIsDualMode), false);
        SettingsViewController *s = rig.open();
        QVERIFY(!rig.receiver->isDualMode());
        rig.showSection(3);
        QCOMPARE(s->portTextField()->text(), QString::number(rig.port));
        QCOMPARE(s->ipTextField()->text(), QStringLiteral("127.0.0.1"));
        // If the rig's port were 40000, the last row would type 40001 and expect 40001, while the
        // row with 70000 would type that number and expect 40000 to remain.
        const int newPort = rig.port + expectedPortShift;
        rig.type(s->portTextField(), port == QLatin1String("+1") ? QString::number(newPort) : port);
        rig.type(s->ipTextField(), host);
        rig.close();
        QCOMPARE(rig.receiver->port(), newPort);
        QCOMPARE(rig.receiver->tcpHost(), expectedHost);
        QVERIFY(rig.receiver->isDualMode()); // dual mode at every close
        QVERIFY(rig.receiver->isRunning());
        // Reads the file again, so the two checks that follow see what was saved and not just what
        // is held in memory.
        rig.env.reloadDefaults();
        QCOMPARE(int(rig.env.defaults().integerForKey(QString::fromLatin1(kPrefGPSPort))), newPort);
        QVERIFY(rig.env.defaults().boolForKey(QString::fromLatin1(kPrefGPSIsDualMode)));
        // Closing the screen starts the receiver. It is stopped here so that its sockets are
        // released before the next row opens its own.
        rig.receiver->stopListening();
    }

    void addressFieldWithoutGateway()
    {
        SettingsRig rig;
        // No interface has this name, so no gateway can be found and the field falls back to a
        // fixed address, which also serves as its placeholder.
        rig.env.deployment().wifiInterface = QStringLiteral("nosuchif0");
        SettingsViewController *s = rig.open();
        rig.showSection(3);
        QCOMPARE(s->ipTextField()->text(), QStringLiteral("192.168.43.1"));
        QCOMPARE(s->ipTextField()->placeholderText(), QStringLiteral("192.168.43.1"));
        // Not closed: the receiver must not start towards that address.
    }

    void gpsSourceStatus_data()
    {
        // The columns hold the enums as plain integers, which QTest::addColumn takes without
        // registering a type. The last column says whether the line is green, meaning that a
        // source can deliver positions, or orange.
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("state"); // -1: no gpsd in use
        QTest::addColumn<int>("devices");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("good");
        using S = GPSDStatus::State;
        const int gpsd = int(GPSSourceChoice::GPSD), system = int(GPSSourceChoice::System);
        QTest::newRow("phone only") << "it" << int(GPSSourceChoice::PhoneOnly) << -1 << 0 << 0
                                    << "Solo telefono: nessuna sorgente interna" << false;
        QTest::newRow("system") << "it" << system << -1 << 0 << 0 << "Servizio di posizione del sistema" << true;
        QTest::newRow("gpsd with a 3-D fix") << "it" << gpsd << int(S::Connected) << 1 << 3
                                             << "gpsd 3.22 • ttyACM0 (u-blox) • 3D • Sat: 8/12" << true;
        QTest::newRow("gpsd without a fix") << "it" << gpsd << int(S::Connected) << 1 << 1
                                            << "gpsd 3.22 • ttyACM0 (u-blox) • nessun fix • Sat: 8/12" << false;
        QTest::newRow("gpsd without a receiver") << "it" << gpsd << int(S::Connected) << 0 << 0
                                                 << "gpsd 3.22: nessun ricevitore" << false;
        QTest::newRow("gpsd unreachable") << "it" << gpsd << int(S::Unreachable) << 0 << 0
                                          << "gpsd non raggiungibile su 127.0.0.1:2947" << false;
        QTest::newRow("gpsd connecting, English") << "en" << gpsd << int(S::Connecting) << 0 << 0
                                                  << "gpsd: connecting to 127.0.0.1:2947..." << false;
        // The system source is active although a gpsd status is present, which is how the
        // automatic choice shows that it fell back. The line then names both, and it is green even
        // with gpsd out of reach, since the system's service delivers.
        QTest::newRow("automatic fell back") << "it" << system << int(S::Unreachable) << 0 << 0
                                             << "Auto: sistema • gpsd non raggiungibile su 127.0.0.1:2947"
                                             << true;
        QTest::newRow("automatic fell back, English")
            << "en" << system << int(S::Connected) << 0 << 0 << "Auto: system • gpsd 3.22: no receiver" << true;
    }
    void gpsSourceStatus()
    {
        QFETCH(QString, language);
        QFETCH(int, active);
        QFETCH(int, state);
        QFETCH(int, devices);
        QFETCH(int, mode);
        QFETCH(QString, expected);
        QFETCH(bool, good);
        // Declared before the rig and so destroyed after it. The screen keeps a plain pointer to
        // the source and may read it as long as the rig exists.
        StubSource source;
        source.active = GPSSourceChoice(active);
        if (state >= 0) {
            GPSDStatus st;
            st.state = GPSDStatus::State(state);
            st.endpoint = QStringLiteral("127.0.0.1:2947");
            st.release = QStringLiteral("3.22");
            st.deviceCount = devices;
            // The device count is known in every row, so a count of 0 really means that there is
            // no receiver. The path and the driver are filled in only when there is a device to
            // describe.
            st.devicesKnown = true;
            if (devices > 0) {
                // The row shows the last part of the path only: "/dev/ttyACM0" appears as
                // "ttyACM0" in the expected line.
                st.devicePath = QStringLiteral("/dev/ttyACM0");
                st.driver = QStringLiteral("u-blox");
            }
            st.mode = mode;
            st.satellitesUsed = 8;
            st.satellitesVisible = 12;
            source.gpsd = st;
        }
        SettingsRig rig(language);
        rig.internalSource = &source;
        SettingsViewController *s = rig.open();
        TableCell *row = rig.cell(3, 6);
        QCOMPARE(row, s->gpsSourceStatusLabel());
        QCOMPARE(row->detail(), expected);
        QCOMPARE(row->shownDetail(), expected); // the whole line fits its row
        QCOMPARE(row->detailColor(), good ? QColor::fromRgbF(0.3f, 0.85f, 0.4f, 1.0f) : QColor::fromRgbF(1.0f, 0.7f, 0.2f, 1.0f));
        // The timer's refresh follows the source.
        source.active = GPSSourceChoice::PhoneOnly;
        // Called directly so as not to wait for the timer. The gpsd status is still filled in for
        // the gpsd rows, so the new text also shows that the phone-only choice takes precedence
        // over it.
        s->refreshDiagnosticLabels();
        QCOMPARE(row->detail(), language == QLatin1String("it") ? QStringLiteral("Solo telefono: nessuna sorgente interna")
                                                                 : QStringLiteral("Phone only: no internal source"));
    }

    void gpsSourceChoiceOnClose_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("storedChoice"); // empty: nothing stored
        QTest::addColumn<QString>("storedAddress");
        QTest::addColumn<int>("notifications");
        // The segments are automatic, gpsd, system and phone, in this order. Nothing changed means
        // nothing stored and no notification; a choice and an address changed together are
        // announced once.
        QTest::newRow("left as it was") << 0 << "127.0.0.1:2947" << "" << "127.0.0.1:2947" << 0;
        QTest::newRow("gpsd elsewhere") << 1 << "127.0.0.1:4000" << "gpsd" << "127.0.0.1:4000" << 1;
        // A blank address, like the host name two rows below, is refused and leaves the former one
        // in place. The choice of the source is still stored, so one notification goes out.
        QTest::newRow("system, address kept") << 2 << "  " << "system" << "127.0.0.1:2947" << 1;
        QTest::newRow("phone only") << 3 << "127.0.0.1:2947" << "phone" << "127.0.0.1:2947" << 1;
        QTest::newRow("host name refused") << 0 << "gpsd.lan:2947" << "" << "127.0.0.1:2947" << 0;
        // "localhost" is the one name in this table that is accepted, and it is turned into the
        // numeric loopback address before it is stored.
        QTest::newRow("address alone") << 0 << "localhost:2950" << "" << "127.0.0.1:2950" << 1;
    }
    void gpsSourceChoiceOnClose()
    {
        QFETCH(int, segment);
        QFETCH(QString, address);
        QFETCH(QString, storedChoice);
        QFETCH(QString, storedAddress);
        QFETCH(int, notifications);
        SettingsRig rig;
        int posted = 0;
        QObject observer;
        rig.env.notifications().addObserver(&observer, QString::fromLatin1(kGPSSourceChangedNotification),
                                            [&](const Notification &) { ++posted; });
        SettingsViewController *s = rig.open();
        rig.showSection(3);
        // Called for its scroll alone: it brings the address row into view, so that the controls
        // used below have been made.
        rig.cell(3, 5);
        QVERIFY(s->gpsSourceSegment());
        QCOMPARE(s->gpsSourceSegment()->selectedSegmentIndex(), 0);
        QCOMPARE(s->gpsSourceSegment()->numberOfSegments(), 4);
        QCOMPARE(s->gpsdAddressTextField()->text(), QStringLiteral("127.0.0.1:2947"));
        // Segment 0 is already selected. Leaving it alone keeps the case in which the user never
        // touched the control.
        if (segment != 0)
            rig.tapSegment(s->gpsSourceSegment(), segment);
        rig.type(s->gpsdAddressTextField(), address);
        rig.close();
        QCOMPARE(posted, notifications);
        rig.env.reloadDefaults();
        QCOMPARE(rig.env.defaults().stringForKey(QString::fromLatin1(kPrefGPSSource)), storedChoice);
        // Read through the setting and not by key, so the default endpoint is found as well when
        // no address has been stored.
        QCOMPARE(GPSSourceSetting::endpoint(rig.env.defaults()).text(), storedAddress);
        rig.receiver->stopListening();
    }

    void gpsSourceRowTitles()
    {
        for (const QString &language : {QStringLiteral("it"), QStringLiteral("en")}) {
            SettingsRig rig(language);
            SettingsViewController *s = rig.open();
            const bool it = language == QLatin1String("it");
            QCOMPARE(rig.cell(3, 4)->title(), it ? QStringLiteral("Sorgente GPS") : QStringLiteral("GPS Source"));
            QCOMPARE(rig.cell(3, 5)->title(), it ? QStringLiteral("Indirizzo gpsd") : QStringLiteral("gpsd Address"));
            QCOMPARE(rig.cell(3, 6)->title(), it ? QStringLiteral("Stato Sorgente GPS") : QStringLiteral("GPS Source Status"));
            QCOMPARE(s->gpsSourceSegment()->titleForSegmentAtIndex(1), QStringLiteral("gpsd"));
            QCOMPARE(s->gpsSourceSegment()->titleForSegmentAtIndex(3),
                     it ? QStringLiteral("Telefono") : QStringLiteral("Phone"));
        }
    }

    void tcpClientWaitingForItsNetwork()
    {
        // The machine is on another network than the phone's address: the status line says so.
        NetworkInterfaces::setProvider([] {
            InterfaceAddress wlan;
            wlan.name = QStringLiteral("lo");
            wlan.address = QHostAddress(QStringLiteral("10.9.8.7"));
            wlan.netmask = QHostAddress(QStringLiteral("255.255.255.0"));
            wlan.isUp = true;
            return QList<InterfaceAddress>{wlan};
        });
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        // Started as a TCP client alone, so the status line has no UDP part. The dual start
        // further down adds UDP, which is at work while TCP is still waiting.
        rig.receiver->connectToTCPServer(QStringLiteral("127.0.0.1"), rig.port);
        QTRY_VERIFY_WITH_TIMEOUT(rig.receiver->isTCPWaitingForNetwork(), 5000);
        rig.showSection(3);
        QCOMPARE(s->diagStatusLabel()->detail(), QString::fromUtf8("IP locale: 10.9.8.7 • TCP attende la rete • Pkt: 0"));
        rig.receiver->startDualReceiverOnHost(QStringLiteral("127.0.0.1"), rig.port);
        QTRY_VERIFY_WITH_TIMEOUT(rig.receiver->isTCPWaitingForNetwork(), 5000);
        s->refreshDiagnosticLabels();
        QCOMPARE(s->diagStatusLabel()->detail(), QString::fromUtf8("IP locale: 10.9.8.7 • UDP • TCP attende la rete • Pkt: 0"));
        QCOMPARE(s->diagStatusLabel()->shownDetail(), s->diagStatusLabel()->detail());
        rig.receiver->stopListening();
    }

    void closingWritesOnlyControlsThatExist()
    {
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        // Has to be in place before the close, or the signal could be missed.
        QSignalSpy destroyed(s, &QObject::destroyed);
        rig.close();
        QCOMPARE(rig.delegate.calls, 1);
        QCOMPARE(rig.delegate.last, s);
        rig.env.reloadDefaults();
        // The sections with these controls were never scrolled into view, so there is nothing to
        // read their values from. Writing them anyway would fix today's defaults as if the user
        // had chosen them.
        QVERIFY(!rig.stored(kPrefMapThemeIndex));
        QVERIFY(!rig.stored(kPrefShow3DBuildings));
        QVERIFY(!rig.stored(kPrefSpeedCameraAlertsEnabled));
        QVERIFY(!rig.stored(kPrefVoiceGuidanceMode));
        QVERIFY(rig.stored(kPrefFuelTypePreference)); // its row was in view
        QVERIFY(rig.stored(kPrefGPSIsDualMode));
        // The timer ends with the close itself, while the object lives on until the sheet has slid
        // away. After the wait below s points to nothing valid, and only the rig may be used.
        QVERIFY(!s->refreshTimer());
        QVERIFY(destroyed.wait(2000)); // gone once the sheet has slid away
        rig.receiver->stopListening();
    }

    // Where no imagery can be had (the demo), the map styles are day and night; a saved
    // satellite style shows as the day map.
    void noSatelliteStyleWithoutImagery()
    {
        SettingsRig rig;
        rig.offersSatellite = false;
        // Index 2 is the satellite style, which has no segment when only day and night are
        // offered. Without the fallback to 0 the control would have an index beyond its last
        // segment.
        rig.env.defaults().setInteger(QString::fromLatin1(kPrefMapThemeIndex), 2);
        SettingsViewController *s = rig.open();
        rig.showSection(7);
        QCOMPARE(s->themeSegment()->numberOfSegments(), 2);
        QCOMPARE(s->themeSegment()->selectedSegmentIndex(), 0);
        rig.tapSegment(s->themeSegment(), 1);
        // Row 0 of section 8 does the same as the close button, so the receiver is running
        // afterwards here too.
        rig.tap(8, 0); // "Save and Exit"
        rig.env.reloadDefaults();
        QCOMPARE(rig.env.defaults().integerForKey(QString::fromLatin1(kPrefMapThemeIndex)), 1);
        rig.receiver->stopListening();
    }

    void closingSavesTheMapAndVoiceSections()
    {
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        rig.showSection(6);
        rig.tapSegment(s->voiceModeSegment(), 1); // applied at once
        QCOMPARE(rig.voice.voiceMode(), 1);
        rig.flip(s->aiTTSSwitch());
        rig.showSection(7);
        rig.tapSegment(s->themeSegment(), 2);
        rig.flip(s->show3DBuildingsSwitch());
        // The controls of sections 6 and 7 leave the view here but continue to exist, so the close
        // still reads the choices made in them.
        rig.showSection(4);
        rig.flip(s->speedCameraAlertSwitch());
        rig.flip(s->trafficSwitch());
        rig.tap(8, 0); // "Save and Exit"
        QCOMPARE(rig.delegate.calls, 1);
        rig.env.reloadDefaults();
        QCOMPARE(rig.env.defaults().integerForKey(QString::fromLatin1(kPrefMapThemeIndex)), 2);
        QVERIFY(rig.env.defaults().boolForKey(QString::fromLatin1(kPrefShow3DBuildings)));
        // The fallback given is true, the opposite of what is expected. A key that was never
        // written would answer true and fail the check, so this proves that false was stored.
        QVERIFY(!rig.env.defaults().boolForKey(QString::fromLatin1(kPrefSpeedCameraAlertsEnabled), true));
        QVERIFY(rig.speech.isExternalTTSEnabled());
        QVERIFY(!rig.traffic->isEnabled());
        QCOMPARE(rig.voice.voiceMode(), 1);
        rig.receiver->stopListening();
    }

    // A save that fails is said, and the sheet stays open; once the file can be written, the
    // next close saves and closes.
    void failedSaveKeepsTheSheetOpen_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        // The message column holds just the beginning of the text. The reason that follows depends
        // on the system, so the test asks only that something comes after it.
        QTest::newRow("it") << "it" << "Errore" << "Impossibile salvare le impostazioni: ";
        QTest::newRow("en") << "en" << "Error" << "Could not save the settings: ";
    }
    void failedSaveKeepsTheSheetOpen()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, message);
        SettingsRig rig(language);
        SettingsViewController *s = rig.open();
        rig.showSection(4);
        rig.flip(s->speedCameraAlertSwitch());
        // The settings folder is a file now: nothing can be written there.
        const QString config = QFileInfo(rig.env.defaults().filePath()).absolutePath();
        // With an ordinary file in the folder's place no settings file can be created below it,
        // whoever runs the tests. Taking away write permission would not stop the root user.
        QVERIFY(QDir(config).removeRecursively());
        QFile blocker(config);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Marks where the log stands, so that only the lines from this one close are examined
        // below.
        const qsizetype logged = runLog().size();
        rig.close();
        const QStringList log = runLog().mid(logged);
        QVERIFY(s->presentedAlert());
        QCOMPARE(s->presentedAlert()->title(), title);
        QVERIFY2(s->presentedAlert()->message().startsWith(message) && s->presentedAlert()->message().size() > message.size(),
                 qPrintable(s->presentedAlert()->message()));
        // The delegate is told about settings that were saved. After a failed save it must not be
        // called, and the screen stays so that the user's changes are not lost.
        QCOMPARE(rig.delegate.calls, 0);
        QVERIFY(rig.screen && s->isVisible());
        QVERIFY(log.filter(QStringLiteral("Impostazioni salvate")).isEmpty());
        QCOMPARE(log.filter(QStringLiteral("[SettingsViewController] Impostazioni non salvate: ")).size(), 1);

        QVERIFY(s->presentedAlert()->tapButton(QStringLiteral("OK")));
        QTRY_VERIFY(!s->presentedAlert());
        // Removes the blocking file but does not create the folder again: the next save has to do
        // that itself. The flipped switch is still on the open sheet, so its value is written now.
        QVERIFY(QFile::remove(config));
        rig.close();
        QCOMPARE(rig.delegate.calls, 1);
        rig.env.reloadDefaults();
        QVERIFY(!rig.env.defaults().boolForKey(QString::fromLatin1(kPrefSpeedCameraAlertsEnabled), true));
        rig.receiver->stopListening();
    }

    void diagnosticsRefreshWhileOpen()
    {
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        QVERIFY(s->refreshTimer());
        QVERIFY(s->refreshTimer()->isActive());
        // The period in milliseconds. The waits for a refreshed label further down have to be
        // longer than this.
        QCOMPARE(s->refreshTimer()->interval(), 1500);
        rig.receiver->startDualReceiverOnHost(QStringLiteral("127.0.0.1"), rig.port);
        rig.showSection(3);
        const QColor warning = QColor::fromRgbF(1.0f, 0.7f, 0.2f, 1.0f);
        const QColor good = QColor::fromRgbF(0.3f, 0.85f, 0.4f, 1.0f);
        QCOMPARE(s->diagStatusLabel()->detail(), QString::fromUtf8("IP locale: 127.0.0.1 • Duale UDP+TCP • Pkt: 0"));
        // The receiver is running but has no packet yet, which counts as a warning. The first
        // packet turns the line green.
        QCOMPARE(s->diagStatusLabel()->detailColor(), warning);
        QCOMPARE(s->diagLocationLabel()->detail(), QStringLiteral("Nessun pacchetto ricevuto"));
        rig.receiver->processReceivedPayload("{\"lat\":45.07123,\"lon\":7.68654,\"acc\":4.6}", QStringLiteral("127.0.0.1"),
                                             QStringLiteral("UDP"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.receiver->lastLocation().has_value(), 3000);
        // The test does not refresh by hand here, so the text can only come from the timer, and
        // 4000 ms leave room for two periods. The coordinates are cut to four decimals, 45.07123
        // to 45.0712 and 7.68654 to 7.6865, and the accuracy of 4.6 is rounded to 5.
        QTRY_COMPARE_WITH_TIMEOUT(s->diagLocationLabel()->detail(), QString::fromUtf8("45.0712, 7.6865 (±5m)"), 4000);
        QCOMPARE(s->diagLocationLabel()->detailColor(), good);
        QVERIFY(s->diagStatusLabel()->detail().endsWith(QLatin1String("Pkt: 1")));
        QCOMPARE(s->diagStatusLabel()->detailColor(), good);
        rig.receiver->stopListening();
        s->refreshDiagnosticLabels();
        QVERIFY(s->diagStatusLabel()->detail().contains(QStringLiteral("Fermo")));
        // Dismisses the sheet without the close button, which has to end the timer just the same.
        s->dismissAnimated(false);
        QVERIFY(!s->refreshTimer());
    }

    void priceRefreshWithoutPositionQueriesTheDefaultPoint()
    {
        SettingsRig rig;
        rig.server.on("POST", QStringLiteral("/ospzApi/search/zone"), FixtureHttpServer::json(mimitAnswer()));
        SettingsViewController *s = rig.open();
        rig.tap(2, 3);
        QVERIFY(s->presentedAlert());
        QCOMPARE(s->presentedAlert()->title(), QStringLiteral("MIMIT Carburanti"));
        // While prices are being fetched the alert has no buttons, so the user cannot take it
        // away. It is replaced by one with an OK button once the answer is in.
        QVERIFY(s->presentedAlert()->buttonTitles().isEmpty());
        QVERIFY(rig.server.waitForRequests(1));
        // No position has been received, so the query goes out for a fixed default point, the same
        // that the prepared answer names as its centre.
        const QJsonObject point = QJsonDocument::fromJson(rig.server.requests().first().body)
                                      .object().value(QStringLiteral("points")).toArray().at(0).toObject();
        QCOMPARE(point.value(QStringLiteral("lat")).toDouble(), 45.4642);
        QCOMPARE(point.value(QStringLiteral("lng")).toDouble(), 9.19);
        QTRY_VERIFY_WITH_TIMEOUT(s->presentedAlert() && s->presentedAlert()->title() == QStringLiteral("Completato"), 5000);
        QCOMPARE(s->presentedAlert()->buttonTitles(), QStringList{QStringLiteral("OK")});
        rig.fuel.setCustomPrice(0, FuelTypePetrol);
        // Puts a wrong text in the field behind the screen's back. Tapping OK has to bring the
        // fields up to date, so the text must give way to the price in force.
        s->priceTextField()->setText(QStringLiteral("9.999"));
        QVERIFY(s->presentedAlert()->tapButton(QStringLiteral("OK")));
        QTRY_VERIFY(!s->presentedAlert());
        QCOMPARE(s->priceTextField()->text(), QString::asprintf("%.3f", rig.fuel.effectivePriceForFuelType(FuelTypePetrol)));
        QVERIFY(rig.cell(2, 3)->detail().startsWith(QStringLiteral("Agg. ")));
    }

    void priceRefreshFailureAndReceivedPosition()
    {
        SettingsRig rig;
        // Both paths answer 503, so a second source cannot rescue the refresh and it has to end
        // with the error alert. The wait is longer here because more than one request may have to
        // fail first.
        rig.server.on("POST", QStringLiteral("/ospzApi/search/zone"), FixtureHttpServer::text("down", 503));
        rig.server.on("POST", QStringLiteral("/api/interpreter"), FixtureHttpServer::text("down", 503));
        // The result is not used. The call makes the receiver, which must exist before a position
        // can be given to it.
        rig.services();
        rig.receiver->processReceivedPayload("{\"lat\":44.5,\"lon\":11.3,\"acc\":5}", QStringLiteral("127.0.0.1"),
                                             QStringLiteral("UDP"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.receiver->lastLocation().has_value(), 3000);
        SettingsViewController *s = rig.open();
        s->fetchMIMITPrices();
        QTRY_VERIFY_WITH_TIMEOUT(s->presentedAlert() && s->presentedAlert()->title() == QStringLiteral("Errore"), 8000);
        const QJsonObject point = QJsonDocument::fromJson(rig.server.requests().first().body)
                                      .object().value(QStringLiteral("points")).toArray().at(0).toObject();
        // A received position takes the place of the default point in the very first request.
        QCOMPARE(point.value(QStringLiteral("lat")).toDouble(), 44.5);
    }

    void quotaRowIsInertUntilTheQuotaIsExhausted()
    {
        SettingsRig rig;
        rig.tolls.setApiKey(QStringLiteral("0123456789abcdef"));
        SettingsViewController *s = rig.open();
        rig.tap(2, 6);
        // Below the limit the row only informs: a tap opens nothing, there is no arrow, and the
        // text is green.
        QVERIFY(!s->presentedAlert());
        QCOMPARE(rig.cell(2, 6)->accessoryType(), TableCell::Accessory::None);
        QCOMPARE(rig.cell(2, 6)->detailColor(), QColor::fromRgbF(0.3f, 0.85f, 0.4f, 1.0f));
        // Set in the service and not through the screen, so the table is reloaded to let the row
        // take on its arrow and its red colour.
        rig.tolls.markQuotaExceeded();
        s->tableView()->reloadData();
        QCOMPARE(rig.cell(2, 6)->accessoryType(), TableCell::Accessory::Disclosure);
        QCOMPARE(rig.cell(2, 6)->detailColor(), QColor::fromRgbF(1.0f, 0.4f, 0.3f, 1.0f));
        rig.tap(2, 6);
        QVERIFY(s->presentedAlert());
        QCOMPARE(s->presentedAlert()->title(), QStringLiteral("Quota TollGuru"));
        QCOMPARE(s->presentedAlert()->buttonTitles(), (QStringList{QStringLiteral("Azzera Blocco"), QStringLiteral("Annulla")}));
        // The keyboard reaches both buttons: Escape stands for cancelling and must leave the block
        // in place, Return for the reset. The row is tapped again in between, as the first alert
        // is gone.
        QTest::keyClick(s->presentedAlert(), Qt::Key_Escape); // the cancel button
        QTRY_VERIFY(!s->presentedAlert());
        QVERIFY(rig.tolls.isQuotaExceeded());
        rig.tap(2, 6);
        QVERIFY(s->presentedAlert());
        QTest::keyClick(s->presentedAlert(), Qt::Key_Return); // the reset
        // Waits instead of checking at once, because the reset may take effect only after the key
        // event has been handled and the alert has gone.
        QTRY_VERIFY(!rig.tolls.isQuotaExceeded());
        QTRY_COMPARE(rig.cell(2, 6)->accessoryType(), TableCell::Accessory::None);
    }

    void copyingTheAptSource_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("header");
        QTest::newRow("it") << "it" << "Copiato!" << "sorgenti apt" << "Aggiungi la sorgente ad apt e aggiorna"
                            << "📲 AGGIORNAMENTI (REPOSITORY APT)";
        QTest::newRow("en") << "en" << "Copied!" << "apt sources" << "Add the source to apt, then upgrade packages"
                            << "📲 UPDATES (APT REPOSITORY)";
    }
    void copyingTheAptSource()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, fragment);
        QFETCH(QString, steps);
        QFETCH(QString, header);
        SettingsRig rig(language);
        SettingsViewController *s = rig.open();
        // The address in the line is that of the rig's own server, taken from the environment, so
        // the expected text is built in the same way and not written out.
        const QString line = QStringLiteral("deb %1 stable main").arg(rig.server.baseUrl());
        QCOMPARE(rig.cell(5, 0)->detail(), line);
        rig.tap(5, 0);
        QCOMPARE(QGuiApplication::clipboard()->text(), line);
        QVERIFY(s->presentedAlert());
        QCOMPARE(s->presentedAlert()->title(), title);
        QVERIFY(s->presentedAlert()->message().contains(fragment));
        QVERIFY(s->presentedAlert()->message().contains(QStringLiteral("sudo apt update && sudo apt upgrade")));
        QCOMPARE(rig.cell(5, 1)->detail(), steps);
        QCOMPARE(s->tableViewTitleForHeaderInSection(s->tableView(), 5), header);
    }

    void voicePickerSelectsAndPlaysASample()
    {
        SettingsRig rig;
        rig.server.on("POST", QStringLiteral("/v1/audio/speech"), FixtureHttpServer::text("mp3", 200, "audio/mpeg"));
        SettingsViewController *s = rig.open();
        rig.tap(6, 3);
        AlertSheetView *sheet = s->presentedAlert();
        QVERIFY(sheet);
        QCOMPARE(sheet->title(), QStringLiteral("Scegli Voce Neurale"));
        const QStringList titles = sheet->buttonTitles();
        // One button for each voice and one for cancelling. The voice in use comes first and is
        // marked with a tick, so its button has a different title from the plain name.
        QCOMPARE(titles.size(), rig.speech.availableVoices().size() + 1);
        QCOMPARE(titles.first(), QString::fromUtf8("✓ ") + AISpeechService::displayNameForVoice(rig.speech.selectedVoice(), true));
        QCOMPARE(titles.last(), QStringLiteral("Annulla"));
        // Next to the tapped row, inside the window.
        QVERIFY(rig.window.rect().contains(sheet->cardRect()));
        // Has to be a voice other than the selected one, whose button carries the tick and would
        // not be found by its plain name.
        const QString voice = rig.speech.availableVoices().at(2);
        QVERIFY(sheet->tapButton(AISpeechService::displayNameForVoice(voice, true)));
        QTRY_COMPARE(rig.speech.selectedVoice(), voice);
        QCOMPARE(rig.cell(6, 3)->detail(), AISpeechService::displayNameForVoice(voice, true));
        QVERIFY(rig.server.waitForRequests(1));
        // The sample must be requested in the voice just picked and not in the former one, so the
        // choice has to be stored before the request is made.
        QVERIFY(QJsonDocument::fromJson(rig.server.requests().first().body).object().value(QStringLiteral("voice")).toString()
                    == voice);
        QTRY_VERIFY(rig.players.made == 1);
        rig.players.last->finish(true); // the sample ends; nobody waits for it
        QCoreApplication::processEvents();
    }

    // Every row's control, the close button and the longest sheet are finger-sized targets
    // inside the window, on the smallest screen and the largest.
    void everyControlIsAFingerSizedTarget_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("800x480") << QSize(800, 480);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void everyControlIsAFingerSizedTarget()
    {
        QFETCH(QSize, size);
        SettingsRig rig;
        rig.window.resize(size);
        SettingsViewController *s = rig.open();
        QStringList problems;
        // Brings each row into view in turn and examines the whole screen every time. The same
        // problem is thus found repeatedly, which is why the duplicates are removed before the
        // list is shown.
        for (int section = 0; section < s->numberOfSectionsInTableView(s->tableView()); ++section) {
            for (int row = 0; row < s->tableViewNumberOfRowsInSection(s->tableView(), section); ++row) {
                QVERIFY(rig.cell(section, row));
                problems << touchTargetProblems(*s);
            }
        }
        problems.removeDuplicates();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        // The voice picker is the longest sheet, so its buttons are the ones most likely to leave
        // the window or become too small at 800x480.
        rig.tap(6, 3);
        QVERIFY(s->presentedAlert());
        problems = touchTargetProblems(*s->presentedAlert());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    void voiceTestWithEmptyAddressKeepsTheStoredServer()
    {
        SettingsRig rig;
        rig.server.on("POST", QStringLiteral("/v1/audio/speech"), FixtureHttpServer::text("nope", 500));
        rig.speech.setBaseURL(rig.server.baseUrl());
        SettingsViewController *s = rig.open();
        rig.showSection(6);
        QCOMPARE(s->aiSpeechBaseURLTextField()->text(), rig.server.baseUrl());
        rig.type(s->aiSpeechBaseURLTextField(), QString());
        QVERIFY(s->aiSpeechBaseURLTextField()->text().isEmpty());
        // Called while the emptied field is still being edited. The test must not take the empty
        // text as the new address: the stored server stays, and the request reaching the fixture
        // server confirms it.
        s->testSpeechVoice();
        QCOMPARE(rig.speech.baseURL(), rig.server.baseUrl());
        QVERIFY(s->presentedAlert());
        QCOMPARE(s->presentedAlert()->title(), QStringLiteral("Test Connessione Vocale"));
        QVERIFY(rig.server.waitForRequests(1));
        QTRY_VERIFY_WITH_TIMEOUT(s->presentedAlert() && s->presentedAlert()->title() == QStringLiteral("Errore"), 8000);
        QCOMPARE(s->presentedAlert()->message(), QStringLiteral("Errore sintesi audio TTS"));
    }

    void voiceTestThatPlaysShowsNoAlert()
    {
        SettingsRig rig;
        rig.server.on("POST", QStringLiteral("/v1/audio/speech"), FixtureHttpServer::text("mp3", 200, "audio/mpeg"));
        SettingsViewController *s = rig.open();
        rig.showSection(6);
        // The address is given with a slash at its end. The request must still arrive at the path
        // registered above, so the slash may not be doubled when the two are joined.
        rig.type(s->aiSpeechBaseURLTextField(), rig.server.baseUrl() + QStringLiteral("/"));
        rig.tap(6, 6);
        QVERIFY(rig.server.waitForRequests(1));
        // Waits until a player has been made and is alive, since finish() needs one that is
        // playing. Ending the sample successfully must leave no alert behind.
        QTRY_VERIFY(rig.players.last && *rig.players.live == 1);
        rig.players.last->finish(true);
        QTRY_VERIFY(!s->presentedAlert());
    }

    void delegateHeldWeakly()
    {
        SettingsRig rig;
        SettingsViewController *s = rig.open();
        // The screen ties the delegate to the life of this separate object. owner itself lives to
        // the end of the test, so the count of 0 shows that the screen let go of it and not that
        // it had vanished.
        auto lifetime = std::make_unique<QObject>();
        RecordingDelegate owner;
        s->setDelegate(&owner, lifetime.get());
        QCOMPARE(s->delegate(), &owner);
        lifetime.reset();
        QCOMPARE(s->delegate(), nullptr);
        // Closing without a delegate has to run through to its end like any other close, and it
        // leaves the receiver running.
        rig.close();
        QCOMPARE(owner.calls, 0);
        rig.receiver->stopListening();
    }
};

// The moc include after this line is needed because a class with Q_OBJECT is defined in a source
// file and not in a header.
TREVALO_TEST(SettingsScreenTest)
#include "test_settings.moc"
