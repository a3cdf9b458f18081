#include "frp_message.hpp"

#include <openssl/evp.h>

#include "kit/secret.hpp"

namespace quorvel::frp {

std::string encode_message(char type, const kit::json::Json& body) {
  std::string json = kit::json::dump(body);
  std::string out;
  out.reserve(kFrameHeaderSize + json.size());
  out.push_back(type);
  std::uint64_t n = json.size();
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += json;
  return out;
}

ParseState parse_message(std::string_view in, Message& out, std::size_t& consumed) {
  if (in.size() < kFrameHeaderSize) return ParseState::need_more;
  std::uint64_t raw = 0;
  for (int i = 1; i <= 8; ++i) raw = (raw << 8) | static_cast<unsigned char>(in[i]);
  auto len = static_cast<std::int64_t>(raw);
  if (len < 0 || len > kMaxMessageBytes) return ParseState::refused;
  if (in.size() < kFrameHeaderSize + static_cast<std::size_t>(len)) return ParseState::need_more;
  auto body = kit::json::try_parse(in.substr(kFrameHeaderSize, static_cast<std::size_t>(len)),
                                   kit::json::Duplicates::last_wins);
  if (!body || !body->is_object()) return ParseState::refused;
  out.type = in[0];
  out.body = std::move(*body);
  consumed = kFrameHeaderSize + static_cast<std::size_t>(len);
  return ParseState::done;
}

std::string text_field(const kit::json::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string privilege_key(std::string_view token, std::int64_t timestamp) {
  std::string input(token);
  input += std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), digest, &n, EVP_md5(), nullptr);
  kit::wipe(input.data(), input.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace quorvel::frp
