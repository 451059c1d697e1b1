#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "platform/serviceenv.h"
#include "search/searchitem.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class HttpSession;
class HttpTask;
struct HttpRequest;

// Destination search: Photon first, Nominatim when Photon fails or finds nothing — for a
// search the user sent; a search made while typing asks Photon only, as Nominatim's usage
// policy forbids autocomplete. Nominatim is asked at most once a second across the program,
// and its answers are kept for the session.
// Holds the search page's state (results, flags, the vehicle position) so the page only draws it.
// Main thread only; answers are parsed on the session's worker thread and handed over.
class SearchEngine : public QObject {
    Q_OBJECT
public:
    static constexpr int kRequestTimeoutMs = 8000;
    // Nominatim's usage policy: at most one request a second for the whole program.
    static constexpr double kNominatimInterval = 1.0;
    // A request to Nominatim as every caller sends it: paced, kept for the session, asked once
    // more after a "busy" answer's wait.
    static HttpRequest nominatimRequest(const QUrl &url);

    // `requestTimeoutMs` is the session's per-request time-out (tests shorten it).
    explicit SearchEngine(ServiceEnv env, int requestTimeoutMs = kRequestTimeoutMs, QObject *parent = nullptr);
    ~SearchEngine() override;

    const QList<SearchItemPtr> &results() const { return m_results; }
    // The page sets these itself when it shows the recent destinations.
    void setResults(const QList<SearchItemPtr> &results);
    bool showMapAllButton() const { return m_showMapAllButton; }
    void setShowMapAllButton(bool show) { m_showMapAllButton = show; }
    bool showingRecents() const { return m_showingRecents; }
    void setShowingRecents(bool showing) { m_showingRecents = showing; }
    // The vehicle position; invalid, or latitude exactly 0, means none.
    Coordinate userLocation() const { return m_userLocation; }
    void setUserLocation(const Coordinate &location) { m_userLocation = location; }
    // The query of the last search that ended, empty while one runs or once other results are set.
    const QString &finishedQuery() const { return m_finishedQuery; }
    // Set when no server asked answered the last search (Photon, and Nominatim when it was asked).
    const std::optional<Error> &searchFailure() const { return m_searchFailure; }
    // The page's activity spinner.
    bool isSearching() const { return m_searching; }
    bool hasRunningRequest() const { return m_currentSearchTask != nullptr; }

    // `sentByUser`: Enter, the search button or dictation; false for the search made while
    // typing, which never falls back to Nominatim.
    void performSearch(const QString &query, bool sentByUser = true);
    void performNominatimFallbackSearch(const QString &query, const std::optional<QString> &requestedHouseNumber);
    // Drops the running request without any effect (the page closes).
    void cancelSearch();

    static std::optional<QString> extractHouseNumberFromQuery(const QString &query);
    // Items of a Photon feature collection; empty when the answer is not one or has no usable feature.
    static QList<SearchItemPtr> parsePhotonResults(const QByteArray &data, const std::optional<QString> &requestedHouseNumber,
                                                   const QString &query);
    // Items of a Nominatim answer, one per element; none (nullopt) when the answer is not a JSON array.
    static std::optional<QList<SearchItemPtr>> parseNominatimResults(const QByteArray &data,
                                                                     const std::optional<QString> &requestedHouseNumber);
    // "Via Roma 10 Torino" → "Via Roma, 10 Torino" when the number stands after the start and there is no comma.
    static QString nominatimQuery(const QString &query, const std::optional<QString> &requestedHouseNumber);

    QUrl photonRequestUrl(const QString &query) const;
    QUrl nominatimRequestUrl(const QString &query) const;

signals:
    void searchingChanged(bool searching);
    // Results or flags changed: redraw the list.
    void resultsChanged();
    // The search started by performSearch has ended (items found or not); not emitted for a cancelled one.
    void searchFinished();
    // The running search waits for a service that asked to be left alone for `seconds`; 0
    // once it is asked again.
    void serviceBusy(double seconds);

private:
    bool hasPosition() const;
    void setSearching(bool searching);
    void applyResults(const QList<SearchItemPtr> &items);
    void handlePhotonAnswer(const QString &query, const std::optional<QString> &houseNumber,
                            const QList<SearchItemPtr> &items, const std::optional<Error> &failure, bool sentByUser);
    void finish(const QString &query, const std::optional<Error> &failure);
    void dropCurrentTask();

    ServiceEnv m_env;
    std::unique_ptr<HttpSession> m_session;
    std::shared_ptr<HttpTask> m_currentSearchTask;
    QList<SearchItemPtr> m_results;
    bool m_showMapAllButton = false;
    bool m_showingRecents = false;
    bool m_searching = false;
    QString m_finishedQuery;
    std::optional<Error> m_searchFailure;
    std::optional<Error> m_photonFailure; // while Nominatim is asked
    Coordinate m_userLocation{std::nan(""), std::nan("")};
};
