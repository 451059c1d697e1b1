/*
 * Tests the search page from typed or spoken words to the place handed to the delegate, together
 * with the stored list of recent destinations. SearchRig supplies the canned server, a clock moved
 * by hand, the window, a recording delegate and a speech service with replaceable recorders. Text
 * goes to Photon at "/api/" and, when it was sent with Enter and Photon gave nothing, on to
 * Nominatim at "/search". Answers and recents must be set up before rig.open() or before the key
 * that starts the search. Waits on the test clock use advance(), and waits on the network use QTRY
 * or waitForRequests().
 */
#include "searchrig.h"

#include "common/testregistry.h"

#include "platform/userdefaults.h"
#include "search/searchengine.h"
#include "searchui/activityspinner.h"
#include "searchui/alertview.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>

// Covers the stored recents and the list the page shows for an empty search field. The rules are
// newest first, no two entries for one place or one title, and at most 15 entries.
class RecentDestinationsTest : public QObject {
    Q_OBJECT
private slots:
    // Follows the list through five saves. "Via Roma 10" removes "Piazza Castello" because both
    // coordinates differ by just 0.001°; the station stays, being 0.0099° of latitude away. The
    // second "Casa" removes the first by its title alone, which leaves three entries.
    void samePlaceOrTitleReplacesAndNewestIsFirst()
    {
        SearchRig rig;
        rig.saveRecent(QStringLiteral("Piazza Castello, Torino"), 45.0710, 7.6850);
        rig.saveRecent(QStringLiteral("Casa"), 45.4642, 9.19);
        rig.saveRecent(QStringLiteral("Stazione Porta Nuova, Torino"), 45.0621, 7.6786);
        // 0.001° from the first entry, another title: that entry goes.
        rig.saveRecent(QStringLiteral("Via Roma 10, Torino"), 45.0720, 7.6840);
        // Same title somewhere else: the old one goes too.
        rig.saveRecent(QStringLiteral("Casa"), 44.0, 8.0);
        const QList<QVariantMap> list = SearchViewController::recentDestinations(rig.env.defaults());
        QStringList titles;
        for (const auto &e : list)
            titles << e.value("title").toString();
        QCOMPARE(titles, (QStringList{"Casa", "Via Roma 10, Torino", "Stazione Porta Nuova, Torino"}));
        QCOMPARE(list[0].value("lat").toDouble(), 44.0);
        // The clock has not moved since the save, so the stored time can be compared exactly.
        QCOMPARE(list[0].value("timestamp").toDouble(), rig.env.clock().now());

        // Only just outside the 0.0025° box on one axis: kept.
        rig.saveRecent(QStringLiteral("Vicino"), 44.0 + 0.0026, 8.0);
        QCOMPARE(SearchViewController::recentDestinations(rig.env.defaults()).size(), 4);

        // Nothing to save: no title, or no valid position.
        rig.saveRecent(QString(), 40, 9);
        rig.saveRecent(QStringLiteral("Nowhere"), 91, 9);
        QCOMPARE(SearchViewController::recentDestinations(rig.env.defaults()).size(), 4);

        // Written to the file at once.
        rig.env.reloadDefaults();
        QCOMPARE(SearchViewController::recentDestinations(rig.env.defaults()).size(), 4);
        SearchViewController::clearRecentDestinations(rig.env.defaults());
        rig.env.reloadDefaults();
        QVERIFY(!rig.env.defaults().contains(kPrefRecentDestinations));
    }

    // The places are 0.01° apart, four times the limit for being the same place, so none replaces
    // another and only the cap can remove one. "Luogo 0" goes, and "Luogo 1" becomes the last
    // entry.
    void sixteenthDropsTheOldest()
    {
        SearchRig rig;
        for (int i = 0; i < 16; ++i)
            rig.saveRecent(QStringLiteral("Luogo %1").arg(i), 40.0 + i * 0.01, 9.0);
        const QList<QVariantMap> list = SearchViewController::recentDestinations(rig.env.defaults());
        QCOMPARE(list.size(), 15);
        QCOMPARE(list.first().value("title").toString(), QStringLiteral("Luogo 15"));
        QCOMPARE(list.last().value("title").toString(), QStringLiteral("Luogo 1"));
    }

