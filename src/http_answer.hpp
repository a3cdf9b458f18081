// One HTTP answer as the handlers build it, before the server writes it out. Keeps the
// route logic (login, clipboard, status) free of the HTTP library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/bounded_queue.hpp"
#include "kit/json.hpp"

namespace lk {

struct WsUpgrade;

// One piece of a streamed body: the bytes from `offset` on (a reply buffer is sent from
// where its payload starts, without moving it).
struct BodyChunk {
  std::vector<std::uint8_t> bytes;
  std::size_t offset = 0;
};
using BodyChunks = kit::QueueReceiver<BodyChunk>;

struct HttpAnswer {
  int status = 200;
  std::string content_type;  // empty: none (an empty body)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
  // When set, the body is these bytes in place of `body`: static data that outlives every
  // connection (the embedded viewer files), written out without a copy.
  std::string_view static_body{};
  // Set on a 101 answer: the connection becomes this WebSocket session.
  std::shared_ptr<WsUpgrade> upgrade = nullptr;
  // When set, the body is chunked and has no length: these chunks in order, ending when
  // their queue closes. The connection closes after it.
  std::shared_ptr<BodyChunks> chunks = nullptr;

  static HttpAnswer fixed(int status, std::string content_type, std::string_view bytes) {
    HttpAnswer a{status, std::move(content_type), {}, {}};
    a.static_body = bytes;
    return a;
  }
  std::string_view payload() const { return static_body.data() ? static_body : std::string_view(body); }

  static HttpAnswer json(int status, const kit::json::Json& value) {
    return HttpAnswer{status, "application/json", kit::json::dump(value), {}};
  }
  // {"error": text}, the error answer of every handler.
  static HttpAnswer error(int status, const std::string& text) { return json(status, {{"error", text}}); }
  HttpAnswer& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

}  // namespace lk
