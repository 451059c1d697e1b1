/*
 * Turns a routing step into Italian or English text, an arrow, a traffic level and a guessed speed
 * limit. The wording goes through phraseFor, which picks a phrase by maneuver type and then by
 * modifier, and marks whether a street name may follow it. osrmInstruction adds that street, while
 * maneuverPhrase returns the phrase alone or drops it when it says nothing new. The toll and speed
 * guesses work instead on the road number and street name joined into one string. The functions
 * can be called in any order, as the only state kept between calls is constant tables and each
 * thread's compiled patterns.
 */
#include "routing/instructiontext.h"

#include "platform/geo.h"
#include "routing/routewords.h"

#include <QRegularExpression>
#include <cmath>

namespace RouteText {

namespace {
// A phrase together with its grammar: takesStreet is false where a street name after the text
// would not read well, as after "Destination reached".
struct Phrase {
    QString text;
    bool takesStreet = true;
};

Phrase pick(bool italian, const char *it, const char *en, bool takesStreet = true)
{
    return {QString::fromUtf8(italian ? it : en), takesStreet};
}

// Slight, plain and sharp turns count as the same side here; "straight", "uturn", an empty
// modifier and unknown ones give None.
enum class Side { None, Left, Right };

Side sideOf(QStringView modifier)
{
    if (modifier == u"left" || modifier == u"slight left" || modifier == u"sharp left")
        return Side::Left;
    if (modifier == u"right" || modifier == u"slight right" || modifier == u"sharp right")
        return Side::Right;
    return Side::None;
}

struct Words {
    const char *italian;
    const char *english;
};

// A maneuver that names only the side it takes.
Phrase bySide(QStringView modifier, bool italian, Words left, Words right, Words neither, bool takesStreet = true)
{
    const Side side = sideOf(modifier);
    // None selects the neutral wording, so a fork without a left or right modifier reads "Continue
    // straight at the fork".
    const Words &w = side == Side::Left ? left : side == Side::Right ? right : neither;
    return pick(italian, w.italian, w.english, takesStreet);
}

// A turn by its modifier.
Phrase turnPhrase(QStringView modifier, bool italian)
{
    if (modifier == u"left")
        return pick(italian, "Gira a sinistra", "Turn left");
    if (modifier == u"right")
        return pick(italian, "Gira a destra", "Turn right");
    if (modifier == u"sharp left")
        return pick(italian, "Svolta stretta a sinistra", "Sharp left");
    if (modifier == u"sharp right")
        return pick(italian, "Svolta stretta a destra", "Sharp right");
    if (modifier == u"slight left")
        return pick(italian, "Tieni la sinistra", "Keep left");
    if (modifier == u"slight right")
        return pick(italian, "Tieni la destra", "Keep right");
    if (modifier == u"uturn")
        return pick(italian, "Fai inversione a U", "Make a U-turn", false);
    if (modifier == u"straight")
        return pick(italian, "Prosegui dritto", "Continue straight");
    // An empty or unknown modifier still gives a usable phrase, so the result is never empty; the
    // "roundabout turn" case of phraseFor relies on that.
    return pick(italian, "Svolta", "Turn");
}

// The road goes on, bending the way the modifier says.
Phrase continuePhrase(QStringView modifier, bool italian)
{
    // Sharp bends share the plain wording here, unlike in turnPhrase, while slight ones keep their
    // own.
    if (modifier == u"left" || modifier == u"sharp left")
        return pick(italian, "Continua a sinistra", "Continue left");
    if (modifier == u"right" || modifier == u"sharp right")
        return pick(italian, "Continua a destra", "Continue right");
    if (modifier == u"slight left")
        return pick(italian, "Continua leggermente a sinistra", "Continue slightly left");
    if (modifier == u"slight right")
        return pick(italian, "Continua leggermente a destra", "Continue slightly right");
    if (modifier == u"uturn")
        return pick(italian, "Fai inversione a U", "Make a U-turn", false);
    return pick(italian, "Continua", "Continue");
}

bool isRoundabout(QStringView type)
{
    return type == u"roundabout" || type == u"rotary";
}

bool leavesRoundabout(QStringView type)
{
    return type == u"exit roundabout" || type == u"exit rotary";
}

// Types are compared exactly, and whatever matches no case falls through to continuePhrase, so a
// new type still gets a sentence.
Phrase phraseFor(const Maneuver &m, bool italian)
{
    const QStringView type = m.type;
    const QStringView modifier = m.modifier;
    if (type == u"depart") {
        // Zero is a real bearing (north), so only a negative one means unknown.
        if (m.bearingAfter < 0.0)
            return pick(italian, "Parti verso", "Head towards");
        const QString point = compassPoint(m.bearingAfter, italian);
        return {italian ? QStringLiteral("Parti verso ") + point : QStringLiteral("Head ") + point, true};
    }
    if (type == u"arrive")
        return pick(italian, "Destinazione raggiunta", "Destination reached", false);
    if (type == u"turn" || type == u"end of road")
        return turnPhrase(modifier, italian);
    if (isRoundabout(type)) {
        // Without an exit number the sentence leaves the ordinal out, rather than reading "the 0th
        // exit".
        if (m.exit <= 0)
            return pick(italian, "Alla rotonda prendi l'uscita", "At the roundabout take the exit");
        const QString exit = ordinalExit(m.exit, italian);
        return {italian ? QStringLiteral("Alla rotonda prendi la %1 uscita").arg(exit)
                        : QStringLiteral("At the roundabout take the %1 exit").arg(exit),
                true};
    }
    if (type == u"roundabout turn") {
        const Phrase turn = turnPhrase(modifier, italian);
        QString text = turn.text;
        // The turn phrase now stands mid-sentence, so its capital goes: "Turn left" becomes "At
        // the roundabout turn left". takesStreet is carried over, which keeps a U-turn free of a
        // street name.
        text[0] = text[0].toLower();
        return {(italian ? QStringLiteral("Alla rotonda ") : QStringLiteral("At the roundabout ")) + text, turn.takesStreet};
    }
    if (leavesRoundabout(type))
        return pick(italian, "Esci dalla rotonda", "Exit the roundabout");
    if (type == u"fork")
        return bySide(modifier, italian, {"Al bivio tieni la sinistra", "Keep left at the fork"},
                      {"Al bivio tieni la destra", "Keep right at the fork"},
                      {"Al bivio prosegui dritto", "Continue straight at the fork"}, false);
    if (type == u"on ramp" || type == u"off ramp")
        return bySide(modifier, italian, {"Prendi l'uscita a sinistra", "Take the exit on the left"},
                      {"Prendi l'uscita a destra", "Take the exit on the right"}, {"Prendi l'uscita", "Take the exit"});
    if (type == u"merge")
        return bySide(modifier, italian, {"Immettiti a sinistra", "Merge left"}, {"Immettiti a destra", "Merge right"},
                      {"Immettiti", "Merge"});
    // "continue", "new name", "notification" and anything else: the road goes on.
    return continuePhrase(modifier, italian);
}

// Each thread its own compiled patterns: parsing runs on several session threads.
struct Patterns {
    // The leading \b keeps "RA10" from matching as "A10", as no word boundary lies between R and
    // A; that road is left to the ring pattern. The patterns are upper case, and so must the text
    // be.
    QRegularExpression motorway{QStringLiteral("\\bA[0-9]{1,3}\\b")};
    QRegularExpression ring{QStringLiteral("\\bRA[0-9]{1,2}\\b")};
    // The optional space accepts both "SS36" and "SS 36"; with no boundary at the end, a suffix as
    // in "SP14BIS" still matches.
    QRegularExpression mainRoad{QStringLiteral("\\b(SS|SR|SP|NSA)\\s*[0-9]+")};
};

const Patterns &patterns()
{
    thread_local const Patterns p;
    return p;
}

// Matches substrings and respects case, so the caller first folds the text to the case of its word
// list.
bool containsAny(const QString &text, std::initializer_list<const char16_t *> words)
{
    for (const char16_t *w : words) {
        if (text.contains(QStringView(w)))
            return true;
    }
    return false;
}
} // namespace

QString osrmInstruction(const Maneuver &maneuver, const QString &streetName, bool italian)
{
    const Phrase p = phraseFor(maneuver, italian);
    if (!p.takesStreet || streetName.isEmpty())
        return p.text;
    // "Head north on", but "Head towards onto" as a departure without a bearing always read.
    const bool on = maneuver.type == u"depart" && maneuver.bearingAfter >= 0.0;
    return p.text + (italian ? QStringLiteral(" su ") : on ? QStringLiteral(" on ") : QStringLiteral(" onto ")) + streetName;
}

QString osrmInstruction(QStringView type, QStringView modifier, const QString &streetName, bool italian)
{
    // Leaves exit and bearing at their unknown defaults, so a roundabout reads without an exit
    // number and a departure without a compass point.
    return osrmInstruction(Maneuver{type, modifier}, streetName, italian);
}

QString maneuverPhrase(const Maneuver &maneuver, bool italian)
{
    const QStringView type = maneuver.type;
    // Leaving a roundabout finishes the roundabout's own maneuver: nothing new to announce.
    if (type == u"depart" || type == u"arrive" || leavesRoundabout(type))
        return QString();
    const Phrase p = phraseFor(maneuver, italian);
    // Only the bare word is dropped; "Continue left" is still announced. The comparison depends on
    // the exact fallback text of continuePhrase, so the two must change together.
    if (p.text == QLatin1String(italian ? "Continua" : "Continue"))
        return QString();
    return p.text;
}

QString maneuverArrow(QStringView type, QStringView modifier)
{
    if (type == u"arrive")
        return QStringLiteral("🏁");
    // "roundabout turn" is not caught here: its arrow follows the modifier, as its phrase does.
    if (isRoundabout(type) || leavesRoundabout(type))
        return QStringLiteral("🔄");
    // Where the car goes at the start is a compass point, not a turn.
    if (type == u"depart")
        return QStringLiteral("↑");
    struct Entry {
        const char16_t *modifier;
        const char *arrow;
    };
    static const Entry table[] = {
        {u"left", "↰"},        {u"right", "↱"},        {u"sharp left", "⮡"}, {u"sharp right", "⮠"},
        {u"slight left", "↖"}, {u"slight right", "↗"}, {u"uturn", "↺"},
    };
    for (const Entry &e : table) {
        if (modifier == QStringView(e.modifier))
            return QString::fromUtf8(e.arrow);
    }
    // Reached by "straight", an empty modifier and any modifier not in the table.
    return QStringLiteral("↑");
}

QString ordinalExit(int number, bool italian)
{
    if (italian)
        return QString::number(number) + QChar(0x00AA);
    const int tens = number % 100;
    const char *suffix = "th";
    // 11, 12 and 13 keep "th", also past a hundred: 111 % 100 is 11, giving "111th", while 21
    // gives "21st".
    if (tens < 11 || tens > 13) {
        switch (number % 10) {
        case 1:
            suffix = "st";
            break;
        case 2:
            suffix = "nd";
            break;
        case 3:
            suffix = "rd";
            break;
        default:
            break;
        }
    }
    return QString::number(number) + QLatin1String(suffix);
}

QString compassPoint(double bearing, bool italian)
{
    static const char *const it[] = {"nord", "nord-est", "est", "sud-est", "sud", "sud-ovest", "ovest", "nord-ovest"};
    static const char *const en[] = {"north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest"};
    // Adding half a sector centres each 45-degree sector on its point. A bearing of 60 gives 82.5
    // / 45, sector 1, northeast; 350 gives 372.5 / 45, sector 8, which % 8 wraps back to north.
    const int sector = int(std::floor((geo::normalizeDegrees(bearing) + 22.5) / 45.0)) % 8;
    return QString::fromLatin1(italian ? it[sector] : en[sector]);
}

RouteTraffic trafficForSlowFraction(double slowFraction)
{
    // The bounds are exclusive: exactly 0.3 is still Slowdowns and exactly 0.12 still Smooth.
    if (slowFraction > 0.3)
        return RouteTraffic::Heavy;
    if (slowFraction > 0.12)
        return RouteTraffic::Slowdowns;
    return RouteTraffic::Smooth;
}

QString trafficDescription(double slowFraction, bool italian)
{
    return RouteWords::trafficText(trafficForSlowFraction(slowFraction), italian);
}

bool mentionsTollOrMotorway(const QString &ref, const QString &streetName)
{
    // The space keeps the end of the road number and the start of the street name from forming a
    // word together.
    const QString text = (ref + QLatin1Char(' ') + streetName).toLower();
    return containsAny(text, {u"autostrada", u"tangenziale", u"pedaggio", u"toll", u"a1", u"a4", u"a8", u"a7", u"a9",
                              u"a14", u"a22", u"a35"});
}

int deduceSpeedLimit(const QString &ref, const QString &streetName, double distance, double duration)
{
    const QString text = (ref + QLatin1Char(' ') + streetName).toUpper();
    const Patterns &re = patterns();
    // Names and numbers outrank measured speed, and the fastest class is tested first: a text
    // naming both an A road and an SP road gives 130.
    if (containsAny(text, {u"AUTOSTRADA", u"AUTOSTRADALE"}) || re.motorway.match(text).hasMatch())
        return 130;
    if (containsAny(text, {u"TANGENZIALE", u"SUPERSTRADA", u"RACCORDO"}) || re.ring.match(text).hasMatch())
        return 110;
    if (re.mainRoad.match(text).hasMatch() || containsAny(text, {u"STATALE", u"PROVINCIALE", u"REGIONALE", u"EXTRAURBANA"}))
        return 90;
    // Short stretches say little about the road's usual speed, so they get the default of 50; the
    // duration check also rules out dividing by zero.
    if (distance > 350 && duration > 2) {
        // Metres per second to km/h. The average tends to lie below the limit, so each threshold
        // sits under the value it returns: 1000 m in 50 s is 72 km/h, which gives 90.
        const double v = distance / duration * 3.6;
        if (v >= 95)
            return 130;
        if (v >= 75)
            return 110;
        if (v >= 55)
            return 90;
        if (v >= 40)
            return 70;
    }
    return 50;
}

} // namespace RouteText
