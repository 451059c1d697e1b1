#pragma once

#include "routing/routeinfo.h"

#include <QString>
#include <QStringView>

// Texts and guesses both route clients derive from a step: the bilingual OSRM instruction
// phrases, the traffic estimate, the toll/motorway words and the speed-limit deduction.
// Pure functions: the caller passes the language in force.
namespace RouteText {

// The instruction of an OSRM step: the phrase for (type, modifier), with " su "/" onto " and
// the street name where the phrase takes one and the name is not empty.
QString osrmInstruction(QStringView type, QStringView modifier, const QString &streetName, bool italian);

// Traffic from the share of speed samples below 4.2 m/s (> 0.3 heavy, > 0.12 slowdowns, else smooth),
// and its text in a language.
RouteTraffic trafficForSlowFraction(double slowFraction);
QString trafficDescription(double slowFraction, bool italian);

// True when "ref street" (lower-cased) contains one of the toll or motorway words.
bool mentionsTollOrMotorway(const QString &ref, const QString &streetName);

// Speed limit in km/h (50, 70, 90, 110 or 130) guessed from the road number, the street name
// and the stretch's average speed.
int deduceSpeedLimit(const QString &ref, const QString &streetName, double distance, double duration);

} // namespace RouteText
