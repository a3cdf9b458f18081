// The relay client's blocking HTTPS client over libcurl: https only, no proxy (neither
// configured nor from the environment), no redirects, a total time-out of 2 s per request,
// and, when given a CA bundle, trust in exactly its certificates. Reply bodies are kept in
// wiped buffers, bounded while they arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace frp_client {

inline constexpr std::size_t kCaBundleLimit = 32768;

struct HttpsRequest {
  std::string method = "POST";
  std::string url;
  // An empty value removes one of curl's default headers (such as Accept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
  // Bytes of body kept at most; one more byte ends the transfer as `too_large`.
  std::size_t body_limit = 65536;
};

struct HttpsReply {
  enum class Outcome {
    ok,         // `status` and `body` hold the answer
    network,    // no answer: connection, TLS or time-out before the headers
    read,       // the headers came, the body did not arrive whole
    too_large,  // the body passed `body_limit`
  };
  Outcome outcome = Outcome::network;
  long status = 0;  // also for `read` and `too_large`
  kit::SecretString body;
};

class HttpsClient {
 public:
  // Empty `ca_pem`: the platform's roots. Otherwise at most 32,768 bytes ("FRP CA 证书过大")
  // holding at least one PEM certificate ("FRP CA 证书无效"), and only those are trusted.
  static kit::Result<HttpsClient> build(std::string_view ca_pem);

  HttpsReply send(const HttpsRequest& request) const;

  // For tests: the total time-out of each request (2 s unless changed).
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  struct Store;
  explicit HttpsClient(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<Store> store_;  // null: the platform's roots
  std::chrono::milliseconds timeout_{2000};
};

inline kit::Result<HttpsClient> build_http_client(std::string_view ca_pem) { return HttpsClient::build(ca_pem); }

}  // namespace frp_client
