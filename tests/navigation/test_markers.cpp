/*
 * Checks the map markers for speed cameras and fuel stations: the text they show, their exact
 * geometry, and that a view given a new annotation keeps nothing of the old one. Small builders
 * make the road data with just the fields a test cares about, and a view built from it is read
 * back through its child widgets. One test goes through a real map view instead, with a delegate
 * that first asks the map for a used view and creates one only when there is none. The fuel texts
 * depend on the language, so those tests need a UI environment that lives longer than the view.
 */
#include "common/testregistry.h"
#include "common/uitestenv.h"

#include "mapkit/mapview.h"
#include "navigation/fuelstationannotationview.h"
#include "navigation/speedcameraannotationview.h"
#include "roaddata/fuelstationannotation.h"
#include "roaddata/speedcameraannotation.h"
#include "ui/uiwidgets.h"

#include <QTest>

namespace {
// A limit of 0 means the camera has no known limit, which must leave the badge hidden. Longitude
// is fixed, and the default latitude matches the map centre used in mapReusesCameraViews, so the
// marker lies within the visible area there.
std::shared_ptr<SpeedCameraAnnotation> cameraAnnotation(int32_t type, int32_t limit, double lat = 45.46)
{
    auto camera = std::make_shared<SpeedCamera>();
    camera->type = type;
    camera->speedLimit = limit;
    camera->coordinate = Coordinate(lat, 9.19);
    return std::make_shared<SpeedCameraAnnotation>(camera);
}

// An empty optional is a station without that field, which differs from a field holding an empty
// string. A price left at 0 counts as unknown, and the pill then shows the fuel in brackets.
std::shared_ptr<FuelStation> station(std::optional<QString> brand, std::optional<QString> name, double petrol = 0, double diesel = 0)
{
    auto s = std::make_shared<FuelStation>();
    s->brand = std::move(brand);
    s->name = std::move(name);
    s->petrolPriceSelf = petrol;
    s->dieselPriceSelf = diesel;
    s->coordinate = Coordinate(45.47, 9.2);
    return s;
}

// Makes and reuses marker views the way the map screen does.
class MarkerDelegate : public MapViewDelegate {
public:
    // Counts constructions only. A view taken from the reuse queue leaves it alone, which is how
    // the test tells reuse from a fresh view.
    int made = 0;
    AnnotationView *mapViewViewForAnnotation(MapView *map, const std::shared_ptr<Annotation> &a) override
    {
        if (!std::dynamic_pointer_cast<SpeedCameraAnnotation>(a))
            return nullptr;
        const QString id = QString::fromLatin1(SpeedCameraAnnotationView::kReuseIdentifier);
        // The identifier asked for here must be the one given to the constructor below; with two
        // different strings the queue would never match and each marker would be built anew.
        if (AnnotationView *v = map->dequeueReusableAnnotationViewWithIdentifier(id))
            return v;
        ++made;
        return new SpeedCameraAnnotationView(a, id);
    }
};
} // namespace

