// The signaling task: keeps this host known at the signaling relay under its device code,
// proves the device with an Ed25519 signature over the relay's challenge, optionally
// registers it with a salted scrypt hash of the access password, passes the browser's
// offer and candidates to the main loop and the host's answer back, and reconnects after
// every loss unless the relay's close code says registration cannot succeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keystore.hpp"
#include "signaling_messages.hpp"
#include "kit/asio.hpp"
#include "kit/blocking_pool.hpp"
#include "kit/bounded_queue.hpp"
#include "kit/ed25519.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace larkspire_tunnel {

// What the task tells the main loop.
namespace signal {
struct Connected {};  // the WebSocket to the relay is open (the relay link is up)
struct AuthOk {
  kit::json::Json ice_servers;  // the relay's "iceServers" array, empty when absent
  bool registered = false;
};
struct Failed {
  std::string text;
};
struct IdRotated {
  std::string code;
};
struct Offer {
  std::string sdp;
};
struct Candidate {
  std::string candidate;
  std::string mid;
};
struct PeerLeft {};
struct Disconnected {};
}  // namespace signal
using SignalEvent = std::variant<signal::Connected, signal::AuthOk, signal::Failed, signal::IdRotated,
                                 signal::Offer, signal::Candidate, signal::PeerLeft, signal::Disconnected>;

struct SignalingTimings {
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(25);
  std::chrono::steady_clock::duration silence = std::chrono::seconds(75);
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reconnect = std::chrono::seconds(3);
  // Connect, TLS and upgrade together: a relay that takes the TCP connection and never
  // answers must not hold the task.
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(15);
};

// Forced code changes over the life of one task before it gives up.
inline constexpr std::uint32_t kMaxRotations = 64;

struct SignalingContext {
  std::string relay_url;  // "ws://" or "wss://", without a query of its own
  std::string device_id;
  std::string device_name;
  std::optional<kit::SecretString> access_password;
  std::shared_ptr<KeyStore> key_store;
  kit::ed25519::SigningKey signing_key;
  kit::QueueReceiver<kit::json::Json> messages;  // from the main loop, sent as they come
  kit::QueueSender<SignalEvent> events;           // to the main loop; a failure is ignored
  std::shared_ptr<kit::BlockingPool> blocking;    // scrypt and key-store file work
  SignalingTimings timings = {};
};

// The task. Ends only when the relay refuses the device for good or the forced code
// changes exceed their limit; otherwise it runs until cancelled.
kit::awaitable<void> signaling_loop(SignalingContext ctx);

// Base64 of the Ed25519 signature over the nonce immediately followed by the code.
kit::Result<std::string> sign_challenge(const kit::ed25519::SigningKey& key, std::string_view nonce,
                                        std::string_view device_code);
std::string keystore_pub_b64(const kit::ed25519::SigningKey& key);
// Device codes are ASCII digits, so the query carries them as they are.
std::string urlencoding_encode(std::string_view device_code);
// 128 lower-case hex digits: scrypt (N 16384, r 8, p 1, 64 bytes) of the password with
// the salt's ASCII text as salt.
kit::Result<kit::SecretString> password_hash_hex(std::string_view password, std::string_view salt_hex);

struct AuthInput {
  std::string_view nonce;
  std::string_view device_code;
  std::string_view device_name;
  const kit::SecretString* password = nullptr;  // null: no "register"
};
// The "auth" message text; "register" (with a fresh salt) when a password is given.
kit::Result<kit::SecretString> auth_message(const kit::ed25519::SigningKey& key, const AuthInput& in);

}  // namespace larkspire_tunnel
