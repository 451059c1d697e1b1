/*
 * Sets up a real search page over a shown window, with network answers, audio and time under the
 * test's control. The rig is built first, then routes are put on the server and recents saved, and
 * open() creates the page; typeText() and the row helpers dereference the page, so they need it
 * open. The page's timers follow the fake clock, while network answers arrive through the real
 * event loop, which is why tests mix advance() with waits. The delegate records what the page
 * reports.
 */
#pragma once

#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "speech/speechfakes.h"

#include "mapkit/annotation.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "searchui/searchviewcontroller.h"

#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

// Three Photon results near Torino.
inline const QByteArray kPhotonThree =
    R"({"type":"FeatureCollection","features":[)"
    R"({"type":"Feature","geometry":{"coordinates":[7.68,45.07]},"properties":{"name":"Mole Antonelliana","city":"Torino"}},)"
    R"({"type":"Feature","geometry":{"coordinates":[7.69,45.06]},"properties":{"name":"Lingotto","city":"Torino"}},)"
    R"({"type":"Feature","geometry":{"coordinates":[7.70,45.05]},"properties":{"name":"Parco Valentino","city":"Torino"}}]})";
// One address with a street and house number but no name, so its row title has to be put together:
// "Via Roma 10".
inline const QByteArray kPhotonOne =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[7.6806,45.0689]},)"
    R"("properties":{"street":"Via Roma","housenumber":"10","city":"Torino","state":"Piemonte"}}]})";

struct RecordingDelegate : SearchViewControllerDelegate {
    void searchViewControllerDidSelectLocation(SearchViewController *, const Coordinate &c, const QString &t) override
    {
        ++selections;
        coordinate = c;
        title = t;
    }
    void searchViewControllerDidRequestShowAllPOIs(SearchViewController *c, const std::vector<std::shared_ptr<Annotation>> &a,
                                                   const QString &name) override
    {
        showAll = a;
        showAllName = name;
        // Visibility is read inside the call, since a later check could not tell whether the page
        // was still up when the delegate ran.
        showAllWhileVisible = c->isVisible();
        ++showAllCalls;
    }
    int selections = 0;
    Coordinate coordinate;
    QString title;
    std::vector<std::shared_ptr<Annotation>> showAll;
    QString showAllName;
    bool showAllWhileVisible = false;
    int showAllCalls = 0;
};

// The main window with a search page over it, a fixture server for the geocoders and the
// speech server, fake audio, a fake clock and fresh defaults.
struct SearchRig {
    // Declaration order matters: env takes the server's address, and localization and speech take
    // env, so each is built after what it uses and destroyed before it.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    AISpeechService speech{env.env(), localization, recorders, players};
    RecordingDelegate delegate;
    QWidget window;
    // Becomes null by itself when the page is deleted, which waitClosed() relies on.
    QPointer<SearchViewController> page;

    explicit SearchRig(bool dictation = true, const QString &language = QStringLiteral("it"))
    {
        localization.setSelectedLanguagePreference(language);
        speech.setIsSTTEnabled(dictation);
        window.resize(1024, 768);
        window.show();
        window.activateWindow();
        (void)QTest::qWaitForWindowActive(&window);
    }
    // The page goes before the members it refers to; after a normal close the pointer is null and
    // the delete does nothing.
    ~SearchRig() { delete page.data(); }

    SearchViewController &open()
    {
        page = new SearchViewController(env.env(), speech, localization, &window, 3000);
        page->setDelegate(&delegate);
        page->viewDidLoad();
        page->show();
        return *page;
    }
    void saveRecent(const QString &title, double lat, double lon)
    {
        // A minute passes before the save, so successive entries get different timestamps.
        env.clock().advance(60);
        SearchViewController::saveRecentDestinationWithTitle(env.defaults(), env.clock(), title, Coordinate(lat, lon));
    }
    // Runs the page's clock-driven timers `seconds` ahead and lets them fire.
    void advance(double seconds)
    {
        env.clock().advance(seconds);
        QTest::qWait(40); // the timers look at the clock every 15 ms
    }
    // Closes with the page's animation and waits until it is gone.
    bool waitClosed()
    {
        env.clock().advance(1);
        return QTest::qWaitFor([this] { return page.isNull(); }, 3000);
    }
    int requestsTo(const QString &path) const
    {
        int n = 0;
        // The comparison adds 1 for an equal path and 0 otherwise.
        for (const auto &r : server.requests())
            n += r.path == path;
        return n;
    }
    void typeText(const QString &text)
    {
        page->searchField()->setFocus();
        QTest::keyClicks(page->searchField(), text);
    }
    QString rowText(int row) const;
    QString rowSubtitle(int row) const;
    QRect rowRect(int row) const;
};
