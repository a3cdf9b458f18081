// A bridge client behind the relay double, as the relay benches start it: ours (the
// quorvel-frp-bridge command) or the relay double's reference client, on a public port of
// its own, forwarding to a local service, and waited for until its proxy answers.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <string>

#include "bridge_config.hpp"
#include "frp_client_process.hpp"
#include "relay_double.hpp"

namespace frp_bench {

// The relay double's reference client, built beside it; empty in a build without Go.
inline std::string reference_client() {
  std::string program = RelayDouble::program();
  if (program.empty()) return {};
  return program.substr(0, program.rfind('/')) + "/relay-refclient";
}

struct Client {
  std::string name;  // as the benches print it
  Child child;
  int remote = 0;    // the proxy's public port
};

// `ours` is the path of our bridge command, `reference` the reference client's; the
// client's configuration is written into `dir`. Empty when the proxy never came up; the
// client is then stopped, so a failed bench leaves no bridge behind.
inline std::optional<Client> start_client(RelayDouble& relay, bool use_ours, const std::string& ours,
                                          const std::string& reference, const std::string& proxy,
                                          const std::string& forward, const std::string& dir) {
  Client c;
  c.name = use_ours ? "ours (quorvel-frp-bridge)" : "reference (relay-refclient)";
  c.remote = free_port();
  nlohmann::json cfg{{"serverAddr", "127.0.0.1"},
                     {"serverPort", relay.relay_port()},
                     {"tlsServerName", "relay.test"},
                     {"trustedCaPem", relay.read_ca("relay-ca.pem")},
                     {"token", relay.token()},
                     {"proxyName", proxy},
                     {"remotePort", c.remote},
                     {"leaseExpiresAt", quorvel::frp::unix_now() + 3000}};
  const std::string path = dir + "/c.json";
  std::ofstream(path) << cfg.dump();
  c.child = use_ours ? spawn({ours, "--config", path, "--forward", forward})
                     : spawn({reference, "frp", "--config", path, "--local", forward});
  if (!wait_ready(c.remote)) {
    kill(c.child.pid, SIGKILL);
    waitpid(c.child.pid, nullptr, 0);
    return std::nullopt;
  }
  return c;
}

}  // namespace frp_bench
