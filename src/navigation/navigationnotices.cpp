/*
 * Builds the notices as hidden children of the screen, then shows, places and fades them on
 * request. Callers push state in through the show and set methods, and taps go back out through
 * callbacks that may be set at any time after construction. Positions come from layout, which
 * reads the window's size and which notices are hidden, so it has to run after a resize and after
 * a visibility change that moves a neighbour. Opacity effects are put on for a fade and taken off
 * the toast and the camera banner once they stand still.
 */
#include "navigation/navigationnotices.h"

#include "guidance/cameraalertmonitor.h"
#include "guidance/tripjournal.h"
#include "navigation/navstyle.h"
#include "speech/localizationmanager.h"
#include "ui/uiscale.h"
#include "ui/uiwidgets.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

using navstyle::fade;

namespace {
// Gives the widget's opacity effect, making one if it has none. The widget owns the effect, and
// setGraphicsEffect(nullptr) deletes it, so fetch it again rather than keep the pointer. A new
// effect starts at Qt's default opacity of 0.7, neither clear nor solid, so set the opacity before
// a fade that must start from nothing.
QGraphicsOpacityEffect *opacityOf(QWidget *w)
{
    auto *e = qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect());
    if (!e) {
        e = new QGraphicsOpacityEffect(w);
        w->setGraphicsEffect(e);
    }
    return e;
}
// Cuts by the length of the QString, since the camera sign takes two UTF-16 units: "📸 X a 300m"
// becomes "X a 300m". A text that does not start with the sign comes back unchanged.
QString withoutLeadingCamera(const QString &text)
{
    static const QString camera = QStringLiteral("📸");
    return text.startsWith(camera) ? text.mid(camera.size()).trimmed() : text;
}
} // namespace

