#include "frp-client/src/https_client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>


namespace frp_client {

struct HttpsClient::Store {
  X509_STORE* store = nullptr;
  ~Store() { X509_STORE_free(store); }
};

namespace {

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct Transfer {
  const HttpsRequest* request = nullptr;
  HttpsReply reply;
  std::string body;      // reserved once, so no unwiped copy is ever left behind
  bool headers_done = false;
  bool over_limit = false;
  X509_STORE* store = nullptr;

  ~Transfer() { kit::wipe(body.data(), body.capacity()); }
};

size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(buffer, size * count);
  if (line == "\r\n" || line == "\n") t->headers_done = true;
  return size * count;
}

size_t on_body(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->body.size() + len > t->request->body_limit) {
    t->over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(buffer, len);
  return len;
}

// Replaces the context's trust store with one holding the bundle's certificates only.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!X509_STORE_up_ref(t->store)) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), t->store);  // takes that reference
  return CURLE_OK;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    // Header lines may carry secrets (the ingress probe's challenge).
    for (curl_slist* n = headers; n; n = n->next) kit::wipe(n->data, std::strlen(n->data));
    curl_slist_free_all(headers);
  }
};

}  // namespace

kit::Result<HttpsClient> HttpsClient::build(std::string_view ca_pem) {
  if (ca_pem.size() > kCaBundleLimit) return kit::fail("FRP CA 证书过大");
  if (!curl_ready()) return kit::fail("无法创建 FRP HTTPS 客户端");
  if (ca_pem.empty()) return HttpsClient(nullptr);
  // A bundle is pinned through the TLS context; a curl without that hook could not pin it.
  {
    Easy probe;
    if (!probe.h || curl_easy_setopt(probe.h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) != CURLE_OK)
      return kit::fail("无法创建 FRP HTTPS 客户端");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())),
                                                 &BIO_free);
  auto store = std::make_shared<Store>();
  store->store = X509_STORE_new();
  if (!bio || !store->store) return kit::fail("无法创建 FRP HTTPS 客户端");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (!infos) return kit::fail("FRP CA 证书无效");
  int added = 0;
  bool failed = false;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (!info->x509) continue;
    if (X509_STORE_add_cert(store->store, info->x509) == 1)
      ++added;
    else
      failed = true;  // the same certificate twice is not a failure in OpenSSL 3
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (failed && added == 0) return kit::fail("无法创建 FRP HTTPS 客户端");
  if (added == 0) return kit::fail("FRP CA 证书无效");
  return HttpsClient(std::move(store));
}

HttpsReply HttpsClient::send(const HttpsRequest& request) const {
  Transfer t;
  t.request = &request;
  t.body.reserve(request.body_limit + 1);
  Easy e;
  if (!e.h) return std::move(t.reply);  // network: no transfer could be made
  for (const auto& [name, value] : request.headers) {
    // An empty value turns one of curl's own headers off (curl's "Name:" form).
    const kit::SecretString line(value.empty() ? name + ":" : name + ": " + value);
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip inside the 2 s.
  e.headers = curl_slist_append(e.headers, "Expect:");
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e.h, o, v);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off every proxy, those of the environment included.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTPHEADER, e.headers);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    // Never a null pointer: curl would then read the body from standard input.
    set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (store_) {
    t.store = store_->store;
    // The bundle alone: no file or directory of the system, and no store cached by curl.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, &t);
  }
  if (rc != CURLE_OK) return std::move(t.reply);
  const CURLcode result = curl_easy_perform(e.h);
  if (t.over_limit || (result != CURLE_OK && t.headers_done)) {
    t.reply.outcome = t.over_limit ? HttpsReply::Outcome::too_large : HttpsReply::Outcome::read;
    // The status came with the headers: a caller may look at it before the body.
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &t.reply.status);
  } else if (result != CURLE_OK) {
    t.reply.outcome = HttpsReply::Outcome::network;
  } else {
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    t.reply.outcome = status > 0 ? HttpsReply::Outcome::ok : HttpsReply::Outcome::network;
    t.reply.status = status;
    t.reply.body = kit::SecretString(std::string_view(t.body));
  }
  return std::move(t.reply);
}

}  // namespace frp_client
