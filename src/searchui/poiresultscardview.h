#pragma once

#include "platform/coordinate.h"
#include "platform/serviceenv.h"

#include <QList>
#include <QPixmap>
#include <functional>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

class Annotation;
class ShadowCaster;
class ClockAnimation;
class DragScroller;
class LocalizationManager;
class POIResultsCardView;
class QLabel;
class QPushButton;
class QScrollArea;

class POIResultsCardViewDelegate {
public:
    virtual ~POIResultsCardViewDelegate() = default;
    virtual void poiResultsCardViewDidSelectNavigateToPOI(POIResultsCardView *card,
                                                          const std::shared_ptr<Annotation> &annotation) = 0;
};

// The floating card with the places found nearby: a title and a horizontal strip of place
// cards, nearest first, each with its distance and a navigate button. Hidden until shown.
// Main thread only.
class POIResultsCardView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kShowSeconds = 0.3;
    static constexpr double kDismissSeconds = 0.25;
    static constexpr int kPlaceCardWidth = 200;
    static constexpr int kPlaceCardStep = 210;
    // The header row and the place cards with their finger-sized buttons.
    static constexpr int kHeight = 172;

    POIResultsCardView(ServiceEnv env, LocalizationManager &localization, QWidget *parent = nullptr);
    ~POIResultsCardView() override;

    POIResultsCardViewDelegate *delegate() const { return m_delegate; }
    void setDelegate(POIResultsCardViewDelegate *delegate) { m_delegate = delegate; }

    // `currentLocation`: the vehicle's position, or none.
    void showWithAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations, const QString &categoryName,
                             const std::optional<Coordinate> &currentLocation);
    void navigateToPOI(int cardIndex);
    void dismiss();
    void handleLanguageChanged();

    // "1.2 km", "300 m", or "--" without a location (shown after a pin).
    static QString distanceText(const Coordinate &place, const std::optional<Coordinate> &from);

    const std::vector<std::shared_ptr<Annotation>> &annotations() const { return m_annotations; }
    // The places in card order, left to right.
    const std::vector<std::shared_ptr<Annotation>> &shownAnnotations() const { return m_shown; }
    QString categoryName() const { return m_categoryName; }
    QLabel *titleLabel() const { return m_titleLabel; }
    QPushButton *closeButton() const { return m_closeButton; }
    QScrollArea *scrollView() const { return m_scrollView; }
    // The place cards, left to right; each holds labels "PlaceTitle", "PlaceSubtitle",
    // "PlaceDistance" and the button "NavigateButton".
    QList<QWidget *> placeCards() const { return m_placeCards; }
    qreal opacity() const { return m_opacity; }

protected:
    void resizeEvent(QResizeEvent *) override;
    void paintEvent(QPaintEvent *) override;

private:
    void retitle();
    void layoutViews();
    void setOpacity(qreal opacity);
    void startFade(qreal from, qreal to, double seconds, std::function<void()> finished);

    ServiceEnv m_env;
    LocalizationManager &m_localization;
    POIResultsCardViewDelegate *m_delegate = nullptr;
    QWidget *m_content = nullptr; // everything that fades
    ShadowCaster *m_shadow = nullptr;
    QLabel *m_titleLabel = nullptr;
    QPushButton *m_closeButton = nullptr;
    QScrollArea *m_scrollView = nullptr;
    QWidget *m_strip = nullptr;
    DragScroller *m_dragScroller = nullptr;
    QList<QWidget *> m_placeCards;
    ClockAnimation *m_animation = nullptr;
    std::vector<std::shared_ptr<Annotation>> m_annotations;
    std::vector<std::shared_ptr<Annotation>> m_shown;
    QString m_categoryName;
    qreal m_opacity = 0;
    QPixmap m_snapshot; // the content while fading
};
