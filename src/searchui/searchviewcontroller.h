#pragma once

#include "platform/coordinate.h"
#include "platform/serviceenv.h"
#include "search/searchitem.h"

#include <QList>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <vector>

class AISpeechService;
class ActivitySpinner;
class AlertView;
class Annotation;
class BusyCountdown;
class ClockAnimation;
class ClockTimer;
class LocalizationManager;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QToolButton;
class SearchEngine;
class SearchViewController;

inline constexpr const char *kPrefRecentDestinations = "Trevalo_RecentDestinations";

class SearchViewControllerDelegate {
public:
    virtual ~SearchViewControllerDelegate() = default;
    virtual void searchViewControllerDidSelectLocation(SearchViewController *controller, const Coordinate &coordinate,
                                                       const QString &title) = 0;
    virtual void searchViewControllerDidRequestShowAllPOIs(SearchViewController *controller,
                                                           const std::vector<std::shared_ptr<Annotation>> &annotations,
                                                           const QString &categoryName)
    {
        (void)controller;
        (void)annotations;
        (void)categoryName;
    }
};

// The destination search page: a full-window child over the map with the recent destinations,
// search as you type (Photon only; Nominatim for what the user sends), dictation and the
// results list. Created for one use: once closed it
// reports `closed` and deletes itself. Main thread only.
class SearchViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxRecentDestinations = 15;
    static constexpr double kRecentSamePlaceDegrees = 0.0025;
    static constexpr double kSearchDebounceSeconds = 0.45;
    static constexpr int kMinimumQueryLength = 3;
    static constexpr double kDictationSeconds = 6.0;
    static constexpr double kDictationErrorSeconds = 2.5;
    static constexpr double kSlideSeconds = 0.3;

    enum class RowKind { Search, ClearRecents, MapAll };

    // The page searches through a SearchEngine of its own, built with `env` (tests shorten its
    // time-out with `searchTimeoutMs`; 0 keeps the engine's own).
    SearchViewController(ServiceEnv env, AISpeechService &speech, LocalizationManager &localization,
                         QWidget *parent = nullptr, int searchTimeoutMs = 0);
    ~SearchViewController() override;

    // The store of recent destinations, newest first.
    static QList<QVariantMap> recentDestinations(UserDefaults &defaults);
    static void saveRecentDestinationWithTitle(UserDefaults &defaults, Clock &clock, const QString &title,
                                               const Coordinate &coordinate);
    static void clearRecentDestinations(UserDefaults &defaults);

    SearchViewControllerDelegate *delegate() const { return m_delegate; }
    void setDelegate(SearchViewControllerDelegate *delegate) { m_delegate = delegate; }
    Coordinate userLocation() const;
    void setUserLocation(const Coordinate &location);

    // Builds the page over its parent and puts the keyboard into the search field.
    void viewDidLoad();
    // Loads the page if needed and shows it over its parent, sliding up from the bottom.
    void present(bool animated = true);
    void loadRecentItems();
    void handleClose();
    void handleMicButton();
    void startVoiceRecording();
    void stopVoiceRecordingAndTranscribe();
    void cancelVoiceRecording();
    void triggerDebouncedSearch();
    void showAllResultsOnMap();
    // The field's callbacks: the text typed, and the search key (Enter).
    void searchBarTextDidChange(const QString &text);
    void searchBarSearchButtonClicked();
    void didSelectRow(int row);

    // State, for the owner and for tests.
    bool showingRecents() const;
    bool showMapAllButton() const;
    const QList<SearchItemPtr> &results() const;
    bool isClosing() const { return m_closing; }
    bool isSearchScheduled() const;
    SearchEngine &engine() { return *m_engine; }

    QLineEdit *searchField() const { return m_searchField; }
    QWidget *searchBar() const { return m_searchBar; }
    QPushButton *micButton() const { return m_micButton; }
    QPushButton *closeButton() const { return m_closeButton; }
    QWidget *headerBar() const { return m_header; }
    QListWidget *tableView() const { return m_table; }
    QLabel *sectionHeader() const { return m_sectionHeader; }
    // What a search that ended without results says (nothing found, or no server answered).
    QLabel *emptyLabel() const { return m_emptyLabel; }
    QLabel *statusLabel() const { return m_statusLabel; }
    ActivitySpinner *spinner() const { return m_spinner; }
    AlertView *alert() const;
    RowKind rowKind(int row) const;

signals:
    // The page has finished closing; it deletes itself right after.
    void closed();

protected:
    void resizeEvent(QResizeEvent *) override;
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void layoutViews();
    void styleSearchField();
    void retitle();
    void reloadTable();
    void dismissKeyboard();
    void closePage(std::function<void()> afterClosed);
    void setMicIdleLook();
    void setStatus(const QString &text);
    void hideStatus();
    void moveSelection(int step);
    QString headerText() const;
    QString emptyText() const;
    // The text of `key` in the interface's language, the Italian one as fallback.
    QString text(const char *key, const char *italian) const;

    ServiceEnv m_env;
    AISpeechService &m_speech;
    LocalizationManager &m_localization;
    std::unique_ptr<SearchEngine> m_engine;
    SearchViewControllerDelegate *m_delegate = nullptr;

    QWidget *m_header = nullptr;
    QWidget *m_searchBar = nullptr;
    QLineEdit *m_searchField = nullptr;
    QToolButton *m_clearButton = nullptr;
    QWidget *m_magnifier = nullptr;
    QPushButton *m_closeButton = nullptr;
    QPushButton *m_micButton = nullptr;
    QListWidget *m_table = nullptr;
    QLabel *m_sectionHeader = nullptr;
    QLabel *m_emptyLabel = nullptr;
    ActivitySpinner *m_spinner = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPointer<AlertView> m_alert;

    ClockTimer *m_searchTimer = nullptr;
    ClockTimer *m_recordingTimer = nullptr;
    ClockTimer *m_statusTimer = nullptr;
    ClockAnimation *m_slideAnimation = nullptr;
    BusyCountdown *m_busy = nullptr;
    bool m_loaded = false;
    bool m_closing = false;
    bool m_keyboardSelection = false; // Up/Down picked the current row: Enter chooses it
    QPoint m_headerPressPos;
    bool m_headerPressed = false;
};
