#include "frp-client/src/signed_request.hpp"

#include <openssl/evp.h>

#include "frp-client/src/identity.hpp"
#include "kit/random.hpp"

namespace frp_client {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void hex_into(std::string& out, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

}  // namespace

bool id_text(std::string_view s, std::size_t lo, std::size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<Challenge> parse_challenge(std::string_view body) {
  auto j = kit::json::try_parse(body);
  if (!j) return std::nullopt;
  try {
    kit::json::ObjectReader r(*j, "challenge");
    Challenge c;
    c.challenge_id = r.req<std::string>("challengeId");
    c.nonce = r.req<std::string>("nonce");
    c.expires_at = r.req<std::uint64_t>("expiresAt");
    r.finish();
    return c;
  } catch (const kit::json::ReadError&) {
    return std::nullopt;
  }
}

void wipe_strings(kit::json::Json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    kit::wipe(s.data(), s.capacity());
    s.clear();
  } else if (j.is_structured()) {
    for (auto& v : j) wipe_strings(v);
  }
}

void SecretJson::wipe() { wipe_strings(j_); }

std::string sha256_hex(std::string_view bytes) {
  std::uint8_t digest[32];
  unsigned int len = 0;
  std::string out;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) return out;
  out.reserve(64);
  hex_into(out, digest, 32);
  return out;
}

kit::Result<kit::SecretString> random_token() {
  kit::SecretBytes raw(32);
  if (!kit::random::fill(raw.data(), raw.size())) return kit::fail("系统随机数不可用");
  std::string hex;
  hex.reserve(64);
  hex_into(hex, raw.data(), raw.size());
  return kit::SecretString(std::move(hex));
}

kit::Result<SignedRequest> SignedRequest::create(const DeviceIdentity& identity, const Challenge& challenge,
                                                 SecretJson payload, std::uint64_t now) {
  if (challenge.expires_at <= now || !valid_challenge_text(challenge.nonce) ||
      !valid_challenge_text(challenge.challenge_id))
    return kit::fail("FRP 挑战已过期或格式无效");
  auto& p = payload.get();
  if (!p.is_object()) return kit::fail("FRP 请求必须是 JSON 对象");
  p["deviceId"] = identity.id();
  p["publicKey"] = identity.public_key();

  SignedRequest out;
  // Compact with the keys in byte order: the service recomputes this form and refuses
  // any other, and the digest below covers these very bytes.
  std::string bytes;
  try {
    bytes = p.dump(-1, ' ', false, kit::json::Json::error_handler_t::strict);
  } catch (const kit::json::Json::exception&) {
    return kit::fail("FRP 请求编码失败");
  }
  out.payload = kit::SecretString(std::move(bytes));
  if (out.payload.size() > kControlBodyLimit) return kit::fail("FRP 请求超过64KiB");

  std::string message;
  message.reserve(kProtocolLabel.size() + challenge.nonce.size() + 1 + 64);
  message.append(kProtocolLabel).append(challenge.nonce).append("\n").append(sha256_hex(out.payload.view()));
  kit::SecretString signed_message(std::move(message));
  auto signature = identity.sign(signed_message.view());
  if (!signature) return kit::fail(signature.error());

  const std::string id_json = kit::json::Json(challenge.challenge_id).dump();
  const std::string sig_json = kit::json::Json(*signature).dump();
  std::string envelope;
  envelope.reserve(16 + id_json.size() + 13 + sig_json.size() + 11 + out.payload.size() + 1);
  envelope.append("{\"challengeId\":").append(id_json);
  envelope.append(",\"signature\":").append(sig_json);
  envelope.append(",\"payload\":").append(out.payload.view()).append("}");
  out.envelope = kit::SecretString(std::move(envelope));
  if (out.envelope.size() > kControlBodyLimit) return kit::fail("FRP 请求超过64KiB");
  return out;
}

}  // namespace frp_client
