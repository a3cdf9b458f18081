// The visitor's HTTP requests replayed against the host web server on 127.0.0.1: the
// request rewritten so the server sees a same-origin request of its own address, the
// complete response read back (chunked bodies decoded) and sent as HTTP_RESP,
// HTTP_RESP_BODY and HTTP_RESP_END frames. Anything the server cannot answer becomes a
// 502 through the same frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "back_pressure.hpp"
#include "frames.hpp"
#include "kit/asio.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"

namespace larkspire_tunnel {

// Ordered (name, value) pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kResponseHeadLimit = 65'536;  // bytes before CR LF CR LF must come
inline constexpr std::size_t kBodyReadBlock = 16'384;
// What the main loop holds of requests the browser has not finished.
inline constexpr std::size_t kMaxPendingBody = 16u << 20;  // bytes of one request body
inline constexpr std::size_t kMaxPendingRequests = 256;

// The browser's header object, members in byte order of their names: "connection",
// "accept-encoding" and "content-length" dropped, "origin" and "host" set to this
// machine's 127.0.0.1:port, non-string values as their compact JSON text, names spelled
// as the browser sent them.
HeaderList sanitize_request_headers(const kit::json::Json& headers, std::uint16_t port);
// The first header of that name (ASCII case ignored).
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);
// Names as keys (case kept); a name that occurs more than once maps to an array.
kit::json::Json headers_to_json(const HeaderList& headers);
// The body of a chunked transfer; extensions and trailers ignored.
kit::Result<std::string> decode_chunked(std::string_view data);

// Refuses what would change the request's framing once written: a method that is not a
// token, a path that does not start with "/" or holds a control character or a blank,
// a header name that is not a token, a value with CR, LF or NUL.
kit::Status check_request(std::string_view method, std::string_view path, const HeaderList& headers);
// The request head as written to the local server.
std::string request_head(std::string_view method, std::string_view path, const HeaderList& headers,
                         std::size_t body_size, std::uint16_t port);

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;
};

// Reads a response as it arrives from a server that closes the connection after it.
class ResponseReader {
 public:
  // The next bytes from the server. True once the response is complete (a content length
  // reached) and nothing more needs reading; an error ends the reading.
  kit::Result<bool> feed(std::string_view bytes);
  // The server closed: the response as it stands.
  kit::Result<HttpResponse> finish();

 private:
  kit::Status take_head(std::string_view head);
  std::string head_;
  bool have_head_ = false;
  HttpResponse res_;
  bool chunked_ = false;
  std::optional<std::size_t> length_;
};

// HTTP_RESP {"headers":..., "status":...}, the body in HTTP_RESP_BODY pieces (one empty
// piece for an empty body), HTTP_RESP_END.
std::vector<frames::Bytes> response_frames(std::uint32_t stream_id, const HttpResponse& res);
// A plain-text answer with that status ("local server error: ..." for the 502).
std::vector<frames::Bytes> text_response_frames(std::uint32_t stream_id, std::uint16_t status, std::string_view text);

struct HttpRequest {
  std::uint32_t stream_id = 0;
  std::string method = "GET";
  std::string path = "/";
  HeaderList headers;  // after sanitize_request_headers
  std::string body;
};

// The requests whose head has come but not yet their end, bounded in count and body size.
class PendingRequests {
 public:
  // HTTP_REQ: a head that is not a JSON object counts as {}; it replaces an earlier one of
  // that id. Frames of a 413 when too many requests are pending already.
  std::vector<frames::Bytes> head(std::uint32_t stream_id, frames::ByteView payload);
  // HTTP_BODY: appended to the pending request (none: dropped). Frames of a 413 when the
  // body grows beyond its cap; the request is forgotten then.
  std::vector<frames::Bytes> body(std::uint32_t stream_id, frames::ByteView payload);
  // HTTP_END: the complete request (method "GET" and path "/" unless the head says
  // otherwise, headers sanitized for `port`); nothing when none was pending.
  std::optional<HttpRequest> end(std::uint32_t stream_id, std::uint16_t port);
  void clear() { pending_.clear(); }
  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    kit::json::Json head;
    std::string body;
  };
  std::map<std::uint32_t, Pending> pending_;
};

// The replay task: one fresh connection to 127.0.0.1:port, the whole response read, its
// frames sent through `sender` in order. Never fails: errors become the 502 answer.
kit::awaitable<void> replay_http_request(HttpRequest request, std::uint16_t port, BpSender sender);

}  // namespace larkspire_tunnel