    void rowsSplitTitles_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("casaSubtitle");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("clearRow");
        QTest::newRow("it") << "it" << "Destinazione recente" << "🕒 DESTINAZIONI RECENTI" << "🗑️ Cancella cronologia destinazioni";
        QTest::newRow("en") << "en" << "Recent destination" << "🕒 RECENT DESTINATIONS" << "🗑️ Clear destination history";
    }
    // A title is split at its first comma: "Via Roma 10, Torino, Piemonte" becomes the row "Via
    // Roma 10" with the subtitle "Torino, Piemonte". A title without a comma gets a general
    // subtitle in the page's language.
    void rowsSplitTitles()
    {
        QFETCH(QString, language);
        QFETCH(QString, casaSubtitle);
        QFETCH(QString, header);
        QFETCH(QString, clearRow);
        SearchRig rig(true, language);
        rig.saveRecent(QStringLiteral("Casa"), 45.4642, 9.19);
        rig.saveRecent(QStringLiteral("Via Roma 10, Torino, Piemonte"), 45.0689, 7.6806);
        // A damaged entry: no title.
        QVariantList raw = rig.env.defaults().arrayForKey(kPrefRecentDestinations);
        raw.append(QVariantMap{{"lat", 41.9}, {"lon", 12.5}});
        rig.env.defaults().setObject(kPrefRecentDestinations, raw);

        SearchViewController &page = rig.open();
        QVERIFY(page.showingRecents());
        // Three entries and the row that clears the history.
        QCOMPARE(page.tableView()->count(), 4);
        QCOMPARE(rig.rowText(0), QStringLiteral("🕒 Via Roma 10"));
        QCOMPARE(rig.rowSubtitle(0), QStringLiteral("Torino, Piemonte"));
        QCOMPARE(rig.rowText(1), QStringLiteral("🕒 Casa"));
        QCOMPARE(rig.rowSubtitle(1), casaSubtitle);
        QCOMPARE(rig.rowText(2), QStringLiteral("🕒 Destinazione"));
        QCOMPARE(page.rowKind(3), SearchViewController::RowKind::ClearRecents);
        QCOMPARE(rig.rowText(3), clearRow);
        QCOMPARE(page.sectionHeader()->text(), header);
        QVERIFY(page.sectionHeader()->isVisible());
        QVERIFY(page.searchField()->hasFocus());

        // The clear-history row empties the store and the list.
        QTest::mouseClick(page.tableView()->viewport(), Qt::LeftButton, {}, rig.rowRect(3).center());
        QVERIFY(SearchViewController::recentDestinations(rig.env.defaults()).isEmpty());
        QCOMPARE(page.tableView()->count(), 0);
        QVERIFY(!page.showingRecents());
        QVERIFY(!page.sectionHeader()->isVisible());
    }

    // The older entry is chosen, so its move to the top of the list can be seen. The delegate
    // hears of the choice during the click, before the page has closed, and the count is checked
    // again afterwards to show that closing does not report it a second time.
    void choosingARecentSelectsAndCloses()
    {
        SearchRig rig;
        rig.saveRecent(QStringLiteral("Casa"), 45.4642, 9.19);
        rig.saveRecent(QStringLiteral("Via Roma 10, Torino"), 45.0689, 7.6806);
        SearchViewController &page = rig.open();
        QSignalSpy closed(&page, &SearchViewController::closed);
        QTest::mouseClick(page.tableView()->viewport(), Qt::LeftButton, {}, rig.rowRect(1).center());
        QCOMPARE(rig.delegate.selections, 1);
        QCOMPARE(rig.delegate.title, QStringLiteral("Casa"));
        QCOMPARE(rig.delegate.coordinate, Coordinate(45.4642, 9.19));
        // Chosen again: now the newest.
        QCOMPARE(SearchViewController::recentDestinations(rig.env.defaults()).first().value("title").toString(), QStringLiteral("Casa"));
        QVERIFY(rig.waitClosed());
        QCOMPARE(closed.count(), 1);
        QCOMPARE(rig.delegate.selections, 1);
    }
};

