#include "identity.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "token.hpp"

namespace lk {

namespace {
// Separates these digests from any other SHA-256 over the same tokens; must stay the
// same across runs and releases, or browsers stop recognising reconnections.
constexpr std::string_view kSessionIdLabel = "larkspire-session-identity-1";
static_assert(kSessionIdLabel.size() == 28);
}  // namespace

std::string session_id(std::string_view host_instance, std::string_view session_token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, kSessionIdLabel.data(), kSessionIdLabel.size()) == 1 &&
            EVP_DigestUpdate(ctx, host_instance.data(), host_instance.size()) == 1 &&
            EVP_DigestUpdate(ctx, session_token.data(), session_token.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-256 unavailable");
  std::string out(2 * sizeof digest, '0');
  hex_lower(digest, sizeof digest, out.data());
  return out;
}

kit::json::Json session_identity(const HostRun& run, std::string_view session_token) {
  return {
      {"build", kBuild},
      {"clipboard", {{"read", true}, {"write", true}, {"mimeTypes", kit::json::Json::array({"text/plain", "image/png"})}}},
      {"hostInstance", run.host_instance},
      {"mediaPull", kMediaPull},
      {"sessionId", session_id(run.host_instance, session_token)},
      {"transport", run.transport == Transport::frp ? "frp" : "websocket"},
  };
}

}  // namespace lk
