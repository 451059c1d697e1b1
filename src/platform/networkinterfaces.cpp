/*
 * Lists the machine's IPv4 interface addresses and answers two lookups over that list. Both
 * lookups go through list(), so a provider installed with setProvider feeds them as well; with
 * none installed, each call reads the system afresh. The provider is the only state kept, and a
 * mutex guards it.
 */
#include "platform/networkinterfaces.h"

#include <QMutex>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>

namespace NetworkInterfaces {

namespace {
QMutex g_mutex;
Provider g_provider;

QList<InterfaceAddress> systemList()
{
    QList<InterfaceAddress> result;
    ifaddrs *head = nullptr;
    if (getifaddrs(&head) != 0)
        return result;
    for (ifaddrs *it = head; it; it = it->ifa_next) {
        // getifaddrs may give an interface without an address. One with two IPv4 addresses yields
        // two entries of the same name.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceAddress entry;
        entry.name = QString::fromLocal8Bit(it->ifa_name);
        entry.address = QHostAddress(it->ifa_addr);
        if (it->ifa_netmask)
            entry.netmask = QHostAddress(it->ifa_netmask);
        entry.isUp = (it->ifa_flags & IFF_UP) != 0;
        entry.isLoopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        result.append(entry);
    }
    freeifaddrs(head);
    return result;
}
} // namespace

QList<InterfaceAddress> list()
{
    // Copied under the lock but called outside it, so that a provider which itself calls
    // setProvider does not deadlock on the non-recursive mutex.
    Provider provider;
    {
        QMutexLocker lock(&g_mutex);
        provider = g_provider;
    }
    return provider ? provider() : systemList();
}

void setProvider(Provider provider)
{
    QMutexLocker lock(&g_mutex);
    g_provider = std::move(provider);
}

std::optional<InterfaceAddress> ipv4Of(const QString &interfaceName)
{
    for (const InterfaceAddress &a : list()) {
        if (a.name == interfaceName && a.isUp && a.address.protocol() == QAbstractSocket::IPv4Protocol)
            return a;
    }
    return std::nullopt;
}

std::optional<InterfaceAddress> interfaceOnNetworkOf(const QHostAddress &host)
{
    if (host.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    const quint32 target = host.toIPv4Address();
    for (const InterfaceAddress &a : list()) {
        if (!a.isUp || a.address.protocol() != QAbstractSocket::IPv4Protocol
            || a.netmask.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const quint32 mask = a.netmask.toIPv4Address();
        if ((a.address.toIPv4Address() & mask) == (target & mask))
            return a;
    }
    return std::nullopt;
}

} // namespace NetworkInterfaces
