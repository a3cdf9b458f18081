// A blocking loopback client and server helpers for the core's tests.
#pragma once

#include <cstdint>
#include <string>

namespace lk::test {

// Sends `raw` to 127.0.0.1:port and reads until the peer closes or `timeout_ms` passes.
std::string round_trip(std::uint16_t port, const std::string& raw, int timeout_ms = 20000);
// Starts the core on an ephemeral port with this password; returns the bound port.
std::uint16_t start_local(const std::string& password = "secret123");
// Whether 127.0.0.1:port can be bound right now.
bool port_free(std::uint16_t port);
// A port that was free a moment ago.
std::uint16_t free_port();
std::string status();

}  // namespace lk::test