// Covers the page itself: when text is searched and by which service, what is shown for each
// outcome, choosing by pointer and keyboard, scrolling, closing and layout.
class SearchPageTest : public QObject {
    Q_OBJECT
private slots:
    // Typing starts a search from three characters on, 0.45 s after the last key. At the check
    // before the request, 0.6 s have passed since "c" but only 0.3 s since "d"; another 0.2 s
    // makes 0.5 s and the search goes out, once, with the whole text.
    void typingDebouncesFromThreeCharacters()
    {
        SearchRig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kPhotonThree));
        SearchViewController &page = rig.open();
        rig.typeText(QStringLiteral("ab"));
        QVERIFY(!page.isSearchScheduled());
        rig.advance(1);
        QCOMPARE(rig.server.requestCount(), 0);

        rig.typeText(QStringLiteral("c"));
        QVERIFY(page.isSearchScheduled());
        rig.advance(0.3);
        rig.typeText(QStringLiteral("d")); // a keystroke starts the 0.45 s again
        rig.advance(0.3);
        QCOMPARE(rig.server.requestCount(), 0);
        rig.advance(0.2);
        QVERIFY(rig.server.waitForRequests(1));
        QCOMPARE(rig.server.requests().first().query.section('&', 0, 0), QStringLiteral("q=abcd"));
        QTRY_COMPARE(page.results().size(), 3);
        QCOMPARE(page.sectionHeader()->text(), QStringLiteral("RISULTATI PER \"abcd\""));
        QCOMPARE(rig.server.requestCount(), 1);

        // Back to two characters before the timer fires: nothing is searched.
        QTest::keyClick(page.searchField(), Qt::Key_Backspace);
        QTest::keyClick(page.searchField(), Qt::Key_Backspace);
        QVERIFY(!page.isSearchScheduled());
        rig.advance(1);
        QCOMPARE(rig.server.requestCount(), 1);
    }

    // Nominatim's policy: nothing as you type. With Photon failing, ten letters typed (each
    // pause long enough for a search) send no Nominatim request; Enter sends one; a second
    // Enter within the second sends its request a second after the first.
    void nominatimOnlyForWhatIsSent()
    {
        SearchRig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::text("<html>Bad Gateway</html>", 502, "text/html"));
        rig.server.on("GET", QStringLiteral("/search"),
                      FixtureHttpServer::json(R"([{"lat":"45.07","lon":"7.68","display_name":"Via Garibaldi, Torino"}])"));
        SearchViewController &page = rig.open();
        const QString letters = QStringLiteral("Garibaldi1");
        for (const QChar c : letters) {
            rig.typeText(QString(c));
            rig.advance(0.5);
            // Lets the failed search end before the next letter, so that every letter from the
            // third on gives a Photon request of its own: 10 letters less the first 2 make 8.
            QTRY_VERIFY(!page.engine().isSearching());
        }
        QCOMPARE(rig.requestsTo(QStringLiteral("/api/")), 8); // from the third letter on
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")), 0);

        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QTRY_COMPARE(rig.requestsTo(QStringLiteral("/search")), 1);
        QTRY_COMPARE(page.results().size(), 1);

        // From the first Nominatim request on, the clock moves by 0.4 s here and by 0.6 s below.
        // The second request must therefore still be held back after the first step and be sent
        // once the full second is reached.
        rig.env.clock().advance(0.4);
        page.searchField()->setText(QStringLiteral("Garibaldi 2"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        // Its Photon request has gone (the client may send a GET again on a dropped connection).
        QTRY_VERIFY(rig.requestsTo(QStringLiteral("/api/")) >= 10);
        QTest::qWait(60);
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")), 1);
        rig.advance(0.6);
        QTRY_COMPARE(rig.requestsTo(QStringLiteral("/search")), 2);
    }

    // A busy Nominatim: the status line counts down to the retry, in the page's language,
    // and goes when the request is sent.
    void busyServiceCountsDown_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("three");
        QTest::addColumn<QString>("two");
        QTest::newRow("it") << "it" << "Servizio occupato, riprovo tra 3 s" << "Servizio occupato, riprovo tra 2 s";
        QTest::newRow("en") << "en" << "Service busy, retrying in 3 s" << "Service busy, retrying in 2 s";
    }
    void busyServiceCountsDown()
    {
        QFETCH(QString, language);
        QFETCH(QString, three);
        QFETCH(QString, two);
        SearchRig rig(true, language);
        // Photon answers correctly but without places, so the search moves on to Nominatim. Its
        // first answer is busy with a wait of 3 seconds and the next one has the place.
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(R"({"features":[]})"));
        rig.server.answerFirstWith(QStringLiteral("/search"), FixtureHttpServer::busy(429, "3"));
        rig.server.on("GET", QStringLiteral("/search"),
                      FixtureHttpServer::json(R"([{"lat":"45.07","lon":"7.68","display_name":"Piazza Castello, Torino"}])"));
        SearchViewController &page = rig.open();
        rig.typeText(QStringLiteral("Piazza Castello"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QTRY_VERIFY(page.statusLabel()->isVisible());
        QCOMPARE(page.statusLabel()->text(), three);
        QVERIFY(page.spinner()->isAnimating());
        // One second brings the text from 3 to 2, and two more reach the retry. The two logged
        // requests are then the refused one and the retry, and the spinner has to run during the
        // wait because the search is not over.
        rig.advance(1);
        QCOMPARE(page.statusLabel()->text(), two);
        rig.advance(2);
        QTRY_COMPARE(page.results().size(), 1);
        QVERIFY(!page.statusLabel()->isVisible());
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")), 2);
    }

    // The minimum of three characters applies to typing only. Enter sends two characters at once,
    // without any move of the test clock, and takes the focus off the field.
    void searchKeySearchesShortTextAtOnce()
    {
        SearchRig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kPhotonThree));
        SearchViewController &page = rig.open();
        rig.typeText(QStringLiteral("ab"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QVERIFY(rig.server.waitForRequests(1));
        QCOMPARE(rig.server.requests().first().query.section('&', 0, 0), QStringLiteral("q=ab"));
        QVERIFY(!page.searchField()->hasFocus()); // the keyboard went down
        QTRY_COMPARE(page.results().size(), 3);
    }

    // An empty field brings the recents back in place of the results, both by deleting the text
    // and by the field's clear button. The two rows are "Casa" and the row that clears the
    // history.
    void clearingTheTextShowsTheRecents()
    {
        SearchRig rig;
        rig.saveRecent(QStringLiteral("Casa"), 45.4642, 9.19);
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kPhotonThree));
        SearchViewController &page = rig.open();
        rig.typeText(QStringLiteral("Torino"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QTRY_COMPARE(page.results().size(), 3);
        QVERIFY(!page.showingRecents());

        // Enter took the focus away, so it is given back before the key is sent to the field.
        page.searchField()->setFocus();
        page.searchField()->selectAll();
        QTest::keyClick(page.searchField(), Qt::Key_Backspace);
        QVERIFY(page.showingRecents());
        QCOMPARE(page.tableView()->count(), 2);
        QCOMPARE(rig.rowText(0), QStringLiteral("🕒 Casa"));

        // The field's clear button does the same.
        rig.typeText(QStringLiteral("Torino"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QTRY_COMPARE(page.results().size(), 3);
        // The clear action is shown only while there is text, so it must be visible before it is
        // triggered and hidden afterwards.
        QAction *clear = page.searchField()->findChild<QAction *>(QStringLiteral("ClearTextAction"));
        QVERIFY(clear && clear->isVisible());
        clear->trigger();
        QVERIFY(page.searchField()->text().isEmpty());
        QVERIFY(!clear->isVisible());
        QVERIFY(page.showingRecents());
        QCOMPARE(page.tableView()->count(), 2);
    }

    void showAllRow_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("firstRow");
        QTest::newRow("one result, no show-all row") << kPhotonOne << "it" << 1 << "Via Roma 10";
        QTest::newRow("three, it") << kPhotonThree << "it" << 4 << "📍 Mostra tutti i 3 risultati sulla mappa";
        QTest::newRow("three, en") << kPhotonThree << "en" << 4 << "📍 Show all 3 results on map";
    }
    // From two results on, an extra first row offers them all on the map, so result n stands in
    // row n + 1: three results make four rows. A single result gets no such row and the test ends
    // early for it.
    void showAllRow()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, language);
        QFETCH(int, rows);
        QFETCH(QString, firstRow);
        SearchRig rig(true, language);
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(answer));
        SearchViewController &page = rig.open();
        rig.typeText(QStringLiteral("Torino"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QTRY_COMPARE(page.tableView()->count(), rows);
        QCOMPARE(rig.rowText(0), firstRow);
        QCOMPARE(page.showMapAllButton(), rows > 1);
        if (rows == 1)
            return;
        QCOMPARE(page.rowKind(0), SearchViewController::RowKind::MapAll);
        QCOMPARE(rig.rowText(1), QStringLiteral("Mole Antonelliana"));
        QCOMPARE(rig.rowSubtitle(1), QStringLiteral("Torino"));

        // Show all: the page closes first, then the delegate gets one pin per result.
        QTest::mouseClick(page.tableView()->viewport(), Qt::LeftButton, {}, rig.rowRect(0).center());
        // Unlike the choice of a single place, showing all is reported after the page has gone, so
        // nothing may have reached the delegate right after the click. Its name is the text that
        // was searched.
        QCOMPARE(rig.delegate.showAllCalls, 0);
        QVERIFY(rig.waitClosed());
        QCOMPARE(rig.delegate.showAllCalls, 1);
        QVERIFY(!rig.delegate.showAllWhileVisible);
        QCOMPARE(rig.delegate.showAllName, QStringLiteral("Torino"));
        QCOMPARE(int(rig.delegate.showAll.size()), 3);
        QCOMPARE(rig.delegate.showAll[1]->title(), QStringLiteral("Lingotto"));
        QCOMPARE(rig.delegate.showAll[1]->coordinate(), Coordinate(45.06, 7.69));
        QCOMPARE(rig.delegate.selections, 0);
    }

    // A search that ends without results says so, and says when nobody answered at all.
    void emptyOutcomesSaySo_data()
    {
        QTest::addColumn<FixtureHttpServer::Response>("photon");
        QTest::addColumn<FixtureHttpServer::Response>("nominatim");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("said"); // the empty page's words, or the header over results
        const auto none = FixtureHttpServer::json(R"({"type":"FeatureCollection","features":[]})");
        const auto empty = FixtureHttpServer::json("[]");
        const auto down = FixtureHttpServer::text("boom", 500);
        QTest::newRow("nothing found") << none << empty << "it" << "Nessun risultato per \"Xyzzy\"";
        QTest::newRow("nothing found, en") << none << empty << "en" << "No results for \"Xyzzy\"";
        QTest::newRow("Photon down, Nominatim found nothing") << down << empty << "en" << "No results for \"Xyzzy\"";
        QTest::newRow("nobody answers") << down << FixtureHttpServer::text("busy", 503) << "it"
                                        << "⚠️ Ricerca non riuscita: nessun server di ricerca risponde";
        QTest::newRow("nobody answers, en") << down << down << "en" << "⚠️ Search failed: no search server is answering";
        QTest::newRow("results, en") << FixtureHttpServer::json(kPhotonThree) << empty << "en" << "";
    }
    void emptyOutcomesSaySo()
    {
        QFETCH(FixtureHttpServer::Response, photon);
        QFETCH(FixtureHttpServer::Response, nominatim);
        QFETCH(QString, language);
        QFETCH(QString, said);
        SearchRig rig(true, language);
        rig.server.on("GET", QStringLiteral("/api/"), photon);
        rig.server.on("GET", QStringLiteral("/search"), nominatim);
        SearchViewController &page = rig.open();
        QVERIFY(page.emptyLabel()->isHidden());
        rig.typeText(QStringLiteral("Xyzzy"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        // isSearching() is also false before a search has begun, so the finished query is checked
        // as well; together they show that a search ran and ended.
        QTRY_VERIFY(!page.engine().isSearching() && !page.engine().finishedQuery().isEmpty());
        QCOMPARE(page.emptyLabel()->text(), said);
        QCOMPARE(page.emptyLabel()->isHidden(), said.isEmpty());
        if (said.isEmpty()) // results: their header says what they are
            QCOMPARE(page.sectionHeader()->text(), language == QLatin1String("en") ? QStringLiteral("RESULTS FOR \"Xyzzy\"")
                                                                                  : QStringLiteral("RISULTATI PER \"Xyzzy\""));
        else
            QVERIFY(page.sectionHeader()->isHidden());
        // A new search: the old outcome goes while it runs.
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QVERIFY(page.emptyLabel()->isHidden());
    }

    // The answer is delayed by 300 ms of real time so that the page is closed while the request is
    // on its way. A late answer must not choose anything, start the fallback or add to the
    // recents.
    void answerAfterCloseChangesNothing()
    {
        SearchRig rig;
        rig.saveRecent(QStringLiteral("Casa"), 45.4642, 9.19);
        FixtureHttpServer::Response slow = FixtureHttpServer::json(kPhotonThree);
        slow.delayMs = 300;
        rig.server.on("GET", QStringLiteral("/api/"), slow);
        SearchViewController &page = rig.open();
        rig.typeText(QStringLiteral("Torino"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QVERIFY(rig.server.waitForRequests(1));
        QTest::keyClick(&page, Qt::Key_Escape);
        QVERIFY(page.isClosing());
        QVERIFY(rig.waitClosed());
        // Longer than the 300 ms delay and in real time, because the server's delay does not
        // follow the test clock.
        QTest::qWait(500); // the answer arrives meanwhile
        QCOMPARE(rig.delegate.selections, 0);
        QCOMPARE(rig.delegate.showAllCalls, 0);
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")), 0); // no Nominatim fallback either
        QCOMPARE(SearchViewController::recentDestinations(rig.env.defaults()).size(), 1);
    }

    // Keys sent to the page and keys sent to the field move the same current row. From row 0, two
    // Downs and one Up end on row 1, the first result below the show-all row. Return then chooses
    // that row instead of searching again, and the delegate gets the full title with the town.
    void keyboardMovesAndChooses()
    {
        SearchRig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kPhotonThree));
        SearchViewController &page = rig.open();
        rig.typeText(QStringLiteral("Torino"));
        QTest::keyClick(page.searchField(), Qt::Key_Enter); // the keypad's Enter is the search key too
        QTRY_COMPARE(page.tableView()->count(), 4);
        // Down from the page (keyboard down) and from the field both move in the list.
        QTest::keyClick(&page, Qt::Key_Down);
        QCOMPARE(page.tableView()->currentRow(), 0);
        page.searchField()->setFocus();
        QTest::keyClick(page.searchField(), Qt::Key_Down);
        QTest::keyClick(page.searchField(), Qt::Key_Down);
        QTest::keyClick(page.searchField(), Qt::Key_Up);
        QCOMPARE(page.tableView()->currentRow(), 1);
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QCOMPARE(rig.delegate.selections, 1);
        QCOMPARE(rig.delegate.title, QStringLiteral("Mole Antonelliana, Torino"));
        QVERIFY(rig.waitClosed());
    }

    void listScrollsByWheelAndDragWithoutChoosing()
    {
        SearchRig rig;
        // Fifteen entries and the clear row make the list longer than the viewport, so there is
        // something to scroll. The check on the maximum guards this: without a range the later
        // checks would prove nothing.
        for (int i = 0; i < 15; ++i)
            rig.saveRecent(QStringLiteral("Luogo %1, Torino").arg(i), 40.0 + i * 0.01, 9.0);
        SearchViewController &page = rig.open();
        QScrollBar *bar = page.tableView()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);

        QWidget *viewport = page.tableView()->viewport();
        const QPoint at(300, 300);
        // One notch of a usual mouse wheel, 120 units, turned towards the user so that the list
        // moves down.
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
        QVERIFY(bar->value() > 0);
        const int afterWheel = bar->value();

        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(300, 400));
        for (int y = 390; y >= 250; y -= 10)
            QTest::mouseMove(viewport, QPoint(300, y));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(300, 250));
        // The finger goes up by 150, from 400 to 250, and the list follows by the same amount
        // unless it reaches its end first. The drag starts and ends on the list, so without the
        // distinction between a drag and a tap the release could choose a row.
        QCOMPARE(bar->value(), std::min(bar->maximum(), afterWheel + 150));
        QCOMPARE(rig.delegate.selections, 0);
        QVERIFY(!page.isClosing());
    }

    // A swipe closes the page when it goes down far enough and more down than sideways. The
    // sideways row goes down by 70, well beyond the short swipe of 30, so it is the 120 across
    // that keeps the page open.
    void swipeDownOnTheHeaderCloses_data()
    {
        QTest::addColumn<QPoint>("move");
        QTest::addColumn<bool>("closes");
        QTest::newRow("down 80") << QPoint(10, 80) << true;
        QTest::newRow("down 30: too short") << QPoint(0, 30) << false;
        QTest::newRow("sideways") << QPoint(120, 70) << false;
        QTest::newRow("up") << QPoint(0, -60) << false;
    }
    void swipeDownOnTheHeaderCloses()
    {
        QFETCH(QPoint, move);
        QFETCH(bool, closes);
        SearchRig rig;
        SearchViewController &page = rig.open();
        QWidget *header = page.headerBar();
        // The search bar ends at 56 and the list starts at 64, so 58 hits the bare header. The
        // check for a child widget guards this: on a child, a real press would not go to the
        // header first.
        const QPoint start(500, 58); // below the search bar, on the header itself
        QCOMPARE(header->childAt(start), nullptr);
        QTest::mousePress(header, Qt::LeftButton, {}, start);
        // A move to the halfway point lies between press and release, so the header sees a drag
        // and not two unrelated points.
        QTest::mouseMove(header, start + move / 2);
        QTest::mouseRelease(header, Qt::LeftButton, {}, start + move);
        QCOMPARE(page.isClosing(), closes);
        if (closes)
            QVERIFY(rig.waitClosed());
    }

    // Builds the page without rig.open() so that the slide can be seen from its start. The page
    // begins just below the window, at y = 768, and after half the time must be above y = 384,
    // which a movement at constant speed would only just have reached.
    void presentSlidesUpOverTheWindow()
    {
        SearchRig rig;
        rig.page = new SearchViewController(rig.env.env(), rig.speech, rig.localization, &rig.window);
        rig.page->present();
        QVERIFY(rig.page->isVisible());
        QCOMPARE(rig.page->size(), rig.window.size());
        QCOMPARE(rig.page->y(), 768);
        rig.advance(SearchViewController::kSlideSeconds / 2);
        QVERIFY(rig.page->y() > 0 && rig.page->y() < 768 / 2); // eased out: past half way
        // With the half already passed this makes one and a half times the duration, so the slide
        // is certainly over and the page must sit exactly at the top.
        rig.advance(SearchViewController::kSlideSeconds);
        QTRY_COMPARE(rig.page->pos(), QPoint(0, 0));
        QVERIFY(rig.page->searchField()->hasFocus());
    }

    // The rig's first argument decides whether the page has a microphone button. With it, the bar
    // ends at 862, the button spans 872 to 920 and the close button 928 to 1014. Without it the
    // bar grows by 56, the button's 48 and the gap of 8, and still stops 10 before the close
    // button.
    void layoutWithAndWithoutDictation()
    {
        SearchRig withMic(true);
        SearchViewController &a = withMic.open();
        SearchRig withoutMic(false);
        SearchViewController &b = withoutMic.open();
        QVERIFY(a.micButton());
        QCOMPARE(a.micButton()->geometry(), QRect(1024 - 152, 8, 48, 48));
        QCOMPARE(a.micButton()->property("iconName").toString(), QStringLiteral("mic"));
        QVERIFY(!b.micButton());
        QCOMPARE(b.findChild<QPushButton *>(QStringLiteral("MicButton")), nullptr);
        QCOMPARE(a.searchBar()->geometry(), QRect(10, 8, 1024 - 172, 48));
        QCOMPARE(b.searchBar()->width(), a.searchBar()->width() + 56);
        QCOMPARE(a.closeButton()->geometry(), QRect(1024 - 96, 8, 86, 48));
        QCOMPARE(a.closeButton()->text(), QStringLiteral("✕ Chiudi"));
        QCOMPARE(a.tableView()->geometry(), QRect(0, 64, 1024, 768 - 64));
        QCOMPARE(a.geometry(), withMic.window.rect());
        QCOMPARE(a.searchField()->placeholderText(), QStringLiteral("Cerca via, città o luogo..."));

        // The page follows the window's size, edges pinned.
        withMic.window.resize(800, 600);
        QCOMPARE(a.geometry(), QRect(0, 0, 800, 600));
        QCOMPARE(a.closeButton()->x(), 800 - 96);
        QCOMPARE(a.micButton()->x(), 800 - 152);
        QCOMPARE(a.searchBar()->width(), 800 - 172);
        QCOMPARE(a.statusLabel()->geometry(), QRect(20, 180, 760, 30));
    }
};

