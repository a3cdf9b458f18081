#include "app/private_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace quorvel {

namespace {

bool inPrivateRange(const QString& text) {
  std::vector<long> parts;
  for (const QString& part : text.split('.', Qt::SkipEmptyParts)) {
    bool ok = false;
    const long n = part.toLong(&ok, 10);
    if (ok) parts.push_back(n);
  }
  if (parts.size() != 4) return false;
  const long a = parts[0], b = parts[1];
  return a == 10 || (a == 100 && b >= 64 && b <= 127) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

}  // namespace

QStringList privateIPv4AddressesFrom(const ifaddrs* list) {
  QStringList out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char host[1025];
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    const QString text = QString::fromUtf8(host);
    if (inPrivateRange(text) && !out.contains(text)) out << text;
  }
  std::sort(out.begin(), out.end());
  return out;
}

QStringList privateIPv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  QStringList out = privateIPv4AddressesFrom(list);
  freeifaddrs(list);
  return out;
}

}  // namespace quorvel
