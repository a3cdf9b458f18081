// What a route handler sees of one HTTP request: method, path, headers, the peer and a
// way to read the body under a limit. The HTTP library stays behind it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kit/asio.hpp"
#include "kit/result.hpp"

namespace lk {

namespace asio = boost::asio;

// Why a body could not be read: too large (413), or the connection failed or timed out.
enum class BodyError { too_large, failed };

struct BodyResult {
  std::optional<std::string> body;
  BodyError error = BodyError::failed;
};

struct Request {
  std::string method;  // "GET", "POST", ... (HEAD arrives as GET with `head` set)
  bool head = false;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::optional<boost::asio::ip::address> peer;
  bool secure = false;  // arrived over TLS
  // Reads the whole body, refusing more than `limit` bytes. At most once.
  std::function<kit::awaitable<BodyResult>(std::size_t limit)> read_body;

  // The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (n == name) return std::string_view(v);
    return std::nullopt;
  }
  std::vector<std::string_view> header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (auto& [n, v] : headers)
      if (n == name) out.emplace_back(v);
    return out;
  }
};

}  // namespace lk
