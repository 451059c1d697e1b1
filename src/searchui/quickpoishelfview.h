#pragma once

#include "platform/coordinate.h"
#include "platform/serviceenv.h"

#include <QByteArray>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

class ActivitySpinner;
class Annotation;
class BusyCountdown;
class QLabel;
class FuelPriceService;
class HttpSession;
class LocalizationManager;
class QuickPOIShelfView;

class QuickPOIShelfViewDelegate {
public:
    virtual ~QuickPOIShelfViewDelegate() = default;
    virtual void quickPOIShelfViewDidRequestSearchCategory(QuickPOIShelfView *shelf, const QString &query,
                                                           const QString &categoryName) = 0;
    virtual void quickPOIShelfViewDidFindPOIs(QuickPOIShelfView *shelf,
                                              const std::vector<std::shared_ptr<Annotation>> &annotations,
                                              const QString &categoryName) = 0;
    virtual void quickPOIShelfViewDidRequestClose(QuickPOIShelfView *shelf) = 0;
};

// The floating shelf of five nearby-place categories (fuel, restaurants, parking, cafés,
// pharmacies) with a close button. It runs the category search itself: fuel stations from the
// fuel service (Nominatim when that finds none), everything else from Nominatim, paced and
// kept as the search page's Nominatim requests are; while a busy Nominatim is waited for, a
// notice over the buttons counts down. Main thread only.
class QuickPOIShelfView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRequestTimeoutMs = 10000;
    static constexpr const char *kUserAgentComponent = "QuickPOIShelf";
    static constexpr int kFuelRadiusKm = 10;
    static constexpr double kViewboxDegrees = 0.06;
    // Tall enough for buttons a finger can hit (UiScale::kMinimumTouchTarget) and their margin.
    static constexpr int kHeight = 60;

    struct Category {
        QString icon; // UiIcons name
        QString key;
        QString fallback;
        QString query;
        QString type;
    };
    // Built afresh on each call, in shelf order.
    static QList<Category> categories();

    // One place of a Nominatim amenity answer.
    struct Place {
        Coordinate coordinate;
        QString title;
        QString subtitle;
    };
    // The places of an answer; none when it is not a JSON array. Elements without a display
    // name take `categoryName`.
    static std::optional<QList<Place>> parseNominatimPlaces(const QByteArray &body, const QString &categoryName);

    QuickPOIShelfView(ServiceEnv env, FuelPriceService &fuel, LocalizationManager &localization,
                      QWidget *parent = nullptr, int requestTimeoutMs = kRequestTimeoutMs);
    ~QuickPOIShelfView() override;

    QuickPOIShelfViewDelegate *delegate() const { return m_delegate; }
    void setDelegate(QuickPOIShelfViewDelegate *delegate) { m_delegate = delegate; }

    const QList<QPushButton *> &categoryButtons() const { return m_categoryButtons; }
    QPushButton *closeButton() const { return m_closeButton; }
    ActivitySpinner *spinner() const { return m_spinner; }
    QLabel *busyLabel() const { return m_busyLabel; }

    void updateLocalizedTitles();
    // The notice over the buttons: the search waits `seconds` for a busy service; 0 hides it.
    void showServiceBusy(double seconds);
    void searchCategory(const QString &query, const Coordinate &coordinate, const QString &categoryName);
    void executeNominatimSearch(const QString &query, const Coordinate &coordinate, const QString &categoryName);
    QUrl nominatimRequestUrl(const QString &query, const Coordinate &coordinate) const;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void setupButtons();
    void layoutButtons();
    void fitTitle(QPushButton *button);
    void handlePOITapped(QPushButton *button);
    void handleClose();
    QString nameForCategory(const Category &category) const;

    ServiceEnv m_env;
    FuelPriceService &m_fuel;
    LocalizationManager &m_localization;
    std::unique_ptr<HttpSession> m_session;
    QuickPOIShelfViewDelegate *m_delegate = nullptr;
    QList<QPushButton *> m_categoryButtons;
    QPushButton *m_closeButton = nullptr;
    ActivitySpinner *m_spinner = nullptr;
    QLabel *m_busyLabel = nullptr;
    BusyCountdown *m_busy = nullptr;
    quint64 m_searchNumber = 0; // the latest Nominatim search, whose busy notices are shown
};