NavigationNotices::NavigationNotices(QWidget &screen, Text text) : QObject(&screen), m_screen(screen), m_text(std::move(text))
{
    m_offRoute = new QLabel(&screen);
    m_offRoute->setObjectName(QStringLiteral("offRouteBanner"));
    m_offRoute->setAlignment(Qt::AlignCenter);
    m_offRoute->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(242,115,26,242); color: white; font-weight: bold; font-size: 14px; border-radius: 12px;"
        " border: 1.5px solid white; padding: 0 12px; }"));
    // Hidden explicitly, as are the other notices here: a child that was never hidden would appear
    // together with the screen.
    m_offRoute->hide();

    m_detour = new QPushButton(&screen);
    m_detour->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(242,115,26,242); border: 1.5px solid white; border-radius: 24px; color: white;"
        " font-weight: bold; font-size: 13.5px; }"));
    // The callback is looked up at the moment of the tap, so it can be set or replaced later, and
    // a tap without one does nothing.
    connect(m_detour, &QPushButton::clicked, this, [this] {
        if (m_detourTapped)
            m_detourTapped();
    });
    m_detour->hide();

    m_offerCard = new QWidget(&screen);
    navstyle::styleCard(m_offerCard, QStringLiteral("placeOffer"),
                        QStringLiteral("background: rgba(26,26,26,240); border-radius: 16px; border: 1.5px solid rgba(64,166,255,204);"));
    auto *row = new QHBoxLayout(m_offerCard);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(8);
    auto *pin = new IconView(QStringLiteral("pin"), QColor(64, 166, 255), m_offerCard);
    pin->setFixedSize(20, 20);
    m_offerTitle = new QLabel(m_offerCard);
    m_offerTitle->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 14px; background: transparent; border: none;"));
    m_offerNavigate = new QPushButton(m_offerCard);
    m_offerNavigate->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(0,122,255); color: white; font-weight: bold; font-size: 14px; border-radius: 10px;"
        " border: none; padding: 0 14px; min-height: 48px; }"));
    m_offerDismiss = new QPushButton(m_offerCard);
    m_offerDismiss->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(255,255,255,30); color: white; font-size: 14px; border-radius: 10px; border: none;"
        " padding: 0 12px; min-height: 48px; }"));
    // A tap on these buttons leaves the keyboard focus where it was.
    for (QPushButton *b : {m_offerNavigate, m_offerDismiss})
        b->setFocusPolicy(Qt::NoFocus);
    row->addWidget(pin);
    row->addWidget(m_offerTitle, 1);
    row->addWidget(m_offerNavigate);
    row->addWidget(m_offerDismiss);
    // Both answers are just reported; the card stays up until showPlaceOffer is called without a
    // title.
    connect(m_offerNavigate, &QPushButton::clicked, this, [this] {
        if (m_offerAnswered)
            m_offerAnswered(true);
    });
    connect(m_offerDismiss, &QPushButton::clicked, this, [this] {
        if (m_offerAnswered)
            m_offerAnswered(false);
    });
    m_offerCard->hide();

    m_toast = new QLabel(&screen);
    m_toast->setAlignment(Qt::AlignCenter);
    m_toast->setWordWrap(true);
    m_toast->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(26,26,26,235); color: white; font-weight: bold; font-size: 14px; border-radius: 18px;"
        " border: 1px solid rgba(77,77,77,204); padding: 6px 14px; }"));
    // Starts clear, so that the first toast fades in from nothing.
    opacityOf(m_toast)->setOpacity(0.0);
    m_toast->hide();

    m_cameraBanner = new QWidget(&screen);
    navstyle::styleCard(m_cameraBanner, QStringLiteral("cameraBanner"),
                        QStringLiteral("background: rgba(230,51,38,242); border-radius: 10px; border: 1.5px solid white;"));
    auto *cameraRow = new QHBoxLayout(m_cameraBanner);
    cameraRow->setContentsMargins(10, 0, 10, 0);
    cameraRow->setSpacing(6);
    auto *camera = new IconView(QStringLiteral("camera"), Qt::white, m_cameraBanner);
    camera->setObjectName(QStringLiteral("cameraBannerIcon"));
    camera->setFixedSize(20, 20);
    m_cameraLabel = new QLabel(m_cameraBanner);
    m_cameraLabel->setAlignment(Qt::AlignCenter);
    cameraRow->addStretch(1);
    cameraRow->addWidget(camera);
    cameraRow->addWidget(m_cameraLabel);
    cameraRow->addStretch(1);
    m_cameraLabel->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 12.5px; background: transparent;"));
    opacityOf(m_cameraBanner);
    m_cameraBanner->hide();

    m_offline = new QWidget(&screen);
    m_offline->setObjectName(QStringLiteral("offlineCard"));
    navstyle::styleCard(m_offline, QStringLiteral("offlineCard"),
                        QStringLiteral("background: rgba(26,26,26,240); border-radius: 18px; border: 1.5px solid rgba(242,115,26,230);"));
    auto *column = new QVBoxLayout(m_offline);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(8);
    m_offlineTitle = new QLabel(m_offline);
    m_offlineTitle->setWordWrap(true);
    m_offlineTitle->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 17px; background: transparent; border: none;"));
    m_offlineText = new QLabel(m_offline);
    m_offlineText->setWordWrap(true);
    m_offlineText->setStyleSheet(QStringLiteral("color: rgb(220,220,220); font-size: 14px; background: transparent; border: none;"));
    m_offlineDemo = new QPushButton(m_offline);
    m_offlineDemo->setObjectName(QStringLiteral("offlineDemoButton"));
    m_offlineDemo->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgb(0,122,255); color: white; font-weight: bold; font-size: 15px; border-radius: 10px;"
        " border: none; padding: 0 16px; min-height: 44px; }"));
    m_offlineClose = new QPushButton(m_offline);
    m_offlineClose->setObjectName(QStringLiteral("offlineCloseButton"));
    m_offlineClose->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(255,255,255,30); color: white; font-size: 15px; border-radius: 10px; border: none;"
        " padding: 0 14px; min-height: 44px; }"));
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(m_offlineDemo);
    buttons->addWidget(m_offlineClose);
    for (QPushButton *b : {m_offlineDemo, m_offlineClose})
        b->setFocusPolicy(Qt::NoFocus);
    column->addWidget(m_offlineTitle);
    column->addWidget(m_offlineText);
    column->addLayout(buttons);
    // Starting the demo does not close the card by itself; it stays until hideOfflineCard, which
    // the close button calls directly.
    connect(m_offlineDemo, &QPushButton::clicked, this, [this] {
        if (m_startDemo)
            m_startDemo();
    });
    connect(m_offlineClose, &QPushButton::clicked, this, &NavigationNotices::hideOfflineCard);
    m_offline->hide();
    // Comes last because it writes to widgets created all through the constructor.
    retitle();
}

