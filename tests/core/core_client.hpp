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

// A blocking TCP connection to 127.0.0.1:port from `source` (any 127.x.y.z address is
// this machine: many peers on loopback); -1 when it fails.
int connect_from(const char* source, std::uint16_t port);
// Sends all of `bytes`.
void send_all(int fd, const std::string& bytes);
// Reads until the answer's head is complete, the peer closes
// or `timeout_ms` passes.
std::string read_head(int fd, int timeout_ms = 5000);
// True once the peer has closed (end of stream or reset) within `timeout_ms`; what it
// sent before is appended to `seen`.
bool closed_within(int fd, int timeout_ms, std::string* seen = nullptr);
// Nothing to read and no close seen right now.
bool quiet_now(int fd);

}  // namespace lk::test
