// Whether internet access can reach a control service: the address a start in internet
// mode would use (QUORVEL_FRP_CONTROL_URL when it is set and UTF-8, else the build's own)
// is an HTTPS address of a host that can exist. A build without a deployment's address
// carries a placeholder under ".invalid", a name that never resolves; internet access
// then starts off, so that a first start shares on this machine and the LAN.
#pragma once

#include <QString>

namespace quorvel {

bool namesControlService(const QString& address);
QString controlServiceAddress();
inline bool controlServiceConfigured() { return namesControlService(controlServiceAddress()); }

}  // namespace quorvel