// Covers speaking a destination: recording, upload for transcription, the search with the returned
// text, the messages for failures, and the removal of the recorded file.
class DictationTest : public QObject {
    Q_OBJECT
private slots:
    // Nobody taps to finish, so the page has to stop by itself: at 5.9 s it still records and at
    // 6.1 s it has stopped. The transcript then goes into the field and is searched without Enter,
    // which makes the Photon request the second one logged.
    void stopsAfterSixSecondsAndSearchesTheTranscript()
    {
        SearchRig rig;
        rig.server.on("POST", QStringLiteral("/v1/audio/transcriptions"), FixtureHttpServer::json(R"({"text":"Via Roma 10 Torino"})"));
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kPhotonOne));
        SearchViewController &page = rig.open();
        QTest::mouseClick(page.micButton(), Qt::LeftButton);
        QVERIFY(rig.speech.isRecording());
        QCOMPARE(page.micButton()->property("iconName").toString(), QStringLiteral("stop"));
        QVERIFY(page.statusLabel()->isVisible());
        QCOMPARE(page.statusLabel()->text(), QStringLiteral("🎙️ Sto ascoltando... parla ora (tocca per terminare)"));
        QVERIFY(!page.searchField()->hasFocus());

        rig.advance(5.9);
        QVERIFY(rig.speech.isRecording());
        rig.advance(0.2);
        QVERIFY(!rig.speech.isRecording());
        QCOMPARE(page.micButton()->property("iconName").toString(), QStringLiteral("mic"));
        QCOMPARE(page.statusLabel()->text(), QStringLiteral("⏳ Trascrizione vocale in corso..."));

        QTRY_COMPARE(page.searchField()->text(), QStringLiteral("Via Roma 10 Torino"));
        QVERIFY(!page.statusLabel()->isVisible());
        QVERIFY(rig.server.waitForRequests(2));
        const auto requests = rig.server.requests();
        QVERIFY(requests[0].body.contains("fake-aac"));
        // In a multipart form a blank line separates a field's header from its value, so this
        // matches the field "language" with a value beginning with "it", the page's language.
        QVERIFY(requests[0].body.contains("name=\"language\"\r\n\r\nit"));
        QCOMPARE(requests[1].path, QStringLiteral("/api/"));
        QTRY_COMPARE(page.results().size(), 1);
        // The recording is needed only for the upload, so its file must be gone once the text has
        // been searched.
        QVERIFY(!QFile::exists(rig.speech.recordingFileURL().toLocalFile()));
    }

    // A server error and a valid answer without any text are treated alike: same hint, same log
    // line, no search, and the recording is deleted.
    void failedTranscriptionShowsTheHintForAWhile_data()
    {
        QTest::addColumn<FixtureHttpServer::Response>("answer");
        QTest::newRow("server error") << FixtureHttpServer::text("boom", 500);
        QTest::newRow("empty text") << FixtureHttpServer::json(R"({"text":""})");
    }
    void failedTranscriptionShowsTheHintForAWhile()
    {
        QFETCH(FixtureHttpServer::Response, answer);
        SearchRig rig(true, QStringLiteral("en"));
        LogCapture log;
        rig.server.on("POST", QStringLiteral("/v1/audio/transcriptions"), answer);
        SearchViewController &page = rig.open();
        // The handler works as a switch: the first call starts recording and the second one stops
        // it and sends the file off, without waiting for the time limit.
        page.handleMicButton();
        QVERIFY(rig.speech.isRecording());
        page.handleMicButton(); // the button again: stop now
        QVERIFY(!rig.speech.isRecording());
        QVERIFY(page.spinner()->isAnimating());
        QTRY_COMPARE(page.statusLabel()->text(), QStringLiteral("⚠️ No speech recognised. Try again."));
        QVERIFY(!page.spinner()->isAnimating());
        QVERIFY(log.contains(QStringLiteral("[SearchViewController] Trascrizione fallita: ")));
        QVERIFY(!QFile::exists(rig.speech.recordingFileURL().toLocalFile()));
        // The hint is still there after 2.4 s and gone after 2.6 s, so it is taken away by a timer
        // and needs no tap.
        rig.advance(2.4);
        QVERIFY(page.statusLabel()->isVisible());
        rig.advance(0.2);
        QVERIFY(!page.statusLabel()->isVisible());
        QCOMPARE(rig.requestsTo(QStringLiteral("/api/")), 0);
    }

    // Each row breaks one condition and leaves the other intact, so the message can be traced to
    // its cause. The recorder can fail because there is no input device or because it refuses to
    // start.
    void microphoneAlert_data()
    {
        QTest::addColumn<bool>("hasInput");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<QString>("message");
        QTest::newRow("no input device") << false << true << "Permesso microfono non concesso";
        QTest::newRow("recorder refuses") << true << false << "Impossibile avviare registrazione";
    }
    void microphoneAlert()
    {
        QFETCH(bool, hasInput);
        QFETCH(bool, starts);
        QFETCH(QString, message);
        SearchRig rig;
        LogCapture log;
        rig.recorders.hasInput = hasInput;
        rig.recorders.starts = starts;
        SearchViewController &page = rig.open();
        QTest::mouseClick(page.micButton(), Qt::LeftButton);
        QVERIFY(!rig.speech.isRecording());
        AlertView *alert = page.alert();
        QVERIFY(alert);
        QVERIFY(alert->isVisible());
        QCOMPARE(alert->geometry(), page.rect());
        QCOMPARE(alert->title(), QStringLiteral("Microfono non disponibile"));
        QCOMPARE(alert->message(), message);
        QCOMPARE(alert->okButton()->text(), QStringLiteral("OK"));
        QVERIFY(log.contains(QStringLiteral("[SearchViewController] Errore start recording: ") + message));
        // A failed start must leave the page as it was before the tap: the button shows the
        // microphone again and no status says that it is listening.
        QCOMPARE(page.micButton()->property("iconName").toString(), QStringLiteral("mic"));
        QVERIFY(!page.statusLabel()->isVisible());
        // Kept for a look at the alert.
        QDir().mkpath(QStringLiteral(TREVALO_TEST_OUTPUT));
        page.grab().save(QStringLiteral(TREVALO_TEST_OUTPUT "/search-mic-alert-%1.png").arg(QTest::currentDataTag()).replace(' ', '-'));
        // Escape dismisses the alert, not the page.
        QTest::keyClick(alert, Qt::Key_Escape);
        // Waits for the alert to go, because it need not disappear while the key is being handled.
        QTRY_VERIFY(!page.alert());
        QVERIFY(!page.isClosing());
    }

    // The page is closed while the transcription is still on its way, with the answer delayed by
    // 300 ms. The late text must not start a search, and the recorded file has to be removed all
    // the same.
    void transcriptAfterCloseChangesNothingAndTheFileGoes()
    {
        SearchRig rig;
        FixtureHttpServer::Response slow = FixtureHttpServer::json(R"({"text":"Via Roma"})");
        slow.delayMs = 300;
        rig.server.on("POST", QStringLiteral("/v1/audio/transcriptions"), slow);
        SearchViewController &page = rig.open();
        page.startVoiceRecording();
        page.stopVoiceRecordingAndTranscribe();
        QVERIFY(rig.server.waitForRequests(1));
        page.handleClose();
        QVERIFY(rig.waitClosed());
        // The path is asked of the speech service, which belongs to the rig and outlives the
        // closed page.
        const QString file = rig.speech.recordingFileURL().toLocalFile();
        QTRY_VERIFY(!QFile::exists(file));
        QTest::qWait(100);
        QCOMPARE(rig.requestsTo(QStringLiteral("/api/")), 0);
        QCOMPARE(rig.delegate.selections, 0);
    }

    // Closing during a recording stops the recorder at once and discards what was said. Going 7 s
    // further passes the moment of the automatic stop; with no request at all logged, neither the
    // close nor the timer has sent the recording off.
    void closingWhileListeningStopsTheRecorder()
    {
        SearchRig rig;
        SearchViewController &page = rig.open();
        page.startVoiceRecording();
        QVERIFY(rig.speech.isRecording());
        QTest::mouseClick(page.closeButton(), Qt::LeftButton);
        QVERIFY(!rig.speech.isRecording());
        QVERIFY(rig.waitClosed());
        rig.advance(7); // the 6-s timer died with the page
        QCOMPARE(rig.server.requestCount(), 0);
    }
};

// As these classes use Q_OBJECT inside a .cpp file, the generated .moc file has to be included
// after their definitions, or their meta-object code would be missing at link time.
TREVALO_TEST(RecentDestinationsTest)
TREVALO_TEST(SearchPageTest)
TREVALO_TEST(DictationTest)
#include "test_searchpage.moc"
