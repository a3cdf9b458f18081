// The machine's private IPv4 addresses, for the LAN address lines and the LAN viewer
// link: enumerated anew at every call, never cached, since interfaces come and go.
#pragma once

#include <QStringList>

struct ifaddrs;

namespace quorvel {

// Up, non-loopback IPv4 interface addresses in 10/8, 100.64/10, 172.16/12 or
// 192.168/16, each once, sorted as text (so 10.0.0.10 comes before 10.0.0.9).
QStringList privateIPv4Addresses();
// The same rule over a given interface list (getifaddrs' shape).
QStringList privateIPv4AddressesFrom(const ifaddrs* list);

}  // namespace quorvel
