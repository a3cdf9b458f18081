// A stand-in for the signaling relay, for tests: the host side follows a script per
// connection (challenge, auth answer, odd messages, a close with a code after a delay,
// or silence), viewers pair with a host by `?role=viewer&device=N`, every message and
// connection event is recorded (and written as JSON lines when asked), and plain HTTP
// requests are served from a directory (the outer page of the browser tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/json.hpp"

namespace relay_double {

using kit::json::Json;

struct HostStep {
  // Sent right after the upgrade; none: no challenge.
  std::optional<Json> challenge = Json{{"type", "challenge"}, {"nonce", "nonce-1"}};
  std::string auth = "ok";          // the answer to "auth": "ok", "failed" or "none"
  Json auth_ok = Json::object();    // members added to {"type":"auth-ok"}
  std::optional<std::string> auth_error;  // "error" of "auth-failed"
  std::vector<Json> after_auth;     // sent after the answer, in order
  std::optional<std::uint16_t> close_code;  // close with this code ...
  int close_after_ms = 0;                   // ... this long after the upgrade
  bool silent = false;  // after the upgrade: send nothing, read nothing (so no pongs either)
};

// The n-th host connection follows host[n]; the last step repeats.
struct Script {
  std::vector<HostStep> host{HostStep{}};
};
Script script_from_json(const Json& j);  // throws kit::json::ReadError

struct Options {
  Script script;
  std::uint16_t port = 0;
  std::string cert_file, key_file;  // both set: TLS
  std::string www_dir;              // empty: no HTTP files
  std::string record_file;          // empty: records kept in memory only
};

class RelayDouble {
 public:
  explicit RelayDouble(Options o);  // listens on 127.0.0.1 and runs a thread of its own
  ~RelayDouble();
  std::uint16_t port() const;

  // Records: {"event":"open"|"close"|"ping","conn":n,"role":..,"device":..} and
  // {"event":"message","conn":n,"role":..,"device":..,"text":..,"json":..}.
  std::vector<Json> records() const;
  // Waits (at most `limit`) until `pred` holds over the records.
  bool wait_for(const std::function<bool(const std::vector<Json>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Sends `msg` to every open host connection of `device`.
  void send_to_host(const std::string& device, const Json& msg);
  // Closes every open host connection of `device` with `code`, after what was sent before.
  void close_host(const std::string& device, std::uint16_t code);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The records that match `event` (and, when given, `role`).
std::vector<Json> select(const std::vector<Json>& records, const std::string& event, const std::string& role = "");

}  // namespace relay_double