// Fetches the fixed texts again, so it is the method to call when the language changes. The toast,
// the camera alert, the offered place's title and the welcome card keep the words they were shown
// with.
void NavigationNotices::retitle()
{
    m_detour->setText(m_text("DETOUR_REROUTE", "⚠️ Fuori rotta • 🔄 Ricalcola"));
    m_offRoute->setText(m_text("OFF_ROUTE_BANNER", "Fuori percorso – ricalcolo…"));
    m_offerNavigate->setText(m_text("NAVIGATE_HERE", "Naviga qui"));
    m_offerDismiss->setText(m_text("CANCEL", "Annulla"));
    m_offlineTitle->setText(m_text("OFFLINE_TITLE", "📡 Nessuna rete e nessuna posizione"));
    // The wording depends on whether a demo callback is set. None can be set yet when the
    // constructor calls this, which is why showOfflineCard calls it again.
    m_offlineText->setText(m_startDemo ? m_text("OFFLINE_TEXT_DEMO", "Mappa e percorsi arrivano dalla rete; la posizione dal GPS o dal telefono. Senza rete puoi provare Trevalo con la demo.")
                                       : m_text("OFFLINE_TEXT", "Mappa e percorsi arrivano dalla rete; la posizione dal GPS o dal telefono. Per provare Trevalo senza rete: trevalo --demo"));
    m_offlineDemo->setText(m_text("START_DEMO", "▶ Avvia la demo"));
    m_offlineClose->setText(m_text("CLOSE", "✕ Chiudi"));
    // A new text can wrap to a different number of lines, and the card's height follows from that.
    if (!m_offline->isHidden())
        layout();
}

// The order matters: the texts decide the height, and layout skips this card while it is hidden,
// so it is placed only after show.
void NavigationNotices::showOfflineCard()
{
    retitle();
    m_offlineDemo->setVisible(bool(m_startDemo));
    m_offline->show();
    m_offline->raise();
    layout();
}

void NavigationNotices::hideOfflineCard()
{
    m_offline->hide();
}

// Places the notices from the window's current size, the hidden ones included, except for the
// offline and welcome cards, which are placed while they are up.
void NavigationNotices::layout()
{
    const int W = m_screen.width();
    m_detour->setGeometry((W - 240) / 2, 134, 240, UiScale::kMinimumTouchTarget);
    // Leaves 24 pixels on both sides until the cap takes over: 352 wide in a 400-pixel window, 380
    // in an 800-pixel one.
    const int bannerWidth = std::min(W - 48, 380);
    m_offRoute->setGeometry(24, 134, bannerWidth, 38);
    // Below the off-route banner when both show.
    m_cameraBanner->setGeometry(24, m_offRoute->isHidden() ? 134 : 180, bannerWidth, 38);
    // Under the maneuver panel and the row of the banners, clear of the right-hand buttons and
    // of the speedometer even on a 480-pixel screen.
    m_offerCard->setGeometry(24, 186, std::min(W - 112, 520), UiScale::kMinimumTouchTarget + 16);
    placeToast();
    if (!m_offline->isHidden()) {
        // Centred, as wide as a phrase wants and no wider than the window leaves.
        const int w = std::min(W - 32, 460);
        // The labels wrap, so the height the card needs depends on the width chosen above. The cap
        // leaves at least 16 pixels above and below.
        const int h = std::min(m_offline->heightForWidth(w), m_screen.height() - 32);
        m_offline->setGeometry((W - w) / 2, (m_screen.height() - h) / 2, w, h);
    }
    // The pointer turns null by itself once the card has deleted itself, so this holds only while
    // the card exists.
    if (m_welcome) {
        const int H = m_screen.height();
        const int d = std::min(W - 48, 320);
        // The same formula as in showWelcome; change both together, or the card jumps at the first
        // layout. In an 800 by 480 window it gives x 240, y 154 and width 320.
        m_welcome->setGeometry((W - d) / 2, (H - 124) / 2 - 24, d, 124);
    }
}

