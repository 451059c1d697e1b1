#include "routing/instructiontext.h"

#include "routing/routewords.h"

#include <QRegularExpression>

namespace RouteText {

namespace {
struct Phrase {
    const char *italian;
    const char *english;
    bool takesStreet;
};

Phrase phraseFor(QStringView type, QStringView modifier)
{
    if (type == u"depart")
        return {"Parti verso", "Head towards", true};
    if (type == u"arrive")
        return {"Destinazione raggiunta", "Destination reached", false};
    if (type == u"turn") {
        if (modifier == u"left")
            return {"Gira a sinistra", "Turn left", true};
        if (modifier == u"right")
            return {"Gira a destra", "Turn right", true};
        if (modifier == u"sharp left")
            return {"Svolta stretta a sinistra", "Sharp left", true};
        if (modifier == u"sharp right")
            return {"Svolta stretta a destra", "Sharp right", true};
        if (modifier == u"slight left")
            return {"Tieni la sinistra", "Keep left", true};
        if (modifier == u"slight right")
            return {"Tieni la destra", "Keep right", true};
        if (modifier == u"uturn")
            return {"Fai inversione a U", "Make a U-turn", false};
        return {"Svolta", "Turn", true};
    }
    if (type == u"roundabout")
        return {"Alla rotonda prendi l'uscita", "At the roundabout take the exit", true};
    if (type == u"fork") {
        if (modifier == u"left")
            return {"Al bivio tieni la sinistra", "Keep left at the fork", false};
        return {"Al bivio tieni la destra", "Keep right at the fork", false};
    }
    if (type == u"on ramp" || type == u"off ramp")
        return {"Prendi l'uscita", "Take the exit", true};
    return {"Continua", "Continue", true};
}

// Each thread its own compiled patterns: parsing runs on several session threads.
struct Patterns {
    QRegularExpression motorway{QStringLiteral("\\bA[0-9]{1,3}\\b")};
    QRegularExpression ring{QStringLiteral("\\bRA[0-9]{1,2}\\b")};
    QRegularExpression mainRoad{QStringLiteral("\\b(SS|SR|SP|NSA)\\s*[0-9]+")};
};

const Patterns &patterns()
{
    thread_local const Patterns p;
    return p;
}

bool containsAny(const QString &text, std::initializer_list<const char16_t *> words)
{
    for (const char16_t *w : words) {
        if (text.contains(QStringView(w)))
            return true;
    }
    return false;
}
} // namespace

QString osrmInstruction(QStringView type, QStringView modifier, const QString &streetName, bool italian)
{
    const Phrase p = phraseFor(type, modifier);
    const QString phrase = QString::fromUtf8(italian ? p.italian : p.english);
    if (!p.takesStreet || streetName.isEmpty())
        return phrase;
    return phrase + (italian ? QStringLiteral(" su ") : QStringLiteral(" onto ")) + streetName;
}

RouteTraffic trafficForSlowFraction(double slowFraction)
{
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
    const QString text = (ref + QLatin1Char(' ') + streetName).toLower();
    return containsAny(text, {u"autostrada", u"tangenziale", u"pedaggio", u"toll", u"a1", u"a4", u"a8", u"a7", u"a9",
                              u"a14", u"a22", u"a35"});
}

int deduceSpeedLimit(const QString &ref, const QString &streetName, double distance, double duration)
{
    const QString text = (ref + QLatin1Char(' ') + streetName).toUpper();
    const Patterns &re = patterns();
    if (containsAny(text, {u"AUTOSTRADA", u"AUTOSTRADALE"}) || re.motorway.match(text).hasMatch())
        return 130;
    if (containsAny(text, {u"TANGENZIALE", u"SUPERSTRADA", u"RACCORDO"}) || re.ring.match(text).hasMatch())
        return 110;
    if (re.mainRoad.match(text).hasMatch() || containsAny(text, {u"STATALE", u"PROVINCIALE", u"REGIONALE", u"EXTRAURBANA"}))
        return 90;
    if (distance > 350 && duration > 2) {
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
