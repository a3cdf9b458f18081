// What the replay does with bytes: the request it writes, the response it reads, the
// frames it answers with. The connection itself is in local_http_replay.cpp.
#include "local_http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kit/utf8.hpp"

namespace larkspire_tunnel {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 tchar.
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// An unsigned number in `base` with an optional leading "+", as Rust's from_str_radix reads it.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, unsigned base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base || v > (std::numeric_limits<T>::max() - d) / base) return std::nullopt;
    v = static_cast<T>(v * base + d);
  }
  return v;
}

}  // namespace

HeaderList sanitize_request_headers(const kit::json::Json& headers, std::uint16_t port) {
  HeaderList out;
  if (!headers.is_object()) return out;
  // nlohmann's object keeps its members sorted by name bytes.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string name = it.key();
    std::string l = to_lower(name);
    if (l == "connection" || l == "accept-encoding" || l == "content-length") continue;
    std::string value = it->is_string() ? it->get<std::string>() : kit::json::dump(*it);
    if (l == "origin") value = fmt::format("http://127.0.0.1:{}", port);
    if (l == "host") value = fmt::format("127.0.0.1:{}", port);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

kit::json::Json headers_to_json(const HeaderList& headers) {
  auto out = kit::json::Json::object();
  for (const auto& [n, v] : headers) {
    auto it = out.find(n);
    if (it == out.end()) {
      out[n] = v;
    } else if (it->is_string()) {
      *it = kit::json::Json::array({it->get<std::string>(), v});
    } else {
      it->push_back(v);
    }
  }
  return out;
}

kit::Result<std::string> decode_chunked(std::string_view data) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    std::size_t crlf = data.size() - at < 2 ? std::string_view::npos : data.find("\r\n", at);
    if (crlf == std::string_view::npos) return kit::fail("chunked: 缺块大小行");
    std::string line = kit::utf8::lossy(data.substr(at, crlf - at));
    std::string_view size_text(line);
    if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = trim(size_text);
    auto size = parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) return kit::fail("chunked: 块大小非法");
    if (*size == 0) return body;
    at = crlf + 2;
    if (data.size() - at < *size) return kit::fail("chunked: 数据截断");
    body.append(data.substr(at, static_cast<std::size_t>(*size)));
    at += static_cast<std::size_t>(*size);
    if (data.substr(at, 2) == "\r\n") at += 2;
  }
}

kit::Status check_request(std::string_view method, std::string_view path, const HeaderList& headers) {
  if (!is_token(method)) return kit::fail("请求方法非法");
  if (!path.starts_with('/')) return kit::fail("请求路径必须以 / 开头");
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7F) return kit::fail("请求路径含控制字符或空白");
  for (const auto& [n, v] : headers) {
    if (!is_token(n)) return kit::fail("请求头名非法");
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return kit::fail("请求头值含 CR、LF 或 NUL");
  }
  return kit::ok();
}

std::string request_head(std::string_view method, std::string_view path, const HeaderList& headers,
                         std::size_t body_size, std::uint16_t port) {
  std::string head;
  head.reserve(512);
  head += fmt::format("{} {} HTTP/1.1\r\n", method, path);
  for (const auto& [n, v] : headers) {
    if (iequals(n, "connection")) continue;
    head += fmt::format("{}: {}\r\n", n, v);
  }
  if (!find_header(headers, "host")) head += fmt::format("host: 127.0.0.1:{}\r\n", port);
  if (!find_header(headers, "accept-encoding")) head += "accept-encoding: identity\r\n";
  if (!find_header(headers, "content-length") && body_size > 0) head += fmt::format("content-length: {}\r\n", body_size);
  head += "connection: close\r\n\r\n";
  return head;
}

kit::Status ResponseReader::take_head(std::string_view raw) {
  std::string text = kit::utf8::lossy(raw);
  std::string_view rest(text);
  bool first = true;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (first) {
      first = false;
      // The second word of the status line, words split at white space.
      std::string_view l = line;
      auto skip = [&] { while (!l.empty() && is_space(l.front())) l.remove_prefix(1); };
      auto word = [&] {
        skip();
        std::size_t n = 0;
        while (n < l.size() && !is_space(l[n])) ++n;
        auto w = l.substr(0, n);
        l.remove_prefix(n);
        return w;
      };
      word();
      auto code = parse_unsigned<std::uint16_t>(word(), 10);
      if (!code) return kit::fail("响应行解析失败");
      res_.status = *code;
      continue;
    }
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    res_.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  if (first) return kit::fail("响应行解析失败");
  if (auto te = find_header(res_.headers, "transfer-encoding"); te && to_lower(*te).find("chunked") != std::string::npos) {
    chunked_ = true;
  } else if (auto cl = find_header(res_.headers, "content-length")) {
    length_ = parse_unsigned<std::size_t>(*cl, 10).value_or(0);
  }
  return kit::ok();
}

