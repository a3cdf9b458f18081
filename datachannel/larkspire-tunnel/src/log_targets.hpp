#pragma once

// The log targets of the tunnel's parts: a log filter picks a part by its name
// ("larkspire_tunnel=debug" takes them all).
namespace larkspire_tunnel::log_target {

inline constexpr const char* api = "larkspire_tunnel::api";
inline constexpr const char* frames = "larkspire_tunnel::frames";
inline constexpr const char* keystore = "larkspire_tunnel::keystore";
inline constexpr const char* local_ws = "larkspire_tunnel::local_ws";
inline constexpr const char* signaling = "larkspire_tunnel::signaling";
inline constexpr const char* webrtc = "larkspire_tunnel::webrtc";

}  // namespace larkspire_tunnel::log_target
