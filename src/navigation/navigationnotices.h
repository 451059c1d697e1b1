#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QWidget;
class TripJournal;
struct CameraAlert;

// What the main screen tells the driver over the map: the toast, the off-route banner, the
// camera-alert banner, the detour button, the "navigate here" offer and the welcome card.
// Their geometry follows the window (layout); their texts come from the caller's language.
class NavigationNotices : public QObject {
    Q_OBJECT
public:
    static constexpr int kToastHoldMs = 1600;
    static constexpr int kNoticeHoldMs = 6000; // a notice with something to read or to do

    using Text = std::function<QString(const char *key, const char *italian)>;
    NavigationNotices(QWidget &screen, Text text);

    void setJournal(TripJournal *journal) { m_journal = journal; }
    void setDetourTapped(std::function<void()> tapped) { m_detourTapped = std::move(tapped); }
    void setOfferAnswered(std::function<void(bool navigate)> answered) { m_offerAnswered = std::move(answered); }
    // What the offline card's demo button does; without it the card only names the command.
    void setStartDemo(std::function<void()> startDemo) { m_startDemo = std::move(startDemo); }
    void layout();
    void retitle();

    // The toast, beside the search pill (or the maneuver panel) and clear of the right-hand buttons.
    void showToast(const QString &text, int holdMs = kToastHoldMs);
    void setOffRouteBannerVisible(bool visible);
    void setDetourButtonVisible(bool visible);
    // The banner of the camera ahead; none hides it (`fade` as it goes).
    void showCameraAlert(const std::optional<CameraAlert> &alert, bool isItalian);
    void hideCameraBanner(bool fade);
    void showPlaceOffer(const std::optional<QString> &title);
    void showWelcome();
    // During a trip a narrow window keeps the toast below the row of the trip's banners; outside
    // one, nothing but the search pill and its shelf stand above it.
    void setTripUnderway(bool underway);
    // No network and no position: the card that says so and offers the demo, until hidden.
    void showOfflineCard();
    void hideOfflineCard();

    QLabel *toastLabel() const { return m_toast; }
    QLabel *offRouteBanner() const { return m_offRoute; }
    QWidget *cameraAlertBanner() const { return m_cameraBanner; }
    QLabel *cameraAlertLabel() const { return m_cameraLabel; }
    QPushButton *detourButton() const { return m_detour; }
    QWidget *placeOfferCard() const { return m_offerCard; }
    QLabel *placeOfferTitle() const { return m_offerTitle; }
    QPushButton *placeOfferNavigateButton() const { return m_offerNavigate; }
    QPushButton *placeOfferDismissButton() const { return m_offerDismiss; }
    QWidget *welcomeCard() const { return m_welcome; }
    QWidget *offlineCard() const { return m_offline; }
    QPushButton *offlineDemoButton() const { return m_offlineDemo; }

private:
    void placeToast();

    QWidget &m_screen;
    Text m_text;
    TripJournal *m_journal = nullptr;
    std::function<void()> m_detourTapped;
    std::function<void(bool)> m_offerAnswered;
    std::function<void()> m_startDemo;
    QLabel *m_toast = nullptr;
    QLabel *m_offRoute = nullptr;
    QWidget *m_cameraBanner = nullptr;
    QLabel *m_cameraLabel = nullptr;
    QPushButton *m_detour = nullptr;
    QWidget *m_offerCard = nullptr;
    QLabel *m_offerTitle = nullptr;
    QPushButton *m_offerNavigate = nullptr;
    QPushButton *m_offerDismiss = nullptr;
    QPointer<QWidget> m_welcome;
    bool m_tripUnderway = false;
    QWidget *m_offline = nullptr;
    QLabel *m_offlineTitle = nullptr;
    QLabel *m_offlineText = nullptr;
    QPushButton *m_offlineDemo = nullptr;
    QPushButton *m_offlineClose = nullptr;
};
