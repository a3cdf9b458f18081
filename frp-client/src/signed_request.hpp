// Signed requests to the control service: the one-time challenge it hands out, and the
// envelope that proves the device, {"challengeId":...,"signature":...,"payload":{...}},
// whose signature covers a protocol label, the challenge's nonce and the SHA-256 digest of
// the exact payload bytes that the envelope carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.hpp"
#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace frp_client {

class DeviceIdentity;

// The control service expects exactly this line in front of every signed message.
inline constexpr std::string_view kProtocolLabel = "QUORVEL-FRP/v1\n";
static_assert(kProtocolLabel.size() == 15);

inline constexpr std::size_t kControlBodyLimit = 65536;

struct Challenge {
  std::string challenge_id;
  std::string nonce;
  std::uint64_t expires_at = 0;
};

// The reply of POST "challenge": exactly the three members with their JSON types. The
// rules of their values are checked when a request is signed.
std::optional<Challenge> parse_challenge(std::string_view body);

// `lo` to `hi` characters, each of A-Z, a-z, 0-9, "-" and "_": the alphabet of the
// service's identifiers (challenges, nonces, leases, proxies).
bool id_text(std::string_view s, std::size_t lo, std::size_t hi);
// A challenge identifier or nonce: 1 to 128 of those.
inline bool valid_challenge_text(std::string_view s) { return id_text(s, 1, 128); }

// A JSON payload whose strings are wiped when it goes: payloads carry request identifiers
// and probe tokens.
class SecretJson {
 public:
  SecretJson() = default;
  explicit SecretJson(kit::json::Json j) : j_(std::move(j)) {}
  SecretJson(SecretJson&&) noexcept = default;
  SecretJson& operator=(SecretJson&& o) noexcept {
    wipe();
    j_ = std::move(o.j_);
    return *this;
  }
  SecretJson(const SecretJson&) = delete;
  SecretJson& operator=(const SecretJson&) = delete;
  ~SecretJson() { wipe(); }
  kit::json::Json& get() { return j_; }
  const kit::json::Json& get() const { return j_; }

 private:
  void wipe();
  kit::json::Json j_;
};

// Every string value of `j`, at any depth, overwritten with zero bytes.
void wipe_strings(kit::json::Json& j);

struct SignedRequest {
  kit::SecretString payload;   // the compact, key-sorted payload bytes that were signed
  kit::SecretString envelope;  // the body of POST "lease"

  // Fails with the text of the rule that did not hold.
  static kit::Result<SignedRequest> create(const DeviceIdentity& identity, const Challenge& challenge,
                                           SecretJson payload, std::uint64_t now);
};

// 64 lowercase hexadecimal digits of 32 random bytes, or "系统随机数不可用".
kit::Result<kit::SecretString> random_token();

// The lowercase hexadecimal SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace frp_client
