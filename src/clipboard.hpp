// The clipboard's content checks on the host's side: the supported types and their byte
// limits, the content rules, and the desktop requests and replies of a transfer. Every
// byte is checked on the way in and on the way out; nothing here logs content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "kit/result.hpp"

namespace lk::clipboard {

inline constexpr std::size_t kTextLimit = 1'048'576;
inline constexpr std::size_t kPngLimit = 4'194'304;
inline constexpr std::uint32_t kSideLimit = 16'384;
inline constexpr std::uint64_t kAreaLimit = 16'777'216;

struct Limit {
  bool supported = false;
  std::size_t bytes = 0;
};

// Exact, case-sensitive type names: "text/plain" and "image/png".
Limit limit(std::string_view type);

// Nothing, or the error text.
std::optional<std::string> validate(std::string_view type, std::string_view bytes);

struct Content {
  std::string type;
  std::string bytes;
};

// The engine's {"mime","data"} reply checked and decoded, or the error text.
kit::Result<Content> read_response(const kit::json::Json& reply);

// {"type":"clipboard_write","mime": type,"data": Base64 of the bytes} as compact JSON.
// Written out directly: a 4 MiB image would otherwise be copied and escaped twice more
// on its way to the engine. `type` must be a supported type (plain ASCII, no escapes).
std::string write_request(std::string_view type, std::string_view bytes);

// A PUT's Content-Type reduced to its type: up to the first ";", trimmed, ASCII letters
// lower-cased; empty when missing.
std::string content_type_of(std::optional<std::string_view> header);

}  // namespace lk::clipboard