class MarkerViewsTest : public QObject {
    Q_OBJECT
private slots:
    void cameraKinds_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QColor>("border");
        QTest::newRow("fixed") << int(SpeedCameraTypeFixed) << "📷" << QColor::fromRgbF(1.0, 0.55, 0.0, 1.0);
        QTest::newRow("average") << int(SpeedCameraTypeAverageSpeed) << "⏱️" << QColor::fromRgbF(0.2, 0.6, 1.0, 1.0);
        QTest::newRow("red light") << int(SpeedCameraTypeRedLight) << "🚦" << QColor::fromRgbF(1.0, 0.25, 0.2, 1.0);
        // Mobile cameras share icon and colour with fixed ones, so a marker's look does not
        // identify its type.
        QTest::newRow("mobile looks fixed") << int(SpeedCameraTypeMobile) << "📷" << QColor::fromRgbF(1.0, 0.55, 0.0, 1.0);
    }
    void cameraKinds()
    {
        QFETCH(int, type);
        QFETCH(QString, icon);
        QFETCH(QColor, border);
        // Limit 0 keeps the badge out of this test; cameraLimitBadgeAndReuse covers it.
        SpeedCameraAnnotationView view(cameraAnnotation(type, 0));
        QCOMPARE(view.iconLabel()->text(), icon);
        QCOMPARE(view.bubbleView()->cardStyle().border, border);
        QCOMPARE(view.size(), QSize(40, 40));
        // Qt's y axis points down, so the negative offset lifts the marker by 8 pixels.
        QCOMPARE(view.centerOffset(), QPointF(0, -8));
        QVERIFY(view.canShowCallout());
        QCOMPARE(view.bubbleView()->geometry(), QRect(2, 4, 32, 32));
    }

    void cameraLimitBadgeAndReuse()
    {
        QWidget window;
        window.resize(100, 100);
        // The window is the parent and deletes the view, hence the plain new. It must also be
        // shown, because isVisible() is true only when each ancestor is visible too.
        auto *view = new SpeedCameraAnnotationView(cameraAnnotation(SpeedCameraTypeRedLight, 130), QString(), &window);
        window.show();
        QVERIFY(view->limitBadge()->isVisible());
        QCOMPARE(view->limitLabel()->text(), QStringLiteral("130"));
        QCOMPARE(view->limitBadge()->geometry(), QRect(20, 0, 18, 18));
        // Three digits stay inside the red rim.
        QVERIFY(UiText::width(view->limitLabel()->shownText(), view->limitLabel()->font()) * view->limitLabel()->shownScale()
                <= 18 - 2 * 1.8);

        // Reused for another kind without a limit: icon, rim and badge all follow.
        view->setAnnotation(cameraAnnotation(SpeedCameraTypeAverageSpeed, 0));
        QCOMPARE(view->iconLabel()->text(), QStringLiteral("⏱️"));
        QCOMPARE(view->bubbleView()->cardStyle().border, QColor::fromRgbF(0.2, 0.6, 1.0, 1.0));
        QVERIFY(!view->limitBadge()->isVisible());
        // Something that is no camera changes nothing; nor does a null camera.
        view->setAnnotation(std::make_shared<PointAnnotation>(Coordinate(45, 9)));
        view->updateWithCamera(nullptr);
        QCOMPARE(view->iconLabel()->text(), QStringLiteral("⏱️"));
    }

    void mapReusesCameraViews()
    {
        UiTestEnv ui;
        MapView map(ui.env.env());
        MarkerDelegate delegate;
        map.setDelegate(&delegate);
        map.resize(400, 300);
        // Centred on the default camera position, so that the marker is on screen and the map has
        // a reason to ask the delegate for a view.
        map.setCenterCoordinate(Coordinate(45.46, 9.19));
        map.show();
        auto first = cameraAnnotation(SpeedCameraTypeFixed, 50);
        map.addAnnotation(first);
        AnnotationView *view = map.viewForAnnotation(first);
        QVERIFY(view);
        QCOMPARE(delegate.made, 1);
        // Removal must hand the view back to the reuse queue before the second camera is added;
        // otherwise the delegate would build another and the count would become 2.
        map.removeAnnotation(first);
        auto second = cameraAnnotation(SpeedCameraTypeRedLight, 0);
        map.addAnnotation(second);
        auto *reused = qobject_cast<SpeedCameraAnnotationView *>(map.viewForAnnotation(second));
        QCOMPARE(delegate.made, 1);
        // Comparing first also guards the lines below: a failed cast gives null, which differs
        // from the view already checked, and the test stops here.
        QCOMPARE(reused, view);
        QCOMPARE(reused->iconLabel()->text(), QStringLiteral("🚦"));
        // isHidden() reads the badge's own flag. The first camera had a limit of 50, so the badge
        // has to be switched off during reuse.
        QVERIFY(reused->limitBadge()->isHidden());
    }

    void fuelPillText_data()
    {
        // "-" stands for a station without that field.
        QTest::addColumn<QString>("brand");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("fuelType");
        QTest::addColumn<QString>("text");
        // The cut counts characters including the space. Prices come from fuelPillText: 1.859 is
        // shown as 1.86 and 1.749 as 1.75.
        QTest::newRow("13-character brand cut to 8") << "Tamoil Italia" << "-" << int(FuelTypePetrol) << "⛽ Tamoil I • Benzina 1.86€";
        QTest::newRow("8 characters kept") << "IP Roma!" << "-" << int(FuelTypePetrol) << "⛽ IP Roma! • Benzina 1.86€";
        // The station builder fills in petrol and diesel prices only, so this row has no price to
        // show.
        QTest::newRow("no price: brackets") << "Eni" << "-" << int(FuelTypeLPG) << "⛽ Eni (GPL)";
        QTest::newRow("electric: brackets") << "Eni" << "-" << int(FuelTypeElectric) << "⛽ Eni (Elettrico)";
        QTest::newRow("empty brand: the name") << "" << "Q8 Easy" << int(FuelTypeDiesel) << "⛽ Q8 Easy • Diesel (Gasolio) 1.75€";
        // The fallback word passes through the same cut to 8 characters as a brand does.
        QTest::newRow("neither") << "-" << "-" << int(FuelTypeDiesel) << "⛽ Distribu • Diesel (Gasolio) 1.75€";
    }
    void fuelPillText()
    {
        QFETCH(QString, brand);
        QFETCH(QString, name);
        QFETCH(int, fuelType);
        QFETCH(QString, text);
        // Only the dash becomes a missing field. An empty string stays a present but empty brand,
        // which the row that falls back to the name depends on.
        const auto field = [](const QString &v) { return v == QLatin1String("-") ? std::nullopt : std::optional<QString>(v); };
        UiTestEnv ui;
        auto annotation = std::make_shared<FuelStationAnnotation>(station(field(brand), field(name), 1.859, 1.749), fuelType);
        FuelStationAnnotationView view(annotation, QString::fromLatin1(FuelStationAnnotationView::kReuseIdentifier), nullptr, ui.ctx());
        QCOMPARE(view.titleLabel()->text(), text);
        const int w = int(std::ceil(UiText::width(text, view.titleLabel()->font())));
        // The text width is rounded up, then 18 is added, with 88 as the minimum. A text of 70.2
        // pixels gives 71 + 18 = 89, while one of 60 gives 78 and therefore 88.
        QCOMPARE(view.width(), std::max(w + 18, 88));
        QCOMPARE(view.height(), 28);
        QCOMPARE(view.pillContainer()->geometry(), view.rect());
        // The label is inset by 4 at the sides and 2 at top and bottom, hence 28 - 4 = 24 for its
        // height.
        QCOMPARE(view.titleLabel()->geometry(), QRect(4, 2, view.width() - 8, 24));
        QCOMPARE(view.centerOffset(), QPointF(0, -14));
        QVERIFY(view.rightCalloutAccessoryView());
    }

    void fuelViewReusedForAStationWithoutPrice()
    {
        UiTestEnv ui;
        FuelStationAnnotationView view(std::make_shared<FuelStationAnnotation>(station(QStringLiteral("Esso"), {}, 1.799), FuelTypePetrol),
                                       QString(), nullptr, ui.ctx());
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("⛽ Esso • Benzina 1.80€"));
        view.setAnnotation(std::make_shared<FuelStationAnnotation>(station(QStringLiteral("Eni"), {}), FuelTypePetrol));
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("⛽ Eni (Benzina)"));
        QVERIFY(view.width() < 140); // narrower again
        // Short text again, to show that the minimum width of 88 also holds when a view is reused
        // and not only when it is built.
        view.setAnnotation(std::make_shared<FuelStationAnnotation>(station(QStringLiteral("Q8"), {}), FuelTypeLPG));
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("⛽ Q8 (GPL)"));
        QVERIFY(view.width() >= 88);
        QCOMPARE(view.titleLabel()->geometry(), QRect(4, 2, view.width() - 8, 24));
        // The fuel name is looked up when the text is built, so the new language is checked after
        // another setAnnotation().
        ui.setLanguage(QStringLiteral("en"));
        view.setAnnotation(std::make_shared<FuelStationAnnotation>(station(QStringLiteral("Eni"), {}), FuelTypePetrol));
        QCOMPARE(view.titleLabel()->text(), QStringLiteral("⛽ Eni (Petrol)"));
    }
};

// The class is declared in a .cpp file with Q_OBJECT, so its generated moc code has to be included
// here, after the class.
TREVALO_TEST(MarkerViewsTest)
#include "test_markers.moc"
