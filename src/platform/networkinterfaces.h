#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

struct InterfaceAddress {
    QString name;
    QHostAddress address;
    QHostAddress netmask;
    bool isUp = false;
    bool isLoopback = false;
};

// The host's IPv4 interface addresses (getifaddrs); tests inject their own list.
namespace NetworkInterfaces {
using Provider = std::function<QList<InterfaceAddress>()>;

QList<InterfaceAddress> list();
// Replaces the source of list(); an empty provider restores getifaddrs.
void setProvider(Provider provider);
// First IPv4 address of the named interface that is up, or none.
std::optional<InterfaceAddress> ipv4Of(const QString &interfaceName);
// The first interface that is up and whose IPv4 network (address AND mask) holds `host`, or none.
std::optional<InterfaceAddress> interfaceOnNetworkOf(const QHostAddress &host);
} // namespace NetworkInterfaces
