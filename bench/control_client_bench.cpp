// Latency of the control client's signed calls against the control double on loopback:
// each acquire, renew and release is a challenge and a signed envelope over a fresh TLS
// connection. Prints the median and the 95th percentile per operation.
//   control_client_bench [ROUNDS]   (run it inside `unshare -n` with lo up)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../tests/frp_client/relay_double.hpp"
#include "frp-client/src/control.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-8s n=%zu median=%.2f ms p95=%.2f ms max=%.2f ms\n", name, v.size(), v[v.size() / 2],
              v[v.size() * 95 / 100], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  frptest::RelayDouble relay(LK_RELAY_DOUBLE);
  if (!relay.started()) {
    std::fprintf(stderr, "relay-double did not start\n");
    return 1;
  }
  auto identity = frp_client::DeviceIdentity::load_or_create(relay.dir() / "identity", std::nullopt);
  if (!identity) return std::fprintf(stderr, "%s\n", identity.error().c_str()), 1;
  auto client = frp_client::ControlClient::create(relay.base_url(), relay.ca(), std::move(*identity));
  if (!client) return std::fprintf(stderr, "%s\n", client.error().c_str()), 1;
  std::vector<double> acquire, renew, release;
  for (int i = 0; i < rounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto lease = client->acquire();
    acquire.push_back(ms_since(t));
    if (!lease) return std::fprintf(stderr, "acquire: %s\n", lease.error().message.c_str()), 1;
    t = std::chrono::steady_clock::now();
    auto renewal = client->renew(*lease);
    renew.push_back(ms_since(t));
    if (!renewal) return std::fprintf(stderr, "renew: %s\n", renewal.error().message.c_str()), 1;
    t = std::chrono::steady_clock::now();
    auto released = client->release(*lease);
    release.push_back(ms_since(t));
    if (!released) return std::fprintf(stderr, "release: %s\n", released.error().message.c_str()), 1;
  }
  report("acquire", acquire);
  report("renew", renew);
  report("release", release);
  return 0;
}