kit::Result<bool> ResponseReader::feed(std::string_view bytes) {
  if (!have_head_) {
    // Only the bytes up to the head's end count against its limit: whatever follows in
    // the same read is body.
    std::size_t before = head_.size();
    head_.append(bytes);
    std::size_t from = before < 3 ? 0 : before - 3;
    auto end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (head_.size() > kResponseHeadLimit) return kit::fail("响应头超 64KB");
      return false;
    }
    std::size_t head_end = end + 4;
    if (head_end > kResponseHeadLimit + 1) return kit::fail("响应头超 64KB");
    have_head_ = true;
    std::string rest = head_.substr(head_end);
    head_.resize(head_end);
    if (auto st = take_head(head_); !st) return kit::fail(st.error());
    bytes = {};
    res_.body = std::move(rest);
  } else {
    res_.body.append(bytes);
  }
  return length_ && res_.body.size() >= *length_;
}

kit::Result<HttpResponse> ResponseReader::finish() {
  if (!have_head_) return kit::fail("本地服务在响应头发送前断开");
  if (chunked_) {
    auto body = decode_chunked(res_.body);
    if (!body) return kit::fail(body.error());
    res_.body = std::move(body.value());
  } else if (length_ && res_.body.size() > *length_) {
    res_.body.resize(*length_);
  }
  return std::move(res_);
}

std::vector<frames::Bytes> response_frames(std::uint32_t stream_id, const HttpResponse& res) {
  std::vector<frames::Bytes> out;
  kit::json::Json head{{"headers", headers_to_json(res.headers)}, {"status", res.status}};
  out.push_back(frames::encode(frames::HTTP_RESP, stream_id, kit::json::dump(head)));
  for (auto& f : frames::encode_split(frames::HTTP_RESP_BODY, stream_id, frames::bytes_of(res.body))) out.push_back(std::move(f));
  out.push_back(frames::encode(frames::HTTP_RESP_END, stream_id, std::string_view{}));
  return out;
}

std::vector<frames::Bytes> text_response_frames(std::uint32_t stream_id, std::uint16_t status, std::string_view text) {
  HttpResponse res;
  res.status = status;
  res.headers.emplace_back("content-type", "text/plain");
  res.body = std::string(text);
  return response_frames(stream_id, res);
}

std::vector<frames::Bytes> PendingRequests::head(std::uint32_t stream_id, frames::ByteView payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto parsed = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
  kit::json::Json head = parsed && parsed->is_object() ? std::move(*parsed) : kit::json::Json::object();
  auto it = pending_.find(stream_id);
  if (it == pending_.end() && pending_.size() >= kMaxPendingRequests)
    return text_response_frames(stream_id, 413, "too many pending requests");
  pending_[stream_id] = Pending{std::move(head), {}};
  return {};
}

std::vector<frames::Bytes> PendingRequests::body(std::uint32_t stream_id, frames::ByteView payload) {
  auto it = pending_.find(stream_id);
  if (it == pending_.end()) return {};
  if (it->second.body.size() + payload.size() > kMaxPendingBody) {
    pending_.erase(it);
    return text_response_frames(stream_id, 413, "request body too large");
  }
  it->second.body.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return {};
}

std::optional<HttpRequest> PendingRequests::end(std::uint32_t stream_id, std::uint16_t port) {
  auto it = pending_.find(stream_id);
  if (it == pending_.end()) return std::nullopt;
  Pending p = std::move(it->second);
  pending_.erase(it);
  HttpRequest r;
  r.stream_id = stream_id;
  auto member = [&](const char* key) -> const kit::json::Json* {
    auto m = p.head.find(key);
    return m == p.head.end() ? nullptr : &*m;
  };
  if (auto* m = member("method"); m && m->is_string()) r.method = m->get<std::string>();
  if (auto* m = member("path"); m && m->is_string()) r.path = m->get<std::string>();
  if (auto* m = member("headers"); m && m->is_object()) r.headers = sanitize_request_headers(*m, port);
  r.body = std::move(p.body);
  return r;
}

}  // namespace larkspire_tunnel
