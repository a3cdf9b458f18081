// What the control-client tests share: scratch identities and a lease text to vary.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../identity/fixture.hpp"
#include "frp-client/src/identity.hpp"
#include "kit/base64.hpp"

namespace frptest {

namespace fs = std::filesystem;

using idtest::TempDir;

// A new identity of its own directory (unregistered, a random six-digit number).
inline frp_client::DeviceIdentity new_identity(const TempDir& t, const char* name = "id") {
  auto made = frp_client::DeviceIdentity::load_or_create(t.path() / name, std::nullopt);
  if (!made) ADD_FAILURE() << made.error();
  return std::move(made).value();
}

// The identity of seed 00..1f under `device_id`.
inline frp_client::DeviceIdentity vector_identity(const TempDir& t, const std::string& device_id = "123456") {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(i);
  const fs::path dir = t.path() / ("vec-" + device_id);
  fs::create_directories(dir);
  {
    std::ofstream(dir / "identity.json") << R"({"schema":1,"deviceId":")" << device_id << R"(","seed":")"
                                         << kit::base64::encode(seed) << R"(","registered":false})";
  }
  ::chmod((dir / "identity.json").c_str(), 0600);
  auto made = frp_client::DeviceIdentity::load_or_create(dir, std::nullopt);
  if (!made) ADD_FAILURE() << made.error();
  return std::move(made).value();
}

inline const char* kCaPem =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUU2FtcGxl\n-----END CERTIFICATE-----\n";

// A lease that passes every check for device `id` at time `now` from the service at
// https://relay.example:8443/p2p/frp/v1/.
inline nlohmann::json lease_json(const std::string& id, std::uint64_t now) {
  return {
      {"schema", 2},
      {"deviceId", id},
      {"leaseId", "lease-0123456789abcdef"},
      {"generation", 7},
      {"publicOrigin", "https://relay.example:9443/"},
      {"discoveryUrl", "https://relay.example:8443/p2p/" + id + "/"},
      {"renewAfter", now + 300},
      {"gatewayCaPem", kCaPem},
      {"config",
       {{"serverAddr", "relay.example"},
        {"serverPort", 7000},
        {"tlsServerName", "relay.example"},
        {"trustedCaPem", kCaPem},
        {"token", "0123456789abcdef-token"},
        {"proxyName", "desk-" + id},
        {"remotePort", 20000},
        {"leaseExpiresAt", now + 600}}},
  };
}

}  // namespace frptest