void NavigationNotices::placeToast()
{
    // Beside the search pill and its shelf (or the maneuver panel), clear of the right-hand
    // buttons; on a narrow window below them and the banners and button under the panel. A
    // longer notice grows, then wraps.
    int left = 448, right = m_screen.width() - 80, top = 80;
    // The wide place is given up below 808 pixels, where 808 - 80 - 448 is exactly the 280 needed.
    // During a trip, 226 clears the camera banner at its lower place, which ends at 180 + 38 =
    // 218.
    if (right - left < 280) {
        left = 24;
        right = m_screen.width() - 80;
        top = m_tripUnderway ? 226 : 134;
    }
    // The floor of 200 takes effect in windows narrower than 304 pixels.
    const int room = std::max(right - left, 200);
    const int wanted = m_toast->fontMetrics().horizontalAdvance(m_toast->text()) + 40;
    // The lower bound is itself limited to the room, because std::clamp needs it not to exceed the
    // upper one. In a 1024-pixel window the room is 496: a text wanting 300 gets 300 and starts at
    // 448 + 98 = 546, while one wanting 600 gets 496 and wraps.
    const int w = std::clamp(wanted, std::min(280, room), room);
    const int h = std::max(36, m_toast->heightForWidth(w));
    m_toast->setGeometry(left + (room - w) / 2, top, w, h);
}

void NavigationNotices::setTripUnderway(bool underway)
{
    m_tripUnderway = underway;
    // Moves a toast that is already up, without waiting for the next one.
    placeToast();
}

void NavigationNotices::showToast(const QString &text, int holdMs)
{
    m_toast->setText(text);
    // Measures the label's text, so it has to follow setText.
    placeToast();
    m_toast->show();
    m_toast->raise();
    // Every toast fades out `holdMs` after it appeared; a second one shown meanwhile goes with
    // the first one's fade.
    fade(m_toast, 1.0, 200, [this, holdMs] {
        // Standing still it needs no effect: an effect costs every frame of the map under it.
        m_toast->setGraphicsEffect(nullptr);
        // The label is the timer's context, so the pending fade is dropped if the label is
        // destroyed first. With the default hold, a toast lasts 200 + 1600 + 300 ms, about 2.1
        // seconds.
        QTimer::singleShot(holdMs, m_toast, [this] { fade(m_toast, 0.0, 300, [this] { m_toast->hide(); }); });
    });
}

void NavigationNotices::setOffRouteBannerVisible(bool visible)
{
    // Unequal means the banner is already as asked: hidden is true while visible is false, or the
    // reverse. Repeated calls then neither raise it again nor redo the layout.
    if (m_offRoute->isHidden() != visible)
        return;
    m_offRoute->setVisible(visible);
    if (visible)
        m_offRoute->raise();
    // The camera banner's height on the screen depends on whether this one is hidden, so it moves
    // to 180 or back to 134 here.
    layout();
}

void NavigationNotices::setDetourButtonVisible(bool visible)
{
    m_detour->setVisible(visible);
    if (visible)
        m_detour->raise();
}

void NavigationNotices::hideCameraBanner(bool animated)
{
    // Clearing an alert when no banner is up writes nothing to the journal.
    if (m_cameraBanner->isHidden())
        return;
    if (m_journal)
        m_journal->record(QStringLiteral("cameraAlertCleared"));
    if (!animated) {
        m_cameraBanner->hide();
        return;
    }
    fade(m_cameraBanner, 0.0, 250, [this] {
        // Checked again at the end of the fade: if the opacity has been raised meanwhile, or the
        // effect removed so that opacityOf makes a new one at 0.7, the banner stays.
        if (opacityOf(m_cameraBanner)->opacity() < 0.01)
            m_cameraBanner->hide();
    });
}

