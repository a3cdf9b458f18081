#include "json_body.hpp"
#include "http_white_space.hpp"

#include <string>

namespace lk {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

HttpAnswer plain(int status, std::string text) { return HttpAnswer{status, "text/plain; charset=utf-8", std::move(text), {}}; }

}  // namespace

bool is_json_content_type(std::string_view value) {
  std::string_view mime = trim_ows(value.substr(0, value.find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos || !ascii_iequal(mime.substr(0, slash), "application")) return false;
  std::string_view sub = mime.substr(slash + 1);
  if (ascii_iequal(sub, "json")) return true;
  return sub.size() > 5 && ascii_iequal(sub.substr(sub.size() - 5), "+json");
}

HttpAnswer unsupported_media_type() {
  return plain(415, "Expected request with `Content-Type: application/json`");
}

HttpAnswer malformed_json() { return plain(400, "Failed to parse the request body as JSON"); }

HttpAnswer unreadable_json(std::string_view why) {
  return plain(422, "Failed to deserialize the JSON body into the target type: " + std::string(why));
}

std::variant<kit::json::Json, HttpAnswer> read_json_body(std::optional<std::string_view> content_type,
                                                         std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) return unsupported_media_type();
  try {
    return kit::json::parse(body);
  } catch (const kit::json::ReadError&) {
    // The parser's own message quotes the input, which may be a password.
    return malformed_json();
  }
}

}  // namespace lk
