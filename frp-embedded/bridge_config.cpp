#include "bridge_config.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kit/json.hpp"

namespace quorvel::frp {

namespace {

kit::Error config_error() { return kit::fail(kConfigError); }

bool is_ldh_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (unsigned char c : l) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A null value leaves the field as it was (empty), which its rule then refuses.
template <class T>
void read_field(kit::json::ObjectReader& r, const char* key, T& out) {
  if (auto v = r.opt_nullable<T>(key)) out = std::move(*v);
}

}  // namespace

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool valid_frp_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string text(host);
  unsigned char a4[4];
  if (inet_pton(AF_INET, text.c_str(), a4) == 1) {
    std::uint32_t v = (std::uint32_t(a4[0]) << 24) | (a4[1] << 16) | (a4[2] << 8) | a4[3];
    if (v == 0) return false;
    if (a4[0] >= 224 && a4[0] <= 239) return false;  // multicast
    return true;
  }
  unsigned char a6[16];
  if (inet_pton(AF_INET6, text.c_str(), a6) == 1) {
    static const unsigned char zero[16] = {};
    if (std::memcmp(a6, zero, 16) == 0) return false;
    if (a6[0] == 0xff) return false;  // multicast
    // An IPv4-mapped address is judged as the IPv4 address it carries.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6, mapped, 12) == 0) {
      if ((a6[12] | a6[13] | a6[14] | a6[15]) == 0) return false;
      if (a6[12] >= 224 && a6[12] <= 239) return false;
    }
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_ldh_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_proxy_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

X509StorePtr ca_store_from_pem(std::string_view pem, int* count) {
  if (count) *count = 0;
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      // Trailing bytes after the certificate make the block unparsable as one.
      if (cert && p == data + len && X509_STORE_add_cert(store.get(), cert) == 1) ++added;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count) *count = added;
  if (added == 0) return nullptr;
  return store;
}

kit::Status validate_bridge_config(const BridgeConfig& c, std::int64_t now) {
  if (!valid_frp_host(c.server_addr)) return config_error();
  if (c.server_port < 1 || c.server_port > 65535) return config_error();
  if (!valid_frp_host(c.tls_server_name)) return config_error();
  if (!valid_proxy_name(c.proxy_name)) return config_error();
  if (c.remote_port < 10000 || c.remote_port > 65535) return config_error();
  if (c.token.size() < 16 || c.token.size() > 4096) return config_error();
  if (c.trusted_ca_pem.size() > kMaxCaPemBytes) return config_error();
  if (!(now < c.lease_expires_at && c.lease_expires_at <= now + kMaxLeaseAheadSeconds)) return config_error();
  if (!ca_store_from_pem(c.trusted_ca_pem)) return config_error();
  return kit::ok();
}

kit::Result<BridgeConfig> parse_bridge_config(std::string_view bytes, std::int64_t now) {
  if (bytes.empty() || bytes.size() > kMaxConfigBytes) return config_error();
  BridgeConfig c;
  try {
    // Trailing data after the one value is refused by the parser; white space is not.
    kit::json::Json j = kit::json::parse(bytes);
    kit::json::ObjectReader r(j, "configuration");
    read_field(r, "serverAddr", c.server_addr);
    read_field(r, "serverPort", c.server_port);
    read_field(r, "tlsServerName", c.tls_server_name);
    read_field(r, "trustedCaPem", c.trusted_ca_pem);
    std::string token;
    read_field(r, "token", token);
    c.token = kit::SecretString(std::move(token));
    read_field(r, "proxyName", c.proxy_name);
    read_field(r, "remotePort", c.remote_port);
    read_field(r, "leaseExpiresAt", c.lease_expires_at);
    r.finish();
  } catch (const kit::json::ReadError&) {
    return config_error();
  }
  if (auto s = validate_bridge_config(c, now); !s) return config_error();
  return c;
}

}  // namespace quorvel::frp
