#pragma once

#include <QString>
#include <QStringView>

// Texts and guesses both route clients derive from a step: the bilingual OSRM instruction
// phrases, the traffic estimate, the toll/motorway words and the speed-limit deduction.
// Pure functions: the caller passes the language in force.
namespace RouteText {

// What an answer says about one maneuver, beyond its street.
struct Maneuver {
    QStringView type;
    QStringView modifier;
    int exit = 0;              // roundabout exit number, 0 when unknown
    double bearingAfter = -1.0; // degrees, the way the road leaves the maneuver; negative when unknown
};

// The instruction of an OSRM step: the phrase for the maneuver, with " su "/" onto " (a departure:
// " su "/" on ") and the street name where the phrase takes one and the name is not empty. Its
// words go the way maneuverArrow points.
QString osrmInstruction(const Maneuver &maneuver, const QString &streetName, bool italian);
QString osrmInstruction(QStringView type, QStringView modifier, const QString &streetName, bool italian);
// The phrase alone ("Gira a sinistra"), as the voice adds the maneuver that follows a "now";
// empty for maneuvers without a direction to give (continue straight on, arrival, departure,
// leaving a roundabout).
QString maneuverPhrase(const Maneuver &maneuver, bool italian);

// The panel's arrow for a maneuver: the flag for the arrival, the roundabout sign for a
// roundabout and its exit, straight on for a departure, else by the modifier.
QString maneuverArrow(QStringView type, QStringView modifier);

// "2ª" / "2nd".
QString ordinalExit(int number, bool italian);
// The compass point of a bearing: "nord-est" / "northeast".
QString compassPoint(double bearing, bool italian);

// Traffic text from the share of speed samples below 4.2 m/s (> 0.3 heavy, > 0.12 slowdowns).
QString trafficDescription(double slowFraction, bool italian);
// The smooth-flow text of the language; Valhalla routes and routes without legs use the Italian one.
QString smoothTraffic(bool italian);

// True when "ref street" (lower-cased) contains one of the toll or motorway words.
bool mentionsTollOrMotorway(const QString &ref, const QString &streetName);

// Speed limit in km/h (50, 70, 90, 110 or 130) guessed from the road number, the street name
// and the stretch's average speed.
int deduceSpeedLimit(const QString &ref, const QString &streetName, double distance, double duration);

} // namespace RouteText
