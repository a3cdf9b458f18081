#include "tls.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace lk {

namespace ip = boost::asio::ip;

struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~SelfSigned() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

namespace {

std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e) {
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + ": " + buf;
  }
  return what;
}

bool less_address(const ip::address& a, const ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

bool add_san(GENERAL_NAMES* names, int type, const unsigned char* data, int len) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) return false;
  if (type == GEN_DNS) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || !ASN1_STRING_set(s, data, len)) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  } else {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!s || !ASN1_OCTET_STRING_set(s, data, len)) {
      ASN1_OCTET_STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  }
  return sk_GENERAL_NAME_push(names, gn) > 0;
}

bool add_ip(GENERAL_NAMES* names, const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return add_san(names, GEN_IPADD, b.data(), static_cast<int>(b.size()));
  }
  auto b = a.to_v6().to_bytes();
  return add_san(names, GEN_IPADD, b.data(), static_cast<int>(b.size()));
}

}  // namespace

std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      if ((a.to_uint() >> 24) == 127) continue;
      out.emplace_back(a);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      ip::address_v6 a(b);  // without the scope: the certificate holds the bare address
      if (a.is_loopback()) continue;
      out.emplace_back(a);
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(), less_address);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

kit::Result<SelfSignedPtr> make_self_signed(const std::vector<ip::address>& extra) {
  auto out = std::make_shared<SelfSigned>();
  out->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!out->key) return kit::fail(openssl_error("key generation failed"));
  out->cert = X509_new();
  if (!out->cert) return kit::fail(openssl_error("X509_new failed"));
  X509* x = out->cert;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return kit::fail(openssl_error("random serial failed"));
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  ok = ok && X509_set_version(x, 2) && X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600) &&
       X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600) && X509_set_pubkey(x, out->key);
  if (!ok) return kit::fail(openssl_error("certificate parameters failed"));
  X509_NAME* name = X509_get_subject_name(x);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Larkspire"), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(x, name))
    return kit::fail(openssl_error("certificate name failed"));

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  ok = names && add_san(names, GEN_DNS, reinterpret_cast<const unsigned char*>("localhost"), 9) &&
       add_ip(names, ip::make_address("127.0.0.1")) && add_ip(names, ip::make_address("::1"));
  for (auto& a : extra) ok = ok && add_ip(names, a);
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  if (!ok) return kit::fail(openssl_error("certificate names failed"));
  if (X509_sign(x, out->key, EVP_sha256()) == 0) return kit::fail(openssl_error("certificate signing failed"));
  return out;
}

kit::Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const SelfSigned& cert) {
  namespace ssl = boost::asio::ssl;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    if (!SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION))
      return kit::fail(openssl_error("protocol versions"));
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    ctx->set_verify_mode(ssl::verify_none);
    if (SSL_CTX_use_certificate(c, cert.cert) != 1 || SSL_CTX_use_PrivateKey(c, cert.key) != 1 ||
        SSL_CTX_check_private_key(c) != 1)
      return kit::fail(openssl_error("certificate and key"));
    return ctx;
  } catch (const std::exception& e) {
    return kit::fail(e.what());
  }
}

std::string certificate_pem(const SelfSigned& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_X509(bio, cert.cert)) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

}  // namespace lk
