/*
 * Holds one screensaver inhibition through the session bus, identified by the cookie the service
 * returns. A successful inhibit() stores the cookie and release() hands it back; the destructor
 * releases too, so the inhibition ends with the object at the latest. Each failure is logged and
 * reported as false, leaving the cookie as it was.
 */
#include "platform/screensaver.h"

#include "platform/log.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

namespace {
const char *kService = "org.freedesktop.ScreenSaver";
const char *kPath = "/org/freedesktop/ScreenSaver";
} // namespace

ScreenSaverInhibitor::~ScreenSaverInhibitor()
{
    release();
}

bool ScreenSaverInhibitor::inhibit(const QString &reason)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Log::line("ScreenSaver", QStringLiteral("Nessun bus di sessione: lo schermo può spegnersi"));
        return false;
    }
    QDBusInterface iface(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService), bus);
    if (!iface.isValid()) {
        Log::line("ScreenSaver", QStringLiteral("Servizio salvaschermo assente: lo schermo può spegnersi"));
        return false;
    }
    QDBusReply<unsigned> reply = iface.call(QStringLiteral("Inhibit"), QStringLiteral("trevalo"), reason);
    if (!reply.isValid()) {
        Log::line("ScreenSaver", QStringLiteral("Inibizione salvaschermo fallita: %1").arg(reply.error().message()));
        return false;
    }
    m_cookie = reply.value();
    return true;
}

void ScreenSaverInhibitor::release()
{
    // Zero means nothing is held, which makes a repeated release, or one after a failed inhibit,
    // harmless.
    if (m_cookie == 0)
        return;
    QDBusInterface iface(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService),
                         QDBusConnection::sessionBus());
    if (iface.isValid())
        iface.call(QStringLiteral("UnInhibit"), m_cookie);
    // Cleared even if the service has gone, so isInhibited() turns false.
    m_cookie = 0;
}
