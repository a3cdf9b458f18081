// A self-signed certificate made in memory, for configurations that need a CA text.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

inline std::string make_test_ca_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test ca"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_sign(x, key, nullptr);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long len = BIO_get_mem_data(b, &p);
  std::string out(p, len);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}