// Called with the current alert, or with none to fade the banner out. The first alert shows the
// banner and enters the journal; while it is up, further ones only change its text. An alert must
// carry a camera, as its pointer is followed unchecked.
void NavigationNotices::showCameraAlert(const std::optional<CameraAlert> &alert, bool isItalian)
{
    if (!alert) {
        hideCameraBanner(true);
        return;
    }
    const SpeedCamera &camera = *alert->camera;
    // A limit below 1 counts as unknown and leaves the suffix empty, so the sentence ends after
    // the distance.
    const QString suffix = camera.speedLimit >= 1
        ? LocalizationManager::formatText(m_text("CAMERA_BANNER_LIMIT", " • Limite %d km/h"), {QString::number(camera.speedLimit)})
        : QString();
    // The three values fill the placeholders in order. With the Italian text, a distance of 300.4
    // and a limit of 90 end in "a 300m • Limite 90 km/h".
    const QString text = LocalizationManager::formatText(
        m_text("CAMERA_BANNER", "📸 %@ a %@m%@"),
        {SpeedCamera::typeDescription(camera.type, isItalian), QString::number(alert->distance, 'f', 0), suffix});
    // The banner draws its camera itself.
    m_cameraLabel->setText(withoutLeadingCamera(text));
    if (!m_cameraBanner->isHidden())
        return;
    // Made clear before show, so the banner does not flash at full strength before its fade.
    opacityOf(m_cameraBanner)->setOpacity(0.0);
    m_cameraBanner->show();
    m_cameraBanner->raise();
    // As with the toast, the effect goes once the banner stands still.
    fade(m_cameraBanner, 1.0, 250, [this] { m_cameraBanner->setGraphicsEffect(nullptr); });
    // The journal gets the full text, camera sign included, and the distance rounded to whole
    // metres.
    if (m_journal)
        m_journal->record(QStringLiteral("cameraAlert"), {{"text", text}, {"distance", std::round(alert->distance)}});
}

void NavigationNotices::showPlaceOffer(const std::optional<QString> &title)
{
    if (!title) {
        m_offerCard->hide();
        return;
    }
    m_offerTitle->setText(*title);
    // The tooltip keeps the whole name within reach when the card is too narrow for it.
    m_offerTitle->setToolTip(*title);
    // Placed while still hidden, so the card first appears where it belongs.
    layout();
    m_offerCard->show();
    m_offerCard->raise();
}

// Makes a card that runs its own course: 100 ms of waiting, 300 fading in, 1300 standing and 400
// fading out, 2.1 seconds in all, after which it deletes itself. The caller has nothing to hide or
// free.
void NavigationNotices::showWelcome()
{
    auto *card = new QWidget(&m_screen);
    navstyle::styleCard(card, QStringLiteral("welcome"),
                        QStringLiteral("background: rgba(26,26,26,235); border-radius: 20px; border: 1.5px solid rgba(64,166,255,204);"));
    const int W = m_screen.width(), H = m_screen.height();
    const int d = std::min(W - 48, 320);
    card->setGeometry((W - d) / 2, (H - 124) / 2 - 24, d, 124);
    auto *compass = new QLabel(QStringLiteral("🧭"), card);
    compass->setGeometry(0, 14, d, 30);
    compass->setAlignment(Qt::AlignCenter);
    compass->setStyleSheet(QStringLiteral("font-size: 26px; background: transparent; border: none;"));
    auto *name = new QLabel(QStringLiteral("Trevalo"), card);
    name->setGeometry(16, 48, d - 32, 24);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 19px; background: transparent; border: none;"));
    auto *ready = new QLabel(m_text("WELCOME_SPLASH", "Pronto per la navigazione"), card);
    ready->setObjectName(QStringLiteral("welcomeText"));
    ready->setGeometry(16, 74, d - 32, 36);
    ready->setAlignment(Qt::AlignCenter);
    ready->setWordWrap(true);
    ready->setStyleSheet(QStringLiteral("color: rgb(89,204,255); font-size: 13px; background: transparent; border: none;"));
    opacityOf(card)->setOpacity(0.0);
    card->show();
    m_welcome = card;
    // The card is the context of both timers, so if the screen goes first and takes the card
    // along, the waiting steps are dropped instead of running on a dead pointer.
    QTimer::singleShot(100, card, [card] {
        fade(card, 1.0, 300, [card] {
            QTimer::singleShot(1300, card, [card] { fade(card, 0.0, 400, [card] { card->deleteLater(); }); });
        });
    });
}
