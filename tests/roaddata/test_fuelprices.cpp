/*
 * Checks how FuelPriceService chooses prices and consumptions, turns them into trip costs and
 * stores them in the settings, and how RouteInfo carries those costs. QtTest runs init() before
 * each test function and data row, giving it a new environment, service and notification observer,
 * and cleanup() takes them down in reverse order. Tests set values through the service or directly
 * in the settings, then read them back through the service or from a second view of the file. The
 * shared counter tells which setters announce a change.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "roaddata/fuelpriceservice.h"
#include "routing/routeinfo.h"

#include <QObject>
#include <QTest>
#include <limits>

class FuelPricesTest : public QObject {
    Q_OBJECT
private:
    // The service is built from this environment, so the environment is declared first and
    // outlives it.
    std::unique_ptr<TestEnv> env;
    std::unique_ptr<FuelPriceService> service;
    std::unique_ptr<QObject> observer;
    // Notifications seen since init(); tests compare it with the number of setter calls they made.
    int posted = 0;

    // What the settings file holds now, read as a restarted program would.
    std::unique_ptr<UserDefaults> onDiskDefaults;
    // Opens the settings file a second time instead of asking the live object, so a value that was
    // set but not yet flushed does not show. The reference lasts until the next call, which
    // replaces the object behind it.
    UserDefaults &onDisk()
    {
        onDiskDefaults = std::make_unique<UserDefaults>(env->defaults().filePath());
        return *onDiskDefaults;
    }

    // An absolute tolerance, because the expected costs are computed in another order of
    // operations and may differ in the last bits. It also works around zero, where a relative
    // comparison does not. NaN is near nothing.
    static bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

private slots:
    void init()
    {
        env = std::make_unique<TestEnv>();
        service = std::make_unique<FuelPriceService>(env->env());
        // QtTest reuses one test object for all functions and rows, so the count must be reset
        // here.
        posted = 0;
        observer = std::make_unique<QObject>();
        env->notifications().addObserver(observer.get(), QString::fromLatin1(kFuelPricesUpdatedNotification),
                                         [this](const Notification &n) {
                                             // The sender is compared by address. A failed
                                             // QCOMPARE returns from this lambda before the
                                             // increment, so a notification from another sender
                                             // also spoils the count.
                                             QCOMPARE(n.object, static_cast<const void *>(service.get()));
                                             ++posted;
                                         });
    }
    void cleanup()
    {
        // The observer goes first so that the service can be destroyed without it, and the
        // environment last because the service was built from it.
        observer.reset();
        service.reset();
        env.reset();
    }

    void fuelTypeTable_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("italian");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("consumptionUnit");
        QTest::addColumn<double>("consumption");
        QTest::addColumn<double>("price");
        QTest::newRow("petrol") << 0 << "Benzina" << "Petrol" << "L" << "L/100km" << 6.5 << 1.829;
        QTest::newRow("diesel") << 1 << "Diesel (Gasolio)" << "Diesel" << "L" << "L/100km" << 5.2 << 1.719;
        QTest::newRow("lpg") << 2 << "GPL" << "LPG" << "L" << "L/100km" << 8.2 << 0.729;
        QTest::newRow("electric") << 3 << "Elettrico" << "Electric" << "kWh" << "kWh/100km" << 16.0 << 0.45;
        // Numbers outside 0 to 3 get a generic name, litres, and defaults of their own: 1.8 here
        // is not petrol's 1.829.
        QTest::newRow("unknown 4") << 4 << "Carburante" << "Fuel" << "L" << "L/100km" << 6.5 << 1.8;
        QTest::newRow("negative") << -1 << "Carburante" << "Fuel" << "L" << "L/100km" << 6.5 << 1.8;
    }
    void fuelTypeTable()
    {
        QFETCH(int, type);
        QFETCH(QString, italian);
        QFETCH(QString, english);
        QFETCH(QString, unit);
        QFETCH(QString, consumptionUnit);
        QFETCH(double, consumption);
        QFETCH(double, price);
        QCOMPARE(service->nameForFuelType(type), italian); // Italian until a language is wired
        bool italianNow = false;
        // The function is asked again at each name lookup, so flipping the local below changes the
        // answer without setting it anew. It captures that local by reference and must not be
        // called once this test has returned.
        service->setIsItalianFunction([&] { return italianNow; });
        QCOMPARE(service->nameForFuelType(type), english);
        italianNow = true;
        QCOMPARE(service->nameForFuelType(type), italian);
        QCOMPARE(FuelPriceService::unitForFuelType(type), unit);
        QCOMPARE(FuelPriceService::consumptionUnitForFuelType(type), consumptionUnit);
        // Nothing has been stored yet, so these two are the built-in values at the end of the
        // lookup order.
        QCOMPARE(service->effectiveConsumptionForFuelType(type), consumption);
        QCOMPARE(service->effectivePriceForFuelType(type), price);
    }

    void selectedFuelType_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("read");
        QTest::newRow("diesel") << 1 << 1;
        QTest::newRow("electric") << 3 << 3;
        // The range is applied on reading. The setter stores 7 as given, and the getter turns it
        // into 0.
        QTest::newRow("7 reads as petrol") << 7 << 0;
        QTest::newRow("-1 reads as petrol") << -1 << 0;
    }
    void selectedFuelType()
    {
        QFETCH(int, stored);
        QFETCH(int, read);
        QCOMPARE(service->selectedFuelType(), 0); // absent
        service->setSelectedFuelType(stored);
        // One notification per call, also for a number that reads back as petrol.
        QCOMPARE(posted, 1);
        QCOMPARE(service->selectedFuelType(), read);
        // Synchronised: a restarted program sees the value as given.
        QCOMPARE(onDisk().integerForKey(QStringLiteral("FuelTypePreference")), qlonglong(stored));
    }

    void priceOrder()
    {
        UserDefaults &d = env->defaults();
        service->setCustomPrice(2.0, FuelTypePetrol);
        // Written straight to the settings, so that an online price lies underneath the custom one
        // without a service call.
        d.setDouble(QStringLiteral("FuelOnlinePrice_0"), 1.75);
        QCOMPARE(service->effectivePriceForFuelType(0), 2.0);
        QVERIFY(service->hasCustomPriceForFuelType(0));
        QVERIFY(!service->isUsingOnlinePriceForFuelType(0));

        // Zero removes the custom key, and the online price below it comes to light: 2.0 becomes
        // 1.75.
        service->setCustomPrice(0.0, FuelTypePetrol);
        QVERIFY(!d.contains(QStringLiteral("FuelCustomPrice_0")));
        QCOMPARE(service->effectivePriceForFuelType(0), 1.75);
        QVERIFY(service->isUsingOnlinePriceForFuelType(0));

        // The setter keeps 0.04 as given, but the price lookup finds it too small to use and falls
        // through to the built-in 1.829.
        service->setOnlinePrice(0.04, FuelTypePetrol);
        QCOMPARE(service->onlinePriceForFuelType(0), 0.04);
        QCOMPARE(service->effectivePriceForFuelType(0), 1.829);
        QVERIFY(!service->isUsingOnlinePriceForFuelType(0));
        // Two calls of setCustomPrice() make two notifications. Neither the direct write nor
        // setOnlinePrice() adds one.
        QCOMPARE(posted, 2);
    }

    // A value up to 0.05 or above 100 removes the override instead of storing it.
    void overrides_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("stored");
        QTest::newRow("0.05") << 0.05 << false;
        QTest::newRow("0.06") << 0.06 << true;
        QTest::newRow("0") << 0.0 << false;
        QTest::newRow("negative") << -3.0 << false;
        // NaN compares false with everything, so a range test phrased as "too small or too large"
        // would let it through. This row holds the check to the opposite form.
        QTest::newRow("NaN") << std::nan("") << false;
        QTest::newRow("100") << 100.0 << true;
        QTest::newRow("above 100") << 100.001 << false;
        QTest::newRow("2^63") << 9223372036854775808.0 << false;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << false;
    }
    void overrides()
    {
        QFETCH(double, value);
        QFETCH(bool, stored);
        // Valid overrides are stored first, so a rejected value has something to remove. Without
        // them, ignoring the call would look the same as deleting the key.
        service->setCustomConsumption(7.0, FuelTypeDiesel);
        service->setCustomPrice(1.9, FuelTypeDiesel);
        service->setCustomConsumption(value, FuelTypeDiesel);
        service->setCustomPrice(value, FuelTypeDiesel);
        // Two seeding calls and two with the tested value; removing an override is announced too.
        QCOMPARE(posted, 4);
        QCOMPARE(onDisk().contains(QStringLiteral("FuelCustomConsumption_1")), stored);
        QCOMPARE(onDisk().contains(QStringLiteral("FuelCustomPrice_1")), stored);
        QCOMPARE(service->hasCustomConsumptionForFuelType(1), stored);
        QCOMPARE(service->hasCustomPriceForFuelType(1), stored);
        QCOMPARE(service->effectiveConsumptionForFuelType(1), stored ? value : 5.2);
        QCOMPARE(service->effectivePriceForFuelType(1), stored ? value : 1.719);
    }

    void storedOutOfRangeValuesCountAsAbsent()
    {
        // Written by hand or by an older version: not trusted below the threshold or above 100.
        env->defaults().setDouble(QStringLiteral("FuelCustomConsumption_3"), 0.05);
        env->defaults().setDouble(QStringLiteral("FuelCustomPrice_3"), 0.02);
        env->defaults().setDouble(QStringLiteral("FuelOnlinePrice_3"), 1e300);
        // Presence is judged by the stored number, not by the key: all three keys exist here, yet
        // the built-in 16.0 and 0.45 apply.
        QVERIFY(!service->hasCustomConsumptionForFuelType(3));
        QVERIFY(!service->hasCustomPriceForFuelType(3));
        QCOMPARE(service->effectiveConsumptionForFuelType(3), 16.0);
        QCOMPARE(service->effectivePriceForFuelType(3), 0.45);
    }

    void onlineFetchDate()
    {
        // Before the first fetch the optional is empty, which callers must tell from a date.
        QVERIFY(!service->lastOnlinePriceFetchDate());
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
        service->setLastOnlinePriceFetchDate(when);
        QCOMPARE(service->lastOnlinePriceFetchDate().value_or(QDateTime()), when);
    }

    void fuelCost_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<double>("meters");
        QTest::addColumn<double>("cost");
        // 100 km at 5.2 L per 100 km is 5.2 L, and at 1.719 that makes 8.9388.
        QTest::newRow("diesel 100 km") << 1 << 100000.0 << 1.719 * (5.2 * 1.0);
        // 2.5 times 16 kWh is 40 kWh, and at 0.45 that makes 18.0.
        QTest::newRow("electric 250 km") << 3 << 250000.0 << 18.0;
        QTest::newRow("zero") << 0 << 0.0 << 0.0;
        QTest::newRow("negative") << 0 << -5000.0 << 0.0;
        QTest::newRow("unknown type") << 9 << 100000.0 << 1.8 * 6.5;
    }
    void fuelCost()
    {
        QFETCH(int, type);
        QFETCH(double, meters);
        QFETCH(double, cost);
        QVERIFY(near(service->fuelCostForDistance(meters, type), cost));
        service->setSelectedFuelType(type);
        // Without a type argument the selected one counts, and an unknown selection reads as
        // petrol. For type 9 over 100 km the first call gives 6.5 * 1.8 = 11.7, this one 6.5 *
        // 1.829 = 11.8885.
        QVERIFY(near(service->fuelCostForDistance(meters), type >= 0 && type <= 3 ? cost : 1.829 * 6.5 * meters / 100000.0));
    }

    void tollEstimate_data()
    {
        QTest::addColumn<double>("meters");
        QTest::addColumn<bool>("tolls");
        QTest::addColumn<double>("cost");
        // The estimate is proportional to distance, 0.0525 per km: 200 km give 10.5.
        QTest::newRow("200 km with tolls") << 200000.0 << true << 10.5;
        QTest::newRow("100 km with tolls") << 100000.0 << true << 5.25;
        QTest::newRow("200 km without") << 200000.0 << false << 0.0;
        QTest::newRow("zero") << 0.0 << true << 0.0;
        QTest::newRow("negative") << -1.0 << true << 0.0;
    }
    void tollEstimate()
    {
        QFETCH(double, meters);
        QFETCH(bool, tolls);
        QFETCH(double, cost);
        QVERIFY(near(FuelPriceService::estimatedTollCostForDistance(meters, tolls), cost));
    }

    void costSummary_data()
    {
        QTest::addColumn<double>("fuel");
        QTest::addColumn<double>("toll");
        QTest::addColumn<QString>("text");
        QTest::newRow("no toll") << 8.9388 << 0.0 << "⛽ 8.94 €";
        // The total is rounded from the unrounded sum: 8.9388 + 5.25 = 14.1888, shown as 14.19.
        QTest::newRow("estimated toll") << 8.9388 << 5.25 << "⛽ 8.94 € • 🛣️ 5.25 € (Tot. 14.19 €)";
        // A toll of 0.05 still counts as none, so both the toll and the total are left out.
        QTest::newRow("toll 0.05") << 3.0 << 0.05 << "⛽ 3.00 €";
        QTest::newRow("toll 0.06") << 3.0 << 0.06 << "⛽ 3.00 € • 🛣️ 0.06 € (Tot. 3.06 €)";
    }
    void costSummary()
    {
        QFETCH(double, fuel);
        QFETCH(double, toll);
        QFETCH(QString, text);
        QCOMPARE(FuelPriceService::formattedCostSummaryForFuelCost(fuel, toll), text);
        RouteInfo route;
        route.fuelCost = fuel;
        route.tollCost = toll;
        // The route formats its own two costs and must arrive at the same text as the static
        // function.
        QCOMPARE(route.formattedCostSummary(), text);
    }

    void routeCosts()
    {
        service->setSelectedFuelType(FuelTypeDiesel);
        // A route with nothing filled in must come out with plain zeros.
        RouteInfo fresh;
        fresh.updateTripCosts(*service);
        QCOMPARE(fresh.fuelCost, 0.0);
        QCOMPARE(fresh.tollCost, 0.0);
        QCOMPARE(fresh.totalTripCost, 0.0);

        RouteInfo toll;
        toll.totalDistance = 100000.0;
        toll.hasToll = true;
        toll.updateTripCosts(*service);
        QVERIFY(near(toll.fuelCost, 8.9388));
        QVERIFY(near(toll.tollCost, 5.25));
        QVERIFY(near(toll.totalTripCost, 8.9388 + 5.25));
        QCOMPARE(toll.formattedCostSummary(), QStringLiteral("⛽ 8.94 € • 🛣️ 5.25 € (Tot. 14.19 €)"));

        // No toll: a stale toll cost goes away.
        toll.hasToll = false;
        toll.updateTripCosts(*service);
        QCOMPARE(toll.tollCost, 0.0);
        QVERIFY(near(toll.totalTripCost, toll.fuelCost));

        // An exact toll stays as the toll service wrote it; fuel follows the price.
        RouteInfo exact;
        exact.totalDistance = 100000.0;
        // Deliberately without a toll: the exact flag outranks this one, otherwise the update
        // would clear 7.40 as it did above.
        exact.hasToll = false;
        exact.isTollCostExact = true;
        exact.tollCost = 7.40;
        exact.updateTripCosts(*service);
        const double before = exact.fuelCost;
        // Fuel rises from 1.719 * 5.2 = 8.9388 to 2.0 * 5.2 = 10.4, and the total follows to 17.80
        // with the toll unchanged.
        service->setCustomPrice(2.0, FuelTypeDiesel);
        exact.updateTripCosts(*service);
        QCOMPARE(exact.tollCost, 7.40);
        QVERIFY(exact.fuelCost > before);
        QVERIFY(near(exact.fuelCost, 2.0 * 5.2));
        QVERIFY(near(exact.totalTripCost, 2.0 * 5.2 + 7.40));
    }
};

// The class carries Q_OBJECT inside a source file, so the generated moc code has to be included
// below it; without it the meta-object is undefined at link time.
TREVALO_TEST(FuelPricesTest)
#include "test_fuelprices.moc"
