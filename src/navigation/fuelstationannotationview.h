#pragma once

#include "mapkit/annotationview.h"
#include "ui/uicontext.h"

struct FuelStation;
class CardView;
class TextLabel;

// A fuel station on the map: a dark pill with a green rim reading the short name, the fuel and
// its price; as wide as its text needs, at least 88 px.
class FuelStationAnnotationView : public AnnotationView {
    Q_OBJECT
public:
    static constexpr auto kReuseIdentifier = "FuelStationAnnotationView";
    static constexpr int kMaxShortLabelLength = 8;

    FuelStationAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier = QString::fromLatin1(kReuseIdentifier),
                              QWidget *parent = nullptr, UiContext ctx = UiContext::production());

    CardView *pillContainer() const { return m_pill; }
    TextLabel *titleLabel() const { return m_titleLabel; }

    void setAnnotation(std::shared_ptr<Annotation> annotation) override;
    // Nothing when the station is null.
    void updateWithStation(const std::shared_ptr<const FuelStation> &station, int fuelType);
    // The brand, else the name, else "Distributore", cut to 8 characters.
    static QString shortLabel(const FuelStation &station, bool isItalian);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    UiContext m_ctx;
    CardView *m_pill = nullptr;
    TextLabel *m_titleLabel = nullptr;
};
