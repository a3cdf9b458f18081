// The `identity` record: which host run and which login session a viewer is talking to.
// The hello message of the viewer WebSocket and the session query both carry it; a
// browser compares "hostInstance" and "sessionId" to recognise a reconnection to the
// same run and login.
#pragma once

#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace lk {

enum class Transport { websocket, frp };  // frp: served through the relay's in-memory listener

inline constexpr std::string_view kBuild = "mac-0.2.18-control-v3";
inline constexpr std::string_view kMediaPull = "batch-v1";

// The host run's side of the record, held by the server's shared state.
struct HostRun {
  std::string host_instance;  // token made at server start
  Transport transport = Transport::websocket;
};

// 64 lowercase hex digits: SHA-256 over a fixed label, the host instance token and the
// session token, without separators. Does not reveal the session token.
std::string session_id(std::string_view host_instance, std::string_view session_token);

// {"build","clipboard","hostInstance","mediaPull","sessionId","transport"}.
kit::json::Json session_identity(const HostRun& run, std::string_view session_token);

}  // namespace lk
