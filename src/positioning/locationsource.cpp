/*
 * Maps the stored choice of position source and the gpsd address to typed values and back, and
 * hands a source's fixes to its callbacks. A stored host goes through GPSDEndpoint::parse() and a
 * stored port through a range check, so an unusable value falls back to the default. Setters and
 * getters share the preference keys and one table of names, which keeps reading and writing in
 * step.
 */
#include "positioning/locationsource.h"

#include "platform/userdefaults.h"

#include <QHostAddress>

namespace {
QString key(const char *k)
{
    return QString::fromLatin1(k);
}

struct ChoiceName {
    GPSSourceChoice choice;
    const char *name;
};
// Both directions read this table. The names are stored in the preferences, so renaming one turns
// an existing setting into Automatic.
constexpr ChoiceName kChoices[] = {{GPSSourceChoice::Automatic, "auto"},
                                   {GPSSourceChoice::GPSD, "gpsd"},
                                   {GPSSourceChoice::System, "system"},
                                   {GPSSourceChoice::PhoneOnly, "phone"}};
} // namespace

QString GPSDEndpoint::text() const
{
    // An IPv6 literal holds colons itself, so brackets set it off from the port.
    return host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host).arg(port)
                                           : QStringLiteral("%1:%2").arg(host).arg(port);
}

std::optional<GPSDEndpoint> GPSDEndpoint::parse(const QString &input)
{
    const QString text = input.trimmed();
    GPSDEndpoint result;
    QString host = text;
    QString portText;
    bool hasPort = false;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            portText = rest.mid(1);
            hasPort = true;
        }
    } else if (text.count(QLatin1Char(':')) == 1) {
        // Exactly one colon separates a port. "::1" has more, so it stays whole as the host and
        // keeps the default port 2947.
        host = text.section(QLatin1Char(':'), 0, 0);
        portText = text.section(QLatin1Char(':'), 1);
        hasPort = true;
    }
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        host = QStringLiteral("127.0.0.1");
    // Literals only: a name would need a lookup, which may leave the machine.
    QHostAddress address;
    // The count of three dots refuses shortened IPv4 forms such as "127.1".
    if (!address.setAddress(host) || (address.protocol() == QAbstractSocket::IPv4Protocol && host.count(QLatin1Char('.')) != 3))
        return std::nullopt;
    result.host = address.toString();
    if (hasPort) {
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return std::nullopt;
        result.port = quint16(port);
    }
    return result;
}

namespace GPSSourceSetting {

GPSSourceChoice choice(const UserDefaults &defaults)
{
    const QString stored = defaults.stringForKey(key(kPrefGPSSource));
    for (const ChoiceName &c : kChoices) {
        if (stored == QLatin1String(c.name))
            return c.choice;
    }
    return GPSSourceChoice::Automatic;
}

QString keyOf(GPSSourceChoice choice)
{
    for (const ChoiceName &c : kChoices) {
        if (c.choice == choice)
            return QString::fromLatin1(c.name);
    }
    return QStringLiteral("auto");
}

void setChoice(UserDefaults &defaults, GPSSourceChoice choice)
{
    defaults.setString(key(kPrefGPSSource), keyOf(choice));
}

GPSDEndpoint endpoint(const UserDefaults &defaults)
{
    GPSDEndpoint result;
    const auto host = GPSDEndpoint::parse(defaults.stringForKey(key(kPrefGPSDHost), result.host));
    if (host)
        result.host = host->host;
    const qlonglong port = defaults.integerForKey(key(kPrefGPSDPort), result.port);
    if (port >= 1 && port <= 65535)
        result.port = quint16(port);
    return result;
}

void setEndpoint(UserDefaults &defaults, const GPSDEndpoint &endpoint)
{
    defaults.setString(key(kPrefGPSDHost), endpoint.host);
    defaults.setInteger(key(kPrefGPSDPort), endpoint.port);
}

} // namespace GPSSourceSetting

double LocationSource::headingOf(const LocationFix &fix)
{
    // With course 90 a fix at 1.0 m/s gives -1 and one at 1.4 m/s gives 90; a negative course
    // gives -1 at any speed.
    return fix.course >= 0.0 && fix.speed >= kCourseMinimumSpeed ? fix.course : -1.0;
}

void LocationSource::deliver(const LocationFix &fix, double magneticCourse)
{
    const double heading = headingOf(fix);
    // The heading goes out before the fix it belongs to. Without a magnetic course the true one is
    // passed for both.
    if (heading >= 0.0 && m_callbacks.headingUpdated)
        m_callbacks.headingUpdated(heading, magneticCourse >= 0.0 ? magneticCourse : heading);
    if (m_callbacks.locationsUpdated)
        m_callbacks.locationsUpdated({fix});
}
